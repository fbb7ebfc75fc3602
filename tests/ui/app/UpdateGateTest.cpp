// The start-up's update gate with a window on screen: the window thread keeps running while the
// check works, a program download shows the progress dialog, its 取消 stops the download at once,
// and a host that answers nothing holds the start no longer than the check's bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <set>

#include "ScriptedHttpServer.h"
#include "TestUtil.h"
#include "UpdateTestSupport.h"
#include "core/ConfigStore.h"
#include "platform/Codepage.h"
#include "update/UpdateCheck.h"
#include "views/UpdateProgress.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;
using Answer = ScriptedHttpServer::Answer;

namespace {

// The program under test carries version 0.0.0.215 (LoginViewTest.cpp stamps this binary).
class StartupGate : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own temporary data directory, and the update host is pointed at the
        // scripted server on loopback, so the gate runs its real requests locally.
        AppPaths::dataDir = home.path();
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        // readlink writes no terminating zero, so the length has to come from its return value.
        AppPaths::exePath.assign(buf, static_cast<size_t>(n));
        AppEndpoints::updateHost = "127.0.0.1";
        AppEndpoints::updatePort = static_cast<std::uint16_t>(host.port());
        updaterLaunched = false;
        UpdateLimits limits;
        limits.checkBound = 2000ms;
        limits.smallFile = 1500ms;
        // Longer than the roughly 25 s that the trickled download takes, so in the cancel test
        // this limit does not run out first.
        limits.programBase = 30000ms;
        setUpdateLimits(limits);
        release.updater = scriptProgram(215, "updater", marker);
        release.updaterVersion = 215;
        // One above the running 215, which makes it an update. The 2000 extra bytes stretch the
        // body, so that a trickled download lasts long enough to be cancelled midway.
        release.main = scriptProgram(216, "main", marker) + std::string(2000, '#');
        release.mainVersion = 216;
        publish(host, release, key);
        // Not the first start: the updater is in place.
        writeFile(updaterPath(), release.updater);
        ::chmod(updaterPath().c_str(), 0755);
        window.resize(252, 525);
        window.show();
        // Ticks advance when this thread's event loop runs. A gate that blocked the thread would
        // leave the count near zero; a 2000 ms wait with a live loop allows up to about 100.
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        ticker.start(20);
    }
    // The limits outlive the fixture, so the defaults are put back for the tests that follow in
    // this process.
    void TearDown() override { setUpdateLimits(UpdateLimits{}); }

    static UpdateProgressDlg* visibleDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<UpdateProgressDlg*>(w); d && d->isVisible()) return d;
        return nullptr;
    }
    long long timed(const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    TempDir home;
    ScriptedHttpServer host;
    KeyPair key;
    // Must stay below key: members are initialised in declaration order, and this one reads the
    // public half.
    ScopedEnv pub{"TELLARO_UPDATE_PUBKEY", key.publicHex()};
    ScopedEnv noFailFlag{"TELLARO_UPDATE_FAILED", ""};
    Release release;
    std::string marker = home.file("updater-ran");
    QWidget window;
    QTimer ticker;
    int ticks = 0;
};

}  // namespace

TEST_F(StartupGate, TheWindowRunsAndShowsTheProgressAndCancelStopsTheDownload) {
    // Replaces the program answer that SetUp published; the small files are still served normally.
    host.on("/update/tellaro", Answer::trickle(release.main, 10ms));  // about 25 s in all
    std::set<int> values;
    QString caption;
    long long cancelledAt = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer watch;
    // Runs inside the gate call below, through the event loop that the gate keeps turning. Before
    // the dialog appears there is nothing to sample.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        UpdateProgressDlg* dialog = visibleDialog();
        if (!dialog) return;
        caption = dialog->caption()->text();
        values.insert(dialog->bar()->value());
        // Four distinct bar values show that the progress really moves. The zero check keeps later
        // polls from pressing the button again while the dialog is still up.
        if (values.size() >= 4 && cancelledAt == 0) {
            cancelledAt = clock.elapsed();
            dialog->cancelButton()->click();
        }
    });
    watch.start(50);
    // Starts as the opposite of the expected result, so the check below depends on what the gate
    // returned.
    bool launched = true;
    const long long ms = timed([&] { launched = runStartupUpdateGate(&window); });
    watch.stop();
    std::printf("gate: %lld ms, cancel pressed at %lld ms, %d window timer ticks, %zu bar values\n",
                ms, cancelledAt, ticks, values.size());
    EXPECT_FALSE(launched);
    EXPECT_EQ(caption, toQt("正在下载更新…"));
    EXPECT_GE(values.size(), 4u);
    // If the button was not pressed, the difference below would measure the whole gate, so the
    // test stops here.
    ASSERT_GT(cancelledAt, 0);
    // Both clocks start just before the gate, so the difference is the time spent after the press:
    // pressed at 3000 ms and back at 3200 ms gives 200.
    EXPECT_LT(ms - cancelledAt, 10000) << "the cancel ends the download at once";
    EXPECT_GT(ticks, 10) << "the window thread kept running";
    EXPECT_EQ(visibleDialog(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(stagedProgramPath()));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(announcedMainVersion(), 216) << "asked again at the login view";
}

TEST_F(StartupGate, ANewerReleaseIsDownloadedAndTheUpdaterStarted) {
    bool launched = false;
    const long long ms = timed([&] { launched = runStartupUpdateGate(&window); });
    std::printf("gate with an honest host: %lld ms\n", ms);
    EXPECT_TRUE(launched);
    EXPECT_EQ(readFile(stagedProgramPath()), release.main);
    // The updater is a separate process and may write its marker after the gate has returned,
    // hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(marker); }, 5000));
}

TEST_F(StartupGate, AHostThatAnswersNothingHoldsTheStartNoLongerThanTheBound) {
    for (const char* path : {"/update/version.ini", "/update/manifest.json"})
        host.on(path, Answer::of(ScriptedHttpServer::Mode::Silent));
    bool launched = true;
    const long long ms = timed([&] { launched = runStartupUpdateGate(&window); });
    std::printf("gate with a silent host: %lld ms (bound %lld ms), %d window timer ticks\n", ms,
                static_cast<long long>(updateLimits().checkBound.count()), ticks);
    EXPECT_FALSE(launched);
    // Three times the 2000 ms bound, so 6000 ms, which leaves slack for a loaded machine.
    EXPECT_LT(ms, 3 * updateLimits().checkBound.count());
    EXPECT_GT(ticks, 10);
}
