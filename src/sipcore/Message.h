// One SIP message as libre's parser reads it (pointer and length over the message's bytes), with
// the accessors both sides of the service need. Messages reach the parser only through the
// framer's limits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sip_msg;
struct mbuf;

namespace tellaro::sipcore {

class SipMessage {
  public:
    // Parses one whole message. Null when the parser refuses it (a malformed start line, From,
    // To, Via or CSeq).
    static std::unique_ptr<SipMessage> decode(std::string bytes);
    ~SipMessage();
    SipMessage(const SipMessage&) = delete;
    SipMessage& operator=(const SipMessage&) = delete;

    bool isRequest() const;
    // The request's method; for an answer, the method of the request it answers.
    std::string method() const;
    std::string requestUri() const;
    int status() const;
    std::string reason() const;

    std::string callId() const;
    std::uint32_t cseq() const;
    std::string from() const;  // whole values
    std::string to() const;
    std::string fromTag() const;
    std::string toTag() const;
    std::string topVia() const;
    std::string viaBranch() const;  // of the top Via

    // Headers by name, without regard to case; compact forms count as their full names.
    std::string header(std::string_view name) const;  // the first value; "" when absent
    bool hasHeader(std::string_view name) const;
    // Every value of that header in order (comma-separated values split).
    std::vector<std::string> headerValues(std::string_view name) const;
    // Every header line in order, as name and value.
    std::vector<std::pair<std::string, std::string>> headers() const;

    std::string body() const;
    std::string contentType() const;  // "type/subtype" as written; "" when absent
    const std::string& text() const { return bytes_; }

  private:
    SipMessage() = default;
    std::string bytes_;
    struct mbuf* mb_ = nullptr;
    struct sip_msg* msg_ = nullptr;
};

// A header name's full form in lower case ("v" → "via").
std::string canonicalHeaderName(std::string_view name);

// A message as text, header by header; finish() adds the body with its type and length.
class MessageText {
  public:
    explicit MessageText(std::string_view startLine);
    MessageText& header(std::string_view name, std::string_view value);
    // Whole header lines, each with its CRLF ("" adds nothing).
    MessageText& lines(std::string_view text);
    std::string finish(std::string_view body = {}, std::string_view contentType = {});

  private:
    std::string text_;
};

// What an answer to a request copies from it (RFC 3261 8.2.6.2).
struct RequestHead {
    std::vector<std::string> vias;
    std::string from, to, callId, cseq;
};
RequestHead headOf(const SipMessage& request);

// An answer to that request. `toTag` is added to its To when the To has no tag (a status above
// 100); `extraHeaders` are whole lines with their CRLF.
std::string responseText(const RequestHead& request, int status, const std::string& toTag,
                         const std::string& extraHeaders = {}, const std::string& body = {},
                         const std::string& contentType = {});

// The usual reason phrase of a status.
const char* reasonPhrase(int status);

}  // namespace tellaro::sipcore
