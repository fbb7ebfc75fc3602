// The real executable started as a process on a private X server, driven with xdotool at the
// window's pixel geometry, against the local service program: the exit codes of the task menu's
// "退出" and of the close button, the single copy, the update gate with the updater the manifest
// names and one it does not, and the honest update with the real updater from start-up and from
// the login view. Every start prints the time from the process's start to its first painted
// window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "TestUtil.h"

using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 252;

std::vector<long long>& firstPaints() {
    static std::vector<long long> times;
    return times;
}

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!x.start(&why)) GTEST_SKIP() << why;
        std::filesystem::create_directories(updateDir);
        service = std::make_unique<ServiceProgram>(TELLARO_SERVICE_BINARY, updateDir);
        ASSERT_TRUE(service->ready()) << service->output();
        dataDir = home.path() + "/Documents/My Phone";
        std::filesystem::create_directories(dataDir);
        // The close button ends the program (the tests that need another value write their own).
        writeConfig("[normal_config]\nclose_option=1\n");
    }

    // The program's environment: this X server, this home, the local service, the update key.
    std::map<std::string, std::string> environment(const std::string& instance = "e2e") {
        std::map<std::string, std::string> env{
            {"DISPLAY", x.display()},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_RUNTIME_DIR", ""},
            {"TELLARO_INSTANCE_ID", instance + "-" + std::to_string(::getpid())},
            {"TELLARO_UPDATE_PUBKEY", publicKey.empty() ? std::string() : publicKey},
            {"TELLARO_UPDATE_FAILED", ""},
            {"TELLARO_REPORT_FIRST_PAINT", "1"},
        };
        env.merge(service->clientEndpoints());
        return env;
    }

    std::unique_ptr<Process> startProgram(const std::string& instance = "e2e") {
        static int serial = 0;
        ++serial;
        return std::make_unique<Process>(
            std::vector<std::string>{TELLARO_BINARY}, environment(instance),
            home.file("out" + std::to_string(serial)), home.file("err" + std::to_string(serial)));
    }

    // Waits for the program's window and its first paint; prints the start-up time.
    std::string waitForWindow(Process& program) {
        std::string window;
        EXPECT_TRUE(waitFor(
            [&] {
                window = x.mainWindowOf(program.pid());
                return (!window.empty() && firstPaint(program) > 0) || !program.running();
            },
            30s))
            << program.err() << x.report();
        if (window.empty()) ADD_FAILURE() << program.err() << x.report();
        long long paint = firstPaint(program);
        if (paint > 0) {
            long long spent = paint - program.startedAtMs();
            firstPaints().push_back(spent);
            std::printf("start-up to first paint: %lld ms\n", spent);
        }
        return window;
    }

    static long long firstPaint(Process& program) {
        const std::string err = program.err();
        size_t at = err.find("first-paint-monotonic-ms=");
        return at == std::string::npos ? 0 : std::atoll(err.c_str() + at + 25);
    }

    void writeConfig(const std::string& text) { writeFile(dataDir + "/Phone.cfg", text); }

    // A development key made for this test; only its public half reaches the program.
    void makeUpdateKey() {
        int status = 0;
        publicKey = runCommand(
            std::string(SIGNTOOL_BINARY) + " keygen '" + home.file("dev.key") + "'", &status);
        publicKey.erase(std::remove(publicKey.begin(), publicKey.end(), '\n'), publicKey.end());
        ASSERT_EQ(status, 0);
        ASSERT_EQ(publicKey.size(), 64u);
    }
    // An updater that records how it was started (with the version stamp the manifest needs).
    std::string updaterScript() {
        return "#!/bin/sh\n# " + stamp(215) + "\nprintf '%s' \"$1\" > '" +
               home.file("updater-ran") + "'\n";
    }
    // A version stamp, put together here so that this test binary carries none.
    static std::string stamp(long version) {
        return std::string("@@TELLARO-FILE-") + "VERSION@@0.0.0." + std::to_string(version) + "@@";
    }
    // The same program with another version: its stamp rewritten in place (same length).
    static std::string restamped(std::string binary, long version) {
        const std::string from = stamp(215), to = stamp(version);
        EXPECT_EQ(from.size(), to.size());
        size_t at = binary.find(from);
        EXPECT_NE(at, std::string::npos) << "the program carries its stamp";
        for (; at != std::string::npos; at = binary.find(from, at))
            binary.replace(at, to.size(), to);
        return binary;
    }
    // The update folder as the release procedure leaves it: version.ini and the signed manifest.
    void publish() {
        int status = 0;
        const std::string out = runCommand(std::string(SIGNTOOL_BINARY) + " publish '" +
                                               home.file("dev.key") + "' '" + updateDir + "' 2>&1",
                                           &status);
        ASSERT_EQ(status, 0) << out;
    }

    // Waits until the program's message loop runs (after the update gate): input counts from then.
    void waitForLoop(Process& program) {
        EXPECT_TRUE(waitFor(
            [&] {
                return program.err().find("message-loop-monotonic-ms=") != std::string::npos ||
                       !program.running();
            },
            30s))
            << program.err();
        const std::string err = program.err();
        size_t at = err.find("message-loop-monotonic-ms=");
        if (at != std::string::npos && !reportedLoop_.count(program.pid())) {
            reportedLoop_.insert(program.pid());
            std::printf("start-up to the message loop (after the update check): %lld ms\n",
                        std::atoll(err.c_str() + at + 26) - program.startedAtMs());
        }
    }

    void closeWith16(Process& program, const std::string& window) {
        waitForLoop(program);
        auto at = x.positionOf(window);
        ASSERT_TRUE(at.has_value());
        std::optional<int> code;
        // A click the X server dropped under load is given again.
        for (int attempt = 0; attempt < 3 && !code; ++attempt) {
            x.click(at->first + kWidth - 36 + 15, at->second + 10);
            code = program.wait(10s);
        }
        ASSERT_TRUE(code.has_value()) << program.err() << x.report();
        EXPECT_EQ(*code, 16);
    }

    std::set<pid_t> reportedLoop_;
    XServer x;
    TempDir home;
    TempDir updates;
    std::string updateDir = updates.file("update");
    std::unique_ptr<ServiceProgram> service;
    std::string dataDir;
    std::string publicKey;
};

}  // namespace

