// Cutting a SIP byte stream (TCP) into messages, with the limits that come before any parser.
//
// Nothing from the network reaches the SIP parser before its size, its start line, the length
// of every header line, the number of headers and the body length have been checked here, in one
// linear pass. A message over a limit is refused with the status RFC 3261 gives for it (414 for
// the Request-URI, 413 for the body, 513 for the whole message, 400 for the rest); when its end
// cannot be found any more the stream is given up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tellaro::sipcore {

struct MessageLimits {
    size_t maxHeadBytes = 16384;  // start line and headers, with the blank line
    size_t maxBodyBytes = 16384;
    size_t maxStartLine = 2048;
    size_t maxRequestUri = 1024;
    size_t maxHeaderLine = 4096;  // one header with its folded continuations
    size_t maxHeaders = 128;
};

// What a pass over a message head found: a refusal (status != 0) or the body length, and the
// header values an answer is built from (copies: together never longer than the head).
struct HeadCheck {
    int status = 0;
    std::string reason;
    bool isRequest = false;
    size_t contentLength = 0;
    bool lengthKnown = false;  // one valid Content-Length within the limit: the end is known
    std::vector<std::string> vias;
    std::string from, to, callId, cseq;

    bool answerable() const {
        return isRequest && !vias.empty() && !from.empty() && !to.empty() && !callId.empty() &&
               !cseq.empty();
    }
};

// Checks a head (up to and including the blank line; or a prefix of one that outgrew the limit,
// `complete` false). Linear in the head's length.
HeadCheck checkHead(std::string_view head, bool complete, const MessageLimits& limits);

// The text of a refusal for a request whose head was checked: the request's Vias, From, To (with
// a tag of ours when it has none), Call-ID and CSeq. "" when the request cannot be answered.
std::string refusalText(const HeadCheck& check, int status, const std::string& reason,
                        const std::string& userAgent);

class Framer {
  public:
    // RFC 5626 keep-alives: the client sends CRLF CRLF and the server answers CRLF.
    enum class Role { Client, Server };

    struct Item {
        enum class Kind { None, Message, Ping, Pong, Refused } kind = Kind::None;
        std::string bytes;   // the whole message (Message); the head or its prefix (Refused)
        HeadCheck check;     // for Refused
        bool fatal = false;  // Refused: the stream cannot be followed any further
    };

    Framer(Role role, MessageLimits limits) : role_(role), limits_(limits) {}

    // Adds received bytes. The buffer never holds more than one message's limits.
    void feed(const char* data, size_t size);
    // The next complete item; kind None when more bytes are needed.
    Item next();
    // Bytes of a message that has begun and is not complete yet.
    bool partial() const { return !buffer_.empty(); }
    bool broken() const { return broken_; }

  private:
    Item refuse(std::string bytes, bool complete, bool fatal, int status, const char* reason);

    Role role_;
    MessageLimits limits_;
    std::string buffer_;
    size_t scanned_ = 0;  // where the search for the end of the head goes on
    bool broken_ = false;
};

}  // namespace tellaro::sipcore
