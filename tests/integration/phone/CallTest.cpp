// Calls against SIPp over TCP: the two fixed offers byte for byte, early media and the answer,
// the failure mapping, the far end's BYE, re-INVITEs, DTMF as INFO, and the hang-up before the
// first provisional answer.
#include <gtest/gtest.h>

#include <cstdio>

#include "PhoneFixture.h"
#include "phone/SipStack.h"
#include "service/Encoding.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Builds the exact body an INVITE is expected to carry. The two texts differ only in payload type
// 18 and its rtpmap line. Tests compare the result byte for byte, so the order of the codecs and
// the CRLF line ends matter as much as the values.
std::string offer(bool withG729, int rtpPort) {
    const char* a =
        "v=0\r\no=pellum 1 1 IN IP4 %s\r\ns=Session SIP/SDP\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio "
        "%d RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 "
        "telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    const char* b =
        "v=0\r\no=pellum 1 1 IN IP4 %s\r\ns=Session SIP/SDP\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio "
        "%d RTP/AVP 8 0 18 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:18 "
        "G729/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    char buffer[4096];
    // Both formats take the same three arguments in the same order: the address for the origin
    // line, the address for the connection line, then the port. A new placeholder in one text
    // needs its match in the other.
    std::snprintf(buffer, sizeof buffer, withG729 ? b : a, "127.0.0.1", "127.0.0.1", rtpPort);
    return buffer;
}

// Reads the port from the environment at each call. The variable must be set by then, since atoi
// cannot take the null that getenv gives for an unset name.
int rtpPortInUse() {
    return std::atoi(std::getenv("TELLARO_RTP_PORT"));
}

// Fixture for calls against one SIPp process per test. A test calls serve() before anything else,
// because sipp is null until then and both log helpers read through it.
class Calls : public PhoneFixture {
  protected:
    // Starts SIPp with the branch of calls.xml named by `call`. The order is fixed: the phone
    // needs the port of a running SIPp, and the sign-in needs the phone. The status goes to the
    // scenario as text.
    void serve(const std::string& call, int status = 486) {
        sipp = std::make_unique<Sipp>(
            Sipp::server("calls.xml", {{"call", call}, {"status", std::to_string(status)}}));
        ASSERT_TRUE(sipp->start()) << sipp->output();
        startPhone(sipp->port());
        signIn();
    }

    // Requests the engine sent after the message at `index` of the log.
    std::vector<LoggedMessage> requestsAfter(size_t index) const {
        std::vector<LoggedMessage> out;
        auto all = sipp->messages();
        // `received` is seen from SIPp, so it marks what the engine sent. Answers are left out by
        // their "SIP/2.0" start, and REGISTER because it belongs to the registration and not to
        // the call.
        for (size_t i = index + 1; i < all.size(); ++i)
            if (all[i].received && all[i].firstLine().find("SIP/2.0") != 0 &&
                !all[i].isRequest("REGISTER"))
                out.push_back(all[i]);
        return out;
    }

    // Position of the first match in the log, or npos. Callers assert against npos before they use
    // it: passed on to requestsAfter it would wrap to 0 and scan the whole log.
    size_t indexOf(const std::function<bool(const LoggedMessage&)>& pred) const {
        auto all = sipp->messages();
        for (size_t i = 0; i < all.size(); ++i)
            if (pred(all[i])) return i;
        return std::string::npos;
    }

    std::unique_ptr<Sipp> sipp;
};

