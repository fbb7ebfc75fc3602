/*
 * Judges one SIP event in stages, method first, then sender and account, then the Event header, so
 * a refused request never has its command read. The verdict is returned as a value; carrying it
 * out is left to the caller.
 */
#include "phone/Notifications.h"

#include "service/Encoding.h"

namespace tellaro {

long long leadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;  // a sign is part of a decimal number
    long long value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        // Tested before multiplying, so value stays at or below 10,000,000,000,009 and cannot
        // overflow; further digits are dropped.
        if (value > 1'000'000'000'000LL) break;  // absurd values stop growing
        value = value * 10 + (text[i] - '0');
    }
    return any ? value : 0;
}

NotificationAction readNotification(const SipEvent& event, const std::string& account) {
    using Kind = NotificationAction::Kind;
    NotificationAction action;
    if (event.method != "NOTIFY") return action;  // Ignore: not answered
    // An empty account matches nothing, so without one every NOTIFY is refused.
    const bool forAccount =
        !account.empty() && (event.requestUser == account || event.toUser == account);
    if (!event.fromServer || !forAccount) {
        action.kind = Kind::Refuse;
        return action;
    }
    // Accepted from here on: an early return or an unknown command leaves this kind.
    action.kind = Kind::AnswerOnly;
    if (!event.hasHeader("event")) return action;
    const std::string command = event.header("event");
    if (command == "logout") {
        action.kind = Kind::Logout;
    } else if (command == "getDuration") {
        if (!event.hasHeader("duration") || !event.hasHeader("startTime")) return action;
        action.kind = Kind::CallDuration;
        // The division truncates: "5999" gives 5 and no upload, "6000" gives 6 and an upload.
        action.seconds = leadingNumber(event.header("duration")) / 1000;
        action.durationText = formatDuration(action.seconds);
        action.startTime = event.header("startTime");
        action.uploadStatistics = action.seconds > 5;
    } else if (command == "balance_lacking") {
        action.kind = Kind::BalanceLacking;
    } else if (command == "reload_balance") {
        action.kind = Kind::ReloadBalance;
    }
    return action;
}

}  // namespace tellaro
