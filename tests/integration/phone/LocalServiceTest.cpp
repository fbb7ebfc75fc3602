// The engine against the local service (web half and SIP half on one SQLite store, in this
// process) with the test sound card: sign-in, registration, the demo lines, DTMF, billing, the
// NOTIFY commands and the statistics upload.
#include <gtest/gtest.h>

#include <algorithm>

#include "LocalService.h"
#include "PhoneFixture.h"
#include "phone/SipStack.h"
#include "service/SignIn.h"
#include "sip/SipServer.h"
#include "sip/StoreAccounts.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// What the login view gives the sign-in thread; nothing to show here.
class QuietOwner : public SignInOwner {
  public:
    void setAccountCaption(const std::string&) override {}
    void setInputsVisible(bool) override {}
    void startAnimationTimer() override {}
    void stopAnimationTimer() override {}
    WindowHandle messageBoxOwner() const override { return {}; }
};

// Who would register after a second sign-in elsewhere: nobody here.
class NoRegistrar : public AccountRegistrar {
  public:
    bool registerAccount(int) override { return true; }
};

double medianAmplitude(const std::vector<int16_t>& played, size_t from, double hz) {
    std::vector<double> levels;
    for (size_t at = from; at + 1600 <= played.size(); at += 1600)
        levels.push_back(toneAmplitude(played, at, 1600, 8000, hz));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The tone stands clearly above a frequency nobody sent (the echo canceller's preprocessing
// takes a steady tone down a lot, so presence is what is asked).
void expectTone(const std::vector<int16_t>& played, size_t from, double hz) {
    double level = medianAmplitude(played, from, hz);
    double probe = medianAmplitude(played, from, 1777);
    std::printf("%.0f Hz at %.0f against %.0f\n", hz, level, probe);
    EXPECT_GT(level, 40) << hz << " Hz";
    EXPECT_GT(level, 10 * std::max(probe, 1.0)) << hz << " Hz";
}

class WithLocalService : public PhoneFixture {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        service.pointClientHere();
        accounts = std::make_unique<server::sip::StoreAccounts>(service.store());
        server::sip::SipServerConfig config;
        config.answerDelayMs = 200;
        config.pricePerMinute = price;
        sip = std::make_unique<server::sip::SipServer>(*accounts, config);
        ASSERT_TRUE(sip->start());
        AppEndpoints::sipHost = "127.0.0.1";
        AppEndpoints::sipPort = std::to_string(sip->port());
        startPhone(sip->port());
    }

    void TearDown() override {
        PhoneFixture::TearDown();  // the phone goes first: its last requests still find the server
        sip.reset();
        accounts.reset();
    }

    // The sign-in as the login view starts it: the account as typed, then the service's number.
    void signInAs(const std::string& typed, const std::string& password) {
        AppSession::account = typed;
        AppSession::password = password;
        QuietOwner owner;
        ASSERT_EQ(signInThread(owner, *phone), 0);
        ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_REGISTERED) >= 1; }, 10s))
            << "no WM_SIP_REGISTERED";
    }

    void callAndWaitForAnswer(const std::string& number) {
        int answered = panel.count(WM_CALL_ANSWERED);
        phone->call(number);
        ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) > answered; }, 10s))
            << number;
    }

    long long price = 10;
    LocalService service;
    std::unique_ptr<server::sip::StoreAccounts> accounts;
    std::unique_ptr<server::sip::SipServer> sip;
};

