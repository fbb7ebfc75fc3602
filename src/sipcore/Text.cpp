/*
 * Cuts SIP header text into its parts and makes random tokens. The readers hand back views into
 * the caller's text, so that text must outlive the results; tagOf() returns a string of its own
 * instead. A header can go through splitValues(), then parseNameAddr(), then paramValue() for its
 * parameters or parseSipUri() for its address. The two parse functions clear their output first
 * and may leave it partly filled when they return false.
 */
#include "sipcore/Text.h"

#include <algorithm>
#include <random>

namespace tellaro::sipcore {

// Works on ASCII alone, whatever the locale; other bytes pass through unchanged.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads b as far as a goes.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

std::string randomToken(size_t chars) {
    static const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Each thread has its own generator, so no lock is needed.
    thread_local std::mt19937_64 random(std::random_device{}());
    std::string out(chars, '0');
    // 36 is the length of the alphabet; the two must change together.
    for (char& c : out) c = alphabet[random() % 36];
    return out;
}

std::string newBranch() {
    return "z9hG4bK" + randomToken(16);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Cuts at the first '<' outside quotes, so "A <b>" <sip:x@y>;tag=1 gives the address sip:x@y and
// the parameters ;tag=1.
bool parseNameAddr(std::string_view value, NameAddr& out) {
    out = NameAddr();
    value = trimmed(value);
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && quoted) {
            // A backslash inside quotes takes the next character with it, so an escaped quote does
            // not end the display name.
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (quoted || c != '<') continue;
        size_t close = value.find('>', i + 1);
        if (close == std::string_view::npos) return false;
        out.uri = trimmed(value.substr(i + 1, close - i - 1));
        out.params = trimmed(value.substr(close + 1));
        return !out.uri.empty();
    }
    if (quoted) return false;
    // An address without brackets: what follows its first ';' are header parameters.
    size_t semi = value.find(';');
    out.uri = trimmed(value.substr(0, semi));
    // The ';' stays in the view, because paramValue() looks for one in front of each name.
    out.params = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
    return !out.uri.empty() && out.uri.find(' ') == std::string_view::npos;
}

// The first match wins, and text before the first ';' is ignored. In ;lr;tag=ab the name "tag"
// gives "ab", while "lr" gives an empty view with found set to true.
std::string_view paramValue(std::string_view params, std::string_view name, bool* found) {
    if (found) *found = false;
    size_t pos = 0;
    while (pos < params.size()) {
        size_t semi = params.find(';', pos);
        if (semi == std::string_view::npos) break;
        size_t end = params.find(';', semi + 1);
        std::string_view item = params.substr(
            semi + 1, (end == std::string_view::npos ? params.size() : end) - semi - 1);
        size_t eq = item.find('=');
        std::string_view key = trimmed(item.substr(0, eq));
        if (equalsNoCase(key, name)) {
            if (found) *found = true;
            return eq == std::string_view::npos ? std::string_view() : trimmed(item.substr(eq + 1));
        }
        pos = end == std::string_view::npos ? params.size() : end;
    }
    return {};
}

std::string tagOf(std::string_view headerValue) {
    NameAddr a;
    if (!parseNameAddr(headerValue, a)) return {};
    return std::string(paramValue(a.params, "tag"));
}

// For sip:bob:pw@[::1]:5070;transport=udp this gives the user bob, the host [::1], the port 5070
// and the parameters ;transport=udp.
bool parseSipUri(std::string_view uri, SipUri& out) {
    out = SipUri();
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return false;
    out.scheme = uri.substr(0, colon);
    if (!equalsNoCase(out.scheme, "sip") && !equalsNoCase(out.scheme, "sips")) return false;
    std::string_view rest = uri.substr(colon + 1);
    size_t headers = rest.find('?');
    // Headers are cut off before the search for '@', so that one among them is not taken for the
    // end of the user part.
    if (headers != std::string_view::npos) rest = rest.substr(0, headers);
    size_t at = rest.rfind('@');
    std::string_view hostPart = rest;
    if (at != std::string_view::npos) {
        std::string_view userInfo = rest.substr(0, at);
        out.user = userInfo.substr(0, userInfo.find(':'));
        hostPart = rest.substr(at + 1);
    }
    size_t semi = hostPart.find(';');
    out.params = semi == std::string_view::npos ? std::string_view() : hostPart.substr(semi);
    std::string_view hostPort = hostPart.substr(0, semi);
    if (!hostPort.empty() && hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay part of the host, and the colons between them are not mistaken for the
        // one before the port.
        out.host = hostPort.substr(0, close + 1);
        hostPort.remove_prefix(close + 1);
        if (!hostPort.empty() && hostPort.front() != ':') return false;
    } else {
        size_t portColon = hostPort.find(':');
        out.host = hostPort.substr(0, portColon);
        hostPort.remove_prefix(portColon == std::string_view::npos ? hostPort.size() : portColon);
    }
    if (!hostPort.empty()) {  // ":port"
        std::string_view digits = hostPort.substr(1);
        // At most five digits keeps the sum well inside an int until the range test.
        if (digits.empty() || digits.size() > 5) return false;
        int port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return false;
        out.port = port;
    }
    return !out.host.empty();
}

// Splits "a,b" <sip:x>, c into two items. Empty items are dropped, so a,,b also gives two.
std::vector<std::string_view> splitValues(std::string_view value) {
    std::vector<std::string_view> out;
    bool quoted = false;
    int angle = 0;
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        // A '>' with no '<' before it is ignored; the depth cannot go below zero and hide later
        // commas.
        if (c == '"')
            quoted = true;
        else if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        else if (c == ',' && angle == 0) {
            std::string_view item = trimmed(value.substr(start, i - start));
            if (!item.empty()) out.push_back(item);
            start = i + 1;
        }
    }
    // After a trailing comma start equals the size, and the empty rest is dropped.
    std::string_view item = trimmed(value.substr(std::min(start, value.size())));
    if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace tellaro::sipcore
