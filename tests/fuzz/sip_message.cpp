// The client's SIP message path: any bytes from the server's connection, cut into chunks as TCP
// may deliver them, through the framer's limits and libre's parser, then read as the stack reads
// a message (headers, addresses, tags, a challenge, the SDP answer) and answered.
//
// Input: the first byte sets the chunk size (1 to 64), the rest is the stream.
#include <string>

#include "FuzzCheck.h"
#include "phone/SipStack.h"
#include "sipcore/Digest.h"
#include "sipcore/Framer.h"
#include "sipcore/Message.h"
#include "sipcore/Text.h"

using namespace tellaro;
using namespace tellaro::sipcore;

namespace {

void readAsTheStackDoes(const SipMessage& m) {
    FUZZ_CHECK(!m.callId().empty());
    for (const auto& [name, value] : m.headers()) (void)canonicalHeaderName(name);
    for (const std::string& route : m.headerValues("record-route")) {
        NameAddr a;
        SipUri u;
        if (parseNameAddr(route, a) && parseSipUri(a.uri, u)) {
            bool lr = false;
            (void)paramValue(u.params, "lr", &lr);
        }
    }
    for (const std::string& contact : m.headerValues("contact")) {
        NameAddr a;
        (void)parseNameAddr(contact, a);
    }
    (void)tagOf(m.to());
    (void)tagOf(m.from());
    SipUri u;
    (void)parseSipUri(m.requestUri(), u);
    DigestChallenge challenge;
    (void)parseChallenge(m.header("www-authenticate"), challenge);
    (void)parseChallenge(m.header("proxy-authenticate"), challenge);
    SdpAudio audio;
    if (parseSdpAudio(m.body(), audio) && audio.present) {
        FUZZ_CHECK(audio.port >= 1 && audio.port <= 65535);
        FUZZ_CHECK(!audio.payloadTypes.empty());
    }
    if (m.isRequest()) {
        const std::string answer = responseText(headOf(m), 200, "tag");
        FUZZ_CHECK(answer.rfind("SIP/2.0 200 OK\r\n", 0) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const size_t step = data[0] % 64 + 1;
    const std::string_view stream = fuzz::bytes(data + 1, size - 1);
    const MessageLimits limits;
    Framer framer(Framer::Role::Client, limits);
    for (size_t pos = 0; pos < stream.size(); pos += step) {
        const std::string_view chunk = stream.substr(pos, step);
        framer.feed(chunk.data(), chunk.size());
        for (Framer::Item item = framer.next(); item.kind != Framer::Item::Kind::None;
             item = framer.next()) {
            // Nothing held or handed on is ever larger than one message may be.
            FUZZ_CHECK(item.bytes.size() <= limits.maxHeadBytes + limits.maxBodyBytes);
            if (item.kind == Framer::Item::Kind::Refused) {
                FUZZ_CHECK(item.check.status >= 400 && item.check.status < 600);
                (void)refusalText(item.check, item.check.status, item.check.reason, "UA");
            } else if (item.kind == Framer::Item::Kind::Message) {
                if (auto m = SipMessage::decode(item.bytes)) readAsTheStackDoes(*m);
            }
        }
    }
    return 0;
}
