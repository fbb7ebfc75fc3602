/*
 * Turns REGISTER requests into bindings and keeps track of the connection that reaches each one. A
 * request passes from the account lookup through the digest check to its Contact values, each of
 * which is bound, refreshed or unbound before one answer is sent. The account store keeps the
 * expiry while live_ keeps the connection, so a binding must be added to and removed from both;
 * unbind() does the removal for both. live_ has no lock, so calls must come from one thread.
 */
#include "sip/Registrar.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "sipcore/Text.h"
#include "store/Log.h"

namespace tellaro::server::sip {

namespace {

constexpr const char* kArea = "sip";

// Gives an empty string when the header or its URI cannot be parsed, which onRegister() treats
// like an unknown account.
std::string userOf(const std::string& value) {
    sipcore::NameAddr a;
    sipcore::SipUri u;
    if (!sipcore::parseNameAddr(value, a) || !sipcore::parseSipUri(a.uri, u)) return {};
    return std::string(u.user);
}

// A number of seconds, or -1 when the text is none.
int seconds(std::string_view text) {
    text = sipcore::trimmed(text);
    // Nine digits at most: 999999999 fits in an int, so the sum below cannot overflow.
    if (text.empty() || text.size() > 9) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

void Registrar::answer(const sipcore::SipMessage& request, ConnectionId connection, int status,
                       const std::string& extra) {
    context_.send(connection, sipcore::responseText(sipcore::headOf(request), status,
                                                    sipcore::randomToken(10), extra));
}

void Registrar::onRegister(const sipcore::SipMessage& request, ConnectionId connection) {
    const sipcore::Connection* conn = context_.connection(connection);
    // Without the connection there is neither a peer address to bind nor a way to answer.
    if (!conn) return;
    const sipcore::Endpoint peer = conn->peer();
    const std::string source = peer.text();
    const std::string user = userOf(request.to());
    std::optional<SipAccount> account =
        user.empty() ? std::nullopt : context_.accounts.findAccount(user);
    if (!account) {
        // A name that is no account counts against the peer that tries names.
        if (context_.config.throttle) context_.config.throttle->failed("", peer.address);
        log::info(kArea,
                  "REGISTER for unknown " + log::printable(user) + " from " + source + ": 404");
        answer(request, connection, 404);
        return;
    }
    // When the digest check does not admit the request, nothing is bound and no further answer is
    // sent from here.
    if (!auth_.admit(request, connection, *account, false)) return;

    int defaultExpires = 3600;
    if (request.hasHeader("expires")) {
        defaultExpires = seconds(request.header("expires"));
        // A malformed Expires header is rejected before the loop, so no binding has changed by the
        // time 400 goes out.
        if (defaultExpires < 0) {
            answer(request, connection, 400);
            return;
        }
    }
    const long long now = std::time(nullptr);
    std::string listed;
    for (const std::string& value : request.headerValues("contact")) {
        // The star ends the account's bindings only together with Expires: 0; with another value
        // it is passed over. bindings() returns a copy, so unbinding while walking it is fine.
        if (sipcore::trimmed(value) == "*") {
            if (defaultExpires == 0)
                for (const Binding& b : context_.accounts.bindings(account->number))
                    unbind(account->number, b.contact);
            continue;
        }
        sipcore::NameAddr a;
        sipcore::SipUri uri;
        // A Contact that cannot be parsed is skipped, and the remaining ones are still handled.
        if (!sipcore::parseNameAddr(value, a) || !sipcore::parseSipUri(a.uri, uri)) continue;
        bool hasExpires = false;
        // The Contact's own expires parameter wins over the header: with a header of 3600,
        // expires=60 gives 60, while an unreadable value falls back to 3600. The result is then
        // capped at maxExpires.
        int expires = seconds(sipcore::paramValue(a.params, "expires", &hasExpires));
        if (!hasExpires || expires < 0) expires = defaultExpires;
        expires = std::clamp(expires, 0, context_.config.maxExpires);
        // The Contact that reaches the client: its end of this connection.
        const std::string contact =
            "sip:" + (uri.user.empty() ? account->number : std::string(uri.user)) + "@" + source +
            ";transport=tcp";
        if (expires == 0) {
            // The contact was rebuilt from this connection's source address and port, so it
            // matches only a binding made from that same source.
            unbind(account->number, contact);
            log::info(kArea, "REGISTER " + account->number + " from " + source + ": unbound");
            continue;
        }
        auto known = std::find_if(live_.begin(), live_.end(), [&](const Live& l) {
            return l.account == account->number && l.contact == contact;
        });
        context_.accounts.saveBinding(Binding{account->number, contact, now + expires, source});
        // Only a new binding gets the delayed balance hint; a refresh just updates the stored
        // expiry and the connection.
        if (known == live_.end()) {
            live_.push_back(Live{account->number, contact, connection});
            // A client that has just signed in shows its balance only when told to reload it:
            // tell it once its signed-in side is listening.
            std::string number = account->number;
            // The callback captures copies and searches live_ again when it runs, so a binding
            // that ended or moved to another connection in the meantime gets no message.
            context_.later(kBalanceHintDelayMs, [this, number, contact, connection] {
                for (const Live& l : live_)
                    if (l.account == number && l.contact == contact && l.connection == connection)
                        commands_.notify(connection, contact, number, "reload_balance");
            });
        } else {
            known->connection = connection;
        }
        log::info(kArea, "REGISTER " + account->number + " from " + source + ": bound for " +
                             std::to_string(expires) + " s");
        // The answer lists the binding this REGISTER made (not the account's other ones: an
        // un-registration is recognised by an answer without any).
        listed += "Contact: <" + contact + ">;expires=" + std::to_string(expires) + "\r\n";
    }
    answer(request, connection, 200, listed);
}

void Registrar::unbind(const std::string& account, const std::string& contact) {
    context_.accounts.removeBinding(account, contact);
    live_.erase(
        std::remove_if(live_.begin(), live_.end(),
                       [&](const Live& l) { return l.account == account && l.contact == contact; }),
        live_.end());
}

void Registrar::connectionClosed(ConnectionId connection) {
    // The matches are copied first because unbind() erases from live_, which would invalidate a
    // loop running over it.
    std::vector<Live> gone;
    for (const Live& l : live_)
        if (l.connection == connection) gone.push_back(l);
    for (const Live& l : gone) {
        unbind(l.account, l.contact);
        log::info(kArea, "binding of " + l.account + " gone with its connection");
    }
}

// The routes are copies, so a caller may unbind entries while going through the result.
std::vector<Registrar::Route> Registrar::routes(const std::string& account) const {
    std::vector<Route> out;
    for (const Live& l : live_)
        if (l.account == account) out.push_back(Route{l.connection, l.contact});
    return out;
}

}  // namespace tellaro::server::sip
