// A flood of requests at the signed-in program during a call: 1000 NOTIFYs and 1000 INFOs within
// a few seconds from the SIP server's address, most of them no command at all, and NOTIFYs with
// every command from a foreign address. Only the server's commands act; everything else is
// answered (NOTIFY) or left alone (INFO); the call goes on; the window keeps handling events.
#include <fstream>

#include "ProgramFixture.h"
#include "media/AudioEngine.h"
#include "phone/SipStack.h"
#include "platform/Codepage.h"
#include "views/FrmDisplay.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// SIPp's injection file: one line per round, the Event value and two header lines.
std::string injectionFile(const TempDir& dir, const std::string& name,
                          const std::vector<std::string>& lines) {
    const std::string path = dir.file(name);
    std::ofstream out(path);
    out << "SEQUENTIAL\n";
    for (const std::string& line : lines) out << line << "\n";
    return path;
}

// What the server sends: 1000 rounds, ten reload_balance, ten getDuration of 3 s, ten getDuration
// without its start time, and for the rest values that are no command (of them "Logout" and
// "LOGOUT": commands are compared exactly).
std::vector<std::string> serverRounds() {
    const std::vector<std::string> noise = {
        "presence",        "Logout",          "LOGOUT",         "getduration",
        "message-summary", "balance-lacking", "reload_Balance", std::string(300, 'x')};
    std::vector<std::string> rounds;
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 50)
            rounds.push_back("reload_balance;X-Flood: 1;X-Flood: 2");
        else if (i % 100 == 70)
            rounds.push_back("getDuration;duration: 3000;startTime: 2026-12-13 10:00:00");
        else if (i % 100 == 90)
            rounds.push_back("getDuration;duration: 70000;X-Flood: 2");
        else
            rounds.push_back(noise[static_cast<size_t>(i) % noise.size()] +
                             ";X-Flood: 1;X-Flood: 2");
    }
    return rounds;
}

// What a stranger sends: every command there is.
std::vector<std::string> foreignRounds() {
    const std::vector<std::string> commands = {
        "logout;X-Flood: 1;X-Flood: 2", "balance_lacking;X-Flood: 1;X-Flood: 2",
        "reload_balance;X-Flood: 1;X-Flood: 2",
        "getDuration;duration: 65000;startTime: 2026-12-13 11:00:00"};
    std::vector<std::string> rounds;
    for (int i = 0; i < 200; ++i) rounds.push_back(commands[static_cast<size_t>(i) % 4]);
    return rounds;
}

class Flood : public ProgramFixture {};

TEST_F(Flood, OnlyTheServersCommandsActAndTheWindowStaysResponsive) {
    signIn("10001", "demo1234");
    // The balance the service has the client reload after the sign-in.
    ASSERT_TRUE(pumpUntil([&] { return web->seen("/balance/") >= 1; }, 10s));
    callAndWaitForAnswer("8800");
    ASSERT_EQ(recentCalls.size(), 1u);
    const std::string before = recentCalls.back().duration;
    const int balanceRequests = web->seen("/balance/");
    const std::string target = "127.0.0.1:" + std::to_string(phone->sipStack().listeningPort());

    TempDir files;
    Sipp::Options server;
    server.scenario = faultScenario("flood.xml");
    server.address = "127.0.0.1";  // the SIP server's address
    server.remote = target;
    server.calls = 1000;
    server.keys = {{"notify_answer", "200"}};
    server.extra = {"-r", "500", "-rp",  "1000",
                    "-l", "50",  "-inf", injectionFile(files, "server.csv", serverRounds())};
    Sipp::Options stranger = server;
    stranger.address = "127.0.0.2";
    stranger.calls = 200;
    stranger.keys = {{"notify_answer", "403"}};
    stranger.extra = {"-r", "200", "-rp",  "1000",
                      "-l", "50",  "-inf", injectionFile(files, "foreign.csv", foreignRounds())};

    Sipp flood(server);
    Sipp foreign(stranger);
    const auto started = std::chrono::steady_clock::now();
    UiResponsiveness windowThread;
    ASSERT_TRUE(flood.start());
    ASSERT_TRUE(foreign.start());
    // Every NOTIFY got its answer (SIPp fails a round otherwise).
    EXPECT_EQ(flood.wait(90s), 0) << flood.output();
    EXPECT_EQ(foreign.wait(90s), 0) << foreign.output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    pumpFor(1s);
    std::printf(
        "flood of 1000 NOTIFY + 1000 INFO (and 200 foreign NOTIFY + INFO) took %lld ms; "
        "window thread's longest wait %lld ms over %d probes\n",
        static_cast<long long>(took.count()), static_cast<long long>(windowThread.worst().count()),
        windowThread.probes());
    EXPECT_LT(windowThread.worst(), kResponsiveBound) << "the window stopped handling events";

    // Still signed in and in the call: no logout, no balance-lacking, no message.
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(answered()) << toQt(status()).toStdString();
    EXPECT_TRUE(AppState::inCall);
    EXPECT_TRUE(phone->audioEngine().running());
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    // The server's getDuration acted on the history; the stranger's did not (its 65 s would
    // also have made an upload).
    EXPECT_NE(before, "00:00:03");
    EXPECT_EQ(recentCalls.back().duration, "00:00:03");
    EXPECT_EQ(web->seen("/rtpstats"), 0);
    // The server's reload_balance (and its billed durations) reloaded the balance.
    EXPECT_TRUE(pumpUntil([&] { return web->seen("/balance/") > balanceRequests; }, 10s));
    EXPECT_LE(web->seen("/balance/"), balanceRequests + 20);
    // Nothing kept for the requests, and not one INFO answered.
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().pendingServerTransactions() == 0; }, 10s));
    int notifyAnswers = 0, infoAnswers = 0;
    for (const LoggedMessage& m : flood.messages()) {
        if (!m.received || m.firstLine().rfind("SIP/2.0", 0) != 0) continue;
        if (m.cseqMethod() == "NOTIFY") ++notifyAnswers;
        if (m.cseqMethod() == "INFO") ++infoAnswers;
    }
    EXPECT_EQ(notifyAnswers, 1000);
    EXPECT_EQ(infoAnswers, 0);
    int refusals = 0;
    for (const LoggedMessage& m : foreign.messages())
        if (m.received && m.isResponse(403)) ++refusals;
    EXPECT_EQ(refusals, 200);

    // The call ends as usual.
    callButton();
    EXPECT_FALSE(AppState::inCall);
    waitForIdleLine();
    EXPECT_FALSE(phone->audioEngine().running());
}

}  // namespace
