// The program's single SIP user agent: registration with the service's SIP server, the one
// outgoing call at a time with its audio, DTMF, and the service's notifications.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "phone/PhoneEvents.h"
#include "service/SignIn.h"

namespace tellaro {

class AudioEngine;
class SipStack;

class SipPhone : public AccountRegistrar {
  public:
    // `events` hears everything the engine has to tell; it outlives the engine.
    SipPhone(std::string serverHost, std::string serverPort, PhoneEvents& events);
    ~SipPhone() override;

    // Starts the SIP stack (TCP); the audio engine loads at the first call. Shows "初始化失败!\n"
    // on failure. Any thread; once started, later calls do nothing. The program calls it once its
    // first window has painted, and a REGISTER that comes before that starts the stack itself.
    bool init();

    // REGISTER for AppSession::account / AppSession::password with this expiry; starts the 2 s
    // retry timer on the window thread unless the expiry is 0.
    bool registerAccount(int expires) override;
    bool unregisterAccount();
    bool isUnregistered() const;

    // The register thread (signed out) and the call thread (signed in). Stop never waits.
    bool startRegisterThread();
    void stopRegisterThread();
    bool startCallThread();
    void stopCallThread();

    // Calls.
    void call(const std::string& number);
    void sendDtmf(char key);
    void hangUp();
    bool startAudio(const std::string& address, int port, int payloadType);
    bool resetRtpStats();

    AudioEngine& audioEngine();
    // The SIP stack underneath (its listening port, what it still keeps), for diagnostics.
    SipStack& sipStack();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The one SipPhone of the process (created at start-up; null before).
SipPhone* sipPhone();
void setSipPhone(SipPhone* phone);

}  // namespace tellaro
