/*
 * Reads SIP messages through libre's parser and writes them as text. decode() copies the bytes
 * into a libre buffer and parses it; the accessors then copy out pieces that the parsed message
 * points to, so their results outlive the message. In the other direction MessageText collects a
 * start line and header lines, and finish() closes them with the body and its length. An answer
 * joins the two: headOf() takes what must be echoed from a request, and responseText() writes it
 * under a new status line.
 */
#include "sipcore/Message.h"

#include "sipcore/Re.h"

#include "sipcore/Text.h"

namespace tellaro::sipcore {

namespace {

// A pl is a pointer and a length without a terminating zero, so the length decides where the copy
// ends. An unset or empty one gives "".
std::string plText(const struct pl& p) {
    return p.p && p.l ? std::string(p.p, p.l) : std::string();
}

// `canonical` must already be in canonical form; just the name from the message is converted here.
bool sameHeader(const struct pl& name, std::string_view canonical) {
    return canonicalHeaderName(std::string_view(name.p, name.l)) == canonical;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
    // Compact forms are single letters in either case: "v" and "V" both give "via". A letter
    // without a full form here, such as "x", falls through and is merely lowered.
    if (name.size() == 1) {
        switch (asciiLower(name[0])) {
            case 'c':
                return "content-type";
            case 'e':
                return "content-encoding";
            case 'f':
                return "from";
            case 'i':
                return "call-id";
            case 'k':
                return "supported";
            case 'l':
                return "content-length";
            case 'm':
                return "contact";
            case 'o':
                return "event";
            case 's':
                return "subject";
            case 't':
                return "to";
            case 'v':
                return "via";
            default:
                break;
        }
    }
    std::string out(name);
    for (char& c : out) c = asciiLower(c);
    return out;
}

std::unique_ptr<SipMessage> SipMessage::decode(std::string bytes) {
    // The constructor is private, which rules out make_unique. From here each early return lets
    // the destructor release whatever has been allocated so far.
    std::unique_ptr<SipMessage> m(new SipMessage());
    m->bytes_ = std::move(bytes);
    m->mb_ = re().mbuf_alloc(m->bytes_.size() + 1);
    if (!m->mb_) return nullptr;
    if (re().mbuf_write_mem(m->mb_, reinterpret_cast<const uint8_t*>(m->bytes_.data()),
                            m->bytes_.size()) != 0)
        return nullptr;
    // Writing left the position at the end of the data, and the parser reads from the position
    // onwards.
    m->mb_->pos = 0;
    if (re().sip_msg_decode(&m->msg_, m->mb_) != 0) {
        m->msg_ = nullptr;
        return nullptr;
    }
    // The parser needs a Call-ID, a CSeq, a From and a To to make sense of anything.
    if (!re().pl_isset(&m->msg_->callid) || !re().pl_isset(&m->msg_->cseq.met) ||
        !re().pl_isset(&m->msg_->from.auri) || !re().pl_isset(&m->msg_->to.auri) ||
        !re().pl_isset(&m->msg_->via.sentby))
        return nullptr;
    return m;
}

SipMessage::~SipMessage() {
    re().mem_deref(msg_);
    re().mem_deref(mb_);
}

bool SipMessage::isRequest() const {
    return msg_->req;
}

std::string SipMessage::method() const {
    // An answer has no method in its start line, so the CSeq supplies it: a 200 with CSeq "7
    // INVITE" gives "INVITE".
    return msg_->req ? plText(msg_->met) : plText(msg_->cseq.met);
}

std::string SipMessage::requestUri() const {
    return plText(msg_->ruri);
}

int SipMessage::status() const {
    // 0 marks a request, since no SIP answer carries that status.
    return msg_->req ? 0 : msg_->scode;
}

std::string SipMessage::reason() const {
    return plText(msg_->reason);
}

std::string SipMessage::callId() const {
    return plText(msg_->callid);
}

std::uint32_t SipMessage::cseq() const {
    return msg_->cseq.num;
}

std::string SipMessage::from() const {
    // The value as written, with display name and parameters, so that an answer can repeat it
    // unchanged; fromTag() gives the tag alone.
    return plText(msg_->from.val);
}

std::string SipMessage::to() const {
    return plText(msg_->to.val);
}

std::string SipMessage::fromTag() const {
    return plText(msg_->from.tag);
}

std::string SipMessage::toTag() const {
    return plText(msg_->to.tag);
}

std::string SipMessage::topVia() const {
    return plText(msg_->via.val);
}

std::string SipMessage::viaBranch() const {
    return plText(msg_->via.branch);
}

// Returns the first matching line's value without splitting it: "Supported: a, b" gives "a, b"
// here, but two entries from headerValues(). A header that is present with an empty value also
// gives "", which hasHeader() tells from an absent one.
std::string SipMessage::header(std::string_view name) const {
    std::string canonical = canonicalHeaderName(name);
    for (struct le* le = msg_->hdrl.head; le; le = le->next) {
        auto* h = static_cast<const struct sip_hdr*>(le->data);
        if (sameHeader(h->name, canonical)) return plText(h->val);
    }
    return {};
}

bool SipMessage::hasHeader(std::string_view name) const {
    std::string canonical = canonicalHeaderName(name);
    for (struct le* le = msg_->hdrl.head; le; le = le->next) {
        auto* h = static_cast<const struct sip_hdr*>(le->data);
        if (sameHeader(h->name, canonical)) return true;
    }
    return false;
}

std::vector<std::string> SipMessage::headerValues(std::string_view name) const {
    std::string canonical = canonicalHeaderName(name);
    std::vector<std::string> out;
    for (struct le* le = msg_->hdrl.head; le; le = le->next) {
        auto* h = static_cast<const struct sip_hdr*>(le->data);
        if (!sameHeader(h->name, canonical)) continue;
        // Several lines of one header and one line with commas end up as the same flat list, in
        // message order.
        for (std::string_view v : splitValues(std::string_view(h->val.p, h->val.l)))
            out.emplace_back(v);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> SipMessage::headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (struct le* le = msg_->hdrl.head; le; le = le->next) {
        auto* h = static_cast<const struct sip_hdr*>(le->data);
        out.emplace_back(plText(h->name), plText(h->val));
    }
    return out;
}

std::string SipMessage::body() const {
    // After parsing, the buffer's position stands at the first byte behind the blank line. The
    // buffer was filled from offset 0, so its offsets hold for bytes_ too: a head of 300 bytes in
    // a message of 420 gives the 120 bytes from 300 on.
    size_t start = msg_->mb->pos;
    size_t end = msg_->mb->end;
    return start < end ? bytes_.substr(start, end - start) : std::string();
}

std::string SipMessage::contentType() const {
    // Parameters such as a charset are left out of the result.
    if (!re().pl_isset(&msg_->ctyp.type)) return {};
    return plText(msg_->ctyp.type) + "/" + plText(msg_->ctyp.subtype);
}

RequestHead headOf(const SipMessage& request) {
    RequestHead h;
    // Taken one by one and in order, because the answer finds its way back along the Vias;
    // responseText() writes each on its own line.
    h.vias = request.headerValues("via");
    h.from = request.from();
    h.to = request.to();
    h.callId = request.callId();
    // Put together again from the parsed number and method, as in "7 INVITE".
    h.cseq = std::to_string(request.cseq()) + " " + request.method();
    return h;
}

MessageText::MessageText(std::string_view startLine) : text_(startLine) {
    text_ += "\r\n";
}

MessageText& MessageText::header(std::string_view name, std::string_view value) {
    text_.append(name).append(": ").append(value).append("\r\n");
    return *this;
}

MessageText& MessageText::lines(std::string_view text) {
    text_.append(text);
    return *this;
}

// Content-Length is written even for an empty body, as 0, because a reader of a TCP stream needs
// it to find the end of the message. The text is moved out, so finish() comes last and once: a
// body of "hi" gives "Content-Length: 2", the blank line, then "hi".
std::string MessageText::finish(std::string_view body, std::string_view contentType) {
    if (!body.empty()) header("Content-Type", contentType);
    header("Content-Length", std::to_string(body.size()));
    text_.append("\r\n").append(body);
    return std::move(text_);
}

std::string responseText(const RequestHead& request, int status, const std::string& toTag,
                         const std::string& extraHeaders, const std::string& body,
                         const std::string& contentType) {
    MessageText m("SIP/2.0 " + std::to_string(status) + " " + reasonPhrase(status));
    for (const std::string& v : request.vias) m.header("Via", v);
    std::string to = request.to;
    // A tag already in the To belongs to an existing dialog and must stay. Given toTag "x1" and a
    // To without a tag, a 180 gets ";tag=x1" appended, while a 100 leaves the To as it came.
    if (status > 100 && !toTag.empty() && tagOf(request.to).empty()) to += ";tag=" + toTag;
    m.header("From", request.from).header("To", to);
    m.header("Call-ID", request.callId).header("CSeq", request.cseq);
    return m.lines(extraHeaders).finish(body, contentType);
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Trying";
        case 180:
            return "Ringing";
        case 183:
            return "Session Progress";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Long";
        case 480:
            return "Temporarily Unavailable";
        case 481:
            return "Call/Transaction Does Not Exist";
        case 482:
            return "Loop Detected";
        case 486:
            return "Busy Here";
        case 487:
            return "Request Terminated";
        case 488:
            return "Not Acceptable Here";
        case 491:
            return "Request Pending";
        case 500:
            return "Server Internal Error";
        case 503:
            return "Service Unavailable";
        case 513:
            return "Message Too Large";
        case 603:
            return "Decline";
        default:
            // Statuses without an entry get a phrase by range: 181 gives "Progress", 202 gives
            // "OK", and 302 or 499 gives "Failed".
            return status < 200 ? "Progress" : status < 300 ? "OK" : "Failed";
    }
}

}  // namespace tellaro::sipcore
