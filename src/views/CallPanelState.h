// The call panel's call, without a widget: which phase the call is in, what the status line says,
// the seconds the clock counted, and what each event makes the panel do (place or end the
// engine's call, note the call and its duration for the recent calls, reload the balance, run
// the idle timer). It is the one writer of AppState::inCall, the flag the dial pad and the main
// window read; the panel shows what it says and carries out its effects.
#pragma once

#include <functional>
#include <string>

#include "controls/ColorRef.h"

namespace tellaro {

class CallPanelState {
  public:
    enum class Phase {
        Ready,           // a number is typed or picked
        Calling,         // the INVITE went out, nothing heard yet
        Ringing,         // the far end rings
        InCall,          // answered: the clock runs
        Ended,           // the call is over; its time shows until the idle timer
        WrongNumber,     // the number was refused, or is none
        BalanceLacking,  // the service said the balance is too low
    };

    static constexpr ColorRef kBlack = RGB(0, 0, 0);
    static constexpr ColorRef kWrongNumberRed = RGB(222, 39, 38);
    static constexpr ColorRef kBalanceLackingRed = RGB(201, 45, 45);

    // What the panel does besides showing the new state.
    struct Effects {
        std::string call;            // place a call to this number
        bool hangUp = false;         // end the engine's call
        bool resetRtpStats = false;  // the call's statistics count from here
        bool recordCall = false;     // the call goes into the recent calls
        std::string duration;        // the call's time, for the recent calls
        bool reloadBalance = false;
        bool startIdle = false;  // back to Ready after a while
        bool stopIdle = false;
        bool any() const {
            return !call.empty() || hangUp || resetRtpStats || recordCall || !duration.empty() ||
                   reloadBalance || startIdle || stopIdle;
        }
    };

    // The number as it is dialled: separators a stored number may carry are dropped; what remains
    // must be a telephone number (digits, "*", "#", a leading "+"), since it becomes part of the
    // SIP request's address. "" when it is not one.
    static std::string dialableNumber(const std::string& text);

    // The number the panel holds, whether or not it is placed (a dial request, or the newest of
    // the recent calls for the call button with an empty field).
    void setNumber(const std::string& number) { number_ = number; }
    // The call button (or a dial request) with this number; `contactName` names a number.
    Effects place(const std::string& typed,
                  const std::function<std::string(const std::string&)>& contactName);
    // The call button while a call is up.
    Effects hangUpPressed();
    // The engine's news of the call.
    Effects ringing();
    Effects answered();
    Effects ended();
    Effects notFound();
    // The service's: the balance ran out.
    Effects balanceLacking();
    // The clock's tick (while in a call).
    Effects tick();
    // Typing or a picked number after a call leaves its layout; so do the idle timer and Esc.
    Effects backToReady();

    Phase phase() const { return phase_; }
    bool inCall() const;
    // Typing goes into the number field (no call's layout is showing).
    bool ready() const { return phase_ == Phase::Ready; }
    int seconds() const { return seconds_; }
    const std::string& number() const { return number_; }
    const std::string& name() const { return name_; }
    // The status line ("" when none shows) and its colour.
    const std::string& status() const { return status_; }
    ColorRef statusColor() const { return color_; }
    // The clock runs while the call is answered.
    bool clockRunning() const { return phase_ == Phase::InCall; }

  private:
    void enter(Phase phase, std::string status, ColorRef color);
    // The call's end as every end does it: its time, the balance.
    void callOver(Effects& e, bool reloadBalance);

    Phase phase_ = Phase::Ready;
    std::string number_;
    std::string name_;
    int seconds_ = 0;
    std::string status_;
    ColorRef color_ = kBlack;
};

}  // namespace tellaro
