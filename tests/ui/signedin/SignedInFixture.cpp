#include "SignedInFixture.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "platform/Codepage.h"
#include "platform/Thread.h"
#include "views/ContactLists.h"
#include "views/RecentCalls.h"

namespace tellaro::testing {

Recorder::Recorder(bool texts) : handle_(registerWindow(this)), texts_(texts) {}

Recorder::~Recorder() {
    unregisterWindow(handle_);
}

std::intptr_t Recorder::handleMessage(unsigned message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
    Entry e;
    e.message = message;
    e.wParam = wParam;
    e.lParam = lParam;
    // The program's messages whose parameters are texts.
    const bool textW = message == WM_RECENT_ADD || message == WM_CALL_DURATION;
    const bool textL = textW || message == WM_DIAL_NUMBER || message == WM_DIAL_REQUEST;
    // With texts off an entry keeps just the raw numbers. A zero parameter is not handed to
    // paramText, so its text stays empty.
    if (texts_) {
        if (textW && wParam != 0) e.wText = paramText(wParam);
        if (textL && lParam != 0) e.lText = paramText(lParam);
    }
    // The texts are already read by now, so the lock covers no more than the append.
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    return 0;
}

std::vector<Recorder::Entry> Recorder::entries(unsigned message) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> found;
    for (const Entry& e : entries_)
        if (e.message == message) found.push_back(e);
    return found;
}

// Takes no lock itself: entries() does, and std::mutex can't be locked twice by one thread.
int Recorder::count(unsigned message) const {
    return static_cast<int>(entries(message).size());
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void click(QWidget* widget, QPoint pos) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible()) << "clicking a hidden widget";
    // QPoint(0, 0) counts as null, so asking for the top-left pixel gives the centre.
    QTest::mouseClick(widget, Qt::LeftButton, {}, pos.isNull() ? widget->rect().center() : pos);
}

BrowserStandIn::BrowserStandIn() {
    const std::string script = dir_.file("xdg-open");
    // Appending keeps one line per call, in the order of the calls, which opened() relies on.
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.file("opened") + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    // The folder goes in front of the old PATH, so other commands are still found. path_ is
    // declared after dir_ and so is destroyed before it.
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.path() + ":" + (old ? old : ""));
}

std::vector<std::string> BrowserStandIn::opened() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_.file("opened")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The count runs from construction, so a second opening is waited for with 2, not 1.
bool BrowserStandIn::waitForOpened(size_t count, std::chrono::milliseconds timeout) const {
    return pumpUntil([&] { return opened().size() >= count; }, timeout);
}

void ViewsFixture::SetUp() {
    testCard();
    homeEnv = std::make_unique<ScopedEnv>("HOME", home.path());
    AppPaths::dataDir = home.file("My Phone");
    AppPaths::usersDir = AppPaths::dataDir + "/Users/";
    AppPaths::configPath = AppPaths::dataDir + "/Phone.cfg";
    std::filesystem::create_directories(AppPaths::usersDir);
    AppConfig.setPath(AppPaths::configPath);
    AppEndpoints::webSiteHost = "http://site.test";
    AppState::inCall = false;
    AppState::loggedIn = 0;
    AppState::online = false;
    clearContactLists();
    recentCalls.clear();
    service.pointClientHere();
    client = std::make_unique<ServiceClient>();
    setServiceClient(client.get());
    // Sets the session texts and nothing more; no request goes to the service here.
    signInAs("10001", "demo1234");
    host = std::make_unique<QWidget>();
    host->resize(252, 525);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
}

void ViewsFixture::TearDown() {
    // Takes the views made inside the host with it, while the shared client they may use still
    // exists.
    host.reset();
    // Workers (contacts loading, balance) may still be handing results to this thread.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 0; }, 30s))
        << WorkerThread::liveCount() << " workers left";
    // The shared pointer is cleared before the client is destroyed, and both wait for the workers,
    // so none is left with a dead client.
    setServiceClient(nullptr);
    client.reset();
    // These handles are global and would otherwise carry over into the next test.
    AppWindows::callPanel = WindowHandle{};
    AppWindows::dialManager = WindowHandle{};
    AppWindows::dialPad = WindowHandle{};
    AppWindows::contactsView = WindowHandle{};
    AppWindows::recentView = WindowHandle{};
    AppState::inCall = false;
    clearContactLists();
    recentCalls.clear();
}

void ViewsFixture::signInAs(const std::string& account, const std::string& password) {
    AppSession::account = account;
    AppSession::password = password;
}

long long ViewsFixture::serviceContact(const std::string& account, const std::string& gbkName,
                                       const std::string& number, const std::string& type) {
    server::ContactRecord record;
    record.account = account;
    record.name = gbkToUtf8(gbkName);
    record.number = number;
    record.type = type;
    return service.store().addContact(record);
}

std::string ViewsFixture::infoPath(const std::string& account) const {
    return accountInfoPath(account);
}

}  // namespace tellaro::testing
