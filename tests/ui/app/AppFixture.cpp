/*
 * Runs the program's window and SIP engine inside a test against a local service and SIP server.
 * SetUp() prepares the environment, clears the global state, then starts the servers and the
 * phone; the test writes its files and calls createWindow() when it wants the window. Input goes
 * in as widget text and mouse clicks, and results are awaited by pumping events, because engine
 * messages arrive on this thread. TearDown() takes it all apart from the window down to the
 * environment.
 */
#include "AppFixture.h"
#include "app/EngineRoutes.h"

#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <filesystem>

#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"
#include "platform/Codepage.h"
#include "platform/Thread.h"
#include "service/Encoding.h"
#include "service/ServiceTransport.h"

namespace tellaro::testing {

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// time-out. The short sleep keeps the wait from using a whole core.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

int RecordingView::count(unsigned message) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Entry& e : entries_) n += e.message == message ? 1 : 0;
    return n;
}

void AppFixture::SetUp() {
    // The audio engine never touches a real device here.
    static const bool devices = [] {
        // Runs once per process, through the initialiser of the static.
        useTestDevicesOnly();
        return true;
    }();
    (void)devices;
    // Counts the tests of this process; with the process id it gives names such as app-ui-4711-2
    // for the second one, so test programs running side by side do not meet either.
    static std::atomic<int> serial{0};
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home.path()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home.file("config")));
    // Each test's window answers on a socket of its own.
    env_.push_back(std::make_unique<ScopedEnv>(
        "TELLARO_INSTANCE_ID",
        "app-ui-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)));
    env_.push_back(std::make_unique<ScopedEnv>("TELLARO_RTP_PORT", std::to_string(freeRtpPort())));
    env_.push_back(std::make_unique<ScopedEnv>("TELLARO_UPDATE_FAILED", ""));

    // These globals outlive a test, so whatever the previous one left is cleared before anything
    // here can read it.
    AppState::loggedIn = 0;
    AppState::online = false;
    AppState::signingIn = false;
    AppState::inCall = false;
    AppSession::account = "";
    AppSession::password = "";
    AppPaths::userInfoPath = "";
    AppWindows::mainWindow = WindowHandle{};
    AppWindows::callPanel = WindowHandle{};
    AppWindows::dialManager = WindowHandle{};
    initPaths();

    service.pointClientHere();
    setServiceClient(&client);
    // The SIP server is built on the accounts object, and startPhone() asks the running server for
    // its port, hence this order. TearDown() releases the two the other way round.
    accounts = std::make_unique<server::sip::StoreAccounts>(service.store());
    sip = std::make_unique<server::sip::SipServer>(*accounts, server::sip::SipServerConfig{});
    ASSERT_TRUE(sip->start());
    startPhone();
}

void AppFixture::TearDown() {
    // The window first: its release unregisters through the engine while the service still runs.
    window.reset();
    // The call and register threads end before the wait below. That wait only records a failure on
    // time-out, so the rest of the cleanup still happens.
    if (phone) {
        phone->stopCallThread();
        phone->stopRegisterThread();
    }
    // Workers still running (sign-in, client registration) may be handing work to this thread.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 0; }, 20s))
        << WorkerThread::liveCount() << " workers left";
    // The global pointer is withdrawn before the object it points to is destroyed.
    setSipPhone(nullptr);
    phone.reset();
    sip.reset();
    accounts.reset();
    setServiceClient(nullptr);
    AppWindows::mainWindow = WindowHandle{};
    AppWindows::callPanel = WindowHandle{};
    AppWindows::dialManager = WindowHandle{};
    AppState::loggedIn = 0;
    AppState::online = false;
    AppState::signingIn = false;
    // Last, so that the other parts shut down under the test's values. Each entry restores a
    // different variable, so their order does not matter.
    env_.clear();
}

// A negative port means the fixture's own SIP server; another value points the phone elsewhere. It
// may be called again in a test: the present phone is then replaced. A failed assertion leaves
// only this function, not the calling test.
void AppFixture::startPhone(int sipPort) {
    if (phone) {
        setSipPhone(nullptr);
        phone.reset();
    }
    const int port = sipPort < 0 ? sip->port() : sipPort;
    AppEndpoints::sipHost = "127.0.0.1";
    AppEndpoints::sipPort = std::to_string(port);
    phone = std::make_unique<SipPhone>("127.0.0.1", std::to_string(port), windowRoutes());
    setSipPhone(phone.get());
    ASSERT_TRUE(phone->init());
}

void AppFixture::createWindow() {
    window = std::make_unique<CMainDlg>();
    // Exit codes are collected in quits for the test to look at.
    window->setQuitHandler([this](int code) { quits.push_back(code); });
    window->show();
    AppWindows::mainWindow = window->handle();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
}

void AppFixture::typeAccount(const std::string& account) {
    // The view shows either the combo or the plain edit, depending on whether it found remembered
    // accounts. Setting the combo's text does not emit activated(), so it counts as typing and not
    // as choosing from the list.
    if (login().usesCombo()) {
        login().accountCombo()->setEditText(toQt(account));
    } else {
        login().accountEdit()->SetText(account);
    }
}

void AppFixture::typePassword(const std::string& password) {
    login().passwordEdit()->SetText(password);
}

void AppFixture::click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

void AppFixture::pressLogin() {
    click(loginControl(login::IDC_LOGIN));
}

bool AppFixture::signedIn() const {
    // Both are needed: the flag alone could be seen before the view has been hidden. The window is
    // tested first because a test may already have released it.
    return AppState::loggedIn.load() == 1 && window && !window->loginView()->isVisible();
}

void AppFixture::signIn(const std::string& account, const std::string& password) {
    typeAccount(account);
    typePassword(password);
    pressLogin();
    ASSERT_TRUE(pumpUntil([this] { return signedIn(); }, 20s))
        << "not signed in; boxes: " << ::testing::PrintToString(boxTexts());
}

void AppFixture::writeConfig(const std::string& section, const std::string& key,
                             const std::string& value) {
    AppConfig.writeString(section, key, value);
}

std::string AppFixture::configValue(const std::string& section, const std::string& key) const {
    return AppConfig.readString(section, key);
}

// Leaves what an earlier run would have: the account's folder and its Info.ini. Call it before
// createWindow(), which decides between combo and edit. It does not set last_user.
void AppFixture::rememberAccount(const std::string& account, const std::string& password,
                                 bool rememberPassword) {
    std::filesystem::create_directories(AppPaths::usersDir + account);
    ConfigStore file(accountInfoPath(account));
    file.writeString("user", "save_password", rememberPassword ? "1" : "0");
    file.writeString("user", "account", account);
    // Stored enciphered, as the view expects to read it; without remembering, no password entry is
    // written.
    if (rememberPassword) file.writeString("user", "password", encryptPassword(password));
}

std::string AppFixture::accountValue(const std::string& account, const std::string& section,
                                     const std::string& key) const {
    return ConfigStore(accountInfoPath(account)).readString(section, key);
}

// Gives "caption: text" for each box, converted to UTF-8 so that failure messages are readable.
std::vector<std::string> AppFixture::boxTexts() const {
    std::vector<std::string> texts;
    for (const RecordedBox& box : boxes.boxes())
        texts.push_back(gbkToUtf8(box.caption) + ": " + gbkToUtf8(box.text));
    return texts;
}

}  // namespace tellaro::testing
