// Registration against SIPp over TCP: the challenge answered, the binding accepted once, the
// un-registration, the failure boxes and the retry timer's counting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "PhoneFixture.h"
#include "core/Timing.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class Registration : public PhoneFixture {};

TEST_F(Registration, ChallengeIsAnsweredAndTheBindingAcceptedOnce) {
    Sipp sipp(Sipp::server("registrar.xml"));
    ASSERT_TRUE(sipp.start()) << sipp.output();
    startPhone(sipp.port());
    signIn();
    // The retry timer's next tick sends one more REGISTER after the success; it changes nothing.
    ASSERT_TRUE(sipp.waitForReceived("REGISTER", 3, 5s)) << sipp.output();
    pumpFor(500ms);
    EXPECT_EQ(main.count(WM_SIP_REGISTERED), 1);
    EXPECT_EQ(main.count(WM_SIP_REGISTER_FAILED), 0);
    EXPECT_EQ(boxes.count(), 0u);

    auto registers = sipp.received("REGISTER");
    ASSERT_GE(registers.size(), 2u);
    // The first goes without credentials, the answer to the challenge with them.
    EXPECT_EQ(registers[0].header("Authorization"), "");
    EXPECT_NE(registers[1].header("Authorization").find("username=\"1001\""), std::string::npos);
    for (auto& r : registers) {
        EXPECT_EQ(r.firstLine(),
                  "REGISTER sip:127.0.0.1:" + std::to_string(sipp.port()) + " SIP/2.0");
        // The port stays in the request URI; From and To name the account at the server's
        // address.
        EXPECT_NE(r.header("From").find("sip:1001@127.0.0.1"), std::string::npos) << r.text;
        EXPECT_EQ(r.header("User-Agent"), "NOVU 0.3.215");
        EXPECT_EQ(r.header("Expires"), "300");
        EXPECT_NE(r.header("Contact").find("sip:1001@127.0.0.1:"), std::string::npos);
        EXPECT_NE(r.header("Via").find("SIP/2.0/TCP"), std::string::npos);
        // The Call-ID stays, the sequence grows.
        EXPECT_EQ(r.header("Call-ID"), registers[0].header("Call-ID"));
    }

    // Sign-out: the call thread goes, the register thread waits for the answer to expiry 0.
    phone->stopCallThread();
    phone->startRegisterThread();
    EXPECT_FALSE(phone->isUnregistered());
    phone->unregisterAccount();
    ASSERT_TRUE(pumpUntil([&] { return phone->isUnregistered(); }, 5s)) << sipp.dump();
    EXPECT_EQ(AppState::loggedIn.load(), 0);
    EXPECT_FALSE(AppState::online.load());
    auto last = sipp.received("REGISTER").back();
    EXPECT_EQ(last.header("Expires"), "0");
    pumpFor(2500ms);  // an un-registration starts no retry timer
    EXPECT_EQ(sipp.received("REGISTER").size(), registers.size() + 1);
    EXPECT_EQ(main.count(WM_SIP_REGISTERED), 1);
    EXPECT_EQ(boxes.count(), 0u);
}

// The program starts the stack once its window has painted; an automatic sign-in can be quicker.
// Its REGISTER starts the stack itself, and the later start changes nothing.
TEST_F(Registration, RegisterBeforeTheStackStartedStartsItOnce) {
    Sipp sipp(Sipp::server("registrar.xml"));
    ASSERT_TRUE(sipp.start()) << sipp.output();
    phone = std::make_unique<SipPhone>("127.0.0.1", std::to_string(sipp.port()), windowRoutes());
    ASSERT_TRUE(phone->startRegisterThread());
    signIn();
    EXPECT_TRUE(phone->init());
    pumpFor(300ms);
    EXPECT_EQ(main.count(WM_SIP_REGISTERED), 1);
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Registration, AccountThatIsNoUserNameCannotBeRegisteredAndCallsNeedARegistration) {
    Sipp sipp(Sipp::server("registrar.xml"));
    ASSERT_TRUE(sipp.start()) << sipp.output();
    startPhone(sipp.port());
    // Nothing registered yet: a call cannot be built.
    phone->call("8800");
    ASSERT_TRUE(boxes.waitForCount(1, 5s));
    EXPECT_EQ(boxes.boxes()[0].text, "初始化呼叫信息失败!\n");
    EXPECT_EQ(boxes.boxes()[0].caption, "Warning");
    // The account number names the SIP user; anything else is refused before sending.
    AppSession::account = "1001@elsewhere.example";
    phone->registerAccount(0);
    ASSERT_TRUE(boxes.waitForCount(2, 5s));
    EXPECT_EQ(boxes.boxes()[1].text, "初始化登录信息失败!");
    EXPECT_EQ(boxes.boxes()[1].caption, "Warning");
    pumpFor(300ms);
    EXPECT_TRUE(sipp.received("REGISTER").empty());
    EXPECT_TRUE(sipp.received("INVITE").empty());
}

