// The framer: where one message of a TCP stream ends, the keep-alives between messages, and the
// limits every message meets before a parser sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sipcore/Connection.h"
#include "sipcore/Framer.h"

using namespace tellaro::sipcore;

namespace {

using Kind = Framer::Item::Kind;

// Builds a well-formed request whose Content-Length is counted from the body. The extra headers go
// in just before that line and must each end with their own CRLF. An extra Content-Length
// therefore makes two of them, which the limit cases use.
std::string request(const std::string& extraHeaders = {}, const std::string& body = {},
                    const std::string& uri = "sip:1001@192.0.2.1:5566") {
    return "NOTIFY " + uri +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 192.0.2.10:5566;branch=z9hG4bK1\r\n"
           "From: <sip:service@192.0.2.10>;tag=a\r\n"
           "To: <sip:1001@192.0.2.10>\r\n"
           "Call-ID: c1\r\n"
           "CSeq: 1 NOTIFY\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Outcome {
    std::vector<Kind> kinds;
    std::vector<int> statuses;  // of the refusals
    bool broken = false;
};

// Feeds the chunks to one framer and drains it after each, as a chunk may complete several items
// or none. The broken flag is read only at the end, after the last chunk.
Outcome feedAll(Framer::Role role, const std::vector<std::string>& chunks) {
    Framer framer(role, MessageLimits());
    Outcome out;
    for (const std::string& chunk : chunks) {
        framer.feed(chunk.data(), chunk.size());
        for (Framer::Item item = framer.next(); item.kind != Kind::None; item = framer.next()) {
            out.kinds.push_back(item.kind);
            if (item.kind == Kind::Refused) out.statuses.push_back(item.check.status);
        }
    }
    out.broken = framer.broken();
    return out;
}

// One chunk for each byte, the worst way a stream can be cut: every line end and header name
// arrives split.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> chunks;
    for (char c : text) chunks.emplace_back(1, c);
    return chunks;
}

}  // namespace

TEST(Framer, CutsMessagesWhereverTheChunksEnd) {
    // The first body is 10 bytes and itself ends in CRLF, so only Content-Length tells where the
    // second message starts. Of the three hand-made pieces, the first ends right after "NOTIFY "
    // and the second inside the head.
    const std::string two = request({}, "Signal=5\r\n") + request();
    for (const auto& chunks :
         {std::vector<std::string>{two}, bytewise(two),
          std::vector<std::string>{two.substr(0, 7), two.substr(7, 150), two.substr(157)}}) {
        Outcome o = feedAll(Framer::Role::Server, chunks);
        EXPECT_EQ(o.kinds, (std::vector<Kind>{Kind::Message, Kind::Message}));
        EXPECT_FALSE(o.broken);
    }
}

// The server's second ping arrives as two chunks of one CRLF each, so the framer has to remember
// the first half between feeds. A client has nothing to wait for, as a single CRLF is already
// complete.
TEST(Framer, KeepAlivesAreTheServersPingsAndTheClientsPongs) {
    // Server side: CRLF CRLF is a ping (however it arrives); a lone CRLF is no message.
    EXPECT_EQ(feedAll(Framer::Role::Server, {"\r\n\r\n", "\r\n", "\r\n"}).kinds,
              (std::vector<Kind>{Kind::Ping, Kind::Ping}));
    // A single CRLF in front of a request is skipped without producing an item.
    EXPECT_EQ(feedAll(Framer::Role::Server, {"\r\n" + request()}).kinds,
              (std::vector<Kind>{Kind::Message}));
    // Client side: each CRLF is the server's answer to one ping.
    EXPECT_EQ(feedAll(Framer::Role::Client, {"\r\n", "\r\n" + request()}).kinds,
              (std::vector<Kind>{Kind::Pong, Kind::Pong, Kind::Message}));
}

