// What the SIP engine tells the program, without knowing who listens: the program routes each
// event to its windows (src/app), a test records them. Called on the engine's threads (the
// register thread, the call thread) or on the thread that called an operation; each call returns
// once the event has been handled, so the program sees the events in the order the engine did,
// and a problem shown to the user holds the engine until it is acknowledged.
#pragma once

#include <string>

namespace tellaro {

// What the user must be told.
enum class PhoneProblem {
    StartFailed,           // the SIP stack cannot start
    RegisterNotBuilt,      // the REGISTER cannot be built
    RegisterNotSent,       // nor sent
    UnknownUser,           // the server answered 404
    WrongPassword,         // any other refusal of the REGISTER
    NoConnection,          // no answer at all
    RegisterTimedOut,      // nothing accepted within the retries
    CallNotBuilt,          // the INVITE cannot be built
    MediaFailed,           // the far end's SDP cannot be played
    RegisterThreadFailed,  // with the system's error code
    CallThreadFailed,      // likewise
};

class PhoneEvents {
  public:
    virtual ~PhoneEvents() = default;

    // Registration and the session.
    virtual void registered() = 0;
    virtual void registrationFailed() = 0;
    // The service ended the session because it was opened elsewhere (`elsewhere`), or the
    // session was lost (the server gone, or refusing the registration).
    virtual void sessionEnded(bool elsewhere) = 0;

    // The call in progress.
    virtual void callRinging() = 0;
    virtual void callAnswered() = 0;
    virtual void callEnded() = 0;
    virtual void callNotFound() = 0;

    // The service's commands.
    virtual void callDuration(const std::string& startTime, const std::string& duration) = 0;
    virtual void balanceLacking() = 0;
    virtual void reloadBalance() = 0;

    // `error` is the system's error code for the thread problems.
    virtual void problem(PhoneProblem what, int error = 0) = 0;
};

}  // namespace tellaro