TEST_F(Calls, OfferAOnlyForExactly8859AndOfferBOtherwise) {
    serve("refuse", 486);
    struct Case {
        const char* number;
        bool g729;
    };
    // The last three numbers hold 8859 in the middle, at the start and at the end, so a search for
    // a part, a prefix or a suffix would wrongly pick the offer without G729.
    const Case cases[] = {{"8859", false}, {"188590", true}, {"88590", true}, {"18859", true}};
    size_t n = 0;
    for (const Case& c : cases) {
        ++n;
        phone->call(c.number);
        // The panel's log is not cleared between the calls, so the counts add up: the third call
        // waits for three ends and then expects three INVITEs in all, which also shows that no
        // call sent a second one.
        ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) >= int(n); }, 10s))
            << c.number << "\n"
            << sipp->dump();
        auto invites = sipp->received("INVITE");
        ASSERT_EQ(invites.size(), n);
        const LoggedMessage& invite = invites.back();
        EXPECT_EQ(invite.body(), offer(c.g729, rtpPortInUse())) << c.number;
        EXPECT_EQ(invite.firstLine(), std::string("INVITE sip:") + c.number + "@127.0.0.1:" +
                                          std::to_string(sipp->port()) + " SIP/2.0");
        EXPECT_EQ(invite.header("Content-Type"), "application/sdp");
        EXPECT_EQ(invite.header("Subject"), "##NOVU!");
        EXPECT_EQ(invite.header("User-Agent"), "NOVU 0.3.215");
        EXPECT_NE(invite.header("From").find("sip:1001@127.0.0.1"), std::string::npos);
        EXPECT_NE(invite.header("To").find(std::string("sip:") + c.number + "@127.0.0.1"),
                  std::string::npos);
        EXPECT_EQ(std::stoul(invite.header("Content-Length")), invite.body().size());
        // The refusal ended the call: the engine hung up, nothing runs.
        EXPECT_TRUE(pumpUntil([&] { return !phone->audioEngine().running(); }, 5s));
    }
    // Time for a stray request to arrive. Without it the checks for absence below could pass
    // merely because they looked too early.
    pumpFor(300ms);
    // Only the transaction's own ACKs follow a refusal; never a CANCEL or BYE.
    EXPECT_EQ(sipp->received("ACK").size(), std::size(cases));
    EXPECT_TRUE(sipp->received("CANCEL").empty());
    EXPECT_TRUE(sipp->received("BYE").empty());
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
}

TEST_F(Calls, NextCallPlacedWhileTheEndIsHandledIsNotHungUpByTheEngine) {
    serve("refuse", 486);
    bool redialled = false;
    panel.onMessage = [&](unsigned message, std::uintptr_t, std::intptr_t) {
        // The panel leaves the call state and the user dials again at once, while the call
        // thread still waits for this message to be handled.
        if (message == WM_CALL_ENDED && !redialled) {
            // Set before the call, so that the end of the second call, which is refused as well,
            // does not dial a third time.
            redialled = true;
            phone->call("2222");
        }
    };
    phone->call("1111");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 2; }, 10s)) << sipp->dump();
    pumpFor(300ms);
    EXPECT_EQ(sipp->received("INVITE").size(), 2u);
    // A CANCEL here would mean that the hang-up belonging to the first call had hit the second
    // one.
    EXPECT_TRUE(sipp->received("CANCEL").empty()) << sipp->dump();
    // The handler holds references to locals of this test, so it is taken off before they go.
    panel.onMessage = nullptr;
}

TEST_F(Calls, TypedNumberCannotChangeWhereTheInviteGoes) {
    serve("refuse", 486);
    // Left unescaped, the @ would make the typed name the host of the request, and the semicolon
    // would start a URI parameter choosing UDP. The equals sign may stand in a user part, so it is
    // expected unchanged.
    phone->call("12@evil.example;transport=udp");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s)) << sipp->dump();
    auto invites = sipp->received("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    // The typed text stays inside the user part, every mark that could end it escaped.
    EXPECT_EQ(invites[0].firstLine(), "INVITE sip:12%40evil.example%3Btransport=udp@127.0.0.1:" +
                                          std::to_string(sipp->port()) + " SIP/2.0");
}

// One row of the failure table: the final status SIPp answers with, and how many "ended" and "not
// found" messages the panel should get for it.
struct Mapping {
    int status;
    int ended;
    int notFound;
};

class FailureMapping : public Calls, public ::testing::WithParamInterface<Mapping> {};

TEST_P(FailureMapping, FinalAnswerGivesTheMessagesOfTheTable) {
    const Mapping& m = GetParam();
    serve("refuse", m.status);
    phone->call("5551234");
    // Waits for the ACK and not for a panel message, because some rows expect no message at all.
    // The ACK shows that the engine has taken in the final answer.
    ASSERT_TRUE(sipp->waitForReceived("ACK", 1, 10s)) << sipp->dump();
    pumpFor(500ms);
    EXPECT_EQ(panel.count(WM_CALL_ENDED), m.ended) << m.status;
    EXPECT_EQ(panel.count(WM_CALL_NOT_FOUND), m.notFound) << m.status;
    // The sum must be the whole log, so any other message fails the row too: 404 allows one entry,
    // 408 allows none.
    EXPECT_EQ(panel.entries().size(), size_t(m.ended + m.notFound)) << m.status;
    EXPECT_TRUE(sipp->received("CANCEL").empty());
    EXPECT_TRUE(sipp->received("BYE").empty());
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
}