TEST_F(WithLocalService, EchoCallIsHeardBilledAndReported) {
    signInAs("13800000001", "demo1234");  // the bound mobile; REGISTER uses the account number
    ASSERT_EQ(AppSession::account.get(), "10001");
    auto bindings = service.store().activeRegistrations("10001");
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_NE(bindings[0].contact.find("sip:10001@127.0.0.1:"), std::string::npos);

    TestSoundCard& card = testCard();
    card.clearPlayed();
    phone->call("8800");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_RINGING) == 1; }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) == 1; }, 10s));
    EXPECT_EQ(phone->audioEngine().payloadType(), 8);  // PCMA first
    phone->sendDtmf('1');
    phone->sendDtmf('#');
    // Our own tone, sent to the echo line, comes back.
    ASSERT_TRUE(card.waitForPlayed(8000 * 3, 20s));
    expectTone(card.played(), 8000, 1000);
    // Past five seconds, so that the statistics are uploaded.
    pumpFor(3500ms);
    phone->hangUp();
    EXPECT_FALSE(phone->audioEngine().running());

    ASSERT_TRUE(pumpUntil([&] { return recent.count(WM_CALL_DURATION) == 1; }, 10s));
    auto entry = recent.entries().back();
    EXPECT_GE(entry.lText, "00:00:06");
    EXPECT_LE(entry.lText, "00:00:30");
    EXPECT_EQ(entry.wText.size(), 19u) << entry.wText;  // "YYYY-MM-DD HH:MM:SS"

    auto calls = service.store().calls("10001");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dialled, "8800");
    EXPECT_EQ(calls[0].dtmf, "1#");
    EXPECT_EQ(calls[0].codec, "PCMA");
    EXPECT_GE(calls[0].durationMs, 6000);
    long long cost = (calls[0].durationMs * price + 59999) / 60000;
    EXPECT_EQ(service.store().balance("10001").value_or(-1), 5000 - cost);

    ASSERT_TRUE(pumpUntil([&] { return !service.store().callStatistics("10001").empty(); }, 10s));
    auto stats = service.store().callStatistics("10001");
    EXPECT_EQ(stats[0].dest, "8800");
    EXPECT_EQ(stats[0].server, "127.0.0.1");
    EXPECT_NE(stats[0].body.find("packet_recv"), std::string::npos) << stats[0].body;

    // And sign out: the service forgets the binding.
    phone->stopCallThread();
    phone->startRegisterThread();
    phone->unregisterAccount();
    ASSERT_TRUE(pumpUntil([&] { return phone->isUnregistered(); }, 10s));
    EXPECT_TRUE(service.store().activeRegistrations("10001").empty());
}

TEST_F(WithLocalService, LinesAnswerAsTheTableSaysWithTheirCodecs) {
    signInAs("10001", "demo1234");
    struct Case {
        const char* number;
        unsigned message;
        int payloadType;
    };
    const Case cases[] = {
        {"8486", WM_CALL_ENDED, -1},      {"8404", WM_CALL_NOT_FOUND, -1},
        {"8480", WM_CALL_ENDED, -1},      {"8503", WM_CALL_ENDED, -1},
        {"8729", WM_CALL_ANSWERED, 18},   {"8700", WM_CALL_ANSWERED, 0},
        {"5550100", WM_CALL_ANSWERED, 8}, {"8859", WM_CALL_ANSWERED, 8},
    };
    TestSoundCard& card = testCard();
    for (const Case& c : cases) {
        panel.clear();
        card.clearPlayed();
        phone->call(c.number);
        ASSERT_TRUE(pumpUntil([&] { return panel.count(c.message) == 1; }, 10s)) << c.number;
        if (c.payloadType >= 0) {
            EXPECT_EQ(phone->audioEngine().payloadType(), c.payloadType) << c.number;
            // The tone line's 425 Hz arrives in whatever codec was chosen.
            ASSERT_TRUE(card.waitForPlayed(8000 * 2, 20s));
            expectTone(card.played(), 4000, 425);
        }
        phone->hangUp();
        ASSERT_TRUE(pumpUntil([&] { return sip->activeCalls() == 0; }, 10s)) << c.number;
    }
    EXPECT_EQ(service.store().calls("10001").size(), 4u);  // the answered ones
    EXPECT_EQ(phone->sipStack().liveCalls(), 0);
}

