// SIP texts the core reads: name-addresses, SIP URIs, parameters, comma lists, digest challenges
// and answers, SDP; and libre's parser behind the framer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sipcore/Digest.h"
#include "sipcore/Message.h"
#include "sipcore/Sdp.h"
#include "sipcore/Text.h"

using namespace tellaro::sipcore;

TEST(SipText, NameAddressesAndUris) {
    struct Case {
        std::string value;
        bool ok;
        std::string uri, params, user, host;
        // Doubles as the expected result of the URI parser: -1 means that the address parses but
        // its URI is refused, and 0 means a URI that names no port.
        int port;
    };
    // Without angle brackets, what follows the semicolon belongs to the header and not to the URI,
    // as the 2002 row shows; inside them it stays with the URI, as transport=tcp does. Commas and
    // brackets within the quoted display name count for nothing. An IPv6 host keeps its square
    // brackets.
    const Case cases[] = {
        {"<sip:1001@192.0.2.1:5566>;tag=abc", true, "sip:1001@192.0.2.1:5566", ";tag=abc", "1001",
         "192.0.2.1", 5566},
        {"\"A <b>, c\" <sip:x@h;transport=tcp>;expires=30", true, "sip:x@h;transport=tcp",
         ";expires=30", "x", "h", 0},
        {"sip:2002@h.example;tag=9", true, "sip:2002@h.example", ";tag=9", "2002", "h.example", 0},
        {"<sips:[2001:db8::1]:5061>", true, "sips:[2001:db8::1]:5061", "", "", "[2001:db8::1]",
         5061},
        {"<sip:u:pw@h:70000>", true, "sip:u:pw@h:70000", "", "", "", -1},  // no port is that big
        {"<sip:unclosed@h", false, "", "", "", "", 0},
        {"\"unclosed <sip:a@b>", false, "", "", "", "", 0},
        {"tel:+861380000000", true, "tel:+861380000000", "", "", "", -1},  // not a SIP URI
    };
    for (const Case& c : cases) {
        NameAddr a;
        ASSERT_EQ(parseNameAddr(c.value, a), c.ok) << c.value;
        // A refused value has no parts to compare.
        if (!c.ok) continue;
        EXPECT_EQ(a.uri, c.uri) << c.value;
        EXPECT_EQ(a.params, c.params) << c.value;
        SipUri u;
        const bool sip = parseSipUri(a.uri, u);
        EXPECT_EQ(sip, c.port >= 0) << c.value;
        if (!sip) continue;
        EXPECT_EQ(u.user, c.user) << c.value;
        EXPECT_EQ(u.host, c.host) << c.value;
        EXPECT_EQ(u.port, c.port) << c.value;
    }
    // Parameter names match in either case.
    EXPECT_EQ(tagOf("<sip:a@b>;expires=1;TAG=x1"), "x1");
    EXPECT_EQ(tagOf("<sip:a@b;tag=inside>"), "");  // a URI parameter, not the header's tag
    // An empty value alone cannot tell a parameter without a value from one that is missing, so
    // the flag reports whether it was there.
    bool lr = false;
    EXPECT_EQ(paramValue(";lr;r2=on", "lr", &lr), "");
    EXPECT_TRUE(lr);
    EXPECT_EQ(paramValue(";lr;r2=on", "r2"), "on");
    // Commas inside angle brackets or quotes do not separate values, so two of the four commas
    // split the text, and the blanks after them are dropped.
    EXPECT_EQ(splitValues("<sip:a,b@h;lr>, \"x,y\" <sip:c@h>,sip:d@h"),
              (std::vector<std::string_view>{"<sip:a,b@h;lr>", "\"x,y\" <sip:c@h>", "sip:d@h"}));
}

TEST(Digest, RfcExampleAndWhatAChallengeAllows) {
    // RFC 2617 3.5.
    EXPECT_EQ(digestResponse(digestHa1("Mufasa", "testrealm@host.com", "Circle Of Life"),
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                             "GET", "/dir/index.html"),
              "6629fae49393a05397450978507c4ef1");

    DigestChallenge c;
    // The quoted nonce contains a comma, which must not end the parameter. The qop list offers two
    // ways, and finding auth among them is enough.
    ASSERT_TRUE(parseChallenge(
        "Digest realm=\"tellaro\", nonce=\"n,1\", algorithm=MD5, qop=\"auth,auth-int\", stale=TRUE",
        c));
    EXPECT_EQ(c.realm, "tellaro");
    EXPECT_EQ(c.nonce, "n,1");
    EXPECT_TRUE(c.qopAuth);
    EXPECT_TRUE(c.stale);
    EXPECT_FALSE(parseChallenge("Basic realm=\"x\"", c));
    // Only MD5 is answered, so a challenge naming another algorithm is refused as a whole, as is
    // one without a nonce.
    EXPECT_FALSE(parseChallenge("Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256", c));
    EXPECT_FALSE(parseChallenge("Digest realm=\"x\"", c));

    // What the client sends, read back as the server reads it, answers the challenge.
    ASSERT_TRUE(parseChallenge("Digest realm=\"tellaro\", nonce=\"abc\", qop=\"auth\"", c));
    const std::string value =
        authorizationValue(c, "1001", "secret", "REGISTER", "sip:192.0.2.1:5566", 3, "cn");
    DigestAnswer a;
    ASSERT_TRUE(parseAnswer(value, a)) << value;
    EXPECT_EQ(a.username, "1001");
    EXPECT_EQ(a.uri, "sip:192.0.2.1:5566");
    // The count of 3 is written as eight hex digits. The same text goes into the hash, so another
    // width would give a different response.
    EXPECT_EQ(a.nc, "00000003");
    EXPECT_EQ(a.qop, "auth");
    // The expected response is computed again from the same parts, with the realm and nonce of the
    // challenge, the way a server would check it.
    EXPECT_EQ(a.response, digestResponse(digestHa1("1001", "tellaro", "secret"), "abc", "00000003",
                                         "cn", "auth", "REGISTER", "sip:192.0.2.1:5566"));
}

