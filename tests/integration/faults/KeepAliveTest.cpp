// The flow to the server kept alive as RFC 5626 keeps one: a NAT stand-in between the client and
// the local service forgets a connection that carried nothing for a while, silently, as home and
// carrier NATs do. With the client's CRLF pings the service's commands still arrive long after;
// without them they are lost; and a ping left unanswered gives the flow up and registers again.
#include <gtest/gtest.h>

#include "FaultProxies.h"
#include "PhoneFixture.h"
#include "phone/SipStack.h"
#include "sip/MemoryAccounts.h"
#include "sip/SipServer.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

constexpr auto kNatIdle = std::chrono::milliseconds(1500);

class KeepAlive : public PhoneFixture {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        accounts.addAccount("1001", "secret", 100000);
        server = std::make_unique<server::sip::SipServer>(accounts, server::sip::SipServerConfig{});
        ASSERT_TRUE(server->start());
        nat = std::make_unique<TcpFaultProxy>(server->port());
        startPhone(nat->port());
    }

    // Signed in, with the balance hint the service sends a new binding behind it; from then on
    // the NAT forgets idle connections.
    void signInBehindTheNat() {
        signIn();
        ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) >= 1; }, 5s));
        nat->setIdleForget(kNatIdle);
    }
    void TearDown() override {
        PhoneFixture::TearDown();
        nat.reset();
        server.reset();
    }

    // The service has something to say (a top-up: reload the balance) well after the sign-in.
    bool commandArrivesAfterSeveralIdleTimes() {
        const int before = panel.count(WM_RELOAD_BALANCE);
        pumpFor(kNatIdle * 3);
        accounts.topUp("1001", 100);
        return pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) > before; }, 4s);
    }

    server::sip::MemoryAccounts accounts;
    std::unique_ptr<server::sip::SipServer> server;
    std::unique_ptr<TcpFaultProxy> nat;
};

TEST_F(KeepAlive, PingsKeepTheNatMappingAndCommandsArrive) {
    phone->sipStack().setKeepAlive(500, 1000);
    signInBehindTheNat();
    EXPECT_TRUE(commandArrivesAfterSeveralIdleTimes());
    EXPECT_TRUE(commandArrivesAfterSeveralIdleTimes());
    EXPECT_EQ(nat->forgotten(), 0);
    EXPECT_EQ(nat->accepted(), 1);
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
}

TEST_F(KeepAlive, WithoutPingsTheNatForgetsAndCommandsAreLost) {
    phone->sipStack().setKeepAlive(0, 0);
    signInBehindTheNat();
    EXPECT_FALSE(commandArrivesAfterSeveralIdleTimes());
    EXPECT_GE(nat->forgotten(), 1);
}

TEST_F(KeepAlive, AnUnansweredPingGivesTheFlowUpAndRegistersAgain) {
    // Pings rarer than the NAT's memory: the mapping goes, the next ping gets no answer.
    phone->sipStack().setKeepAlive(2500, 1000);
    signInBehindTheNat();
    ASSERT_TRUE(pumpUntil([&] { return nat->forgotten() >= 1; }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return nat->accepted() >= 2; }, 10s)) << "no new flow";
    const int flows = nat->accepted();
    // Registered again over the new flow: commands arrive over it.
    const int before = panel.count(WM_RELOAD_BALANCE);
    pumpFor(300ms);
    accounts.topUp("1001", 100);
    EXPECT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) > before; }, 4s));
    EXPECT_EQ(nat->accepted(), flows);
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
    EXPECT_EQ(boxes.count(), 0u);
}

}  // namespace