// 408 and 500 are the silent rows, while 503 does end the call, so the result does not follow from
// the class of the status alone.
INSTANTIATE_TEST_SUITE_P(Statuses, FailureMapping,
                         ::testing::Values(Mapping{486, 1, 0}, Mapping{404, 0, 1},
                                           Mapping{408, 0, 0}, Mapping{480, 1, 0},
                                           Mapping{603, 1, 0}, Mapping{500, 0, 0},
                                           Mapping{503, 1, 0}));

TEST_F(Calls, EarlyMediaThenAnswerKeepsTheFirstStreamAndAcknowledges) {
    serve("answer");
    // The result is checked at the end of the test, where exactly one INFO may have arrived.
    phone->sendDtmf('1');  // no call, no dialog: nothing
    phone->call("12345");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_RINGING) == 1; }, 10s)) << sipp->dump();
    AudioEngine& audio = phone->audioEngine();
    EXPECT_TRUE(audio.running());
    EXPECT_EQ(audio.remoteAddress(), "127.0.0.1");
    EXPECT_EQ(audio.remotePort(), 40000);
    EXPECT_EQ(audio.payloadType(), 18);  // the first listed, before 101

    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) == 1; }, 10s));
    ASSERT_TRUE(sipp->waitForReceived("ACK", 1, 5s));
    // Port and payload type are the same as while ringing: the answer confirms the stream begun as
    // early media and does not move it.
    EXPECT_EQ(audio.remotePort(), 40000);
    EXPECT_EQ(audio.payloadType(), 18);
    EXPECT_EQ(sipp->received("ACK")[0].header("User-Agent"), "NOVU 0.3.215");

    phone->sendDtmf('5');
    ASSERT_TRUE(sipp->waitForReceived("INFO", 1, 5s));
    LoggedMessage info = sipp->received("INFO")[0];
    EXPECT_EQ(info.body(), "Signal=5\r\nDuration=250\r\n");
    // "Signal=5" and its CRLF make 10 bytes, "Duration=250" and its CRLF 14, so 24 in all; the
    // header below must say the same.
    EXPECT_EQ(info.body().size(), 24u);
    EXPECT_EQ(info.header("Content-Length"), "24");
    EXPECT_EQ(info.header("Content-Type"), "application/dtmf-relay");
    // The same Call-ID places the key press inside the dialog of the call.
    EXPECT_EQ(info.header("Call-ID"), sipp->received("INVITE")[0].header("Call-ID"));

    phone->hangUp();
    ASSERT_TRUE(sipp->waitForReceived("BYE", 1, 5s));
    EXPECT_FALSE(audio.running());
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 5s));
    EXPECT_EQ(sipp->received("INFO").size(), 1u);  // the key pressed before the call sent nothing
    // The user's own hang-up is not reported back to the panel; WM_CALL_ENDED is for ends that
    // come from elsewhere.
    EXPECT_EQ(panel.count(WM_CALL_ENDED), 0);
    EXPECT_EQ(boxes.count(), 0u);
}

// The whole session a user has: sign in, call, talk, hang up, sign out.
TEST_F(Calls, SignInCallHangUpAndSignOut) {
    serve("answer");
    phone->call("600100");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) == 1; }, 10s));
    phone->sendDtmf('7');
    phone->hangUp();
    ASSERT_TRUE(sipp->waitForReceived("BYE", 1, 5s));
    // Sign-out as the main window does it: the call thread goes, the register thread waits for
    // the answer to the expiry 0.
    phone->stopCallThread();
    phone->startRegisterThread();
    // Asks again up to four times, half a second apart at most, and stops as soon as the answer
    // has come. Several REGISTERs may therefore be logged, and the check below takes the last.
    for (int round = 0; round < 4 && !phone->isUnregistered(); ++round) {
        phone->unregisterAccount();
        pumpUntil([&] { return phone->isUnregistered(); }, 500ms);
    }
    EXPECT_TRUE(phone->isUnregistered());
    EXPECT_EQ(sipp->received("REGISTER").back().header("Expires"), "0");
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Calls, ByeFromTheFarEndEndsTheCallAndNothingMoreIsSent) {
    serve("farbye");
    phone->call("777");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) == 1; }, 10s));
    EXPECT_EQ(phone->audioEngine().remotePort(), 40004);
    EXPECT_EQ(phone->audioEngine().payloadType(), 0);
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s)) << sipp->dump();
    // The engine hung up after the panel (which did not): audio off, and no request of its own.
    EXPECT_TRUE(pumpUntil([&] { return !phone->audioEngine().running(); }, 5s));
    // Not received means sent by SIPp, so this is the far end's BYE. The engine's 200 to it does
    // not count below, because requestsAfter skips answers.
    size_t bye = indexOf([](const LoggedMessage& m) { return !m.received && m.isRequest("BYE"); });
    ASSERT_NE(bye, std::string::npos);
    pumpFor(800ms);
    EXPECT_TRUE(requestsAfter(bye).empty()) << sipp->dump();
    phone->hangUp();  // the panel's later hang-up finds nothing to end
    pumpFor(300ms);
    EXPECT_TRUE(requestsAfter(bye).empty()) << sipp->dump();
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
}

