/*
 * Turns an SDP body into a session address and a list of media lines in one walk. An m= line
 * appends an entry that starts with the session's address, and a c= line after it replaces the
 * address of the latest entry, so the order of the lines decides whom an address belongs to.
 * word() cuts a value up by moving the caller's position, and number() filters ports and payload
 * types.
 */
#include "sipcore/Sdp.h"

namespace tellaro::sipcore {

namespace {

// The next space-separated word of `text` from `pos`.
std::string_view word(std::string_view text, size_t& pos) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // At the end of the text this equals its size and the result is empty, which the format loop
    // takes as its end.
    size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    return text.substr(start, pos - start);
}

// Takes decimal digits only; a sign, a blank or an eleventh digit fails and leaves out unchanged.
bool number(std::string_view text, long& out) {
    if (text.empty() || text.size() > 10) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// "IN IP4 address" → address ("" when it is not an IPv4 connection line).
std::string connectionAddress(std::string_view value) {
    size_t pos = 0;
    if (word(value, pos) != "IN" || word(value, pos) != "IP4") return {};
    std::string_view address = word(value, pos);
    // A multicast address may carry "/ttl"; the address is what precedes it.
    return std::string(address.substr(0, address.find('/')));
}

}  // namespace

bool readSdp(std::string_view body, SdpDescription& out) {
    out = SdpDescription();
    size_t pos = 0;
    bool first = true;
    bool skipMedia = false;  // past the media lines kept
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, (end == std::string_view::npos ? body.size() : end) - pos);
        pos = end == std::string_view::npos ? body.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            if (line.rfind("v=", 0) != 0) return false;
            first = false;
            continue;
        }
        if (line.size() < 2 || line[1] != '=') continue;
        std::string_view value = line.substr(2);
        if (line[0] == 'm') {
            // Once the list is full, a c= line belongs to a dropped media line and must not
            // overwrite the last entry kept.
            if (out.media.size() >= kMaxMedia) {
                skipMedia = true;
                continue;
            }
            SdpMedia m;
            size_t p = 0;
            m.type = std::string(word(value, p));
            std::string_view port = word(value, p);
            long n = 0;
            // A port may carry a count: "49170/2" gives 49170.
            if (number(port.substr(0, port.find('/')), n)) m.port = n;
            word(value, p);  // the transport protocol
            for (std::string_view f = word(value, p); !f.empty(); f = word(value, p)) {
                long pt = 0;
                if (m.formats.size() < kMaxFormats && number(f, pt) && pt <= 127)
                    m.formats.push_back(static_cast<int>(pt));
            }
            m.address = out.address;
            out.media.push_back(std::move(m));
            skipMedia = false;
        } else if (line[0] == 'c') {
            std::string address = connectionAddress(value);
            if (out.media.empty()) {
                out.address = address;
            } else if (!skipMedia) {
                out.media.back().address = address;
            }
        }
    }
    // An empty body has no first line, so it fails too.
    return !first;
}

// The pointer leads into sdp.media, so it lasts only as long as that list is alive and unchanged.
// The type must match in case.
const SdpMedia* firstMedia(const SdpDescription& sdp, std::string_view type) {
    for (const SdpMedia& m : sdp.media)
        if (m.type == type) return &m;
    return nullptr;
}

}  // namespace tellaro::sipcore
