/*
 * Cuts a TCP byte stream into whole SIP messages and keep-alives, and builds the answers to
 * messages it refuses. feed appends to a buffer and next takes one item from its front, so the
 * caller repeats next until it yields nothing. checkHead scans the head under the limits,
 * recording the first fault and the headers an answer needs. Its body length decides what follows:
 * a faulty message with a known end is skipped, while one without it marks the framer broken for
 * good.
 */
#include "sipcore/Framer.h"

#include "sipcore/Text.h"

namespace tellaro::sipcore {

namespace {

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '!' || c == '%' || c == '*' || c == '_' || c == '+' || c == '`' ||
           c == '\'' || c == '~';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A carriage return is stripped at the back only, where it can be left over from a line end.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The next line of `text` from `pos` (without its line end); `pos` moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
    size_t end = text.find('\n', pos);
    // A bare line feed also ends a line. Without one, the rest of the text is the line and pos
    // lands on the size, which ends the loop in checkHead.
    size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(pos, stop - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

void fail(HeadCheck& c, int status, const char* reason) {
    // The first fault found is kept; later ones do not replace it, so the scan can go on
    // collecting headers without changing the answer.
    if (c.status == 0) {
        c.status = status;
        c.reason = reason;
    }
}

// The start line: "METHOD SP Request-URI SP SIP/2.0" or "SIP/2.0 SP code SP reason".
void checkStartLine(std::string_view line, const MessageLimits& limits, HeadCheck& c) {
    if (line.rfind("SIP/2.0 ", 0) == 0) {
        c.isRequest = false;
        std::string_view rest = line.substr(8);
        // Accepts codes 100 to 699, followed by a space or the end of the line: "200 OK" and "200"
        // pass, "2000" does not.
        bool ok = rest.size() >= 3 && rest[0] >= '1' && rest[0] <= '6' && rest[1] >= '0' &&
                  rest[1] <= '9' && rest[2] >= '0' && rest[2] <= '9' &&
                  (rest.size() == 3 || rest[3] == ' ');
        if (!ok) fail(c, 400, "Bad Status Line");
        if (line.size() > limits.maxStartLine) fail(c, 400, "Status Line Too Long");
        return;
    }
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Set before the checks that follow, so a line with a method but a bad remainder still counts
    // as a request.
    c.isRequest = sp1 != std::string_view::npos && sp1 > 0;
    if (sp2 == std::string_view::npos) {
        fail(c, 400, "Bad Request Line");
        return;
    }
    for (size_t i = 0; i < sp1; ++i)
        if (!isTokenChar(line[i])) return fail(c, 400, "Bad Request Line");
    // For "OPTIONS sip:a SIP/2.0" the spaces are at 7 and 13, which gives the five characters
    // "sip:a". A third space would land in the version part and fail the comparison below.
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Tested before the length of the whole line, so an overlong URI gets the more exact 414
    // instead of a general 400.
    if (uri.size() > limits.maxRequestUri) return fail(c, 414, "Request-URI Too Long");
    if (uri.empty() || line.substr(sp2 + 1) != "SIP/2.0") return fail(c, 400, "Bad Request Line");
    for (char ch : uri)
        if (ch == '\t' || ch == '\r' || static_cast<unsigned char>(ch) < 0x21)
            return fail(c, 400, "Bad Request Line");
    if (line.size() > limits.maxStartLine) fail(c, 400, "Request Line Too Long");
}

bool nameIs(std::string_view name, std::string_view full, char compact) {
    // A one-letter name is compared with the short form alone. Headers without a short form pass 0
    // and are compared in full.
    if (name.size() == 1 && compact) return asciiLower(name[0]) == compact;
    return equalsNoCase(name, full);
}

// Remembers what an answer needs and reads the body length.
void noteHeader(std::string_view name, std::string_view value, HeadCheck& c, bool& sawLength,
                bool& lengthBad, const MessageLimits& limits) {
    if (nameIs(name, "via", 'v')) {
        // Every Via is kept in order, as a response must carry them all to find its way back. For
        // the other headers an answer repeats, the first non-empty value is used.
        c.vias.emplace_back(value);
    } else if (nameIs(name, "from", 'f')) {
        if (c.from.empty()) c.from = value;
    } else if (nameIs(name, "to", 't')) {
        if (c.to.empty()) c.to = value;
    } else if (nameIs(name, "call-id", 'i')) {
        if (c.callId.empty()) c.callId = value;
    } else if (nameIs(name, "cseq", 0)) {
        if (c.cseq.empty()) c.cseq = value;
    } else if (nameIs(name, "content-length", 'l')) {
        size_t length = 0;
        // At most nine characters are accepted, so the largest length is 999999999, which fits
        // even a 32-bit size_t. Longer values are refused for their size, whatever the sum in the
        // loop came to.
        bool digits = !value.empty() && value.size() <= 9;
        for (char ch : value) {
            if (ch < '0' || ch > '9') {
                digits = false;
                break;
            }
            length = length * 10 + static_cast<size_t>(ch - '0');
        }
        if (!digits) {
            lengthBad = true;
            return fail(c, 400, "Bad Content-Length");
        }
        // A repeated header with the same number is accepted. With 5 and then 7 the end of the
        // body would be uncertain, so the length counts as unknown.
        if (sawLength && length != c.contentLength) {
            lengthBad = true;
            return fail(c, 400, "Conflicting Content-Length");
        }
        sawLength = true;
        c.contentLength = length;
        if (length > limits.maxBodyBytes) {
            // Marking the length bad makes next() give up at once instead of buffering a body over
            // the limit.
            lengthBad = true;
            fail(c, 413, "Request Entity Too Large");
        }
    }
}

}  // namespace

HeadCheck checkHead(std::string_view head, bool complete, const MessageLimits& limits) {
    HeadCheck c;
    size_t pos = 0;
    checkStartLine(nextLine(head, pos), limits, c);
    size_t headers = 0;
    size_t currentLength = 0;
    bool sawLength = false;
    bool lengthBad = false;
    while (pos < head.size()) {
        std::string_view line = nextLine(head, pos);
        if (line.empty()) break;  // the blank line ends the head
        if (line[0] == ' ' || line[0] == '\t') {
            // A folded continuation counts toward its header's length.
            currentLength += line.size();
            if (currentLength > limits.maxHeaderLine) fail(c, 400, "Header Too Long");
            // A continuation needs a header before it, so one directly after the start line is a
            // fault.
            if (headers == 0) fail(c, 400, "Bad Header");
            continue;
        }
        currentLength = line.size();
        // Past the limit the scan goes on only to find where the body ends.
        if (++headers > limits.maxHeaders) fail(c, 400, "Too Many Headers");
        if (currentLength > limits.maxHeaderLine) {
            fail(c, 400, "Header Too Long");
            continue;
        }
        size_t colon = line.find(':');
        std::string_view name =
            colon == std::string_view::npos ? line : trim(line.substr(0, colon));
        if (colon == std::string_view::npos || name.empty()) {
            fail(c, 400, "Bad Header");
            continue;
        }
        bool token = true;
        for (char ch : name) token = token && isTokenChar(ch);
        if (!token) {
            fail(c, 400, "Bad Header");
            continue;
        }
        noteHeader(name, trim(line.substr(colon + 1)), c, sawLength, lengthBad, limits);
    }
    if (!complete) {
        // Whatever else is wrong with it, the message is too large to be read at all.
        c.status = 513;
        c.reason = "Message Too Large";
    } else if (!sawLength) {
        // Over a stream there is no other way to find where the message ends.
        fail(c, 400, "Missing Content-Length");
    }
    // This does not depend on status: a head with a malformed header but one good length still
    // tells where the message ends, and the stream can go on after it.
    c.lengthKnown = complete && sawLength && !lengthBad;
    return c;
}

std::string refusalText(const HeadCheck& check, int status, const std::string& reason,
                        const std::string& userAgent) {
    if (!check.answerable()) return {};
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& via : check.vias) text += "Via: " + via + "\r\n";
    text += "From: " + check.from + "\r\n";
    text += "To: " + check.to;
    // A tag is added only when the To header lacks one; a request within a dialog already carries
    // it and must get it back unchanged.
    if (tagOf(check.to).empty()) text += ";tag=" + randomToken(10);
    text += "\r\nCall-ID: " + check.callId + "\r\nCSeq: " + check.cseq + "\r\n";
    if (!userAgent.empty()) text += "User-Agent: " + userAgent + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    return text;
}

void Framer::feed(const char* data, size_t size) {
    // After a fatal refusal the position in the stream is lost, so further bytes are dropped
    // rather than collected.
    if (!broken_) buffer_.append(data, size);
}

Framer::Item Framer::refuse(std::string bytes, bool complete, bool fatal, int status,
                            const char* reason) {
    Item item;
    item.kind = Item::Kind::Refused;
    item.fatal = fatal;
    item.check = checkHead(bytes, complete, limits_);
    // With status 0 the verdict of checkHead stands; another value replaces it, while the
    // collected headers stay.
    if (status) {
        item.check.status = status;
        item.check.reason = reason;
    }
    item.bytes = std::move(bytes);
    if (fatal) {
        broken_ = true;
        buffer_.clear();
    }
    return item;
}

Framer::Item Framer::next() {
    Item item;
    if (broken_) return item;
    // Keep-alives come between messages.
    while (!buffer_.empty() && (buffer_[0] == '\r' || buffer_[0] == '\n')) {
        if (role_ == Role::Server) {
            if (buffer_.rfind("\r\n\r\n", 0) == 0) {
                buffer_.erase(0, 4);
                item.kind = Item::Kind::Ping;
                return item;
            }
            // A server waits when it holds "\r", "\r\n" or "\r\n\r", as these may grow into a
            // ping. With "\r\nINVITE" the four bytes do not match, so the stray line end is
            // removed and the message follows.
            if (buffer_.size() < 4 && std::string_view("\r\n\r\n").rfind(buffer_, 0) == 0)
                return item;  // the rest of a ping may follow
            buffer_.erase(0,
                          buffer_[0] == '\r' && buffer_.size() > 1 && buffer_[1] == '\n' ? 2 : 1);
            continue;
        }
        // For a client a single CRLF is the answer to its ping. A lone "\r" waits for its line
        // feed, and other stray line-end bytes are dropped one at a time.
        if (buffer_.rfind("\r\n", 0) == 0) {
            buffer_.erase(0, 2);
            item.kind = Item::Kind::Pong;
            return item;
        }
        if (buffer_ == "\r") return item;
        buffer_.erase(0, 1);
    }
    if (buffer_.empty()) {
        scanned_ = 0;
        return item;
    }
    // The search resumes where the last one stopped, less three bytes, because the four-byte end
    // mark may be split between reads. If 100 bytes were scanned, it starts at 97.
    size_t end = buffer_.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        // Without an end in sight the buffer may not grow past the limit. The part cut off here is
        // still scanned, so that the headers in it can serve the answer.
        if (buffer_.size() > limits_.maxHeadBytes)
            return refuse(buffer_.substr(0, limits_.maxHeadBytes), false, true, 0, nullptr);
        return item;
    }
    size_t headLength = end + 4;
    if (headLength > limits_.maxHeadBytes)
        return refuse(buffer_.substr(0, limits_.maxHeadBytes), false, true, 0, nullptr);
    HeadCheck check = checkHead(std::string_view(buffer_).substr(0, headLength), true, limits_);
    // Without a usable length the start of the next message cannot be found, so the refusal is
    // fatal.
    if (!check.lengthKnown) return refuse(buffer_.substr(0, headLength), true, true, 0, nullptr);
    size_t total = headLength + check.contentLength;
    // With a head of 300 bytes and a body of 120, nothing is taken until 420 are buffered.
    // scanned_ is left alone, so the next call finds the same end of head again; bytes beyond the
    // total stay for the next message.
    if (buffer_.size() < total) return item;
    std::string bytes = buffer_.substr(0, total);
    buffer_.erase(0, total);
    // The offset belonged to the message just removed; kept, it could skip the end of the next
    // head.
    scanned_ = 0;
    // The faulty message is already out of the buffer whole, so its refusal is not fatal and the
    // next call starts on a clean boundary.
    if (check.status != 0) return refuse(std::move(bytes), true, false, 0, nullptr);
    item.kind = Item::Kind::Message;
    item.bytes = std::move(bytes);
    return item;
}

}  // namespace tellaro::sipcore
