// The settings dialog on real widgets: what its pages show of Phone.cfg and write back, the
// navigation and its account item, Save, Cancel and the two ways of opening it, the immediate
// device switch (test sound cards), the account page's balance from the local service, and the
// signed links as the browser opener receives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "Hosts.h"
#include "LocalService.h"
#include "TestUtil.h"
#include "controls/UCButtonBMP.h"
#include "controls/UCLabel.h"
#include "controls/UCTrackBarCtrl.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"
#include "platform/Codepage.h"
#include "platform/Desktop.h"
#include "platform/Thread.h"
#include "platform/testing/MessageBoxRecorder.h"
#include "service/Encoding.h"
#include "service/ServiceClient.h"
#include "views/FrmAccountConfig.h"
#include "views/FrmAudioConfig.h"
#include "views/FrmNormalConfig.h"
#include "views/FrmSysConfig.h"
#include "views/SettingsEntry.h"

namespace tellaro {
namespace {

using testing::readFile;
using testing::TestSoundCard;
using testing::u8s;
using testing::writeFile;
using Page = FrmSysConfig::Page;
using Normal = FrmNormalConfig;
using Audio = FrmAudioConfig;
using Account = FrmAccountConfig;

// The tests build the settings dialog, drive it mostly with mouse and key events, and check the
// outcome in its controls, its painted pixels, the stored configuration and the devices the engine
// opens. The base fixture gives each test its own configuration file and desktop config folder and
// resets the session. Derived fixtures add sound cards or a local web service before a dialog is
// built, because the pages take their contents from them at construction. The engine and the web
// client are made once for the process, so teardown closes windows, waits for workers and stops
// the engine in that order. The wait limit is 20 seconds, in milliseconds.
constexpr int kWait = 20000;

// The engine with our own test cards only: no real device is listed, opened or turned up.
void useTestEngine() {
    // A static local, so the lambda runs on the first call and later calls do nothing. The limit
    // to test devices is set before init().
    static const bool ready = [] {
        testing::useTestDevicesOnly();
        AudioEngine::instance().init();
        return true;
    }();
    (void)ready;
}

// The one web client of the process, as the program has it (a page's balance request may still
// be running on a worker when a test ends).
ServiceClient& webClient() {
    // Created on the first call and never deleted, so no static destructor can take it from a
    // worker at exit.
    static ServiceClient* client = [] {
        auto* c = new ServiceClient;
        setServiceClient(c);
        return c;
    }();
    return *client;
}

TestSoundCard::Options card(const std::string& name, bool capture, bool playback) {
    TestSoundCard::Options o;
    o.name = name;
    o.capture = capture;
    o.playback = playback;
    return o;
}

QColor pixel(QWidget* w, int x, int y) {
    // Paints the whole widget for one pixel. Tests that look at several points of the same state
    // grab once and read the image.
    return w->grab().toImage().pixelColor(x, y);
}

bool sameColor(const QColor& c, int r, int g, int b) {
    // Leaves alpha out of the comparison.
    return c.red() == r && c.green() == g && c.blue() == b;
}

// True when some pixel inside the rectangle is not the navigation column's colour.
bool hasInk(const QImage& image, const QRect& area) {
    // QRect's bottom() and right() are the last row and column inside it, hence <=. QRect(32, 96,
    // 60, 13) covers x 32 to 91 and y 96 to 108.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (!sameColor(image.pixelColor(x, y), 236, 245, 251)) return true;
    return false;
}

void click(QWidget* w, QPoint at) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
}
void click(QWidget* w) {
    // Six pixels in from the left edge at mid height, where a check box or radio button has its
    // mark; a control 20 pixels high is hit at (6, 10).
    click(w, QPoint(6, w->height() / 2));
}

std::string labelText(ConfigPage* page, int id) {
    auto* label = page->controlAs<UCLabel>(id);
    // The marker differs from an empty text, so a check for an empty balance cannot pass because
    // the label is not there.
    return label ? label->GetText() : "<missing>";
}

// Inode, modification time in nanoseconds and contents together show whether a file was written at
// all, even when the same text was written again. A file that cannot be looked up gives "none".
std::string fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + readFile(path);
}

// A loopback port that was free a moment ago and has nobody listening on it.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() picks a free one; the result stays 0 when bind() or
    // getsockname() fails.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        useTestEngine();
        // The file does not exist yet in the new folder, so a test starts with no stored values
        // unless it writes some.
        AppConfig.setPath(dir_.file("Phone.cfg"));
        // A fixed path, so that the text of the autostart entry can be compared exactly.
        AppPaths::exePath = "/opt/tellaro/bin/tellaro";
        AppState::online = false;
        AppSession::account.set("10001");
        AppSession::password.set("demo1234");
        // The engine is shared by all tests; a device chosen in an earlier one would otherwise
        // still count here.
        testing::forgetEngineDevices();
    }
    void TearDown() override {
        // Windows go first, so none of them is left to start another request while the workers are
        // waited for.
        releaseSettingsWindows();
        // No balance request outlives the test that made it.
        EXPECT_TRUE(WorkerThread::waitForAll(std::chrono::milliseconds(kWait)));
        // A failed ASSERT leaves a test early, possibly in the middle of a call, so the stream is
        // stopped here in any case.
        AudioEngine::instance().stop();
        testing::forgetEngineDevices();
        AppState::online = false;
        // The temporary folder is removed with the fixture; the shared configuration object must
        // not keep pointing into it.
        AppConfig.setPath("");
    }
    std::string config() const { return readFile(dir_.file("Phone.cfg")); }
    std::string key(const char* section, const char* name) const {
        return AppConfig.readString(section, name);
    }
    static void showAndWait(QWidget* w) {
        w->show();
        // ASSERT needs a function returning void, and a failure leaves just this helper: the test
        // itself goes on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }

    // Declared before configHome_, whose initializer takes a path from it, and therefore also
    // destroyed after it.
    testing::TempDir dir_;
    testing::ScopedEnv configHome_{"XDG_CONFIG_HOME", dir_.file("config")};
    testing::MessageBoxRecorder boxes_;
};

