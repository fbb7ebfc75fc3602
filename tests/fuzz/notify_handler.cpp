// The service's NOTIFY commands: any method, origin, account and headers (Event, duration,
// startTime and the rest), judged as the call thread judges them.
//
// Input: the method on the first line; on the second, "1" when it came over the server's flow
// (anything else: not), a space, the Request-URI's user and the To's user separated by "/";
// then one header per line as "Name: value".
#include <string>

#include "FuzzCheck.h"
#include "phone/Notifications.h"

using namespace tellaro;

namespace {

const std::string kAccount = "10001";

std::string_view nextLine(std::string_view& text) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool isDurationText(const std::string& t) {
    // At least two digits of hours, then two of minutes and two of seconds.
    const size_t colon = t.find(':');
    if (colon == std::string::npos || colon < 2 || t.size() != colon + 6) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool wantColon = i == colon || i == colon + 3;
        if (wantColon ? t[i] != ':' : (t[i] < '0' || t[i] > '9')) return false;
    }
    return t[colon + 1] < '6' && t[colon + 4] < '6';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::bytes(data, size);
    SipEvent event;
    event.isRequest = true;
    event.method = std::string(nextLine(text));
    const std::string origin(nextLine(text));
    event.fromServer = origin.rfind("1 ", 0) == 0;
    const std::string users = origin.size() > 2 ? origin.substr(2) : std::string();
    event.requestUser = users.substr(0, users.find('/'));
    event.toUser = users.find('/') == std::string::npos ? "" : users.substr(users.find('/') + 1);
    while (!text.empty()) {
        const std::string_view line = nextLine(text);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        event.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }

    using Kind = NotificationAction::Kind;
    const NotificationAction action = readNotification(event, kAccount);
    if (event.method != "NOTIFY") {
        FUZZ_CHECK(action.kind == Kind::Ignore);
        return 0;
    }
    if (!event.fromServer || (event.requestUser != kAccount && event.toUser != kAccount)) {
        FUZZ_CHECK(action.kind == Kind::Refuse);
        return 0;
    }
    FUZZ_CHECK(action.kind != Kind::Ignore && action.kind != Kind::Refuse);
    // Commands are the Event header's whole value, case and all.
    const std::string command = event.hasHeader("event") ? event.header("event") : "";
    switch (action.kind) {
        case Kind::Logout:
            FUZZ_CHECK(command == "logout");
            break;
        case Kind::BalanceLacking:
            FUZZ_CHECK(command == "balance_lacking");
            break;
        case Kind::ReloadBalance:
            FUZZ_CHECK(command == "reload_balance");
            break;
        case Kind::CallDuration:
            FUZZ_CHECK(command == "getDuration");
            FUZZ_CHECK(event.hasHeader("duration") && event.hasHeader("startTime"));
            FUZZ_CHECK(action.startTime == event.header("startTime"));
            FUZZ_CHECK(action.seconds >= 0);
            FUZZ_CHECK(action.seconds == leadingNumber(event.header("duration")) / 1000);
            FUZZ_CHECK(isDurationText(action.durationText));
            FUZZ_CHECK(action.uploadStatistics == (action.seconds > 5));
            break;
        case Kind::AnswerOnly:
            FUZZ_CHECK(command != "logout" && command != "balance_lacking" &&
                       command != "reload_balance");
            if (command == "getDuration")
                FUZZ_CHECK(!event.hasHeader("duration") || !event.hasHeader("startTime"));
            break;
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
