/*
 * Brings the whole program up around each test and drives it as a user would, through clicks and
 * control texts. Setup works from the outside in: environment and paths, endpoints and web client,
 * SIP server, phone, and last the window, each relying on those before it. Teardown takes the
 * window down first and the environment last. The driving helpers look the views up afresh on each
 * call, and the waits pump events, so they belong on the thread that owns the window. A failed
 * assertion in a helper ends that helper alone, not the test that called it.
 */
#include "ProgramHarness.h"

#include <unistd.h>

#include <QComboBox>
#include <atomic>
#include <filesystem>

#include "RawHttpListener.h"
#include "app/EngineRoutes.h"
#include "controls/Controls.h"
#include "core/ConfigStore.h"
#include "core/Messages.h"
#include "core/WindowCommands.h"
#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"
#include "platform/Codepage.h"
#include "platform/Thread.h"
#include "service/Encoding.h"
#include "views/ContactLists.h"
#include "views/FrmDialManager.h"
#include "views/FrmDialUI.h"
#include "views/FrmDisplay.h"
#include "views/FrmLogin.h"
#include "views/RecentCalls.h"

namespace tellaro::testing {

void ProgramHarness::SetUp() {
    if (options.testCard) {
        testCard();
    } else {
        // The audio engine never touches a real device here.
        static const bool devices = [] {
            // A static's initialiser runs once per process, so later tests skip this call.
            useTestDevicesOnly();
            return true;
        }();
        (void)devices;
    }
    // With the process id it keeps the socket names apart: "program-4242-1" for one test,
    // "program-4242-2" for the next.
    static std::atomic<int> serial{0};
    // Must precede initPaths(), which derives the program's folders from HOME. The entries stay in
    // env_ until the end of TearDown.
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home.path()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home.file("config")));
    // Each test's window answers on a socket of its own.
    env_.push_back(std::make_unique<ScopedEnv>(
        "TELLARO_INSTANCE_ID",
        options.name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)));
    env_.push_back(std::make_unique<ScopedEnv>("TELLARO_RTP_PORT", std::to_string(freeRtpPort())));
    env_.push_back(std::make_unique<ScopedEnv>("TELLARO_UPDATE_FAILED", ""));
    resetProcessState();
    AppPaths::userInfoPath = "";
    initPaths();
    clearContactLists();
    recentCalls.clear();
    // The banner's host answers nothing: the banner stays blank at once.
    AppEndpoints::bannerHost = "127.0.0.1";
    AppEndpoints::bannerPort = static_cast<std::uint16_t>(unusedPort());
    AppEndpoints::webSiteHost = "http://site.test";
    FrmDisplay::setSendCounterPathForPanels(home.file("no-counter"));
    // Saved even when the options change nothing, because TearDown restores the value without
    // asking.
    savedTimeouts_ = ServiceTransport::timeouts();
    if (options.timeouts) ServiceTransport::setTimeouts(*options.timeouts);

    if (options.proxies) {
        // With proxies the client talks to the proxy's port and the proxy to the service, so a
        // test can disturb the exchanges in between.
        web = std::make_unique<HttpFaultProxy>(service.port());
        web->pointClientHere();
    } else {
        service.pointClientHere();
    }
    setServiceClient(&client);
    // The SIP server is given a reference to this object, so it has to outlive the server;
    // TearDown resets them in that order.
    accounts = std::make_unique<server::sip::StoreAccounts>(service.store());
    server::sip::SipServerConfig config;
    if (options.answerDelayMs) config.answerDelayMs = *options.answerDelayMs;
    if (options.pricePerMinute) config.pricePerMinute = *options.pricePerMinute;
    sip = std::make_unique<server::sip::SipServer>(*accounts, config);
    // Started before the proxy and the phone ask for its port. If it fails, SetUp ends here with
    // phone and window still null.
    ASSERT_TRUE(sip->start());
    if (options.proxies) sipLink = std::make_unique<TcpFaultProxy>(sip->port());
    startPhone();
    if (options.window) createWindow();
}