TEST_F(Calls, ReinviteWithBodyIsAnsweredWithItAndWithoutBodyDeclined) {
    serve("reinvite");
    phone->call("4242");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s)) << sipp->dump();
    LoggedMessage withBody, okAnswer, declined;
    // The CSeq tells the exchanges apart: 2 is the re-INVITE with a body, 3 the one without. A 100
    // is only an interim answer, so it is passed over to reach the final one.
    for (auto& m : sipp->messages()) {
        if (!m.received && m.isRequest("INVITE") && m.header("CSeq") == "2 INVITE") withBody = m;
        if (m.received && m.isResponse(200) && m.header("CSeq") == "2 INVITE") okAnswer = m;
        if (m.received && m.header("CSeq") == "3 INVITE" && m.firstLine().find("SIP/2.0") == 0 &&
            !m.isResponse(100))
            declined = m;
    }
    ASSERT_FALSE(okAnswer.text.empty()) << sipp->dump();
    // The engine returns the offered body unchanged as its answer.
    EXPECT_EQ(okAnswer.body(), withBody.body());
    EXPECT_EQ(okAnswer.header("Content-Type"), "application/sdp");
    EXPECT_EQ(okAnswer.header("Content-Length"), std::to_string(withBody.body().size()));
    EXPECT_EQ(okAnswer.header("User-Agent"), "NOVU 0.3.215");
    EXPECT_TRUE(declined.isResponse(603)) << declined.text;
    // The running stream was left as it was until the BYE ended the call.
    EXPECT_EQ(panel.count(WM_CALL_ANSWERED), 1);
    EXPECT_TRUE(pumpUntil([&] { return !phone->audioEngine().running(); }, 5s));
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 5s));
    // Neither re-INVITE may leave a server transaction open after the call is gone.
    EXPECT_EQ(phone->sipStack().pendingServerTransactions(), 0);
}

TEST_F(Calls, HangUpBeforeAnyAnswerCancelsOnlyAfterTheFirstProvisional) {
    serve("cancel");
    phone->call("31337");
    ASSERT_TRUE(sipp->waitForReceived("INVITE", 1, 5s));
    phone->sendDtmf('9');  // no provisional answer yet: nothing goes out
    phone->hangUp();
    // The ACK closes the cancelled INVITE, so once it is there the log holds the whole exchange
    // and the order can be checked.
    ASSERT_TRUE(sipp->waitForReceived("ACK", 1, 10s)) << sipp->dump();
    size_t ringing =
        indexOf([](const LoggedMessage& m) { return !m.received && m.isResponse(180); });
    size_t cancel =
        indexOf([](const LoggedMessage& m) { return m.received && m.isRequest("CANCEL"); });
    ASSERT_NE(ringing, std::string::npos) << sipp->dump();
    ASSERT_NE(cancel, std::string::npos);
    // SIP forbids a CANCEL before a provisional answer, so the hang-up has to be remembered until
    // the 180 arrives. A larger index means later in the log.
    EXPECT_GT(cancel, ringing);
    EXPECT_EQ(sipp->received("CANCEL")[0].header("User-Agent"), "NOVU 0.3.215");
    pumpFor(300ms);
    EXPECT_TRUE(sipp->received("INFO").empty());
    EXPECT_TRUE(sipp->received("BYE").empty());
    // The call was over for the panel already; the late answers tell it nothing.
    EXPECT_TRUE(panel.entries().empty());
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
}

