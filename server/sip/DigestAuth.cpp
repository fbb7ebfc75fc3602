/*
 * Issues digest challenges and judges the answers to them. admit() is the whole exchange for one
 * request: it asks the throttle, lets check() judge the credentials and, on a refusal, sends the
 * answer itself, with a new nonce from challenge() where another try makes sense. The nonces in
 * nonces_ tie these steps together: challenge() stores one with its connection and time, check()
 * raises its count on success, and age, a full table or forget() removes it.
 */
#include "sip/DigestAuth.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>

#include "sipcore/Digest.h"
#include "sipcore/Text.h"
#include "store/Log.h"

namespace tellaro::server::sip {

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It reads a.size() bytes of both strings, hence the size test
// first.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void DigestAuth::expire(long long now) {
    for (auto it = nonces_.begin(); it != nonces_.end();)
        it = now - it->second.issued > kNonceLifetimeS ? nonces_.erase(it) : std::next(it);
}

std::string DigestAuth::challenge(ConnectionId connection, bool proxy, bool stale) {
    long long now = std::time(nullptr);
    expire(now);
    // A flood of unanswered challenges must not grow without end: the oldest go first.
    while (nonces_.size() >= kMaxNonces) {
        // The map is ordered by nonce and not by age, so the oldest has to be searched for.
        auto oldest = nonces_.begin();
        for (auto it = nonces_.begin(); it != nonces_.end(); ++it)
            if (it->second.issued < oldest->second.issued) oldest = it;
        nonces_.erase(oldest);
    }
    std::string nonce = sipcore::randomToken(32);
    // The count starts at 0, so a client's first answer, nc=00000001, is already higher.
    nonces_[nonce] = Nonce{now, connection, 0};
    return std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Digest realm=\"" +
           context_.realm + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"" +
           (stale ? ", stale=true" : "") + "\r\n";
}

void DigestAuth::forget(ConnectionId connection) {
    for (auto it = nonces_.begin(); it != nonces_.end();)
        it = it->second.connection == connection ? nonces_.erase(it) : std::next(it);
}

DigestAuth::Result DigestAuth::check(const sipcore::SipMessage& request, ConnectionId connection,
                                     const SipAccount& account, bool proxy) {
    std::string value = request.header(proxy ? "proxy-authorization" : "authorization");
    if (value.empty()) return Result::Challenge;
    sipcore::DigestAnswer a;
    if (!sipcore::parseAnswer(value, a)) return Result::Challenge;
    long long now = std::time(nullptr);
    auto found = nonces_.find(a.nonce);
    // An age of exactly 300 s still passes; from 301 s the nonce is erased and the client gets a
    // new one.
    if (found == nonces_.end() || now - found->second.issued > kNonceLifetimeS) {
        if (found != nonces_.end()) nonces_.erase(found);
        return Result::Stale;  // ours but forgotten, or never ours
    }
    // A nonce belongs to the connection it was given on.
    if (found->second.connection != connection) return Result::Stale;
    if (a.username != account.number || a.realm != context_.realm) return Result::Forbidden;
    if (a.uri != request.requestUri()) return Result::BadRequest;
    // Without qop an answer could be replayed as it is; with it, each count counts once.
    if (a.qop != "auth" || a.cnonce.empty() || a.nc.size() != 8) return Result::Forbidden;
    char* end = nullptr;
    unsigned long count = std::strtoul(a.nc.c_str(), &end, 16);
    if (!end || *end != '\0' || count == 0) return Result::Forbidden;
    // A repeated count gives Stale and not Forbidden, so admit() sends a new challenge and the
    // throttle counts no wrong answer. After nc=00000005, for example, 5 or lower is stale, while
    // 6 or 9 may pass.
    if (count <= found->second.lastCount) return Result::Stale;
    std::string expected = sipcore::digestResponse(account.ha1, a.nonce, a.nc, a.cnonce, a.qop,
                                                   request.method(), a.uri);
    if (!sameSecret(expected, a.response)) return Result::Forbidden;
    // Set only once the digest has matched, so a wrong answer cannot use up the real client's
    // counts.
    found->second.lastCount = count;
    return Result::Ok;
}

bool DigestAuth::admit(const sipcore::SipMessage& request, ConnectionId connection,
                       const SipAccount& account, bool proxy) {
    const sipcore::Connection* c = context_.connection(connection);
    const std::string peer = c ? c->peer().address : std::string();
    const std::string from = c ? c->peer().text() : std::string("?");
    LoginThrottle* throttle = context_.config.throttle;
    const bool answers = request.hasHeader(proxy ? "proxy-authorization" : "authorization");
    std::string extra;
    // Stays 403 for Result::Forbidden; the other refusals set their own status below.
    int status = 403;
    // Guessing is slowed before any answer is looked at; a bare request only gets its challenge.
    if (throttle && answers) {
        const LoginThrottle::Verdict verdict = throttle->check(account.number, peer);
        if (!verdict.allowed) {
            log::info("sip", request.method() + " for " + account.number + " from " + from +
                                 ": too many wrong answers (" + verdict.reason + "), 503");
            extra = "Retry-After: " + std::to_string(verdict.retryAfter.count()) + "\r\n";
            context_.send(connection, sipcore::responseText(sipcore::headOf(request), 503,
                                                            sipcore::randomToken(10), extra));
            return false;
        }
    }
    const Result result = check(request, connection, account, proxy);
    if (result == Result::Ok) {
        if (throttle) throttle->succeeded(account.number, peer);
        return true;
    }
    if (result == Result::Challenge || result == Result::Stale) {
        status = proxy ? 407 : 401;
        extra = challenge(connection, proxy, result == Result::Stale);
    } else if (result == Result::BadRequest) {
        status = 400;
    } else {
        // Only Forbidden counts against the account and peer; a missing, stale or misdirected
        // answer does not.
        if (throttle) throttle->failed(account.number, peer);
        log::info("sip", request.method() + " for " + account.number + " from " + from +
                             ": wrong credentials, 403");
    }
    context_.send(connection, sipcore::responseText(sipcore::headOf(request), status,
                                                    sipcore::randomToken(10), extra));
    return false;
}

}  // namespace tellaro::server::sip
