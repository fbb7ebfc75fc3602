// A flood of requests at the signed-in program during a call: 1000 NOTIFYs and 1000 INFOs within
// a few seconds over the SIP server's connection, most of them no command at all, and NOTIFYs
// with every command for another account. Only the commands for this account act; everything
// else is answered (NOTIFY) or left alone (INFO); the call goes on; the window keeps handling
// events.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "ProgramFixture.h"
#include "media/AudioEngine.h"
#include "phone/SipStack.h"
#include "platform/Codepage.h"
#include "views/FrmDisplay.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// One round as the server sends it over the client's connection: a NOTIFY whose Event and two
// further header lines come from `round` ("event;line;line"), for `account`; then an INFO.
std::string roundText(const std::string& round, const std::string& account, const std::string& id,
                      bool info) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= round.size()) {
        size_t semi = round.find(';', pos);
        parts.push_back(
            round.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
        if (semi == std::string::npos) break;
        pos = semi + 1;
    }
    std::vector<std::string> headers = {"Event: " + parts[0]};
    headers.insert(headers.end(), parts.begin() + 1, parts.end());
    std::string text = serverRequest("NOTIFY", account, id, 1, headers);
    if (info)
        text += serverRequest("INFO", account, id, 2, {"Content-Type: application/dtmf-relay"},
                              "Signal=5\r\nDuration=250\r\n");
    return text;
}

// Answers in what the client sent: status lines of answers whose Call-ID begins with `prefix`.
std::vector<int> answers(const std::string& sent, const std::string& prefix,
                         const std::string& method) {
    std::vector<int> statuses;
    size_t pos = 0;
    while ((pos = sent.find("SIP/2.0 ", pos)) != std::string::npos) {
        size_t end = sent.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        const std::string head = sent.substr(pos, end - pos);
        pos = end;
        if (head.find("\r\nCall-ID: " + prefix) == std::string::npos) continue;
        const size_t cseq = head.find("\r\nCSeq: ");
        if (cseq == std::string::npos) continue;
        const std::string value = head.substr(cseq + 8, head.find("\r\n", cseq + 2) - cseq - 8);
        if (!value.ends_with(" " + method)) continue;
        statuses.push_back(std::atoi(head.substr(8, 3).c_str()));
    }
    return statuses;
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

// What comes for another account: every command there is.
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
    sipLink->takeFromClients();

    const std::vector<std::string> ours = serverRounds();
    const std::vector<std::string> theirs = foreignRounds();
    const auto started = std::chrono::steady_clock::now();
    UiResponsiveness windowThread;
    // About 500 rounds a second for this account and 100 for the other, interleaved.
    for (size_t i = 0; i < ours.size(); ++i) {
        std::string batch = roundText(ours[i], "10001", "flood-" + std::to_string(i), true);
        if (i % 5 == 0)
            batch += roundText(theirs[i / 5], "10002", "foreign-" + std::to_string(i / 5), true);
        ASSERT_TRUE(sipLink->injectToClient(batch));
        if (i % 50 == 49) pumpFor(100ms);
    }
    // Every NOTIFY gets its answer.
    std::string sent;
    ASSERT_TRUE(pumpUntil(
        [&] {
            sent += sipLink->takeFromClients();
            return answers(sent, "flood-", "NOTIFY").size() >= 1000 &&
                   answers(sent, "foreign-", "NOTIFY").size() >= 200;
        },
        90s))
        << answers(sent, "flood-", "NOTIFY").size() << " and "
        << answers(sent, "foreign-", "NOTIFY").size() << " answers";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    pumpFor(1s);
    std::printf(
        "flood of 1000 NOTIFY + 1000 INFO (and 200 NOTIFY + INFO for another account) took "
        "%lld ms; "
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
    // The getDuration for this account acted on the history; the other account's did not (its
    // 65 s would also have made an upload).
    EXPECT_NE(before, "00:00:03");
    EXPECT_EQ(recentCalls.back().duration, "00:00:03");
    EXPECT_EQ(web->seen("/rtpstats"), 0);
    // The server's reload_balance (and its billed durations) reloaded the balance.
    EXPECT_TRUE(pumpUntil([&] { return web->seen("/balance/") > balanceRequests; }, 10s));
    EXPECT_LE(web->seen("/balance/"), balanceRequests + 20);
    // Nothing kept for the requests, and not one INFO answered.
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().pendingServerTransactions() == 0; }, 10s));
    const std::vector<int> notifyAnswers = answers(sent, "flood-", "NOTIFY");
    EXPECT_EQ(notifyAnswers.size(), 1000u);
    EXPECT_TRUE(std::all_of(notifyAnswers.begin(), notifyAnswers.end(),
                            [](int status) { return status == 200; }));
    EXPECT_TRUE(answers(sent, "flood-", "INFO").empty());
    const std::vector<int> refusals = answers(sent, "foreign-", "NOTIFY");
    EXPECT_EQ(refusals.size(), 200u);
    EXPECT_TRUE(
        std::all_of(refusals.begin(), refusals.end(), [](int status) { return status == 403; }));
    EXPECT_TRUE(answers(sent, "foreign-", "INFO").empty());

    // The call ends as usual.
    callButton();
    EXPECT_FALSE(AppState::inCall);
    waitForIdleLine();
    EXPECT_FALSE(phone->audioEngine().running());
}

}  // namespace
