// Small readers and makers of SIP texts: header values, name-addresses, SIP URIs, parameters and
// random tokens. Every reader is one linear pass over text whose size the framer has bounded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tellaro::sipcore {

char asciiLower(char c);
bool equalsNoCase(std::string_view a, std::string_view b);

// Letters and digits from a random source seeded once per thread.
std::string randomToken(size_t chars);
// A branch parameter with RFC 3261's magic cookie.
std::string newBranch();

// "display <uri>;params" or "uri;params".
struct NameAddr {
    std::string_view uri;
    std::string_view params;  // ";a=b;c" after the address (header parameters)
};
bool parseNameAddr(std::string_view value, NameAddr& out);

// A parameter of ";a=b;c=d": its value ("" for a bare one). `found` tells whether it is there.
std::string_view paramValue(std::string_view params, std::string_view name, bool* found = nullptr);
// The tag parameter of a From or To value ("" when it has none).
std::string tagOf(std::string_view headerValue);

struct SipUri {
    std::string_view scheme;  // "sip" or "sips"
    std::string_view user;    // without a password
    std::string_view host;
    int port = 0;             // 0 when not given
    std::string_view params;  // ";..." up to the headers
};
bool parseSipUri(std::string_view uri, SipUri& out);

// The values of a comma-separated header (commas inside <> or quotes do not split).
std::vector<std::string_view> splitValues(std::string_view value);

std::string_view trimmed(std::string_view text);

}  // namespace tellaro::sipcore
