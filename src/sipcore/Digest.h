// HTTP digest authentication as SIP uses it (RFC 3261 22, RFC 2617): reading a challenge and an
// answer, and computing the response, with qop "auth" and its nonce count when offered.
#pragma once

#include <string>
#include <string_view>

namespace tellaro::sipcore {

struct DigestChallenge {
    std::string realm, nonce, opaque, algorithm;
    bool stale = false;
    bool qopAuth = false;  // "auth" is among the qop values offered
};

// "Digest realm=..., nonce=..., ..." (WWW-Authenticate or Proxy-Authenticate). False when it is
// not a digest challenge with a realm and a nonce, or asks for an algorithm other than MD5.
bool parseChallenge(std::string_view value, DigestChallenge& out);

struct DigestAnswer {
    std::string username, realm, nonce, uri, response, cnonce, nc, qop, opaque, algorithm;
};

// "Digest username=..., ..." (Authorization or Proxy-Authorization). False when it is not a
// digest answer or lacks a field every answer has.
bool parseAnswer(std::string_view value, DigestAnswer& out);

std::string md5Hex(std::string_view text);
std::string digestHa1(const std::string& user, const std::string& realm,
                      const std::string& password);
// MD5(HA1:nonce:nc:cnonce:qop:HA2), or MD5(HA1:nonce:HA2) without qop.
std::string digestResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                           const std::string& cnonce, const std::string& qop,
                           const std::string& method, const std::string& uri);

// The header value answering `challenge` for a request with this method and Request-URI;
// `count` is the nonce count (1 for a fresh nonce).
std::string authorizationValue(const DigestChallenge& challenge, const std::string& user,
                               const std::string& password, const std::string& method,
                               const std::string& uri, unsigned count, const std::string& cnonce);

}  // namespace tellaro::sipcore
