/*
 * Reduces a telephone link to the bare number the dial field can take, or to nothing plus a
 * reason. numberFromLink() first cuts the raw text (scheme, host, parameters), then decodes the
 * percent escapes, and then filters the rest character by character. Cutting before decoding keeps
 * an escaped "@" or "#" from being taken as a delimiter of the link. No state is kept between
 * calls.
 */
#include "platform/TelLink.h"

#include <cctype>

namespace tellaro {

namespace {

// Only `text` is lowered, so `prefix` must be passed in lower case. The cast matters for bytes
// above 0x7F: a negative value given to std::tolower is undefined.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; false for a broken escape or one that decodes to a control character.
bool percentDecode(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
            // "%41" passes.
            if (i + 2 >= text.size()) return false;
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so a raw line feed and an escaped one ("%0A") are both refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        out->push_back(c);
    }
    return true;
}

std::optional<std::string> refuse(std::string* why, const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
}

}  // namespace

bool isTelephoneLink(std::string_view argument) {
    return startsWithNoCase(argument, "tel:") || startsWithNoCase(argument, "sip:") ||
           startsWithNoCase(argument, "sips:");
}

std::optional<std::string> numberFromLink(std::string_view link, std::string* why) {
    if (link.size() > kMaxLinkLength) return refuse(why, "the link is too long");
    std::string_view rest;
    bool sip = false;
    if (startsWithNoCase(link, "tel:")) {
        rest = link.substr(4);
    } else if (startsWithNoCase(link, "sips:")) {
        rest = link.substr(5);
        sip = true;
    } else if (startsWithNoCase(link, "sip:")) {
        rest = link.substr(4);
        sip = true;
    } else {
        return refuse(why, "not a tel: or sip: link");
    }
    // Some pages write tel://NUMBER.
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    // A SIP address: the user part is the number; a tel: link's parameters follow ";".
    if (sip) {
        const size_t at = rest.find('@');
        if (at == std::string_view::npos) return refuse(why, "the SIP address names no number");
        rest = rest.substr(0, at);
    }
    // A raw "#" ends the number here, an escaped one survives: "tel:*100#" gives "*100",
    // "tel:*100%23" gives "*100#".
    rest = rest.substr(0, rest.find_first_of(";?#"));
    std::string text;
    if (!percentDecode(rest, &text)) return refuse(why, "the link has a broken escape");
    // Parameters written escaped ("%3Bext=1") go as well.
    text = text.substr(0, text.find(';'));
    std::string number;
    for (char c : text) {
        if (c == '-' || c == '.' || c == '(' || c == ')' || c == ' ') continue;
        const bool digit = c >= '0' && c <= '9';
        // "+" is leading as long as nothing has been kept yet: "(+86) 138" gives "+86138", but
        // "86+138" is refused.
        if (digit || c == '*' || c == '#' || (c == '+' && number.empty())) {
            number.push_back(c);
            continue;
        }
        return refuse(why, "the link carries no telephone number");
    }
    if (number.empty() || number == "+") return refuse(why, "the link carries no telephone number");
    if (number.size() > kMaxLinkNumber) return refuse(why, "the number is too long");
    return number;
}

}  // namespace tellaro
