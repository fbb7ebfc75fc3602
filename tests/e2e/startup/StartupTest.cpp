// The real executable started as a process on a private X server, driven with xdotool at the
// window's pixel geometry, against the local service program: the exit codes of the task menu's
// "退出" and of the close button, the single copy, and the update gate with a signed and an
// unsigned updater. Every start prints the time from the process's start to its first painted
// window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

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
        auto hostPort = [&](const char* name) {
            return "127.0.0.1:" + std::to_string(service->port(name));
        };
        return {
            {"DISPLAY", x.display()},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_RUNTIME_DIR", ""},
            {"TELLARO_INSTANCE_ID", instance + "-" + std::to_string(::getpid())},
            {"TELLARO_WEB_SERVICE", hostPort("web")},
            {"TELLARO_SIP_SERVER", hostPort("sip")},
            {"TELLARO_UPDATE_HOST", hostPort("update")},
            {"TELLARO_WEB_SITE", "http://" + hostPort("site")},
            {"TELLARO_BANNER_HOST", hostPort("banner")},
            {"TELLARO_UPDATE_PUBKEY", publicKey.empty() ? std::string() : publicKey},
            {"TELLARO_UPDATE_FAILED", ""},
            {"TELLARO_REPORT_FIRST_PAINT", "1"},
        };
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
    void sign(const std::string& file) {
        int status = 0;
        runCommand(
            std::string(SIGNTOOL_BINARY) + " sign '" + home.file("dev.key") + "' '" + file + "'",
            &status);
        ASSERT_EQ(status, 0);
    }
    // An updater that records how it was started.
    std::string updaterScript() {
        return "#!/bin/sh\nprintf '%s' \"$1\" > '" + home.file("updater-ran") + "'\n";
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

TEST_F(Startup, SignedUpdaterForANewerVersionIsLaunchedAndTheProgramExitsMinusOne) {
    makeUpdateKey();
    // The update host: version.ini announces 216 (this program is 215) and a signed updater.
    writeFile(updateDir + "/version.ini", "[version]\nmain=216\nupdate=0\n");
    writeFile(updateDir + "/PhoneUpdate.exe_", updaterScript());
    sign(updateDir + "/PhoneUpdate.exe_");

    // First start: the updater is fetched and kept (its signature verifies), but version.ini is
    // not consulted in this run, so the program starts.
    auto first = startProgram();
    const std::string window = waitForWindow(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    // The window paints before the update gate; the close is handled after it.
    closeWith16(*first, window);
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/PhoneUpdate"));
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/version.ini"));
    EXPECT_FALSE(std::filesystem::exists(home.file("updater-ran")));

    // Second start: the newer version hands over to the updater before the message loop.
    auto second = startProgram();
    auto code = second->wait(30s);
    ASSERT_TRUE(code.has_value()) << second->err();
    EXPECT_EQ(*code, 255) << "exit code -1";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home.file("updater-ran")); }, 10s));
    const std::string argument = readFile(home.file("updater-ran"));
    EXPECT_EQ(argument, std::to_string(second->pid()) + "+" +
                            std::filesystem::canonical(TELLARO_BINARY).string());
}

TEST_F(Startup, UnsignedUpdaterIsNeverRun) {
    makeUpdateKey();
    writeFile(updateDir + "/version.ini", "[version]\nmain=216\nupdate=0\n");
    // An updater already in the data folder without a valid signature (made with another key).
    writeFile(dataDir + "/PhoneUpdate", updaterScript());
    std::filesystem::permissions(dataDir + "/PhoneUpdate", std::filesystem::perms::owner_all);
    writeFile(dataDir + "/PhoneUpdate.sig", std::string(64, 'x'));

    auto program = startProgram();
    const std::string window = waitForWindow(*program);
    ASSERT_FALSE(window.empty()) << "the program starts instead; " << program->err();
    closeWith16(*program, window);  // handled once the update gate has let the program go on
    EXPECT_FALSE(std::filesystem::exists(home.file("updater-ran")));
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/PhoneUpdate")) << "deleted";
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
