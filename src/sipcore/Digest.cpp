/*
 * Reads digest challenges and answers into structs and computes the MD5 response that ties a
 * password to one request. Both parsers share readFields, which splits the header and passes each
 * pair to a callback; names they do not know are ignored. On the sending side a parsed challenge
 * goes to authorizationValue, which chains digestHa1 and digestResponse and writes the header. No
 * state is kept between calls, so the caller supplies the nonce count and the cnonce.
 */
#include "sipcore/Digest.h"

#include "sipcore/Re.h"

#include <cstdio>
#include <functional>

#include "sipcore/Text.h"

namespace tellaro::sipcore {

namespace {

// Calls `field` for each name=value of a digest header after its scheme, values unquoted.
// False when the scheme is not Digest.
bool readFields(std::string_view value,
                const std::function<void(std::string_view, std::string)>& field) {
    value = trimmed(value);
    // Six letters and a separator are required, so "Digest" alone and "Digestive x=1" are both
    // turned down before any field is read.
    if (value.size() < 7 || !equalsNoCase(value.substr(0, 6), "digest") ||
        (value[6] != ' ' && value[6] != '\t'))
        return false;
    size_t i = 7;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
        size_t nameStart = i;
        while (i < value.size() && value[i] != '=' && value[i] != ',') ++i;
        std::string_view name = trimmed(value.substr(nameStart, i - nameStart));
        // A name that ran into a comma or the end has no value and is skipped. For "stale,
        // nonce=x" the loop drops "stale" and goes on with nonce.
        if (i >= value.size() || value[i] != '=') continue;
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string text;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                // A backslash is dropped and the character after it taken literally, so an escaped
                // quote does not end the value. Commas within the quotes stay part of it.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                text += value[i++];
            }
            // When the closing quote is absent this leaves i one past the end. The loops compare
            // with <, so parsing simply stops and the text read so far is still passed on.
            ++i;  // the closing quote
        } else {
            size_t start = i;
            while (i < value.size() && value[i] != ',') ++i;
            text = std::string(trimmed(value.substr(start, i - start)));
        }
        if (!name.empty()) field(name, std::move(text));
    }
    return true;
}

}  // namespace

bool parseChallenge(std::string_view value, DigestChallenge& out) {
    // Clearing first keeps fields of an earlier challenge from surviving in a reused struct. If a
    // text field is repeated, the last one wins.
    out = DigestChallenge();
    bool ok = readFields(value, [&](std::string_view name, std::string text) {
        if (equalsNoCase(name, "realm")) {
            out.realm = std::move(text);
        } else if (equalsNoCase(name, "nonce")) {
            out.nonce = std::move(text);
        } else if (equalsNoCase(name, "opaque")) {
            out.opaque = std::move(text);
        } else if (equalsNoCase(name, "algorithm")) {
            out.algorithm = std::move(text);
        } else if (equalsNoCase(name, "stale")) {
            out.stale = equalsNoCase(text, "true");
        } else if (equalsNoCase(name, "qop")) {
            // The offers are joined with or, so "auth" is found wherever it stands in the list,
            // while "auth-int" alone does not count. The comparison is case-sensitive, unlike that
            // of the field names.
            for (std::string_view q : splitValues(text)) out.qopAuth = out.qopAuth || q == "auth";
        }
    });
    // A challenge without an algorithm counts as MD5, the default in RFC 2617.
    return ok && !out.nonce.empty() &&
           (out.algorithm.empty() || equalsNoCase(out.algorithm, "MD5"));
}

bool parseAnswer(std::string_view value, DigestAnswer& out) {
    out = DigestAnswer();
    bool ok = readFields(value, [&](std::string_view name, std::string text) {
        if (equalsNoCase(name, "username"))
            out.username = std::move(text);
        else if (equalsNoCase(name, "realm"))
            out.realm = std::move(text);
        else if (equalsNoCase(name, "nonce"))
            out.nonce = std::move(text);
        else if (equalsNoCase(name, "uri"))
            out.uri = std::move(text);
        else if (equalsNoCase(name, "response"))
            out.response = std::move(text);
        else if (equalsNoCase(name, "cnonce"))
            out.cnonce = std::move(text);
        else if (equalsNoCase(name, "nc"))
            out.nc = std::move(text);
        else if (equalsNoCase(name, "qop"))
            out.qop = std::move(text);
        else if (equalsNoCase(name, "opaque"))
            out.opaque = std::move(text);
        else if (equalsNoCase(name, "algorithm"))
            out.algorithm = std::move(text);
    });
    // Only the fields needed to recompute any response are required; qop, nc and cnonce may be
    // absent, as in answers made without qop.
    return ok && !out.username.empty() && !out.nonce.empty() && !out.uri.empty() &&
           !out.response.empty();
}

std::string md5Hex(std::string_view text) {
    uint8_t digest[MD5_SIZE];
    re().md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * MD5_SIZE);
    for (uint8_t b : digest) {
        // The high half of the byte comes first: 0x3f gives "3f". Lower case matters, because
        // digestResponse hashes this text again and upper case would give another result.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string digestHa1(const std::string& user, const std::string& realm,
                      const std::string& password) {
    return md5Hex(user + ":" + realm + ":" + password);
}

std::string digestResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                           const std::string& cnonce, const std::string& qop,
                           const std::string& method, const std::string& uri) {
    std::string ha2 = md5Hex(method + ":" + uri);
    // The short form leaves nc and cnonce out of the hash, so they have no effect when qop is
    // empty.
    if (qop.empty()) return md5Hex(ha1 + ":" + nonce + ":" + ha2);
    return md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string authorizationValue(const DigestChallenge& challenge, const std::string& user,
                               const std::string& password, const std::string& method,
                               const std::string& uri, unsigned count, const std::string& cnonce) {
    char nc[16];
    // The count is written as eight hexadecimal digits, so 10 becomes "0000000a". The same text
    // goes into the hash and the header; a different spelling in either would make the response
    // fail to match.
    std::snprintf(nc, sizeof nc, "%08x", count);
    std::string qop = challenge.qopAuth ? "auth" : "";
    std::string response = digestResponse(digestHa1(user, challenge.realm, password),
                                          challenge.nonce, nc, cnonce, qop, method, uri);
    std::string value = "Digest username=\"" + user + "\", realm=\"" + challenge.realm +
                        "\", nonce=\"" + challenge.nonce + "\", uri=\"" + uri + "\", response=\"" +
                        response + "\", algorithm=MD5";
    // These fields are sent only when the hash included them, so the receiver picks the same
    // formula. The qop and nc values stand without quotes.
    if (challenge.qopAuth) value += ", cnonce=\"" + cnonce + "\", qop=auth, nc=" + nc;
    if (!challenge.opaque.empty()) value += ", opaque=\"" + challenge.opaque + "\"";
    return value;
}

}  // namespace tellaro::sipcore