// ---------------------------------------------------------------- frame

TEST_F(Settings, FrameLayoutAndPaint) {
    FrmSysConfig dialog;
    showAndWait(&dialog);
    EXPECT_EQ(dialog.size(), QSize(450, 388));
    EXPECT_EQ(fromQt(dialog.windowTitle()), "系统设置");
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    // Without owner: centred on the work area.
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    // Half of 450 x 388 is 225 x 194, the distance from the centre to the top left corner.
    EXPECT_EQ(dialog.pos(), work.center() - QPoint(225, 194));

    const struct {
        int id;
        QRect rect;
        int frames;
    } buttons[] = {{FrmSysConfig::IDC_CLOSE, QRect(414, 2, 30, 19), 3},
                   {FrmSysConfig::IDC_CANCEL, QRect(383, 363, 59, 20), 3},
                   {FrmSysConfig::IDC_SAVE, QRect(316, 363, 59, 20), 3}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.id);
        auto* button = dialog.controlAs<UCButtonBMP>(b.id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->geometry(), b.rect);
        EXPECT_EQ(button->GetImageCount(), b.frames);
    }
    // The three pages share one rectangle, so visibility alone decides which one the user sees.
    for (QWidget* page :
         {static_cast<QWidget*>(dialog.normalPage()), static_cast<QWidget*>(dialog.audioPage()),
          static_cast<QWidget*>(dialog.accountPage())})
        EXPECT_EQ(page->geometry(), QRect(150, 24, 255, 300));
    EXPECT_TRUE(dialog.normalPage()->isVisible());
    EXPECT_FALSE(dialog.audioPage()->isVisible());
    EXPECT_FALSE(dialog.accountPage()->isVisible());

    // The navigation items are 45 pixels apart, with their arrows at y = 57, 102 and 147. The
    // points at x = 10 lie inside an arrow but left of the item's text.
    const QImage image = dialog.grab().toImage();
    EXPECT_TRUE(sameColor(image.pixelColor(60, 250), 236, 245, 251));   // navigation column
    EXPECT_TRUE(sameColor(image.pixelColor(10, 57), 101, 196, 238));    // the general item's arrow
    EXPECT_TRUE(sameColor(image.pixelColor(127, 57), 101, 196, 238));   // near its tip
    EXPECT_TRUE(sameColor(image.pixelColor(10, 102), 236, 245, 251));   // no arrow on audio
    EXPECT_TRUE(sameColor(image.pixelColor(135, 340), 255, 255, 255));  // client area white
    EXPECT_TRUE(sameColor(image.pixelColor(300, 200), 255, 255, 255));  // page white
    EXPECT_TRUE(hasInk(image, QRect(32, 96, 60, 13)));                  // "音频及设备" drawn
}

TEST_F(Settings, AccountItemOnlyWhileSignedIn) {
    FrmSysConfig dialog;
    showAndWait(&dialog);
    const QRect accountText(36, 141, 51, 12);
    // Signed out: no account item, and a click where it would be does nothing.
    EXPECT_FALSE(hasInk(dialog.grab().toImage(), accountText));
    // The same point is clicked again further down once the flag is set, so the flag is the one
    // thing that differs.
    click(&dialog, QPoint(60, 147));
    EXPECT_EQ(dialog.selectedPage(), Page::General);
    EXPECT_TRUE(dialog.normalPage()->isVisible());
    EXPECT_FALSE(dialog.accountPage()->isVisible());

    // The flag is read at every paint and every click.
    AppState::online = true;
    dialog.update();
    // Checked before the item is selected. Once its arrow is painted, the arrow's blue would count
    // as ink here and hide a missing text.
    EXPECT_TRUE(hasInk(dialog.grab().toImage(), accountText));
    click(&dialog, QPoint(60, 147));
    EXPECT_EQ(dialog.selectedPage(), Page::Account);
    EXPECT_TRUE(dialog.accountPage()->isVisible());
    EXPECT_FALSE(dialog.normalPage()->isVisible());
    EXPECT_TRUE(sameColor(pixel(&dialog, 10, 147), 101, 196, 238));

    AppState::online = false;
    dialog.update();
    const QImage signedOut = dialog.grab().toImage();
    EXPECT_FALSE(hasInk(signedOut, accountText));
    EXPECT_TRUE(sameColor(signedOut.pixelColor(10, 147), 236, 245, 251));  // no arrow either
}

