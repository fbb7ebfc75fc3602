// The engine against the local service (web half and SIP half on one SQLite store, in this
// process) with the test sound card: sign-in, registration, the demo lines, DTMF, billing, the
// NOTIFY commands and the statistics upload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "LocalService.h"
#include "PhoneFixture.h"
#include "TestUtil.h"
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

    // The same on a worker of its own, as the login view runs it, with the web half reached by its
    // address; true when the account registered.
    bool signInFromAWorker() {
        service.pointClientHere();
        AppSession::account = "10001";
        AppSession::password = "demo1234";
        QuietOwner owner;
        std::atomic<int> signedIn{-1};
        std::thread worker([&] { signedIn = signInThread(owner, *phone); });
        const bool registered = pumpUntil([&] { return main.count(WM_SIP_REGISTERED) >= 1; }, 20s);
        worker.join();
        EXPECT_EQ(signedIn, 0);
        return registered;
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

// A name server on `address`:53 that answers every A question with 127.0.0.1, `delay` late.
class SlowNameServer {
  public:
    SlowNameServer(const char* address, std::chrono::milliseconds delay) : delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~SlowNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    int questions() const { return questions_; }

  private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::string reply;
        sockaddr_in to;
    };
    void run() {
        std::deque<Due> due;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            while (!due.empty() && due.front().at <= now) {
                const Due& d = due.front();
                ::sendto(fd_, d.reply.data(), d.reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
                due.pop_front();
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 17) continue;
            // The question: its name's labels, then type and class.
            size_t end = 12;
            while (end < static_cast<size_t>(n) && q[end] != 0)
                end += 1 + static_cast<unsigned char>(q[end]);
            end += 5;
            if (end > static_cast<size_t>(n)) continue;
            ++questions_;
            const bool typeA = q[end - 4] == 0 && q[end - 3] == 1;
            std::string r(q, end);
            r[2] = static_cast<char>(0x81);  // an answer, recursion desired
            r[3] = static_cast<char>(0x80);  // recursion available, no error
            r[6] = 0;
            r[7] = typeA ? 1 : 0;  // answers
            r[8] = r[9] = r[10] = r[11] = 0;
            if (typeA)
                r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01",
                                 16);
            due.push_back({std::chrono::steady_clock::now() + delay_, r, from});
        }
    }
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> questions_{0};
    std::thread thread_;
};

// This thread, and the threads it starts, see `resolvConf` as /etc/resolv.conf (a mount namespace
// of their own); false where that is not allowed (not root).
bool useResolvConf(const std::string& resolvConf) {
    static bool privateView = false;  // once per process: a second unshare is refused
    if (::geteuid() != 0 || ::access("/etc/resolv.conf", F_OK) != 0) return false;
    if (privateView) {
        ::umount2("/etc/resolv.conf", MNT_DETACH);  // an earlier test's, whose file is gone
    } else {
        privateView = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    return privateView &&
           ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// A name server that takes its time (4 s: glibc would wait 10 s for one that never answers) holds
// neither the start-up nor the window thread: the start keeps the names after its 1 s, the first
// start of the SIP stack on the window thread leaves it to the sign-in without a word, and the
// sign-in, on its worker, waits for the answer and registers.
TEST_F(WithLocalService, ASlowNameServerHoldsNeitherTheStartNorTheWindowThread) {
    TempDir dir;
    writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.153\noptions timeout:5 attempts:2\n");
    if (!useResolvConf(dir.file("resolv.conf")))
        GTEST_SKIP() << "needs root for a private /etc/resolv.conf";
    SlowNameServer names("127.0.0.153", std::chrono::milliseconds(4000));
    if (!names.ok()) GTEST_SKIP() << "127.0.0.153:53 is taken";
    ScopedEnv web("TELLARO_WEB_SERVICE", "ws.tellaro.test:" + std::to_string(service.port()));
    ScopedEnv sipServer("TELLARO_SIP_SERVER", "sip.tellaro.test:" + std::to_string(sip->port()));
    ScopedEnv update("TELLARO_UPDATE_HOST", "update.tellaro.test:9");

    const auto t0 = std::chrono::steady_clock::now();
    initEndpoints();
    const double startMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("start-up's name resolution with a name server answering in 4 s: %.0f ms\n",
                startMs);
    EXPECT_LT(startMs, 3500) << "the start waited for the name server (12 s before)";
    EXPECT_EQ(AppEndpoints::sipHost, "sip.tellaro.test");
    EXPECT_EQ(AppEndpoints::webServiceHost, "ws.tellaro.test");
    EXPECT_FALSE(resolveInTime("sip.tellaro.test", std::chrono::milliseconds(0), false));

    // The window thread's start of the stack, right after the first paint.
    phone.reset();
    phone =
        std::make_unique<SipPhone>(AppEndpoints::sipHost, AppEndpoints::sipPort, windowRoutes());
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(phone->init());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
    EXPECT_TRUE(boxes.boxes().empty()) << "no \"初始化失败!\" for a name still being resolved";
    ASSERT_TRUE(phone->startRegisterThread());

    // The sign-in, on its worker as in the program (the web half reached by its IP here).
    EXPECT_TRUE(signInFromAWorker());
    EXPECT_EQ(resolveInTime("sip.tellaro.test", std::chrono::milliseconds(0), false),
              std::optional<std::string>("127.0.0.1"));
    EXPECT_GE(names.questions(), 3);
}

// Started with the desktop before the network: no name server answers, so the names stay names
// and the first start of the SIP stack fails as it always did. Once a name server answers, the
// sign-in asks again and registers.
TEST_F(WithLocalService, ANameServerThatComesUpLaterIsAskedAgainAtSignIn) {
    TempDir dir;
    writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.154\noptions timeout:1 attempts:1\n");
    if (!useResolvConf(dir.file("resolv.conf")))
        GTEST_SKIP() << "needs root for a private /etc/resolv.conf";
    ScopedEnv sipServer("TELLARO_SIP_SERVER", "sip2.tellaro.test:" + std::to_string(sip->port()));
    initEndpoints();
    ASSERT_EQ(AppEndpoints::sipHost, "sip2.tellaro.test");
    phone.reset();
    phone =
        std::make_unique<SipPhone>(AppEndpoints::sipHost, AppEndpoints::sipPort, windowRoutes());
    EXPECT_FALSE(phone->init());
    ASSERT_TRUE(boxes.waitForCount(1, 10s));
    EXPECT_EQ(boxes.boxes()[0].text, "初始化失败!\n");
    ASSERT_TRUE(phone->startRegisterThread());

    SlowNameServer names("127.0.0.154", std::chrono::milliseconds(0));
    if (!names.ok()) GTEST_SKIP() << "127.0.0.154:53 is taken";
    EXPECT_TRUE(signInFromAWorker());
    EXPECT_GE(names.questions(), 1);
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
