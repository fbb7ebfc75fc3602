// The local service's SIP half on accounts kept in memory, against SIPp as the client and
// against the engine: the registrar's answers, a billed call with its keys, the commands the
// service sends on its own, and logs without secrets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "PhoneFixture.h"
#include "app/SipModule.h"
#include "guard/LoginThrottle.h"
#include "sip/MemoryAccounts.h"
#include "sip/SipServer.h"

using namespace tellaro;
using namespace tellaro::testing;
using tellaro::server::LoginThrottle;
using tellaro::server::ThrottleConfig;
using tellaro::server::sip::MemoryAccounts;
using tellaro::server::sip::SipServer;
using tellaro::server::sip::SipServerConfig;

namespace {

// Everything written to standard error while it lives (the service's log goes there).
class CapturedStderr {
  public:
    CapturedStderr() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return readFile(dir_.file("stderr.txt"));
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    int saved_ = -1;
};

class ServerSip : public ::testing::Test {
  protected:
    void SetUp() override {
        accounts.addAccount("1001", "secret", 500);
        SipServerConfig config;
        config.answerDelayMs = 100;
        server = std::make_unique<SipServer>(accounts, config);
        ASSERT_TRUE(server->start());
    }

    Sipp::Options client(const std::string& scenario,
                         std::vector<std::pair<std::string, std::string>> values) {
        Sipp::Options o;
        o.scenario = scenario;
        o.calls = 1;
        o.remote = "127.0.0.1:" + std::to_string(server->port());
        o.keys = std::move(values);
        return o;
    }

    MemoryAccounts accounts;
    std::unique_ptr<SipServer> server;
};

TEST_F(ServerSip, RegistrarChallengesBindsAndUnbinds) {
    CapturedStderr log;
    Sipp sipp(client("uac_register.xml", {{"user", "1001"},
                                          {"password", "secret"},
                                          {"answer", "200"},
                                          {"after_answer", "unregister"}}));
    ASSERT_TRUE(sipp.start());
    ASSERT_EQ(sipp.wait(20s), 0) << sipp.dump();
    LoggedMessage challenge, bound, unbound;
    for (auto& m : sipp.messages()) {
        if (!m.received) continue;
        if (m.isResponse(401) && challenge.text.empty()) challenge = m;
        if (m.isResponse(200) && m.header("CSeq") == "2 REGISTER") bound = m;
        if (m.isResponse(200) && m.header("CSeq") == "4 REGISTER") unbound = m;
    }
    std::string www = challenge.header("WWW-Authenticate");
    EXPECT_NE(www.find("Digest"), std::string::npos);
    EXPECT_NE(www.find("realm=\"tellaro\""), std::string::npos);
    EXPECT_NE(www.find("qop=\"auth\""), std::string::npos);
    EXPECT_NE(bound.header("Contact").find("sip:1001@127.0.0.1:"), std::string::npos);
    EXPECT_NE(bound.header("Contact").find("expires=300"), std::string::npos);
    EXPECT_EQ(unbound.header("Contact"), "") << unbound.text;
    EXPECT_TRUE(accounts.bindings("1001").empty());

    // The log tells who registered, never the digest or the password.
    std::string text = log.text();
    EXPECT_NE(text.find("REGISTER 1001"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("response="), std::string::npos);
    EXPECT_EQ(text.find("nonce"), std::string::npos);
}

TEST_F(ServerSip, WrongPasswordIsForbiddenAndUnknownAccountNotFound) {
    Sipp wrong(client(
        "uac_register.xml",
        {{"user", "1001"}, {"password", "guess"}, {"answer", "403"}, {"after_answer", "end"}}));
    ASSERT_TRUE(wrong.start());
    EXPECT_EQ(wrong.wait(20s), 0) << wrong.dump();
    Sipp unknown(client("uac_register_unknown.xml", {}));
    ASSERT_TRUE(unknown.start());
    EXPECT_EQ(unknown.wait(20s), 0) << unknown.dump();
    EXPECT_TRUE(accounts.bindings("1001").empty());
}

// Guessing a password over SIP counts in the service's failed-login throttle, as the web sign-in
// does: a peer that keeps guessing gets 503 with a Retry-After before its answers are even
// looked at, while the owner, who signed in from its own address before, still registers.
TEST_F(ServerSip, GuessesAreSlowedAndTheOwnerStillRegisters) {
    ThrottleConfig limits;
    limits.failuresPerAccountPeer = 3;
    LoginThrottle throttle(limits);
    SipServerConfig config;
    config.throttle = &throttle;
    server = std::make_unique<SipServer>(accounts, config);
    ASSERT_TRUE(server->start());
    auto attempt = [&](const char* from, const char* password, const char* answer) {
        Sipp::Options o = client("uac_register.xml", {{"user", "1001"},
                                                      {"password", password},
                                                      {"answer", answer},
                                                      {"after_answer", "end"}});
        o.address = from;
        Sipp sipp(o);
        EXPECT_TRUE(sipp.start());
        EXPECT_EQ(sipp.wait(20s), 0) << from << " " << password << " " << answer << "\n"
                                     << sipp.dump();
        return sipp.received("REGISTER").size();
    };
    attempt("127.0.0.1", "secret", "200");
    for (int i = 0; i < 3; ++i) attempt("127.0.0.2", "guess", "403");
    attempt("127.0.0.2", "guess", "503");
    attempt("127.0.0.2", "secret", "503");  // even the right password, from the guesser
    attempt("127.0.0.1", "secret", "200");
    server.reset();  // before the throttle it uses goes
}

TEST_F(ServerSip, EchoCallIsAnsweredBilledAndItsKeysRecorded) {
    Sipp::Options o =
        client("uac_call.xml",
               {{"number", "8800"}, {"talk", "1500"}, {"rtp", std::to_string(freeRtpPort())}});
    // The digest answer names the INVITE's Request-URI, as the server checks (SIPp's default is
    // the server's address alone).
    o.extra = {"-auth_uri", "8800@127.0.0.1:" + std::to_string(server->port())};
    Sipp sipp(o);
    ASSERT_TRUE(sipp.start());
    ASSERT_EQ(sipp.wait(20s), 0) << sipp.dump();
    ASSERT_TRUE(pumpUntil([&] { return server->activeCalls() == 0; }, 5s));
    auto calls = accounts.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].account, "1001");
    EXPECT_EQ(calls[0].dialled, "8800");
    EXPECT_EQ(calls[0].dtmf, "4*");
    EXPECT_EQ(calls[0].codec, "PCMA");
    EXPECT_GE(calls[0].durationMs, 1500);
    EXPECT_LT(calls[0].durationMs, 10000);
    // 10 hundredths a minute, by the started second: a few seconds cost 1.
    EXPECT_EQ(accounts.balance("1001").value_or(-1), 499);
}