TEST_F(Settings, NavigationShowsOnePageAtATime) {
    FrmSysConfig dialog;
    showAndWait(&dialog);
    // The clicks build on one another. The first leaves the general page so that the second really
    // has to switch back, and the one between the items expects the page chosen just before it.
    const struct {
        QPoint at;
        Page page;
    } clicks[] = {{QPoint(60, 100), Page::Audio},
                  {QPoint(5, 46), Page::General},
                  {QPoint(119, 114), Page::Audio},
                  {QPoint(60, 80), Page::Audio},  // between the items: nothing changes
                  {QPoint(60, 60), Page::General}};
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.at.y());
        click(&dialog, c.at);
        EXPECT_EQ(dialog.selectedPage(), c.page);
        EXPECT_EQ(dialog.normalPage()->isVisible(), c.page == Page::General);
        EXPECT_EQ(dialog.audioPage()->isVisible(), c.page == Page::Audio);
        EXPECT_FALSE(dialog.accountPage()->isVisible());
        // Each item's arrow has its own height, so the pixel shows that the painting follows the
        // selection, not just the page's visibility.
        const int arrowY = c.page == Page::General ? 57 : 102;
        EXPECT_TRUE(sameColor(pixel(&dialog, 10, arrowY), 101, 196, 238));
    }
}

TEST_F(Settings, DraggingTheClientAreaMovesTheWindow) {
    FrmSysConfig dialog;
    showAndWait(&dialog);
    const QPoint before = dialog.pos();
    // The press is at y = 10, in the client area above the navigation items, so it can start a
    // drag without choosing a page.
    QTest::mousePress(&dialog, Qt::LeftButton, {}, QPoint(250, 10));
    // From (250, 10) to (290, 40) is 40 to the right and 30 down, the distance the window has to
    // move.
    QTest::mouseMove(&dialog, QPoint(290, 40));
    // The pointer stays where it took hold of the window.
    QTest::mouseRelease(&dialog, Qt::LeftButton, {}, QPoint(250, 10));
    EXPECT_EQ(dialog.pos(), before + QPoint(40, 30));
    EXPECT_EQ(dialog.selectedPage(), Page::General);
}

// ---------------------------------------------------------------- general page

TEST_F(Settings, GeneralPageShowsAndSavesTheStoredValues) {
    // Missing counts as 0. For closing, 0 hides and another number exits, so "7" is saved back as
    // "1". For the recent count, 0, 1 and 2 stand for 20, 50 and 100, and a number outside that
    // range falls to 50: "5" and "-1" both come back as "1".
    const struct {
        const char* closeOption;  // "" = missing
        const char* recentCount;
        int closeRadio;
        int recentRadio;
        const char* closeSaved;
        const char* recentSaved;
    } cases[] = {
        {"", "", Normal::IDC_CLOSE_HIDE, Normal::IDC_RECENT_20, "0", "0"},
        {"0", "0", Normal::IDC_CLOSE_HIDE, Normal::IDC_RECENT_20, "0", "0"},
        {"1", "1", Normal::IDC_CLOSE_EXIT, Normal::IDC_RECENT_50, "1", "1"},
        {"7", "2", Normal::IDC_CLOSE_EXIT, Normal::IDC_RECENT_100, "1", "2"},
        {"1", "5", Normal::IDC_CLOSE_EXIT, Normal::IDC_RECENT_50, "1", "1"},
        {"0", "-1", Normal::IDC_CLOSE_HIDE, Normal::IDC_RECENT_50, "0", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.closeOption) + "/" + c.recentCount);
        ::unlink(AppConfig.path().c_str());
        // An empty entry is not written at all. The file was removed just before, so the save of
        // the previous round cannot stand in for the missing key.
        if (*c.closeOption) AppConfig.writeString("normal_config", "close_option", c.closeOption);
        if (*c.recentCount) AppConfig.writeString("normal_config", "recent_count", c.recentCount);
        FrmSysConfig dialog;
        Normal* page = dialog.normalPage();
        // Goes through the whole group, so a second checked button fails as well as a wrong one.
        for (int radio : {Normal::IDC_CLOSE_HIDE, Normal::IDC_CLOSE_EXIT})
            EXPECT_EQ(page->checkState(radio), radio == c.closeRadio ? 1 : 0) << radio;
        for (int radio : {Normal::IDC_RECENT_20, Normal::IDC_RECENT_50, Normal::IDC_RECENT_100})
            EXPECT_EQ(page->checkState(radio), radio == c.recentRadio ? 1 : 0) << radio;
        EXPECT_EQ(fromQt(page->control(Normal::IDC_RECENT_50)->property("text").toString()), "50");
        // Saving works from the controls' state; the dialog was never shown here.
        dialog.save();
        EXPECT_EQ(key("normal_config", "close_option"), c.closeSaved);
        EXPECT_EQ(key("normal_config", "recent_count"), c.recentSaved);
    }
}

