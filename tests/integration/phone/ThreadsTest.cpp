// The engine's threads under load: the register and call threads swapped while calls, keys,
// hang-ups, registrations and the service's commands go on from other threads. Run under
// ThreadSanitizer this is the engine's data-race check; everywhere it checks that nothing is left
// behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PhoneFixture.h"
#include "phone/SipStack.h"
#include "sip/MemoryAccounts.h"
#include "sip/SipServer.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class EngineThreads : public PhoneFixture {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        accounts.addAccount("1001", "secret", 100000);
        server::sip::SipServerConfig config;
        config.answerDelayMs = 20;
        server = std::make_unique<server::sip::SipServer>(accounts, config);
        ASSERT_TRUE(server->start());
        AppEndpoints::sipHost = "127.0.0.1";
        startPhone(server->port());
        signIn();
    }
    void TearDown() override {
        PhoneFixture::TearDown();
        server.reset();
    }
    server::sip::MemoryAccounts accounts;
    std::unique_ptr<server::sip::SipServer> server;
};

TEST_F(EngineThreads, SwapsCallsAndCommandsFromManyThreadsLeaveNothingBehind) {
    std::atomic<bool> done{false};
    // The sign-in thread registering again and again, the service topping up meanwhile.
    std::thread registering([&] {
        while (!done) {
            phone->registerAccount(300);
            std::this_thread::sleep_for(40ms);
        }
    });
    std::thread service([&] {
        while (!done) {
            accounts.topUp("1001", 1);
            std::this_thread::sleep_for(25ms);
        }
    });
    for (int round = 0; round < 12; ++round) {
        phone->call(round % 2 ? "8800" : "5550100");
        pumpFor(std::chrono::milliseconds(20 + 15 * (round % 4)));
        phone->sendDtmf('0' + round % 10);
        if (round % 3 == 0) {
            // Sign-out and sign-in again: the threads change hands while events arrive.
            phone->stopCallThread();
            phone->startRegisterThread();
            pumpFor(10ms);
            phone->stopRegisterThread();
            phone->startCallThread();
        }
        phone->hangUp();
        pumpFor(30ms);
    }
    done = true;
    registering.join();
    service.join();

    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return server->activeCalls() == 0; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().pendingServerTransactions() == 0; }, 10s));
    EXPECT_FALSE(phone->audioEngine().running());
    EXPECT_EQ(boxes.count(), 0u);
}

}  // namespace
