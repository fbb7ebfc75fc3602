// The service's notifications (NOTIFY from the SIP server) and the requests the engine must
// refuse or leave alone: NOTIFY from anybody else, incoming calls, INFO and MESSAGE.
#include <gtest/gtest.h>
#include <json/json.h>

#include "PhoneFixture.h"
#include "RawHttpListener.h"
#include "phone/SipStack.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class Notifications : public PhoneFixture {};

TEST_F(Notifications, ServerCommandsReachTheirWindowsAndLongCallsUploadStatistics) {
    RawHttpListener web;
    web.respond(200, "{\"result\":true}");
    AppEndpoints::webServiceHost = "127.0.0.1";
    AppEndpoints::webServicePort = static_cast<std::uint16_t>(web.port());
    AppEndpoints::sipHost = "127.0.0.1";

    Sipp sipp(Sipp::server("notify.xml"));
    ASSERT_TRUE(sipp.start()) << sipp.output();
    startPhone(sipp.port());
    signIn();
    // Everything up to the MESSAGE has gone out once SIPp waits for further REGISTERs.
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (auto& m : sipp.messages())
                if (!m.received && m.isRequest("MESSAGE")) return true;
            return false;
        },
        15s))
        << sipp.dump();
    pumpFor(1000ms);

    // logout: the main window, wParam 2.
    auto mainEntries = main.entries();
    int logouts = 0;
    for (auto& e : mainEntries)
        if (e.message == WM_SIP_LOGOUT) {
            ++logouts;
            EXPECT_EQ(e.wParam, 2u);
            EXPECT_EQ(e.lParam, 0);
        }
    EXPECT_EQ(logouts, 1);  // "Logout" (capital L) does nothing beyond its 200

    // getDuration: the recent view gets start time and duration text.
    std::vector<std::pair<std::string, std::string>> durations;
    for (auto& e : recent.entries())
        if (e.message == WM_CALL_DURATION) durations.emplace_back(e.wText, e.lText);
    ASSERT_EQ(durations.size(), 3u);  // the one without startTime is dropped
    EXPECT_EQ(durations[0],
              std::make_pair(std::string("2026-12-13 10:00:00"), std::string("00:01:05")));
    EXPECT_EQ(durations[1],
              std::make_pair(std::string("2026-12-13 10:05:00"), std::string("00:00:05")));
    EXPECT_EQ(durations[2], std::make_pair(std::string("later"), std::string("00:00:00")));

    // One upload, for the 65 s call only.
    auto requests = web.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "POST /rtpstats HTTP/1.1");
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(requests[0].body, body)) << requests[0].body;
    EXPECT_EQ(body["userId"].asString(), "1001");
    EXPECT_EQ(body["server"].asString(), "127.0.0.1");
    EXPECT_TRUE(body.isMember("dest"));

    EXPECT_EQ(panel.count(WM_BALANCE_LACKING), 1);
    EXPECT_EQ(panel.count(WM_RELOAD_BALANCE), 1);

    // Every NOTIFY got 200 with the engine's User-Agent; INFO and MESSAGE got nothing.
    int notifyAnswers = 0;
    for (auto& m : sipp.messages()) {
        if (!m.received || m.firstLine().rfind("SIP/2.0", 0) != 0) continue;
        std::string method = m.cseqMethod();
        EXPECT_NE(method, "INFO") << m.text;
        EXPECT_NE(method, "MESSAGE") << m.text;
        if (method == "NOTIFY") {
            ++notifyAnswers;
            EXPECT_TRUE(m.isResponse(200)) << m.text;
            EXPECT_EQ(m.header("User-Agent"), "NOVU 0.3.215");
        }
    }
    EXPECT_EQ(notifyAnswers, 9);
    EXPECT_EQ(phone->sipStack().pendingServerTransactions(), 0);
}

struct Forgery {
    const char* viaHost;
    const char* viaExtra;
    // A forged "received" sends the answer where it points (the stack routes answers by the
    // top Via), so the stranger never sees it.
    bool answerComesBack;
};

class ForeignNotify : public PhoneFixture, public ::testing::WithParamInterface<Forgery> {};

TEST_P(ForeignNotify, IsRefusedWith403AndChangesNothing) {
    Sipp server(Sipp::server("calls.xml", {{"call", "refuse"}, {"status", "486"}}));
    ASSERT_TRUE(server.start()) << server.output();
    startPhone(server.port());
    signIn();

    Sipp::Options o;
    o.scenario = "foreign_notify.xml";
    o.address = "127.0.0.2";
    o.calls = 1;
    o.remote = "127.0.0.1:" + std::to_string(phone->sipStack().listeningPort());
    o.keys = {{"via_host", GetParam().viaHost}, {"via_extra", GetParam().viaExtra}};
    Sipp stranger(o);
    ASSERT_TRUE(stranger.start());
    if (GetParam().answerComesBack) {
        EXPECT_EQ(stranger.wait(15s), 0) << stranger.dump();
    } else {
        ASSERT_TRUE(stranger.waitForSent("NOTIFY", 1, 10s));
        pumpFor(1000ms);
    }
    pumpFor(300ms);
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
    EXPECT_EQ(phone->sipStack().pendingServerTransactions(), 0);
}

INSTANTIATE_TEST_SUITE_P(Vias, ForeignNotify,
                         ::testing::Values(Forgery{"[local_ip]", "", true},
                                           Forgery{"127.0.0.1", "", true},
                                           Forgery{"[local_ip]", ";received=127.0.0.1", false}));

TEST_F(Notifications, IncomingCallIsDeclinedAndLeavesNothingBehind) {
    Sipp server(Sipp::server("calls.xml", {{"call", "refuse"}, {"status", "486"}}));
    ASSERT_TRUE(server.start()) << server.output();
    startPhone(server.port());
    signIn();

    Sipp::Options o;
    o.scenario = "incoming_invite.xml";
    o.calls = 1;
    o.remote = "127.0.0.1:" + std::to_string(phone->sipStack().listeningPort());
    Sipp caller(o);
    ASSERT_TRUE(caller.start());
    EXPECT_EQ(caller.wait(15s), 0) << caller.dump();
    pumpFor(300ms);
    EXPECT_TRUE(panel.entries().empty());
    EXPECT_FALSE(phone->audioEngine().running());
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
    EXPECT_EQ(phone->sipStack().pendingServerTransactions(), 0);

    // The phone still places its own calls afterwards.
    phone->call("8859");
    EXPECT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s));
}

}  // namespace