TEST_F(Settings, BooleansOtherThanOneAndZero) {
    // Stored, shown as the check state, saved back as "1" only when checked.
    const struct {
        // State 0 is unchecked, 1 checked and 2 indeterminate. "17" is a number other than 0 and
        // 1, so it shows as 2 and is saved as "0", while "abc" shows as unchecked.
        const char* stored;
        int state;
        const char* saved;
    } cases[] = {{"", 0, "0"},  {"0", 0, "0"},   {"1", 1, "1"},
                 {"2", 2, "0"}, {"abc", 0, "0"}, {"17", 2, "0"}};
    const struct {
        const char* section;
        const char* key;
        int id;
        int page;  // 0 general, 1 audio, 2 account
    } boxes[] = {{"normal_config", "auto_login", Normal::IDC_AUTO_LOGIN, 0},
                 {"normal_config", "display_fore", Normal::IDC_DISPLAY_FORE, 0},
                 {"audio_config", "mic_agc", Audio::IDC_MIC_AGC, 1},
                 {"audio_config", "key_sound", Audio::IDC_KEY_SOUND, 1},
                 {"account_config", "dial_internet", Account::IDC_DIAL_INTERNET, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ::unlink(AppConfig.path().c_str());
        for (const auto& b : boxes)
            if (*c.stored) AppConfig.writeString(b.section, b.key, c.stored);
        FrmSysConfig dialog;
        // The order must match the page numbers in the table above, which serve as indexes.
        ConfigPage* pages[] = {dialog.normalPage(), dialog.audioPage(), dialog.accountPage()};
        for (const auto& b : boxes) EXPECT_EQ(pages[b.page]->checkState(b.id), c.state) << b.key;
        dialog.save();
        for (const auto& b : boxes) EXPECT_EQ(key(b.section, b.key), c.saved) << b.key;
    }
}

TEST_F(Settings, ClickingAnIndeterminateBoxChecksIt) {
    AppConfig.writeString("normal_config", "display_icon", "2");
    FrmSysConfig dialog;
    showAndWait(&dialog);
    Normal* page = dialog.normalPage();
    QWidget* box = page->control(Normal::IDC_DISPLAY_ICON);
    EXPECT_EQ(page->checkState(Normal::IDC_DISPLAY_ICON), 2);
    // The clicks go 2, 1, 0, 1: the first one leaves the indeterminate state and further clicks do
    // not bring it back.
    click(box);
    EXPECT_EQ(page->checkState(Normal::IDC_DISPLAY_ICON), 1);
    click(box);
    EXPECT_EQ(page->checkState(Normal::IDC_DISPLAY_ICON), 0);
    click(box);
    EXPECT_EQ(page->checkState(Normal::IDC_DISPLAY_ICON), 1);
}

TEST_F(Settings, SaveWritesEveryKeyAndTheAutostartEntry) {
    // No sound device at all: both lists stay without a selection and Save writes "0".
    FrmSysConfig dialog;
    // This fixture installs no sound card and the engine lists test cards only, so both device
    // lists are empty.
    showAndWait(&dialog);
    EXPECT_EQ(dialog.audioPage()->captureList()->count(), 0);
    EXPECT_EQ(dialog.audioPage()->captureList()->currentIndex(), -1);
    EXPECT_EQ(dialog.audioPage()->captureLevel()->GetPos(), 0);  // level -1: no device
    Normal* page = dialog.normalPage();
    // The option says what it does here: start with the desktop session.
    auto* autoRun = qobject_cast<QAbstractButton*>(page->control(Normal::IDC_AUTO_RUN));
    ASSERT_NE(autoRun, nullptr);
    EXPECT_EQ(autoRun->text(), QString::fromUtf8(u8"登录桌面时自动运行"));
    click(page->control(Normal::IDC_AUTO_RUN));
    click(page->control(Normal::IDC_DISPLAY_FORE));
    click(page->control(Normal::IDC_CLOSE_EXIT));
    click(page->control(Normal::IDC_RECENT_100));
    // The button is 59 x 20, so (30, 10) is its middle.
    click(dialog.control(FrmSysConfig::IDC_SAVE), QPoint(30, 10));
    EXPECT_FALSE(dialog.isVisible());

    // The controls clicked above give "1", or "2" for the third recent choice. The others were not
    // touched and the file did not exist, so their "0" shows that Save writes a key even without a
    // change.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } expected[] = {
        {"normal_config", "auto_run", "1"},       {"normal_config", "auto_login", "0"},
        {"normal_config", "display_fore", "1"},   {"normal_config", "display_icon", "0"},
        {"normal_config", "close_option", "1"},   {"normal_config", "recent_count", "2"},
        {"audio_config", "play_index", "0"},      {"audio_config", "capture_index", "0"},
        {"audio_config", "auto_adjust", "0"},     {"audio_config", "mic_denoise", "0"},
        {"audio_config", "mic_agc", "0"},         {"audio_config", "deduct_echo", "0"},
        {"audio_config", "usb_device", "0"},      {"audio_config", "key_sound", "0"},
        {"account_config", "dial_internet", "0"},
    };
    for (const auto& e : expected) EXPECT_EQ(key(e.section, e.key), e.value) << e.key;
    EXPECT_EQ(config().find("application"), std::string::npos) << "nothing else is written";

    // The path lies under XDG_CONFIG_HOME, which the fixture points into the temporary folder, so
    // the user's real autostart folder is left alone.
    const std::string entry = readFile(dir_.file("config/autostart/Tellaro.desktop"));
    // The newline belongs to the search text: the command line must end right after the program's
    // path.
    EXPECT_NE(entry.find("Exec=/opt/tellaro/bin/tellaro\n"), std::string::npos) << entry;
    EXPECT_EQ(desktop::autostartEntryPath(), dir_.file("config/autostart/Tellaro.desktop"));

    // Switched off again: the entry goes at the moment of saving.
    dialog.showDialog();
    // The window kept its state while hidden, so the box is still checked and one click clears it.
    click(page->control(Normal::IDC_AUTO_RUN));
    click(dialog.control(FrmSysConfig::IDC_SAVE), QPoint(30, 10));
    EXPECT_EQ(key("normal_config", "auto_run"), "0");
    EXPECT_FALSE(
        QFile::exists(QString::fromStdString(dir_.file("config/autostart/Tellaro.desktop"))));
}

// ---------------------------------------------------------------- cancel and the two openings

