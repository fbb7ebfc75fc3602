#include "views/CallPanelState.h"

#include "core/AppState.h"
#include "service/Encoding.h"

namespace tellaro {

std::string CallPanelState::dialableNumber(const std::string& text) {
    std::string number;
    for (char ch : text) {
        if (ch == ' ' || ch == '-' || ch == '(' || ch == ')') continue;
        const bool digit = ch >= '0' && ch <= '9';
        if (!digit && ch != '*' && ch != '#' && !(ch == '+' && number.empty())) return {};
        number.push_back(ch);
    }
    return number;
}

bool CallPanelState::inCall() const {
    return phase_ == Phase::Calling || phase_ == Phase::Ringing || phase_ == Phase::InCall;
}

void CallPanelState::enter(Phase phase, std::string status, ColorRef color) {
    phase_ = phase;
    status_ = std::move(status);
    color_ = color;
    AppState::inCall = inCall();
}

void CallPanelState::callOver(Effects& e, bool reloadBalance) {
    e.duration = formatDuration(seconds_);
    e.reloadBalance = reloadBalance;
    seconds_ = 0;
}

CallPanelState::Effects CallPanelState::place(
    const std::string& typed, const std::function<std::string(const std::string&)>& contactName) {
    Effects e;
    e.stopIdle = true;
    if (typed.empty() || inCall()) return e;
    const std::string dialled = dialableNumber(typed);
    if (dialled.empty()) {
        // Not a telephone number: nothing goes to the SIP server.
        number_ = typed;
        name_.clear();
        enter(Phase::WrongNumber, "您拨打的号码不正确！", kWrongNumberRed);
        e.startIdle = true;
        return e;
    }
    number_ = dialled;
    name_ = contactName ? contactName(number_) : std::string();
    seconds_ = 0;
    enter(Phase::Calling, "正在呼叫...", kBlack);
    e.call = number_;
    e.recordCall = true;
    return e;
}

CallPanelState::Effects CallPanelState::hangUpPressed() {
    if (!inCall()) return {};
    Effects end = ended();
    end.hangUp = true;
    return end;
}

CallPanelState::Effects CallPanelState::ringing() {
    // The ring-back reaches the user from the far end: the engine reports ringing only for an
    // answer that carries media, which it already plays.
    if (inCall()) enter(Phase::Ringing, "等待接听...", kBlack);
    return {};
}

CallPanelState::Effects CallPanelState::answered() {
    // The status line keeps its text until the clock's first tick.
    if (inCall()) enter(Phase::InCall, status_, color_);
    return {};
}

CallPanelState::Effects CallPanelState::tick() {
    Effects e;
    if (phase_ != Phase::InCall) return e;
    ++seconds_;
    // The call's statistics count from its third second.
    e.resetRtpStats = seconds_ == 3;
    status_ = "通话中... " + formatDuration(seconds_);
    return e;
}

CallPanelState::Effects CallPanelState::ended() {
    Effects e;
    // After a hang-up here, a wrong number or a lacking balance the call is over already.
    if (!inCall()) return e;
    const std::string duration = formatDuration(seconds_);
    enter(Phase::Ended, "通话结束... 用时" + duration, kBlack);
    // The balance after the call; the panel fetches it without making the window wait.
    callOver(e, true);
    e.stopIdle = true;
    e.startIdle = true;
    return e;
}

CallPanelState::Effects CallPanelState::notFound() {
    Effects e;
    if (!inCall()) return e;
    enter(Phase::WrongNumber, "您拨打的号码不正确！", kWrongNumberRed);
    callOver(e, false);
    e.startIdle = true;
    return e;
}

CallPanelState::Effects CallPanelState::balanceLacking() {
    Effects e;
    if (inCall()) {
        // The call ends here: the clock stops (it would write over the text), the engine's call
        // goes (the panel would otherwise show no call while one runs), and the call's time and
        // the balance are brought up to date as at any other end of a call.
        e.hangUp = true;
        e.stopIdle = true;
        callOver(e, true);
    }
    enter(Phase::BalanceLacking, "对不起，您的余额不足", kBalanceLackingRed);
    return e;
}

CallPanelState::Effects CallPanelState::backToReady() {
    Effects e;
    if (inCall()) return e;
    enter(Phase::Ready, "", kBlack);
    return e;
}

}  // namespace tellaro