TEST_F(Startup, ExitThroughTheTaskMenuGivesTwo) {
    auto program = startProgram();
    const std::string window = waitForWindow(*program);
    ASSERT_FALSE(window.empty()) << program->err();
    auto at = x.positionOf(window);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, std::make_pair((1024 - 252) / 2, (768 - 525) / 2)) << "centred";
    waitForLoop(*program);
    // Right click on the top band: the task menu, bottom-aligned at the pointer; its last item
    // "退出" sits just above the pointer.
    const int px = at->first + 100, py = at->second + 10;
    x.click(px, py, 3);
    std::this_thread::sleep_for(500ms);
    x.click(px + 30, py - 10);
    auto code = program->wait(15s);
    ASSERT_TRUE(code.has_value()) << program->err();
    EXPECT_EQ(*code, 2);
}

TEST_F(Startup, CloseButtonWithCloseOptionOneGivesSixteen) {
    auto program = startProgram();
    const std::string window = waitForWindow(*program);
    ASSERT_FALSE(window.empty()) << program->err();
    closeWith16(*program, window);
}

TEST_F(Startup, SecondStartRaisesTheFirstAndExitsTwo) {
    auto first = startProgram("first");
    const std::string firstWindow = waitForWindow(*first);
    ASSERT_FALSE(firstWindow.empty()) << first->err();
    // Another copy of another desktop session covers it (same place, mapped later).
    auto other = startProgram("other");
    const std::string otherWindow = waitForWindow(*other);
    ASSERT_FALSE(otherWindow.empty()) << other->err();
    auto order = x.stackingTopFirst();
    auto rank = [&](const std::string& id) {
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    ASSERT_LT(rank(otherWindow), rank(firstWindow)) << "the later window is on top";

    // A second start of the first copy's session hands over and ends with 2, showing nothing.
    waitForLoop(*first);
    waitForLoop(*other);
    auto second = startProgram("first");
    auto code = second->wait(30s);
    ASSERT_TRUE(code.has_value()) << second->err();
    EXPECT_EQ(*code, 2);
    EXPECT_TRUE(x.mainWindowOf(second->pid()).empty());
    EXPECT_TRUE(waitFor(
        [&] {
            order = x.stackingTopFirst();
            return rank(firstWindow) < rank(otherWindow);
        },
        5s))
        << "the first copy's window was raised";
    EXPECT_TRUE(first->running());
    other->terminate();
    closeWith16(*first, firstWindow);
}

TEST_F(Startup, ANewerSignedReleaseIsDownloadedAndHandedToTheUpdaterWhichExitsMinusOne) {
    makeUpdateKey();
    // The update host: a newer build of this program and an updater that records how it was
    // started, published with a manifest signed by the update key.
    writeFile(updateDir + "/tellaro", restamped(readFile(TELLARO_BINARY), 216));
    writeFile(updateDir + "/PhoneUpdate.exe_", updaterScript());
    publish();

    // First start: the updater is fetched and kept (the manifest names it), but version.ini is
    // not consulted in this run, so the program starts.
    auto first = startProgram();
    const std::string window = waitForWindow(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    // The window paints before the update gate; the close is handled after it.
    closeWith16(*first, window);
    EXPECT_EQ(readFile(dataDir + "/PhoneUpdate"), updaterScript());
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/version.ini"));
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/manifest.json"));
    EXPECT_FALSE(std::filesystem::exists(home.file("updater-ran")));

    // Second start: the newer program is downloaded and checked, then the updater takes over
    // before the message loop.
    auto second = startProgram();
    auto code = second->wait(60s);
    ASSERT_TRUE(code.has_value()) << second->err();
    EXPECT_EQ(*code, 255) << "exit code -1";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home.file("updater-ran")); }, 10s));
    const std::string argument = readFile(home.file("updater-ran"));
    EXPECT_EQ(argument, std::to_string(second->pid()) + "+" +
                            std::filesystem::canonical(TELLARO_BINARY).string());
    EXPECT_EQ(readFile(dataDir + "/tellaro.staged"), readFile(updateDir + "/tellaro"));
}