TEST_F(Settings, CancelKeepsTheFileAndTheTwoOpeningsDiffer) {
    AppConfig.writeString("normal_config", "auto_login", "1");
    AppConfig.writeString("normal_config", "close_option", "0");
    // Taken after both values are stored; every later comparison says that nothing has written the
    // file since.
    const std::string stamp = fileStamp(AppConfig.path());

    FrmSysConfig* fromLogin = openSettingsFromLogin();
    ASSERT_NE(fromLogin, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fromLogin));
    EXPECT_EQ(fromLogin->parentWidget(), nullptr);
    Normal* page = fromLogin->normalPage();
    // The stored value is 1, so this click clears the box and leaves the window different from the
    // file.
    click(page->control(Normal::IDC_AUTO_LOGIN));
    click(page->control(Normal::IDC_CLOSE_EXIT));
    click(fromLogin, QPoint(60, 100));  // audio page
    // Leaving by Cancel hides the window but does not destroy it, so the pointer stays valid for
    // the second opening.
    click(fromLogin->control(FrmSysConfig::IDC_CANCEL), QPoint(30, 10));
    EXPECT_FALSE(fromLogin->isVisible());
    EXPECT_EQ(fileStamp(AppConfig.path()), stamp);

    // The login view's window comes back as it was left, unsaved changes and page included.
    EXPECT_EQ(openSettingsFromLogin(), fromLogin);
    EXPECT_TRUE(fromLogin->isVisible());
    EXPECT_EQ(page->checkState(Normal::IDC_AUTO_LOGIN), 0);
    EXPECT_EQ(page->checkState(Normal::IDC_CLOSE_EXIT), 1);
    EXPECT_EQ(fromLogin->selectedPage(), Page::Audio);
    click(fromLogin->control(FrmSysConfig::IDC_CLOSE), QPoint(15, 9));
    EXPECT_FALSE(fromLogin->isVisible());
    EXPECT_EQ(fileStamp(AppConfig.path()), stamp);

    // The call panel's: a new window each time, owned by the panel, from the stored values.
    auto panel = std::make_unique<QWidget>();
    panel->setGeometry(100, 80, 252, 300);
    showAndWait(panel.get());
    FrmSysConfig* first = openSettingsFromCallPanel(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    EXPECT_EQ(first->parentWidget(), panel.get());
    // Having a parent makes it owned by the panel, yet it must remain a window of its own and not
    // be embedded in the panel.
    EXPECT_TRUE(first->isWindow());
    // Centres are rounded to whole pixels on both axes, and manhattanLength() adds the two
    // differences, hence the allowance of 2.
    EXPECT_LE((first->frameGeometry().center() - panel->frameGeometry().center()).manhattanLength(),
              2);
    EXPECT_EQ(first->normalPage()->checkState(Normal::IDC_AUTO_LOGIN), 1);
    EXPECT_EQ(first->normalPage()->checkState(Normal::IDC_CLOSE_HIDE), 1);
    EXPECT_EQ(first->selectedPage(), Page::General);
    // A QPointer turns null when its object is destroyed. The plain pointer would dangle after the
    // next opening and must not be used from there on.
    QPointer<FrmSysConfig> previous(first);
    // An unsaved change, so that the checked box in the second dialog proves that its values were
    // read from the file again.
    click(first->normalPage()->control(Normal::IDC_AUTO_LOGIN));
    FrmSysConfig* second = openSettingsFromCallPanel(panel.get());
    EXPECT_TRUE(previous.isNull()) << "the previous panel dialog is destroyed";
    EXPECT_EQ(second->normalPage()->checkState(Normal::IDC_AUTO_LOGIN), 1);
    EXPECT_TRUE(second->isVisible());
    EXPECT_NE(second, fromLogin);
    // The login view's window is not touched by the panel's.
    EXPECT_EQ(page->checkState(Normal::IDC_AUTO_LOGIN), 0);

    // The panel is the dialog's parent, and Qt destroys children along with their parent.
    QPointer<FrmSysConfig> owned(second);
    panel.reset();
    EXPECT_TRUE(owned.isNull()) << "the panel's dialog goes with the panel";
    EXPECT_EQ(fileStamp(AppConfig.path()), stamp);
}

// ---------------------------------------------------------------- audio page

class AudioSettings : public Settings {
  protected:
    void SetUp() override {
        // The base part comes first, since it prepares the engine and makes it forget old devices;
        // the cards are installed after that.
        Settings::SetUp();
        // The lists show the card installed last at the top, so this order gives "Mic one", "Mic
        // two", the Chinese name and then the foreign one as positions 0 to 3.
        for (TestSoundCard* c : {&speaker_, &foreign_, &chinese_, &two_, &one_})
            ASSERT_TRUE(c->install());
    }
    // Starts a stream (to an RTP echo) so the engine opens the devices it has chosen.
    void startCall() {
        // The stream goes to the echo's port on loopback. Tests call stop() before they start
        // another call or choose a device for the next one.
        ASSERT_TRUE(AudioEngine::instance().start(testing::freeRtpPort(), "127.0.0.1", echo_.port(),
                                                  8, nullptr, 60, false, 0));
    }
    // Uses the arrow keys because they count as the user's choice, whereas setCurrentIndex() does
    // not send that notice. The index has to exist in the list, or the loops would not end.
    void chooseCapture(FrmSysConfig& dialog, int index) {
        QComboBox* list = dialog.audioPage()->captureList();
        list->setFocus();
        while (list->currentIndex() < index) QTest::keyClick(list, Qt::Key_Down);
        while (list->currentIndex() > index) QTest::keyClick(list, Qt::Key_Up);
    }