void ProgramHarness::TearDown() {
    // The window first: its release unregisters through the engine while the service still runs.
    window.reset();
    // TearDown also runs after a SetUp that stopped at a failed assertion, so there may be no
    // phone.
    if (phone) {
        phone->stopCallThread();
        phone->stopRegisterThread();
    }
    // Workers still running (sign-in, client registration) may be handing work to this thread.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 0; }, 30s))
        << WorkerThread::liveCount() << " workers left";
    // The shared pointer goes before the object, so nothing can fetch a phone that is already
    // destroyed.
    setSipPhone(nullptr);
    phone.reset();
    // From the outside in again: the link forwards to the server, and the server refers to the
    // accounts.
    sipLink.reset();
    sip.reset();
    accounts.reset();
    // Withdraws just the shared pointer; the client is a plain member and lives as long as the
    // fixture.
    setServiceClient(nullptr);
    web.reset();
    ServiceTransport::setTimeouts(savedTimeouts_);
    FrmDisplay::setSendCounterPathForPanels("");
    resetProcessState();
    // Each entry names a different variable, so the order in which the vector destroys them does
    // not matter.
    env_.clear();
}

void ProgramHarness::startPhone(int sipPort) {
    // The old phone is withdrawn and destroyed before its successor is made, so two never exist
    // side by side.
    if (phone) {
        setSipPhone(nullptr);
        phone.reset();
    }
    // An explicit port wins, then the proxy, then the server itself: startPhone(5099) uses 5099,
    // while startPhone() uses the proxy's port if there is one. Port 0 counts as explicit.
    const int port = sipPort >= 0 ? sipPort : sipLink ? sipLink->port() : sip->port();
    AppEndpoints::sipHost = "127.0.0.1";
    AppEndpoints::sipPort = std::to_string(port);
    phone = std::make_unique<SipPhone>("127.0.0.1", std::to_string(port), windowRoutes());
    setSipPhone(phone.get());
    ASSERT_TRUE(phone->init());
}

void ProgramHarness::createWindow() {
    window = std::make_unique<CMainDlg>();
    window->setQuitHandler([this](int code) { quits.push_back(code); });
    window->show();
    AppWindows::mainWindow = window->handle();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

// Needs a window: with options.window off, createWindow() must have run first.
FrmLogin& ProgramHarness::login() const {
    return *window->loginView();
}

QWidget* ProgramHarness::loginControl(int id) const {
    return login().control(id);
}

void ProgramHarness::typeAccount(const std::string& account) {
    // The login view takes the account either in a combo box or in a plain edit, and the two take
    // their text in different string types.
    if (login().usesCombo())
        login().accountCombo()->setEditText(toQt(account));
    else
        login().accountEdit()->SetText(account);
}

void ProgramHarness::typePassword(const std::string& password) {
    login().passwordEdit()->SetText(password);
}

void ProgramHarness::click(QWidget* widget, QPoint pos) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, pos.isNull() ? widget->rect().center() : pos);
}

void ProgramHarness::pressLogin() {
    QWidget* button = loginControl(login::IDC_LOGIN);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible()) << "the login view is not idle";
    click(button);
}

void ProgramHarness::pressLogin(const std::string& account, const std::string& password) {
    typeAccount(account);
    typePassword(password);
    pressLogin();
}

// The flag alone does not prove that the layout is ready, so both views must exist as well. The
// window is tested before it is used, which makes this callable without one.
bool ProgramHarness::signedIn() const {
    return AppState::loggedIn.load() == 1 && window && !window->loginView()->isVisible() &&
           panel() && manager();
}