// The module the service program runs: on the SQLite store, announcing its port.
TEST(SipModule, ListensOnTheServiceAddressAndPrintsItsPort) {
    TempDir dir;
    server::Store store(server::Store::Options{dir.file("service.db"), "tellaro"});
    store.seedDemoAccounts();
    server::ServiceConfig config;
    config.listen = "127.0.0.1";
    server::sip::SipModule module;
    std::string printed;
    {
        std::fflush(stdout);
        int saved = ::dup(1);
        int fd = ::open(dir.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
        bool started = module.start(config, store);
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        ASSERT_TRUE(started);
        printed = readFile(dir.file("stdout.txt"));
    }
    ASSERT_EQ(printed.rfind("sip-port=", 0), 0u) << printed;
    int port = std::atoi(printed.c_str() + 9);
    EXPECT_GT(port, 0);
    // A REGISTER for a demo account is challenged there.
    Sipp::Options o;
    o.scenario = "uac_register.xml";
    o.calls = 1;
    o.remote = "127.0.0.1:" + std::to_string(port);
    o.keys = {{"user", "10001"},
              {"password", "demo1234"},
              {"answer", "200"},
              {"after_answer", "unregister"}};
    Sipp sipp(o);
    ASSERT_TRUE(sipp.start());
    EXPECT_EQ(sipp.wait(20s), 0) << sipp.dump();
    module.stop();
}

class ServerCommands : public PhoneFixture {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        accounts.addAccount("1001", "secret", 500);
        server = std::make_unique<SipServer>(accounts, SipServerConfig{});
        ASSERT_TRUE(server->start());
        AppEndpoints::sipHost = "127.0.0.1";
        startPhone(server->port());
        signIn();
    }
    void TearDown() override {
        PhoneFixture::TearDown();
        server.reset();
    }
    MemoryAccounts accounts;
    std::unique_ptr<SipServer> server;
};

TEST_F(ServerCommands, TopUpAndForcedSignInReachTheSignedInClient) {
    ASSERT_EQ(accounts.bindings("1001").size(), 1u);
    // The first reload comes with the sign-in itself.
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) == 1; }, 10s));
    accounts.topUp("1001", 100);
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) == 2; }, 10s));
    accounts.deleteSession("1001");
    ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_LOGOUT) == 1; }, 10s));
    EXPECT_TRUE(accounts.bindings("1001").empty());
}

}  // namespace
