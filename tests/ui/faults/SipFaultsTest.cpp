// The SIP server closing the program's TCP connection, idle and during a call. While the server
// is there to take the new connection, the program registers again over it and the user notices
// nothing: a call goes on and ends as usual. When the server is gone, the session ends as the
// server ending it would: the box "与服务器断开连接!" and the login view; a call in progress is
// never cut for it, and the session ends once the user has hung up. Either way the next sign-in
// works.
#include "ProgramFixture.h"
#include "media/AudioEngine.h"
#include "phone/SipStack.h"
#include "platform/Codepage.h"
#include "platform/MessageBox.h"
#include "service/Encoding.h"
#include "views/FrmDisplay.h"
#include "views/FrmLogin.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class SipLink : public ProgramFixture {
  protected:
    // The server goes away (its connections close as it stops) and a new one takes its place
    // behind the same address later.
    void stopServer() {
        sipLink->setDown(true);
        sip->stop();
    }
    void restartServer() {
        sip.reset();
        server::sip::SipServerConfig config;
        config.answerDelayMs = *options.answerDelayMs;
        sip = std::make_unique<server::sip::SipServer>(*accounts, config);
        ASSERT_TRUE(sip->start());
        sipLink->setBackend(sip->port());
        sipLink->setDown(false);
    }
};

TEST_F(SipLink, ACallOutlivesAClosedConnectionAndEndsCleanly) {
    signIn("10001", "demo1234");
    callAndWaitForAnswer("8800");
    const int connections = sipLink->accepted();
    UiResponsiveness windowThread;
    sipLink->cutAll();
    // Registered again over a new connection, at once.
    ASSERT_TRUE(pumpUntil([&] { return sipLink->accepted() > connections; }, 10s));
    pumpFor(1500ms);
    EXPECT_TRUE(signedIn());
    EXPECT_TRUE(answered()) << toQt(status()).toStdString();
    EXPECT_TRUE(phone->audioEngine().running());
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    EXPECT_EQ(sip->activeCalls(), 1);

    // The user hangs up: the server hears it, bills the call and reports the duration.
    callButton();
    EXPECT_FALSE(AppState::inCall);
    waitForIdleLine();
    EXPECT_FALSE(phone->audioEngine().running());
    ASSERT_TRUE(pumpUntil([&] { return service.store().calls("10001").size() == 1; }, 10s));
    const std::string billed = formatDuration(service.store().calls("10001")[0].durationMs / 1000);
    EXPECT_TRUE(pumpUntil([&] { return recentCalls.back().duration == billed; }, 10s))
        << recentCalls.back().duration << " vs " << billed;
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 10s));
    EXPECT_LT(windowThread.worst(), kResponsiveBound);

    logOut();
    signIn("10001", "demo1234");
    callAndWaitForAnswer("8800");
    callButton();
    waitForIdleLine();
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
}

struct Moment {
    const char* name;
    bool inCall;
};

void PrintTo(const Moment& m, std::ostream* out) {
    *out << m.name;
}

class ServerGone : public SipLink, public ::testing::WithParamInterface<Moment> {};

TEST_P(ServerGone, EndsTheSessionWithItsMessageAndTheNextSignInWorks) {
    signIn("10001", "demo1234");
    if (GetParam().inCall) callAndWaitForAnswer("8800");
    {
        UiResponsiveness windowThread;
        stopServer();
        if (GetParam().inCall) {
            // The registration fails again and again; the call stays until the user ends it.
            pumpFor(4s);
            EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
            EXPECT_TRUE(signedIn());
            EXPECT_TRUE(answered()) << toQt(status()).toStdString();
            EXPECT_TRUE(phone->audioEngine().running());
            callButton();
            EXPECT_FALSE(AppState::inCall);
        }
        ASSERT_TRUE(boxes.waitForCount(1, 20s)) << "no message";
        ASSERT_TRUE(pumpUntil([&] { return !panel() && window->loginView()->isVisible(); }, 5s));
        pumpFor(500ms);
        EXPECT_LT(windowThread.worst(), kResponsiveBound);
    }
    ASSERT_EQ(boxes.count(), 1u) << ::testing::PrintToString(boxTexts());
    EXPECT_EQ(boxes.boxes()[0].text, "与服务器断开连接!");
    EXPECT_EQ(boxes.boxes()[0].caption, "Error");
    EXPECT_EQ(AppState::loggedIn.load(), 0);
    EXPECT_FALSE(AppState::online.load());
    EXPECT_FALSE(AppState::inCall);
    EXPECT_FALSE(window->logoutEnabled());
    EXPECT_FALSE(phone->audioEngine().running());
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 40s))
        << "the ended call is still kept";

    // The server is back: signing in and calling work as before. The service still holds the
    // lost session's binding, so the sign-in may ask to push it out (answered OK).
    restartServer();
    boxes.clear();
    boxes.setDefaultAnswer(mb::IdOk);
    signIn("10001", "demo1234");
    callAndWaitForAnswer("8800");
    callButton();
    waitForIdleLine();
    for (const RecordedBox& box : boxes.boxes())
        EXPECT_EQ(box.text, "您的账号在其他地方已登录，是否强制登陆?");
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerGone,
                         ::testing::Values(Moment{"WhileIdle", false}, Moment{"DuringACall", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