struct Refusal {
    int status;
    const char* box;
};

class RegistrationRefused : public PhoneFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RegistrationRefused, OneBoxAndAFailureMessageForEachRefusal) {
    const Refusal& r = GetParam();
    Sipp sipp(Sipp::server("registrar_refuses.xml", {{"status", std::to_string(r.status)}}));
    ASSERT_TRUE(sipp.start()) << sipp.output();
    startPhone(sipp.port());
    phone->registerAccount(300);
    ASSERT_TRUE(boxes.waitForCount(1, 10s));
    // The tick after the failure stops the timer and still sends one REGISTER: a second refusal,
    // a second message, no second box.
    ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_REGISTER_FAILED) >= 2; }, 10s));
    pumpFor(2500ms);  // past the tick that would have come next
    EXPECT_EQ(main.count(WM_SIP_REGISTER_FAILED), 2);
    EXPECT_EQ(sipp.received("REGISTER").size(), 2u);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, r.box);
    EXPECT_EQ(boxes.boxes()[0].caption, "Warning");
    EXPECT_EQ(main.count(WM_SIP_REGISTERED), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RegistrationRefused,
                         ::testing::Values(Refusal{404, "用户名不存在！"},
                                           Refusal{403, "密码不正确！"},
                                           Refusal{500, "密码不正确！"}));

TEST_F(Registration, RefusedConnectionShowsOneBoxAndTheTimerStops) {
    int port = freeTcpPort();  // nobody listens there
    startPhone(port);
    phone->registerAccount(300);
    ASSERT_TRUE(boxes.waitForCount(1, 10s));
    EXPECT_EQ(boxes.boxes()[0].text, "与服务器连接失败！");
    ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_REGISTER_FAILED) >= 2; }, 10s));
    pumpFor(2500ms);
    EXPECT_EQ(boxes.count(), 1u);  // never the time-out box
    EXPECT_EQ(main.count(WM_SIP_REGISTER_FAILED), 2);
}

// A server that takes the connection and never answers: the REGISTER goes out at 0, 2, ... 18 s,
// and the tick at 20 s gives up with one message and one box. The timers run twenty times
// faster here; the count and the order are the program's.
TEST_F(Registration, SilentServerTimesOutAfterNineRetries) {
    timing::setScale(0.05);
    struct Restore {
        ~Restore() { timing::setScale(1.0); }
    } restore;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<int> registers{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        std::string data;
        char buf[4096];
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) continue;
            data.append(buf, n);
            size_t pos;
            while ((pos = data.find("REGISTER sip:")) != std::string::npos) {
                ++registers;
                data.erase(0, pos + 13);
            }
        }
        ::close(fd);
    });

    startPhone(ntohs(a.sin_port));
    auto started = std::chrono::steady_clock::now();
    phone->registerAccount(300);
    ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_REGISTER_FAILED) >= 1; }, 10s));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(boxes.waitForCount(1, 5s));
    EXPECT_EQ(boxes.boxes()[0].text, "登录超时！");
    EXPECT_EQ(boxes.boxes()[0].caption, "Error");
    EXPECT_EQ(registers.load(), 10);
    EXPECT_GE(elapsed, timing::scaled(19s));
    pumpFor(timing::scaled(2500ms));
    EXPECT_EQ(boxes.count(), 1u);
    EXPECT_EQ(main.count(WM_SIP_REGISTER_FAILED), 1);
    EXPECT_EQ(registers.load(), 10);
    stop = true;
    server.join();
    ::close(listener);
}

}  // namespace
