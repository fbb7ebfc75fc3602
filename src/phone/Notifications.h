// What the call thread makes of a request from the service: the commands of its NOTIFYs. Kept
// apart from the thread (no answer sent, no window touched) so that every request can be judged
// on its own.
#pragma once

#include <string>

#include "phone/SipStack.h"

namespace tellaro {

struct NotificationAction {
    enum class Kind {
        Ignore,          // not a NOTIFY: not answered
        Refuse,          // not from the SIP server, or for another account: 403, nothing else
        AnswerOnly,      // answered 200, nothing else (no Event, another command, missing headers)
        Logout,          // 200, then WM_SIP_LOGOUT
        CallDuration,    // 200, then WM_CALL_DURATION (startTime, durationText), maybe an upload
        BalanceLacking,  // 200, then WM_BALANCE_LACKING
        ReloadBalance,   // 200, then WM_RELOAD_BALANCE
    };
    Kind kind = Kind::Ignore;
    std::string startTime;     // the header as received
    std::string durationText;  // formatDuration of the billed seconds
    long long seconds = 0;
    bool uploadStatistics = false;  // calls longer than five seconds are reported
};

// Only a request that came over the flow to the SIP server and names `account` (as the user of
// its Request-URI or of its To) may command anything.
NotificationAction readNotification(const SipEvent& event, const std::string& account);

// The leading decimal digits of a header value ("" or garbage: 0; absurd values stop growing).
long long leadingNumber(const std::string& text);

}  // namespace tellaro