    TestSoundCard speaker_{card("Speaker", false, true)};
    // This name has a letter that the code page lacks, which makes the shown name differ from the
    // device's own.
    TestSoundCard foreign_{card(u8s(u8"Micro Søren"), true, false)};
    TestSoundCard chinese_{card(u8s(u8"麦克风"), true, false)};
    TestSoundCard two_{card("Mic two", true, false)};
    TestSoundCard one_{card("Mic one", true, false)};
    testing::RtpEcho echo_;
};

TEST_F(AudioSettings, ListsInTheEnginesOrderInTheCodePage) {
    FrmSysConfig dialog;
    QComboBox* capture = dialog.audioPage()->captureList();
    // Five cards are installed, but "Speaker" cannot capture and is left out here; it is the
    // single entry in the other list.
    ASSERT_EQ(capture->count(), 4);
    EXPECT_EQ(capture->itemText(0), QStringLiteral("Mic one"));
    EXPECT_EQ(capture->itemText(1), QStringLiteral("Mic two"));
    EXPECT_EQ(capture->itemText(2), QString::fromUtf8(u8"麦克风"));
    // A name the code page cannot hold shows as the code page has it.
    EXPECT_EQ(capture->itemText(3), QStringLiteral("Micro S?ren"));
    QComboBox* playback = dialog.audioPage()->playbackList();
    ASSERT_EQ(playback->count(), 1);
    EXPECT_EQ(playback->itemText(0), QStringLiteral("Speaker"));
    EXPECT_EQ(capture->currentIndex(), 0);
    EXPECT_EQ(playback->currentIndex(), 0);
}

TEST_F(AudioSettings, StoredPositionsSelectItems) {
    // Four capture devices, one playback device; the same stored text for both lists.
    const struct {
        // With four capture devices, "3" is the last valid position and "4" selects nothing, which
        // is saved as "0". "1" fits the capture list but lies past the single playback device, so
        // that list stays at -1. "-1", "4294967295" and "x" all select the first entry.
        const char* stored;  // nullptr = missing
        int capture;
        int playback;
        const char* captureSaved;
    } cases[] = {{nullptr, 0, 0, "0"}, {"1", 1, -1, "1"},         {"3", 3, -1, "3"},
                 {"4", -1, -1, "0"},   {"4294967295", 0, 0, "0"}, {"-1", 0, 0, "0"},
                 {"x", 0, 0, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "missing");
        ::unlink(AppConfig.path().c_str());
        // A null entry leaves both keys out of the file that was just removed.
        if (c.stored) {
            AppConfig.writeString("audio_config", "capture_index", c.stored);
            AppConfig.writeString("audio_config", "play_index", c.stored);
        }
        FrmSysConfig dialog;
        EXPECT_EQ(dialog.audioPage()->captureList()->currentIndex(), c.capture);
        EXPECT_EQ(dialog.audioPage()->playbackList()->currentIndex(), c.playback);
        dialog.save();
        EXPECT_EQ(key("audio_config", "capture_index"), c.captureSaved);
        EXPECT_EQ(key("audio_config", "play_index"), "0");  // position 0, or no selection
    }
}

TEST_F(AudioSettings, ChoosingACaptureDeviceSwitchesAtOnceEvenWhenCancelled) {
    // Position 0 is stored, so a capture on "Mic two" can come only from the choice in the dialog
    // and not from the file.
    AppConfig.writeString("audio_config", "capture_index", "0");
    const std::string stamp = fileStamp(AppConfig.path());
    {
        FrmSysConfig dialog;
        showAndWait(&dialog);
        click(&dialog, QPoint(60, 100));
        // Position 1 is "Mic two". Cancel afterwards keeps the file as it was but does not take
        // the switch back.
        chooseCapture(dialog, 1);
        click(dialog.control(FrmSysConfig::IDC_CANCEL), QPoint(30, 10));
    }
    EXPECT_EQ(fileStamp(AppConfig.path()), stamp);
    startCall();
    // A stream shows which device the engine really holds, as the cards count their open captures
    // and playbacks.
    EXPECT_EQ(two_.openCaptures(), 1);
    EXPECT_EQ(one_.openCaptures(), 0);
    EXPECT_EQ(speaker_.openPlaybacks(), 1);
    // Ends the call, so the next one opens its devices anew and the counts start from nothing.
    AudioEngine::instance().stop();

    // A device whose name the list cannot show is still the one chosen.
    {
        FrmSysConfig dialog;
        showAndWait(&dialog);
        click(&dialog, QPoint(60, 100));
        // Position 3 is shown as "Micro S?ren", which matches no device, so the choice cannot rest
        // on the displayed text.
        chooseCapture(dialog, 3);
        dialog.hide();
    }
    startCall();
    EXPECT_EQ(foreign_.openCaptures(), 1);
    EXPECT_EQ(two_.openCaptures(), 0);
    AudioEngine::instance().stop();
    EXPECT_EQ(fileStamp(AppConfig.path()), stamp);
}

TEST_F(AudioSettings, SaveStoresThePositionsAndChoosesTheDevices) {
    FrmSysConfig dialog;
    showAndWait(&dialog);
    click(&dialog, QPoint(60, 100));
    QComboBox* list = dialog.audioPage()->captureList();
    // Moved without the user (no selection notice): only Save applies it.
    list->setCurrentIndex(2);
    startCall();
    // Still the first device, although the list already stands at position 2.
    EXPECT_EQ(one_.openCaptures(), 1);
    AudioEngine::instance().stop();
    dialog.save();
    EXPECT_EQ(key("audio_config", "capture_index"), "2");
    EXPECT_EQ(key("audio_config", "play_index"), "0");
    testing::forgetEngineDevices();  // as at the next start: the stored position counts
    startCall();
    EXPECT_EQ(chinese_.openCaptures(), 1);
}