TEST_F(WithLocalService, HangingUpARingingLineCancelsWithoutCharge) {
    signInAs("10001", "demo1234");
    phone->call("8801");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_RINGING) == 1; }, 10s));
    EXPECT_TRUE(phone->audioEngine().running());  // the ring-back tone as early media
    pumpFor(500ms);
    phone->hangUp();
    ASSERT_TRUE(pumpUntil([&] { return sip->activeCalls() == 0; }, 10s));
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 10s));
    EXPECT_TRUE(service.store().calls("10001").empty());
    EXPECT_EQ(service.store().balance("10001").value_or(-1), 5000);
    pumpFor(300ms);
    EXPECT_EQ(recent.count(WM_CALL_DURATION), 0);
}

TEST_F(WithLocalService, ForcedSignInElsewhereSignsThisClientOut) {
    signInAs("10001", "demo1234");
    // The same account signs in on another computer and pushes this session out.
    AppSession::account = "10001";
    QuietOwner owner;
    NoRegistrar elsewhere;
    ASSERT_EQ(signInThread(owner, elsewhere), 0);
    EXPECT_EQ(boxes.count(), 1u);  // the question about the open session, answered OK
    ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_LOGOUT) == 1; }, 10s));
    EXPECT_EQ(main.entries().back().wParam, 2u);
    EXPECT_TRUE(service.store().activeRegistrations("10001").empty());
}

TEST_F(WithLocalService, SigningInAndToppingUpAskTheClientToReloadItsBalance) {
    signInAs("10001", "demo1234");
    // Once at sign-in, so that the balance shows from the start...
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) == 1; }, 10s));
    // ...not again for a refresh of the same binding...
    phone->registerAccount(300);
    pumpFor(2500ms);
    EXPECT_EQ(panel.count(WM_RELOAD_BALANCE), 1);
    // ...and after each top-up.
    service.store().topUp("10001", 500);
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) == 2; }, 10s));
}

TEST_F(WithLocalService, SignOutRemovesTheBinding) {
    signInAs("10001", "demo1234");
    phone->stopCallThread();
    phone->startRegisterThread();
    phone->unregisterAccount();
    ASSERT_TRUE(pumpUntil([&] { return phone->isUnregistered(); }, 10s));
    EXPECT_TRUE(service.store().activeRegistrations("10001").empty());
}

TEST_F(WithLocalService, WrongPasswordAndUnknownAccountAreRefused) {
    // As if the web sign-in had passed: the SIP side checks on its own.
    AppSession::account = "10001";
    AppSession::password = "not the password";
    phone->registerAccount(300);
    ASSERT_TRUE(boxes.waitForCount(1, 10s));
    EXPECT_EQ(boxes.boxes()[0].text, "密码不正确！");
    phone->stopRegisterThread();
    phone->startRegisterThread();
    AppSession::account = "99999";
    phone->registerAccount(300);
    ASSERT_TRUE(boxes.waitForCount(2, 10s));
    EXPECT_EQ(boxes.boxes()[1].text, "用户名不存在！");
    EXPECT_EQ(main.count(WM_SIP_REGISTERED), 0);
}

class BalanceRunningOut : public WithLocalService {
  protected:
    void SetUp() override {
        price = 6000;  // the second account's 100 hundredths last one second
        WithLocalService::SetUp();
    }
};

TEST_F(BalanceRunningOut, CallIsEndedWithNoticeAndBilled) {
    signInAs("10002", "second5678");
    callAndWaitForAnswer("5550199");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_BALANCE_LACKING) == 1; }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) == 1; }, 10s));
    // The notice comes before the end.
    auto entries = panel.entries();
    auto lacking = std::find_if(entries.begin(), entries.end(),
                                [](auto& e) { return e.message == WM_BALANCE_LACKING; });
    auto ended = std::find_if(entries.begin(), entries.end(),
                              [](auto& e) { return e.message == WM_CALL_ENDED; });
    EXPECT_LT(lacking - entries.begin(), ended - entries.begin());
    EXPECT_TRUE(pumpUntil([&] { return !phone->audioEngine().running(); }, 5s));
    ASSERT_TRUE(pumpUntil([&] { return recent.count(WM_CALL_DURATION) == 1; }, 10s));
    EXPECT_EQ(service.store().balance("10002").value_or(-1), 0);
    auto calls = service.store().calls("10002");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(calls[0].durationMs, 900);
}

}  // namespace