TEST_F(Startup, AnUpdaterTheManifestDoesNotNameIsNeverRun) {
    makeUpdateKey();
    // Nothing newer on the host, but an updater in the data folder that is not the one the
    // manifest names (it was put there by someone else).
    writeFile(updateDir + "/tellaro", readFile(TELLARO_BINARY));
    writeFile(updateDir + "/PhoneUpdate.exe_", updaterScript());
    publish();
    writeFile(dataDir + "/PhoneUpdate", "#!/bin/sh\ntouch '" + home.file("planted-ran") + "'\n");
    std::filesystem::permissions(dataDir + "/PhoneUpdate", std::filesystem::perms::owner_all);

    auto program = startProgram();
    const std::string window = waitForWindow(*program);
    ASSERT_FALSE(window.empty()) << "the program starts; " << program->err();
    closeWith16(*program, window);  // handled once the update gate has let the program go on
    EXPECT_FALSE(std::filesystem::exists(home.file("planted-ran")));
    EXPECT_FALSE(std::filesystem::exists(home.file("updater-ran")));
    EXPECT_EQ(readFile(dataDir + "/PhoneUpdate"), updaterScript()) << "replaced by the genuine one";
}

// The honest path with the real updater: a newer signed build is announced, downloaded, installed
// over a copy of this program, and the program the updater starts again reports the new version.
class HonestUpdate : public Startup {
  protected:
    void SetUp() override {
        Startup::SetUp();
        if (IsSkipped()) return;
        // The restarted program is the updater's child; when the updater ends it becomes ours.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::filesystem::create_directories(home.file("app"));
        std::filesystem::copy_file(TELLARO_BINARY, installed);
        std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
        makeUpdateKey();
        newBuild = restamped(readFile(TELLARO_BINARY), 216);
        writeFile(updateDir + "/tellaro", newBuild);
        std::filesystem::copy_file(PHONEUPDATE_BINARY, updateDir + "/PhoneUpdate.exe_");
        publish();
    }
    void TearDown() override {
        if (restarted > 0) {
            ::kill(restarted, SIGTERM);
            ::waitpid(restarted, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    std::unique_ptr<Process> startInstalled() {
        static int serial = 0;
        ++serial;
        return std::make_unique<Process>(std::vector<std::string>{installed}, environment(),
                                         home.file("hout" + std::to_string(serial)),
                                         home.file("herr" + std::to_string(serial)));
    }
    // The program the updater started: its pid from the version line it prints.
    void expectRestartedAsTheNewVersion(Process& handedOver) {
        pid_t pid = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string err = handedOver.err();
                size_t at = err.find("running-version=216 pid=");
                if (at != std::string::npos) pid = std::atoi(err.c_str() + at + 24);
                return pid > 0;
            },
            60s))
            << handedOver.err();
        restarted = pid;
        EXPECT_NE(handedOver.err().find("PhoneUpdate: installed version 216"), std::string::npos)
            << handedOver.err();
        EXPECT_EQ(readFile(installed), newBuild) << "the new build, whole";
        EXPECT_FALSE(std::filesystem::exists(dataDir + "/tellaro.staged"));
        // It is the program itself, running with its window.
        std::string window;
        EXPECT_TRUE(waitFor(
            [&] {
                window = x.mainWindowOf(pid);
                return !window.empty();
            },
            30s))
            << handedOver.err();
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
                  std::filesystem::path(installed));
    }

    std::string installed = home.file("app/tellaro");
    std::string newBuild;
    pid_t restarted = 0;
};

