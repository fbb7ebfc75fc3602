/*
 * Runs the real main window and SIP phone against a web service and a SIP server inside the test
 * process, with fault proxies in between when asked for. SetUp works from the outside in: sound
 * card, environment, global state, servers, phone, and the window last. TearDown takes the window
 * down first and lets the workers finish before it removes what they may use. The helpers act
 * through the program's own controls and commands, and wait by pumping events until a condition
 * holds. Much of the state is global, so only one such fixture can be set up at a time.
 */
#include "ProgramFixture.h"
#include "app/EngineRoutes.h"

#include <unistd.h>

#include <QComboBox>
#include <atomic>

#include "RawHttpListener.h"
#include "controls/Controls.h"
#include "core/ConfigStore.h"
#include "core/Messages.h"
#include "core/WindowCommands.h"
#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"
#include "platform/Codepage.h"
#include "platform/Thread.h"
#include "views/ContactLists.h"
#include "views/FrmDialManager.h"
#include "views/FrmDialUI.h"
#include "views/FrmDisplay.h"
#include "views/FrmLogin.h"
#include "views/RecentCalls.h"

namespace tellaro::testing {

void useTestCard() {
    // The initializer runs once per process, so all tests share one card, which stays installed
    // until the process ends. Devices are restricted before the engine's init so that it starts
    // with test devices only.
    static TestSoundCard* card = [] {
        useTestDevicesOnly();
        AudioEngine::instance().init();
        auto* c = new TestSoundCard();
        c->install();
        c->setCapture(tone(1000, 1000));
        return c;
    }();
    (void)card;
}

void ProgramFixture::SetUp() {
    useTestCard();
    static std::atomic<int> serial{0};
    // These variables are set before initPaths and before anything is started, so that code
    // reading them finds the test's own folders.
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home.path()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home.file("config")));
    // The process id keeps parallel runs apart and the counter keeps tests in one process apart:
    // the second test of process 4321 gets "faults-4321-2".
    env_.push_back(std::make_unique<ScopedEnv>(
        "TELLARO_INSTANCE_ID",
        "faults-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)));
    env_.push_back(std::make_unique<ScopedEnv>("TELLARO_RTP_PORT", std::to_string(freeRtpPort())));
    AppState::loggedIn = 0;
    AppState::online = false;
    AppState::signingIn = false;
    AppState::inCall = false;
    AppSession::account = "";
    AppSession::password = "";
    initPaths();
    clearContactLists();
    recentCalls.clear();
    // The banner's host answers nothing: the banner stays blank at once.
    AppEndpoints::bannerHost = "127.0.0.1";
    AppEndpoints::bannerPort = static_cast<std::uint16_t>(unusedPort());
    AppEndpoints::webSiteHost = "http://site.test";
    FrmDisplay::setSendCounterPathForPanels(home.file("no-counter"));
    savedTimeouts_ = ServiceTransport::timeouts();
    ServiceTransport::setTimeouts(timeouts);

    // useProxies, answerDelayMs and timeouts are read during SetUp, so a derived fixture has to
    // set them earlier, for instance in its constructor. Without proxies, web and sipLink stay
    // null and tests must not use them.
    if (useProxies) {
        web = std::make_unique<HttpFaultProxy>(service.port());
        web->pointClientHere();
    } else {
        service.pointClientHere();
    }
    setServiceClient(&client);
    accounts = std::make_unique<server::sip::StoreAccounts>(service.store());
    server::sip::SipServerConfig config;
    config.answerDelayMs = answerDelayMs;
    sip = std::make_unique<server::sip::SipServer>(*accounts, config);
    ASSERT_TRUE(sip->start());
    if (useProxies) sipLink = std::make_unique<TcpFaultProxy>(sip->port());
    // The phone gets the proxy's port when there is one, so its SIP traffic passes through the
    // proxy. The server's port is read only after start().
    const std::string sipPort = std::to_string(sipLink ? sipLink->port() : sip->port());
    AppEndpoints::sipHost = "127.0.0.1";
    AppEndpoints::sipPort = sipPort;
    phone = std::make_unique<SipPhone>("127.0.0.1", sipPort, windowRoutes());
    // Only the raw pointer is registered; the fixture keeps ownership and has to withdraw it
    // before the phone is destroyed.
    setSipPhone(phone.get());
    ASSERT_TRUE(phone->init());

    window = std::make_unique<CMainDlg>();
    // A quit request from the window ends in this empty handler, so the test keeps running.
    window->setQuitHandler([](int) {});
    window->show();
    AppWindows::mainWindow = window->handle();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

void ProgramFixture::TearDown() {
    window.reset();
    // The phone can be null here: a failed ASSERT leaves SetUp early, and googletest still calls
    // TearDown.
    if (phone) {
        phone->stopCallThread();
        phone->stopRegisterThread();
    }
    // Workers may still use the phone, the servers or the service client, so they must end before
    // those go. Pumping instead of blocking lets events they post be handled meanwhile.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 0; }, 30s))
        << WorkerThread::liveCount() << " workers left";
    // The global pointer is cleared before its object dies. After that each object goes before the
    // one it was built on: proxy, server, accounts.
    setSipPhone(nullptr);
    phone.reset();
    sipLink.reset();
    sip.reset();
    accounts.reset();
    setServiceClient(nullptr);
    web.reset();
    ServiceTransport::setTimeouts(savedTimeouts_);
    FrmDisplay::setSendCounterPathForPanels("");
    AppWindows::mainWindow = WindowHandle{};
    AppState::loggedIn = 0;
    AppState::online = false;
    AppState::inCall = false;
    env_.clear();
}

void ProgramFixture::pressLogin(const std::string& account, const std::string& password) {
    FrmLogin* login = window->loginView();
    // The login view takes the account from a combo box or from an edit field, so the text has to
    // go into the one in use.
    if (login->usesCombo())
        login->accountCombo()->setEditText(toQt(account));
    else
        login->accountEdit()->SetText(account);
    login->passwordEdit()->SetText(password);
    QWidget* button = login->control(login::IDC_LOGIN);
    // A failed ASSERT leaves only this helper; signIn would still go on to wait for its 20
    // seconds.
    ASSERT_TRUE(button->isVisible()) << "the login view is not idle";
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

bool ProgramFixture::signedIn() const {
    // The flag alone is not enough: the helpers below dereference the panel and the manager, so
    // both views must exist as well.
    return AppState::loggedIn.load() == 1 && panel() && manager();
}

void ProgramFixture::signIn(const std::string& account, const std::string& password) {
    pressLogin(account, password);
    ASSERT_TRUE(pumpUntil([&] { return signedIn(); }, 20s))
        << "not signed in; boxes: " << ::testing::PrintToString(boxTexts());
}

void ProgramFixture::logOut() {
    sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(ID_TASK_LOGOUT, 0));
    // Logging out counts as done when the panel is gone and the login view is back on screen, not
    // when the command returns.
    ASSERT_TRUE(pumpUntil([&] { return !panel() && window->loginView()->isVisible(); }, 10s));
}

FrmDisplay* ProgramFixture::panel() const {
    return view<FrmDisplay>();
}

FrmDialManager* ProgramFixture::manager() const {
    return view<FrmDialManager>();
}

// Needs a signed-in program, as do status() and balanceText(): before that the views they reach
// through are null.
FrmDialUI* ProgramFixture::pad() const {
    return manager()->dialPad();
}

std::string ProgramFixture::status() const {
    return panel()->controlAs<UCLabel>(FrmDisplay::kStatusId)->GetText();
}

std::string ProgramFixture::balanceText() const {
    return panel()->controlAs<UCLabel>(FrmDisplay::kBalanceId)->GetText();
}

void ProgramFixture::press(const std::string& keys) {
    // One click per character, so "8800" clicks 8, 8, 0 and 0. Each character must have a button
    // on the pad.
    for (char k : keys) {
        QWidget* key = pad()->controlAs<UCButtonBMP>(FrmDialUI::keyButtonId(k));
        QTest::mouseClick(key, Qt::LeftButton, {}, key->rect().center());
    }
}

// The same button starts a call and ends a running one, so the effect depends on the state at the
// click.
void ProgramFixture::callButton() {
    QWidget* button = panel()->controlAs<UCButtonBMP>(FrmDisplay::kCallId);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

bool ProgramFixture::answered() const {
    // The panel's running clock timer is taken as the sign of an answered call; with no panel the
    // result is false.
    return panel() && panel()->timerActive(FrmDisplay::kClockTimer);
}

void ProgramFixture::callAndWaitForAnswer(const std::string& number) {
    press(number);
    callButton();
    // Checked without pumping: the click itself must set the flag, well before the other side
    // answers.
    ASSERT_TRUE(AppState::inCall);
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 15s)) << status();
}

void ProgramFixture::waitForIdleLine() {
    // Asks the server, not the window: AppState::inCall can already be false while the server
    // still counts the call.
    ASSERT_TRUE(pumpUntil([&] { return sip->activeCalls() == 0; }, 15s));
}

std::vector<std::string> ProgramFixture::boxTexts() const {
    std::vector<std::string> texts;
    // QString::toStdString gives UTF-8, so the texts print and compare in one encoding.
    for (const RecordedBox& b : boxes.boxes()) texts.push_back(toQt(b.text).toStdString());
    return texts;
}

}  // namespace tellaro::testing