TEST_F(AudioSettings, LevelsShownFromTheDevicesAndAppliedOnSave) {
    // Levels belong to the first capable devices: "Mic one" captures, "Speaker" plays.
    one_.setLevel(MS_SND_CARD_CAPTURE, 30);
    // Both levels are set before the dialog is built, because the sliders take their positions
    // from the devices then.
    speaker_.setLevel(MS_SND_CARD_MASTER, 70);
    FrmSysConfig dialog;
    showAndWait(&dialog);
    click(&dialog, QPoint(60, 100));
    UCTrackBarCtrl* mic = dialog.audioPage()->captureLevel();
    UCTrackBarCtrl* out = dialog.audioPage()->playbackLevel();
    EXPECT_EQ(mic->GetPos(), 30);
    EXPECT_EQ(out->GetPos(), 70);
    EXPECT_EQ(mic->GetRangeMin(), 0);
    EXPECT_EQ(mic->GetRangeMax(), 100);
    // A drag to the far right: not applied until Save.
    const QRect thumb = out->GetThumbRect();
    // Press, move and release on the thumb itself, so the slider is tried as a user drags it. The
    // last pixel column stands for the far right and must give the full 100.
    QTest::mousePress(out, Qt::LeftButton, {}, thumb.center());
    QTest::mouseMove(out, QPoint(out->width() - 1, thumb.center().y()));
    QTest::mouseRelease(out, Qt::LeftButton, {}, QPoint(out->width() - 1, thumb.center().y()));
    EXPECT_EQ(out->GetPos(), 100);
    // Moved by code this time; Save takes the position whichever way it was reached.
    mic->SetPos(45);
    // The sliders stand at 100 and 45 by now while the devices still have 70 and 30.
    EXPECT_EQ(speaker_.level(MS_SND_CARD_MASTER), 70);
    EXPECT_EQ(one_.level(MS_SND_CARD_CAPTURE), 30);
    dialog.save();
    EXPECT_EQ(speaker_.level(MS_SND_CARD_MASTER), 100);
    EXPECT_EQ(one_.level(MS_SND_CARD_CAPTURE), 45);
}

// ---------------------------------------------------------------- account page

class AccountSettings : public Settings {
  protected:
    void SetUp() override {
        Settings::SetUp();
        // The client has to exist before it can be pointed at this test's service.
        webClient();
        service_.pointClientHere();
        // Each test runs its own service, so a token from an earlier one must not be carried over.
        ServiceTransport::resetToken();
        // Set before a test builds its dialog: the account page asks for the balance on its own
        // only when the account is signed in.
        AppState::online = true;
    }
    testing::LocalService service_;
};

TEST_F(AccountSettings, BalanceOfTheSignedInAccountFromTheService) {
    // The amount is in hundredths: the account starts with 50.00, and 1234 adds 12.34, which gives
    // the 62.34 expected below. It has to be credited before the dialog is built and asks.
    service_.store().topUp("10001", 1234);
    FrmSysConfig dialog;
    Account* page = dialog.accountPage();
    EXPECT_EQ(labelText(page, Account::IDC_ACCOUNT), "账户:10001");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->balancePending(); }, kWait));
    EXPECT_EQ(labelText(page, Account::IDC_BALANCE), "余额: 62.34元");
    EXPECT_EQ(page->checkState(Account::IDC_DIAL_INTERNET), 0);
    // Reads the control's own setting. The dialog is never shown here, and still the bill link
    // below counts as visible.
    EXPECT_FALSE(page->isControlVisible(Account::IDC_DIAL_INTERNET));
    EXPECT_FALSE(page->isControlVisible(Account::IDC_COMBO_TIME));
    EXPECT_TRUE(page->isControlVisible(Account::IDC_BILL_LINK));
}

TEST_F(AccountSettings, UnreachableServiceLeavesTheBalanceEmpty) {
    // Replaces the address that SetUp set, so the request is refused at once and does not run into
    // a time limit.
    testing::pointClientAt(closedPort());
    FrmSysConfig dialog;
    showAndWait(&dialog);
    Account* page = dialog.accountPage();
    // Pending must end after a failure as well, or the page would wait for ever.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->balancePending(); }, kWait));
    EXPECT_EQ(labelText(page, Account::IDC_BALANCE), "");
    EXPECT_EQ(labelText(page, Account::IDC_ACCOUNT), "账户:10001");
}

TEST_F(AccountSettings, BeforeSignInNothingIsAskedUntilTheAccountIsSignedIn) {
    // Takes back what SetUp set; the window must be opened while signed out.
    AppState::online = false;
    AppSession::account.set("typed-in");
    FrmSysConfig* dialog = openSettingsFromLogin();
    Account* page = dialog->accountPage();
    EXPECT_FALSE(page->balancePending());
    // Asking would have signed in with whatever the login view holds.
    QTest::qWait(200);
    // The token is still as the reset left it, so no sign-in took place in the background.
    EXPECT_EQ(AppSession::token.get(), "NO");
    EXPECT_EQ(labelText(page, Account::IDC_BALANCE), "");

    // Signed in meanwhile: the kept window's account page learns the account when selected.
    AppSession::account.set("10001");
    AppState::online = true;
    // Selecting the account item is what makes the kept window read the account again and ask for
    // the balance.
    click(dialog, QPoint(60, 147));
    ASSERT_EQ(dialog->selectedPage(), Page::Account);
    EXPECT_EQ(labelText(page, Account::IDC_ACCOUNT), "账户:10001");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->balancePending(); }, kWait));
    // The starting balance without a top-up.
    EXPECT_EQ(labelText(page, Account::IDC_BALANCE), "余额: 50.00元");
}

