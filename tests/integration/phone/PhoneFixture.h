// A SipPhone in the test process with the windows it talks to: the main window does what the
// program's main window does with the engine's messages (swap the register thread for the call
// thread on WM_SIP_REGISTERED); the call panel and the recent-calls view only record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PhoneTestSupport.h"
#include "app/EngineRoutes.h"
#include "core/AppState.h"
#include "core/Messages.h"
#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"
#include "phone/SipPhone.h"
#include "platform/Thread.h"
#include "platform/testing/MessageBoxRecorder.h"

namespace tellaro::testing {

using namespace std::chrono_literals;

class PhoneFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        testCard();
        rtpPort_ = std::make_unique<ScopedEnv>("TELLARO_RTP_PORT", std::to_string(freeRtpPort()));
        AppWindows::mainWindow = main.handle();
        AppWindows::callPanel = panel.handle();
        AppWindows::recentView = recent.handle();
        recent.textParams = true;
        AppSession::account = "1001";
        AppSession::password = "secret";
        AppState::loggedIn = 0;
        AppState::online = false;
        main.onMessage = [this](unsigned message, std::uintptr_t, std::intptr_t) {
            if (message == WM_SIP_REGISTERED && phone) {
                phone->stopRegisterThread();
                phone->startCallThread();
                AppState::loggedIn = 1;
                AppState::online = true;
            }
        };
    }

    void TearDown() override {
        if (phone) phone->hangUp();
        phone.reset();
        // As the program does at its end: every worker has returned before anything goes.
        WorkerThread::waitForAll(5s);
        AppWindows::mainWindow = WindowHandle{};
        AppWindows::callPanel = WindowHandle{};
        AppWindows::recentView = WindowHandle{};
    }

    // The engine toward a SIP server on this loopback port, its register thread running.
    void startPhone(int port) {
        phone = std::make_unique<SipPhone>("127.0.0.1", std::to_string(port), windowRoutes());
        ASSERT_TRUE(phone->init());
        ASSERT_TRUE(phone->startRegisterThread());
    }

    // The sign-in's REGISTER, until the main window has accepted it.
    void signIn() {
        phone->registerAccount(300);
        ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_REGISTERED) >= 1; }, 10s))
            << "no WM_SIP_REGISTERED";
    }

    MessageBoxRecorder boxes;
    RecordingWindow main, panel, recent;
    std::unique_ptr<SipPhone> phone;

  private:
    std::unique_ptr<ScopedEnv> rtpPort_;
};

}  // namespace tellaro::testing