TEST(Framer, LimitsComeBeforeAnyParserWithTheirStatus) {
    const MessageLimits limits;
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        bool fatal;  // the stream cannot be followed afterwards
    };
    std::string manyHeaders;
    // The loop runs to maxHeaders inclusive, one more than allowed even before the request's own
    // headers are counted.
    for (size_t i = 0; i <= limits.maxHeaders; ++i) manyHeaders += "X-H: 1\r\n";
    // What makes a case fatal is whether the next message can still be found. A long URI or header
    // leaves Content-Length readable, so the framer can step over the message. A missing, doubled
    // or unreadable length leaves no known end, and a body or head over its cap is not waited for.
    // The folded case spreads some 6000 characters over continuation lines of 3000, to show that
    // folding does not get a long header through.
    const Case cases[] = {
        {"long Request-URI", request({}, {}, "sip:" + std::string(2000, 'a') + "@h"), 414, false},
        {"long header", request("Subject: " + std::string(5000, 's') + "\r\n"), 400, false},
        {"folded header too long",
         request("Subject: a\r\n " + std::string(3000, 's') + "\r\n " + std::string(3000, 's') +
                 "\r\n"),
         400, false},
        {"too many headers", request(manyHeaders), 400, false},
        {"bad start line", "NOTIFY  SIP/2.0\r\nContent-Length: 0\r\n\r\n", 400, false},
        {"no Content-Length",
         "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\n\r\n", 400, true},
        {"two Content-Lengths", request("Content-Length: 5\r\n"), 400, true},
        {"Content-Length not a number", request("l: 12x\r\n"), 400, true},
        {"body over the cap", request({}, std::string(limits.maxBodyBytes + 1, 'b')), 413, true},
        {"head over the cap", request("X-Big: " + std::string(limits.maxHeadBytes, 'x')), 513,
         true},
        {"no end of head at all", std::string(limits.maxHeadBytes + 10, 'A'), 513, true},
    };
    for (const Case& c : cases) {
        // A good request follows in the same chunk, to show whether the framer finds its place
        // again.
        Outcome o = feedAll(Framer::Role::Server, {c.bytes + request()});
        // ASSERT, because front() on an empty vector is undefined.
        ASSERT_FALSE(o.statuses.empty()) << c.name;
        EXPECT_EQ(o.statuses.front(), c.status) << c.name;
        EXPECT_EQ(o.broken, c.fatal) << c.name;
        // Unless the stream was given up, the message after the refused one still comes.
        EXPECT_EQ(o.kinds.back(), c.fatal ? Kind::Refused : Kind::Message) << c.name;
    }
}

TEST(Framer, RefusalsAnswerWithTheRequestsOwnHeaders) {
    Framer framer(Framer::Role::Server, MessageLimits());
    // Only the Request-URI is too long; the other headers are intact, so the answer can copy them.
    const std::string bytes = request({}, {}, "sip:" + std::string(2000, 'a') + "@h");
    framer.feed(bytes.data(), bytes.size());
    Framer::Item item = framer.next();
    ASSERT_EQ(item.kind, Kind::Refused);
    const std::string answer = refusalText(item.check, 414, "Request-URI Too Long", "UA 1");
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // answer begins.
    EXPECT_EQ(answer.rfind("SIP/2.0 414 Request-URI Too Long\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nVia: SIP/2.0/TCP 192.0.2.10:5566;branch=z9hG4bK1\r\n"),
              std::string::npos);
    // The request's To has no tag, so the answer must add one. Its value is not fixed, and the
    // check stops at the equals sign.
    EXPECT_NE(answer.find("\r\nTo: <sip:1001@192.0.2.10>;tag="), std::string::npos);
    EXPECT_NE(answer.find("\r\nCSeq: 1 NOTIFY\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nUser-Agent: UA 1\r\n"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("Content-Length: 0\r\n\r\n"));
    // A refused answer (a response) is not answered.
    HeadCheck response = checkHead("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", true, {});
    EXPECT_TRUE(refusalText(response, 400, "Bad Request", "").empty());
}

TEST(Framer, TheBufferNeverHoldsMoreThanOneMessagesLimits) {
    // A sender that never ends its head is cut off at the limit, however much it sends.
    Framer framer(Framer::Role::Server, MessageLimits());
    const std::string chunk(4096, 'A');
    size_t refused = 0;
    // About 4 MB in all, without a single line end. Feeding goes on long after the refusal, so
    // this also checks that a broken framer accepts further bytes and yields nothing for them.
    for (int i = 0; i < 1000; ++i) {
        framer.feed(chunk.data(), chunk.size());
        for (Framer::Item item = framer.next(); item.kind != Kind::None; item = framer.next())
            ++refused;
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_TRUE(framer.broken());
    // Once the stream is given up, no unfinished message is reported as pending.
    EXPECT_FALSE(framer.partial());
}

TEST(Sleep, TheBootClockRunningAheadOfTheMonotonicOneMeansASuspend) {
    // The arguments are the monotonic and boot clocks in milliseconds at the start, then the same
    // two later. What counts is how much more the boot clock grew, since it alone runs on during a
    // suspend: 25000 against 26500 is let pass as noise, 25000 against 3600000 is not.
    EXPECT_FALSE(sleptBetween(1000, 5000, 26000, 30000));   // 25 s on both clocks
    EXPECT_FALSE(sleptBetween(1000, 5000, 26000, 31500));   // scheduling noise
    EXPECT_TRUE(sleptBetween(1000, 5000, 26000, 3605000));  // an hour asleep
}