TEST_F(AccountSettings, LinksOpenSignedPagesOfTheWebSite) {
    // The site's pages, checking the proof as the real site does.
    server::HttpHost site;
    server::PageAccounts accounts;
    // Gives the site the key to check a proof with: the MD5 of the password the fixture signed in
    // with. Other accounts get no key.
    accounts.pageKey = [](const std::string& account) -> std::optional<std::string> {
        if (account == "10001") return md5Hex("demo1234");
        return std::nullopt;
    };
    server::addPageRoutes(site.routes(), accounts);
    const int sitePort = site.start("127.0.0.1", 0);
    ASSERT_GT(sitePort, 0);
    const std::string siteBase = "http://127.0.0.1:" + std::to_string(sitePort);
    const std::string savedSite = AppEndpoints::webSiteHost;
    // Set before the links are clicked, so that the pages open on the local site and not on the
    // real one.
    AppEndpoints::webSiteHost = siteBase;

    // A stand-in browser opener first on PATH records what it is asked to open.
    const std::string bin = dir_.file("bin");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(bin)));
    const std::string opened = dir_.file("opened.txt");
    // Appends one line for each call, so the file keeps every address in the order of the clicks.
    writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
    ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
    // The folder goes in front, so this xdg-open is found first, while the rest of PATH remains
    // for the other programs.
    testing::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));

    FrmSysConfig dialog;
    showAndWait(&dialog);
    click(&dialog, QPoint(60, 147));
    Account* page = dialog.accountPage();
    ASSERT_TRUE(page->isVisible());
    const struct {
        int id;
        const char* path;
        const char8_t* title;
    } links[] = {{Account::IDC_BILL_LINK, "/bill/list", u8"通话记录"},
                 {Account::IDC_PASSWORD_LINK, "/user/changePassword", u8"修改密码"}};
    size_t lines = 0;
    for (const auto& l : links) {
        SCOPED_TRACE(l.path);
        auto* link = page->controlAs<UCLabel>(l.id);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->GetTextColor(), RGB(84, 147, 179));
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
        click(link, QPoint(4, 4));
        // The script runs as a separate process and may be late, so the test waits until the file
        // has as many lines as links were clicked.
        ++lines;
        std::string url;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const std::string all = readFile(opened);
                if (std::count(all.begin(), all.end(), '\n') < static_cast<long>(lines))
                    return false;
                // Drops the last newline and keeps what follows the one before it: "A\nB\n"
                // becomes "A\nB" and then "B". With a single line there is no newline left and the
                // whole text is the address.
                url = all.substr(0, all.size() - 1);
                url = url.substr(url.rfind('\n') == std::string::npos ? 0 : url.rfind('\n') + 1);
                return true;
            },
            kWait));
        const std::string prefix = siteBase + l.path + "?u=10001&h=";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
        // What remains after the prefix is the proof itself, checked here against the same key the
        // site uses.
        EXPECT_TRUE(server::verifyPageProof(url.substr(prefix.size()), md5Hex("demo1234")));
        httplib::Client browser("127.0.0.1", sitePort);
        // Asks for the address as a browser would, without scheme and host but with its query, so
        // the site checks the link on its own.
        auto res = browser.Get(url.substr(siteBase.size()).c_str());
        ASSERT_TRUE(res);
        EXPECT_NE(res->body.find(u8s(u8"签名已验证")), std::string::npos) << res->body;
        EXPECT_NE(res->body.find(u8s(l.title)), std::string::npos);
    }
    AppEndpoints::webSiteHost = savedSite;
}

// ---------------------------------------------------------------- pictures

TEST_F(AccountSettings, RenderThePages) {
    // Both cards are declared before the dialog and so are destroyed after it.
    TestSoundCard mic(card("Built-in Microphone", true, false));
    TestSoundCard speakers(card("Built-in Speakers", false, true));
    ASSERT_TRUE(speakers.install());
    ASSERT_TRUE(mic.install());
    // Levels, stored values and, further down, the finished balance request are all in place
    // before the pictures are taken, so the pages show real contents.
    mic.setLevel(MS_SND_CARD_CAPTURE, 60);
    speakers.setLevel(MS_SND_CARD_MASTER, 80);
    AppConfig.writeString("normal_config", "auto_login", "1");
    AppConfig.writeString("normal_config", "recent_count", "1");
    FrmSysConfig dialog;
    showAndWait(&dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.accountPage()->balancePending(); }, kWait));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(TELLARO_SETTINGS_PICTURES)));
    const struct {
        QPoint at;
        const char* name;
    } pages[] = {{QPoint(60, 57), "settings_general.png"},
                 {QPoint(60, 100), "settings_audio.png"},
                 {QPoint(60, 147), "settings_account.png"}};
    for (const auto& p : pages) {
        // The click brings up the page first, and the grab then paints the whole dialog with its
        // navigation.
        click(&dialog, p.at);
        const QString file = QStringLiteral(TELLARO_SETTINGS_PICTURES "/") + p.name;
        EXPECT_TRUE(dialog.grab().save(file)) << p.name;
    }
}

}  // namespace
}  // namespace tellaro