TEST_F(Calls, ProxyChallengeIsAnsweredWithCredentials) {
    serve("auth");
    phone->call("2000");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) == 1; }, 10s)) << sipp->dump();
    auto invites = sipp->received("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    // The first attempt goes out without credentials, as realm and nonce are known only from the
    // challenge.
    EXPECT_EQ(invites[0].header("Proxy-Authorization"), "");
    // Digest (RFC 2617 without qop) over the account and the password given at sign-in.
    std::string authorization = invites[1].header("Proxy-Authorization");
    // Takes a quoted value out of the header, or an empty string when it is absent. For uri the
    // match starts at p and the value at p + 5, past the name, the equals sign and the quote.
    auto param = [&](const std::string& name) {
        size_t p = authorization.find(name + "=\"");
        if (p == std::string::npos) return std::string();
        p += name.size() + 2;
        return authorization.substr(p, authorization.find('"', p) - p);
    };
    EXPECT_EQ(param("username"), "1001");
    // Realm, nonce and uri are taken from the engine's own header, so this checks that its
    // response fits the values it sent.
    std::string ha1 = md5Hex("1001:" + param("realm") + ":secret");
    std::string ha2 = md5Hex("INVITE:" + param("uri"));
    EXPECT_EQ(param("response"), md5Hex(ha1 + ":" + param("nonce") + ":" + ha2)) << authorization;
    EXPECT_EQ(invites[1].body(), invites[0].body());
    EXPECT_EQ(phone->audioEngine().remotePort(), 40010);
    phone->hangUp();
    ASSERT_TRUE(sipp->waitForReceived("BYE", 1, 5s)) << sipp->dump();
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 5s));
    EXPECT_TRUE(panel.count(WM_CALL_ENDED) == 0);
}

TEST_F(Calls, RedirectionIsFollowedAndItsAnswerEndsTheCall) {
    serve("redirect");
    phone->call("3000");
    // One end in total: the redirection itself is not reported, only the final answer of the
    // second INVITE.
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s)) << sipp->dump();
    auto invites = sipp->received("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    EXPECT_EQ(invites[1].firstLine(), "INVITE sip:9999@127.0.0.1:" + std::to_string(sipp->port()) +
                                          ";transport=tcp SIP/2.0");
    // The second attempt keeps the Call-ID and the offer but needs a new sequence number, as it is
    // a new request.
    EXPECT_EQ(invites[1].header("CSeq"), "21 INVITE");
    EXPECT_EQ(invites[1].header("Call-ID"), invites[0].header("Call-ID"));
    EXPECT_EQ(invites[1].body(), invites[0].body());
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
}

TEST_F(Calls, SessionIntervalTooSmallIsRetriedWithTheIntervalAskedFor) {
    serve("interval");
    phone->call("3001");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s)) << sipp->dump();
    auto invites = sipp->received("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    // Both headers carry the interval asked for: the session timer rules let a refusal name the
    // smallest interval accepted, and the retry must not go below it.
    EXPECT_EQ(invites[1].header("Session-Expires"), "1800");
    EXPECT_EQ(invites[1].header("Min-SE"), "1800");
    EXPECT_EQ(invites[1].header("Supported"), "timer");
    EXPECT_EQ(invites[1].header("CSeq"), "21 INVITE");
}

TEST_F(Calls, AnswerWithoutAudioLineShowsTheBoxAndHangsUp) {
    serve("nomedia");
    phone->call("3002");
    ASSERT_TRUE(boxes.waitForCount(1, 10s)) << sipp->dump();
    EXPECT_EQ(boxes.boxes()[0].text, "媒体建立失败，无法创建通话，请挂断！");
    EXPECT_EQ(boxes.boxes()[0].caption, "Warning");
    // The test never hangs up, so this BYE is the engine's own. The panel hears of no answer,
    // though the far end did accept the call.
    ASSERT_TRUE(sipp->waitForReceived("BYE", 1, 5s)) << sipp->dump();
    EXPECT_EQ(panel.count(WM_CALL_ANSWERED), 0);
    EXPECT_FALSE(phone->audioEngine().running());
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 5s));
}

TEST_F(Calls, NotifyInsideTheCallIsActedOnToo) {
    AppEndpoints::sipHost = "127.0.0.1";
    serve("notifyincall");
    phone->call("3003");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s)) << sipp->dump();
    auto entries = panel.entries();
    // The exact count comes first, both to make the indexes valid and to rule out extra messages.
    // The order shows that the notice arrived between the answer and the end.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, WM_CALL_ANSWERED);
    EXPECT_EQ(entries[1].message, WM_BALANCE_LACKING);
    EXPECT_EQ(entries[2].message, WM_CALL_ENDED);
}

}  // namespace
