// The service's notifications (NOTIFY from the SIP server) and the requests the engine must
// refuse or leave alone: commands for another account, incoming calls, INFO and MESSAGE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The client listens nowhere: the flow it opened to the server is its only way in, so nobody
// else can reach it at all, not even from the server's own address.
TEST_F(Notifications, NobodyButTheServerReachesTheClient) {
    Sipp server(Sipp::server("calls.xml", {{"call", "refuse"}, {"status", "486"}}));
    ASSERT_TRUE(server.start()) << server.output();
    startPhone(server.port());
    signIn();
    const int flowPort = phone->sipStack().flowPort();
    ASSERT_GT(flowPort, 0);
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(flowPort));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << from;
        ::close(fd);
    }
    EXPECT_EQ(listeningSockets(), 0);
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
}

TEST_F(Notifications, CommandsForAnotherAccountAreRefused) {
    Sipp sipp(Sipp::server("other_account.xml"));
    ASSERT_TRUE(sipp.start()) << sipp.output();
    startPhone(sipp.port());
    signIn();
    ASSERT_TRUE(pumpUntil(
        [&] {
            int answered = 0;
            for (auto& m : sipp.messages())
                if (m.received && m.cseqMethod() == "NOTIFY") ++answered;
            return answered == 4;
        },
        15s))
        << sipp.dump();
    pumpFor(500ms);
    std::vector<int> statuses;
    for (auto& m : sipp.messages())
        if (m.received && m.cseqMethod() == "NOTIFY")
            statuses.push_back(std::atoi(m.firstLine().substr(8, 3).c_str()));
    EXPECT_EQ(statuses, (std::vector<int>{403, 403, 200, 200}));
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
    // Only its own account's commands reach the windows: one by Request-URI, one by To.
    EXPECT_EQ(panel.count(WM_RELOAD_BALANCE), 1);
    EXPECT_EQ(panel.count(WM_BALANCE_LACKING), 1);
    EXPECT_EQ(phone->sipStack().pendingServerTransactions(), 0);
}

TEST_F(Notifications, IncomingCallIsDeclinedAndLeavesNothingBehind) {
    Sipp caller(Sipp::server("incoming_invite.xml"));
    ASSERT_TRUE(caller.start()) << caller.output();
    startPhone(caller.port());
    signIn();
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (auto& m : caller.messages())
                if (m.received && m.isResponse(480)) return true;
            return false;
        },
        15s))
        << caller.dump();
    pumpFor(300ms);
    EXPECT_TRUE(panel.entries().empty());
    EXPECT_FALSE(phone->audioEngine().running());
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
    EXPECT_EQ(phone->sipStack().pendingServerTransactions(), 0);
}

}  // namespace