void ProgramHarness::signIn(const std::string& account, const std::string& password) {
    pressLogin(account, password);
    ASSERT_TRUE(pumpUntil([this] { return signedIn(); }, 20s))
        << "not signed in; boxes: " << ::testing::PrintToString(boxTexts());
    // Finding the views is not enough: the global handles that other code sends messages to must
    // belong to these very views.
    ASSERT_EQ(AppWindows::callPanel.load(), panel()->handle());
    ASSERT_EQ(AppWindows::dialManager.load(), manager()->handle());
}

void ProgramHarness::logOut() {
    // Sent straight to the window as a menu command would be. The wait after it covers the change
    // back to the login view.
    sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(ID_TASK_LOGOUT, 0));
    ASSERT_TRUE(pumpUntil([&] { return !panel() && window->loginView()->isVisible(); }, 10s));
}

FrmDisplay* ProgramHarness::panel() const {
    return view<FrmDisplay>();
}

FrmDialManager* ProgramHarness::manager() const {
    return view<FrmDialManager>();
}

// Valid while signed in; manager() is null otherwise and is not checked here.
FrmDialUI* ProgramHarness::pad() const {
    return manager()->dialPad();
}

std::string ProgramHarness::status() const {
    return panel()->controlAs<UCLabel>(FrmDisplay::kStatusId)->GetText();
}

std::string ProgramHarness::balanceText() const {
    return panel()->controlAs<UCLabel>(FrmDisplay::kBalanceId)->GetText();
}

// One click per character in order, so "10" presses the 1 key and then the 0 key.
void ProgramHarness::press(const std::string& keys) {
    for (char k : keys) click(pad()->controlAs<UCButtonBMP>(FrmDialUI::keyButtonId(k)));
}

void ProgramHarness::callButton() {
    click(panel()->controlAs<UCButtonBMP>(FrmDisplay::kCallId));
}

// The panel's clock timer is taken as the sign of an answered call. Without a panel the answer is
// false, so this can be polled at any time.
bool ProgramHarness::answered() const {
    return panel() && panel()->timerActive(FrmDisplay::kClockTimer);
}

void ProgramHarness::callAndWaitForAnswer(const std::string& number) {
    press(number);
    callButton();
    // The click is delivered before callButton() returns, so the flag must be set already, without
    // pumping.
    ASSERT_TRUE(AppState::inCall);
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 15s)) << status();
}

void ProgramHarness::waitForIdleLine() {
    // Asks the server, not the window: the panel may show the end of a call before the server has
    // dropped it.
    ASSERT_TRUE(pumpUntil([&] { return sip->activeCalls() == 0; }, 15s));
}

void ProgramHarness::writeConfig(const std::string& section, const std::string& key,
                                 const std::string& value) {
    // Goes through the program's own AppConfig, so call it after SetUp has run initPaths().
    AppConfig.writeString(section, key, value);
}

std::string ProgramHarness::configValue(const std::string& section, const std::string& key) const {
    return AppConfig.readString(section, key);
}

void ProgramHarness::rememberAccount(const std::string& account, const std::string& password,
                                     bool rememberPassword) {
    std::filesystem::create_directories(AppPaths::usersDir + account);
    ConfigStore file(accountInfoPath(account));
    file.writeString("user", "save_password", rememberPassword ? "1" : "0");
    file.writeString("user", "account", account);
    // Without rememberPassword the file gets no password key at all, just save_password=0. A kept
    // password is stored encrypted.
    if (rememberPassword) file.writeString("user", "password", encryptPassword(password));
}

std::string ProgramHarness::accountValue(const std::string& account, const std::string& section,
                                         const std::string& key) const {
    return ConfigStore(accountInfoPath(account)).readString(section, key);
}

std::vector<std::string> ProgramHarness::boxTexts() const {
    std::vector<std::string> texts;
    for (const RecordedBox& box : boxes.boxes())
        texts.push_back(gbkToUtf8(box.caption) + ": " + gbkToUtf8(box.text));
    return texts;
}

}  // namespace tellaro::testing
