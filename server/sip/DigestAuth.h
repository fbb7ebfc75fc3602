// Digest authentication of the SIP server (RFC 3261 22 with RFC 2617's qop "auth"): challenges
// with nonces of our own, and answers checked against the account's HA1.
//
// An answer is accepted only with qop=auth and a nonce count higher than any accepted before for
// that nonce, only over the connection the nonce was issued on, and only for the Request-URI it
// names: a captured answer replayed, on another connection or for another request, is refused.
#pragma once

#include <map>
#include <string>

#include "sip/Context.h"
#include "sipcore/Message.h"

namespace tellaro::server::sip {

class DigestAuth {
  public:
    enum class Result {
        Ok,
        Challenge,  // no (usable) credentials: challenge
        Stale,      // a nonce we no longer know or a replayed count: challenge, stale=true
        Forbidden,  // wrong credentials
        BadRequest  // the answer names another Request-URI
    };

    explicit DigestAuth(Context& context) : context_(context) {}

    // Checks the Authorization (or, for `proxy`, Proxy-Authorization) of `request` that came
    // over `connection`, for `account`.
    Result check(const sipcore::SipMessage& request, ConnectionId connection,
                 const SipAccount& account, bool proxy);
    // A WWW-Authenticate or Proxy-Authenticate line (with its CRLF) with a new nonce for that
    // connection.
    std::string challenge(ConnectionId connection, bool proxy, bool stale);
    // True when `request` proves to be `account`'s; otherwise it has been answered (401 or 407
    // with a challenge, 403, 400) and the refusal logged.
    bool admit(const sipcore::SipMessage& request, ConnectionId connection,
               const SipAccount& account, bool proxy);
    // The connection is gone: so are its nonces.
    void forget(ConnectionId connection);

    static constexpr long long kNonceLifetimeS = 300;
    static constexpr size_t kMaxNonces = 4096;

  private:
    struct Nonce {
        long long issued = 0;  // seconds
        ConnectionId connection = 0;
        unsigned long lastCount = 0;
    };
    void expire(long long now);

    Context& context_;
    std::map<std::string, Nonce> nonces_;
};

}  // namespace tellaro::server::sip