TEST_F(HonestUpdate, FromStartUp) {
    auto first = startInstalled();
    const std::string window = waitForWindow(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    closeWith16(*first, window);  // the first start only fetched the updater

    auto second = startInstalled();
    auto code = second->wait(120s);
    ASSERT_TRUE(code.has_value()) << second->err();
    EXPECT_EQ(*code, 255) << "handed over to the updater";
    EXPECT_NE(second->err().find("update: downloaded tellaro 216"), std::string::npos)
        << second->err();
    expectRestartedAsTheNewVersion(*second);
}

TEST_F(HonestUpdate, FromTheLoginGate) {
    auto program = startInstalled();
    const std::string window = waitForWindow(*program);
    ASSERT_FALSE(window.empty()) << program->err();
    waitForLoop(*program);
    // Login (Enter): the gate asks "请先升级后再登录"; Enter again answers OK.
    x.run("xdotool key Return");
    // The box is a second visible window titled "Tellaro".
    auto windows = [&] {
        std::istringstream lines(x.run("xdotool search --all --onlyvisible --pid " +
                                       std::to_string(program->pid()) + " --name '^Tellaro$'"));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += !line.empty();
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return windows() >= 2; }, 20s)) << "the question box";
    std::this_thread::sleep_for(300ms);
    x.run("xdotool key Return");
    auto code = program->wait(120s);
    ASSERT_TRUE(code.has_value()) << program->err() << x.report();
    EXPECT_EQ(*code, 255) << "the program ended so that the updater could replace it";
    EXPECT_NE(program->err().find("update: progress shown"), std::string::npos) << program->err();
    EXPECT_NE(program->err().find("update: downloaded tellaro 216"), std::string::npos);
    expectRestartedAsTheNewVersion(*program);
}

TEST_F(Startup, ZzStartUpTimeSummary) {
    auto program = startProgram();
    const std::string window = waitForWindow(*program);
    ASSERT_FALSE(window.empty());
    closeWith16(*program, window);
    auto times = firstPaints();
    std::sort(times.begin(), times.end());
    if (!times.empty())
        std::printf(
            "start-up to first paint over %zu starts: min %lld ms, median %lld ms, "
            "max %lld ms\n",
            times.size(), times.front(), times[times.size() / 2], times.back());
}