TEST(Sdp, MediaLinesWithTheirAddresses) {
    SdpDescription sdp;
    ASSERT_TRUE(
        readSdp("v=0\r\no=x 1 1 IN IP4 192.0.2.1\r\nc=IN IP4 192.0.2.1\r\n"
                "m=video 5000 RTP/AVP 96\r\nc=IN IP4 198.51.100.9\r\n"
                "m=audio 4000/2 RTP/AVP 18 x 101 500\r\n"
                "m=audio 4002 RTP/AVP 0\r\nc=IN IP6 ::1\r\n",
                sdp));
    // Later lines index the list up to 2, so the count has to hold first.
    ASSERT_EQ(sdp.media.size(), 3u);
    // A media section's own connection line overrides the one given for the whole session.
    EXPECT_EQ(sdp.media[0].address, "198.51.100.9");
    const SdpMedia* audio = firstMedia(sdp, "audio");
    ASSERT_NE(audio, nullptr);
    // The "/2" after the port is a count of ports and is left out of the number.
    EXPECT_EQ(audio->port, 4000);
    EXPECT_EQ(audio->formats, (std::vector<int>{18, 101}));  // no numbers, nor above 127
    // This section has no connection line of its own and takes the session's address. The video
    // section's address before it must not carry over.
    EXPECT_EQ(audio->address, "192.0.2.1");
    EXPECT_EQ(sdp.media[2].address, "");  // not an IPv4 connection
    // The version line has to come first; having it later is not enough.
    EXPECT_FALSE(readSdp("o=x\r\nv=0\r\n", sdp));
    EXPECT_FALSE(readSdp("", sdp));
    // However many lines, only so many are kept.
    std::string many = "v=0\r\n";
    for (int i = 0; i < 1000; ++i) many += "m=audio 4000 RTP/AVP 0 8 18\r\n";
    ASSERT_TRUE(readSdp(many, sdp));
    // The lines beyond the limit are dropped while the reading still succeeds, so a long
    // description costs bounded memory.
    EXPECT_EQ(sdp.media.size(), kMaxMedia);
}

TEST(SipParser, ReadsWhatTheFramerPassesAndRefusesWhatItCannotRead) {
    // Uses the compact header names (v, f, t, i, o, l), which the checks below look up by their
    // full names. One Via line and one Record-Route line each carry two values.
    auto m = SipMessage::decode(
        "NOTIFY sip:1001@192.0.2.1:40000;transport=tcp SIP/2.0\r\n"
        "v: SIP/2.0/TCP 192.0.2.10:5566;branch=z9hG4bKa, SIP/2.0/TCP 192.0.2.11;branch=z9hG4bKb\r\n"
        "f: <sip:service@192.0.2.10>;tag=s1\r\n"
        "t: <sip:1001@192.0.2.10>\r\n"
        "i: call-1\r\n"
        "CSeq: 7 NOTIFY\r\n"
        "o: logout\r\n"
        "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
        "l: 4\r\n\r\nbody");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isRequest());
    EXPECT_EQ(m->method(), "NOTIFY");
    EXPECT_EQ(m->callId(), "call-1");
    EXPECT_EQ(m->cseq(), 7u);
    EXPECT_EQ(m->fromTag(), "s1");
    // The first Via value is the most recent hop, and its branch identifies the transaction.
    EXPECT_EQ(m->viaBranch(), "z9hG4bKa");
    EXPECT_EQ(m->header("Event"), "logout");
    // The two values came on a single line, so the count shows that it was split at its comma. The
    // name is looked up in lower case.
    EXPECT_EQ(m->headerValues("via").size(), 2u);
    EXPECT_EQ(m->headerValues("record-route"),
              (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>"}));
    EXPECT_EQ(m->body(), "body");
    // An answer copies every Via, in order.
    const std::string answer = responseText(headOf(*m), 200, "t9");
    EXPECT_NE(answer.find("Via: SIP/2.0/TCP 192.0.2.10:5566;branch=z9hG4bKa\r\n"
                          "Via: SIP/2.0/TCP 192.0.2.11;branch=z9hG4bKb\r\n"),
              std::string::npos)
        << answer;
    // The request's To had no tag, so the one handed to responseText is added.
    EXPECT_NE(answer.find("To: <sip:1001@192.0.2.10>;tag=t9\r\n"), std::string::npos);

    // A CSeq without a number makes the whole message unreadable, as does having none at all; both
    // give a null pointer, which callers must check.
    EXPECT_EQ(SipMessage::decode("NOTIFY sip:a@b SIP/2.0\r\nCSeq: x\r\nContent-Length: 0\r\n\r\n"),
              nullptr);
    EXPECT_EQ(SipMessage::decode("NOTIFY sip:a@b SIP/2.0\r\nContent-Length: 0\r\n\r\n"), nullptr);
}
