// Where the engines' events go: the program's window messages and message boxes, with the texts,
// captions and owner windows the user knows. The engines publish; this is the one place that
// decides which window hears what.
#pragma once

#include "media/AudioEngine.h"
#include "phone/PhoneEvents.h"

namespace tellaro {

class WindowRoutes : public PhoneEvents, public AudioEvents {
  public:
    // PhoneEvents
    void registered() override;
    void registrationFailed() override;
    void sessionEnded(bool elsewhere) override;
    void callRinging() override;
    void callAnswered() override;
    void callEnded() override;
    void callNotFound() override;
    void callDuration(const std::string& startTime, const std::string& duration) override;
    void balanceLacking() override;
    void reloadBalance() override;
    void problem(PhoneProblem what, int error) override;

    // AudioEvents
    void problem(AudioProblem what) override;
};

// The routes of the process (they hold nothing; one serves everybody).
WindowRoutes& windowRoutes();

}  // namespace tellaro
