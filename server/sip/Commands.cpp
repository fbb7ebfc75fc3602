/*
 * Builds a self-contained SIP NOTIFY for one account and sends it over a connection that has
 * already been chosen.
 */
#include "sip/Commands.h"

#include "sipcore/Text.h"
#include "store/Log.h"

namespace tellaro::server::sip {

namespace {
constexpr const char* kArea = "sip";
}

bool Commands::notify(ConnectionId connection, const std::string& target,
                      const std::string& account, const std::string& event,
                      const Headers& headers) {
    const std::string host = context_.hostPort();
    sipcore::MessageText m("NOTIFY " + target + " SIP/2.0");
    m.header("Via", "SIP/2.0/TCP " + host + ";branch=" + sipcore::newBranch());
    m.header("Max-Forwards", "70");
    m.header("From", "<sip:service@" + host + ">;tag=" + sipcore::randomToken(10));
    m.header("To", "<sip:" + account + "@" + host + ">");
    // The Call-ID, From tag and branch are new for each NOTIFY, so it stands apart from any call's
    // dialog and its CSeq can stay 1.
    m.header("Call-ID", sipcore::randomToken(24)).header("CSeq", "1 NOTIFY");
    m.header("Event", event);
    for (const auto& [name, value] : headers) m.header(name, value);
    const std::string text = m.finish();
    // True means only that the connection took the text; the client's answer is not waited for.
    if (!context_.send(connection, text)) {
        log::warn(kArea, "NOTIFY " + event + " to " + account + " could not be sent");
        return false;
    }
    log::info(kArea, "NOTIFY " + event + " to " + account);
    return true;
}

}  // namespace tellaro::server::sip
