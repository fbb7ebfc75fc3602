// The program on the desktops people use, as real processes on a private X server against the
// real service program: notification areas (an XEmbed tray, trayer; a status-notifier host on a
// private session bus, as KDE Plasma, GNOME with AppIndicator and the XFCE, Cinnamon and MATE
// applets are), a tray that starts after the program, the single copy while the first is busy in
// its update check and while file handles run out, tel: links handed to the running copy and to a
// fresh start, and the termination signals of a desktop logging out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "ScreenPoints.h"
#include "TestUtil.h"
#include "core/ConfigStore.h"
#include "media/Wav.h"
#include "media/testing/AudioTestUtil.h"
#include "store/Store.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 252;

// Main-window coordinates of what the user presses (the shared list of screen-points.txt).
using Point = ScreenPoint;
const Point kAccountBox = screenPoint("account-box");
const Point kPasswordBox = screenPoint("password-box");
const Point kCallButton = screenPoint("call-button");
const Point kCloseButton = screenPoint("close-button");

using Rect = WindowRect;

bool installed(const char* program) {
    return runCommand(std::string("command -v ") + program + " >/dev/null 2>&1 && echo yes") ==
           "yes\n";
}

// A TCP port that takes connections and never says a word: an update host that stalls.
class SilentHost {
  public:
    SilentHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentHost() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!x.start(&why)) GTEST_SKIP() << why;
        std::filesystem::create_directories(data.file("update"));
        writeFile(data.file("in.wav"), media::makeWav(tone(1000, 2000, 8000, 9000), 8000));
        service =
            std::make_unique<ServiceProgram>(TELLARO_SERVICE_BINARY, data.file("update"), "info");
        ASSERT_TRUE(service->ready()) << service->output();
        store = std::make_unique<server::Store>(server::Store::Options{service->database()});
        dataDir = home.path() + "/Documents/My Phone";
        std::filesystem::create_directories(dataDir);
        // The close button hides the window (into the notification area when there is one).
        writeFile(dataDir + "/Phone.cfg", "[normal_config]\nclose_option=0\ndisplay_icon=1\n");
        instance = "desktop-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : instance)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }

    void TearDown() override {
        for (auto& p : programs)
            if (p && p->running()) p->terminate();
        programs.clear();
        helpers.clear();
        service.reset();
    }

    std::string serviceLog() const { return service ? service->log() : std::string(); }

    std::map<std::string, std::string> environment(const std::string& id) {
        std::map<std::string, std::string> env{
            {"DISPLAY", x.display()},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "xcb"},
            {"XDG_CURRENT_DESKTOP", ""},
            {"QT_QPA_PLATFORMTHEME", ""},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.file("no-session-bus")},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_DATA_HOME", home.file("data")},
            {"XDG_RUNTIME_DIR", ""},
            {"PULSE_SERVER", "unix:" + home.file("no-sound-server")},
            {"TELLARO_INSTANCE_ID", id},
            {"TELLARO_UPDATE_PUBKEY", ""},
            {"TELLARO_UPDATE_FAILED", ""},
            {"TELLARO_AUDIO_IN", data.file("in.wav")},
            {"TELLARO_AUDIO_OUT", data.file("out.wav")},
            {"TELLARO_RTP_PORT", std::to_string(freeRtpPort())},
            {"TELLARO_REPORT_FIRST_PAINT", "1"},
        };
        env.merge(service->clientEndpoints());
        return env;
    }

    // The program (through `sh -c` when `shellPrefix` is given, e.g. a `ulimit`).
    Process& start(const std::vector<std::string>& args = {},
                   const std::map<std::string, std::string>& extra = {}, const std::string& id = "",
                   const std::string& shellPrefix = "") {
        auto env = environment(id.empty() ? instance : id);
        for (const auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> argv;
        if (shellPrefix.empty()) {
            argv.push_back(TELLARO_BINARY);
            argv.insert(argv.end(), args.begin(), args.end());
        } else {
            std::string command = shellPrefix + "; exec '" + std::string(TELLARO_BINARY) + "'";
            for (const auto& a : args) command += " '" + a + "'";
            argv = {"/bin/sh", "-c", command};
        }
        const std::string n = std::to_string(programs.size());
        programs.push_back(
            std::make_unique<Process>(argv, env, home.file("out" + n), home.file("err" + n)));
        EXPECT_TRUE(programs.back()->started());
        return *programs.back();
    }

    Process& helper(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {}) {
        auto full = env;
        full["DISPLAY"] = x.display();
        const std::string n = std::to_string(helpers.size());
        helpers.push_back(std::make_unique<Process>(argv, full, home.file("helper-out" + n),
                                                    home.file("helper-err" + n)));
        return *helpers.back();
    }

    std::string report(Process& p) {
        return "\n---- program\n" + p.err() + "\n---- service\n" + serviceLog() + "\n---- " +
               x.report();
    }

    // ---- windows

    // The program's main window when it is on the screen: named Tellaro (xdotool matches names
    // without regard to case, and the tray icon's window is "tellaro") and 252 x 525.
    std::string mainWindow(Process& p) {
        for (const std::string& id : visibleWindows(p, "^Tellaro$")) {
            auto r = geometry(id);
            if (r && r->width == kWidth && r->height == 525) return id;
        }
        return {};
    }
    std::string window(Process& p) {
        std::string id;
        EXPECT_TRUE(waitFor(
            [&] {
                id = mainWindow(p);
                return !id.empty() || !p.running();
            },
            60s))
            << report(p);
        EXPECT_FALSE(id.empty()) << "no window" << report(p);
        return id;
    }
    void waitForLoop(Process& p) {
        ASSERT_TRUE(waitFor(
            [&] {
                return p.err().find("message-loop-monotonic-ms=") != std::string::npos ||
                       !p.running();
            },
            60s))
            << report(p);
        ASSERT_TRUE(p.running()) << report(p);
    }
    bool shown(Process& p) { return !mainWindow(p).empty(); }

    std::optional<Rect> geometry(const std::string& id) const { return x.geometry(id); }
    std::vector<std::string> visibleWindows(Process& p, const std::string& name = "") const {
        return x.visibleWindows(p.pid(), name);
    }
    // The program's small visible windows: the tray icon (up to 64 pixels square) or a pop-up
    // menu (below 300 x 200).
    std::optional<Rect> smallWindow(Process& p, int maxWidth, int maxHeight, int minHeight = 1) {
        const std::string main = mainWindow(p);
        for (const std::string& id : visibleWindows(p)) {
            if (id == main) continue;
            auto r = geometry(id);
            if (r && r->width <= maxWidth && r->height <= maxHeight && r->height >= minHeight &&
                r->width > 4)
                return r;
        }
        return std::nullopt;
    }
    std::optional<Rect> trayIcon(Process& p) { return smallWindow(p, 64, 64); }
    std::optional<Rect> taskMenu(Process& p) { return smallWindow(p, 300, 200, 65); }

    void clickAt(Point at, int button = 1, int repeat = 1) {
        if (repeat == 1) {
            x.click(at.x, at.y, button);
            return;
        }
        x.run("xdotool mousemove --sync " + std::to_string(at.x) + " " + std::to_string(at.y) +
              " click --repeat " + std::to_string(repeat) + " --delay 80 " +
              std::to_string(button));
    }
    void clickIn(const std::string& win, Point p, int button = 1) {
        auto r = geometry(win);
        ASSERT_TRUE(r.has_value());
        clickAt({r->x + p.x, r->y + p.y}, button);
    }
    void type(const std::string& text) { x.run("xdotool type --delay 30 '" + text + "'"); }

    // The close button hides the window; a click given again if the X server dropped it.
    void hideWithTheCloseButton(Process& p, const std::string& win) {
        ASSERT_TRUE(waitFor(
            [&] {
                if (!shown(p)) return true;
                clickIn(win, kCloseButton);
                return waitFor([&] { return !shown(p); }, 3s);
            },
            20s))
            << "the window did not hide" << report(p);
    }

    void signIn(Process& p, const std::string& win) {
        clickIn(win, kAccountBox);
        type("10001");
        clickIn(win, kPasswordBox);
        type("demo1234");
        x.run("xdotool key Return");
        ASSERT_TRUE(waitFor([&] { return !store->activeRegistrations("10001").empty(); }, 30s))
            << "no registration" << report(p);
        ConfigStore config(dataDir + "/Phone.cfg");
        ASSERT_TRUE(
            waitFor([&] { return config.readString("application", "last_user") == "10001"; }, 30s))
            << report(p);
        std::this_thread::sleep_for(500ms);  // the signed-in layout settles
    }

    // ---- notification areas

    // trayer, a stand-alone XEmbed notification area, docked at the top of the screen.
    void startXEmbedTray() {
        helper({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                "--width", "120", "--heighttype", "pixel", "--height", "32", "--SetDockType",
                "false", "--SetPartialStrut", "false", "--transparent", "false"});
    }

    XServer x;
    TempDir home;
    TempDir data;
    std::unique_ptr<ServiceProgram> service;
    std::unique_ptr<server::Store> store;
    std::string dataDir;
    std::string instance;
    std::vector<std::unique_ptr<Process>> programs;
    std::vector<std::unique_ptr<Process>> helpers;
};

}  // namespace

// ---------------------------------------------------------------- notification areas

TEST_F(Desktop, AnXEmbedTrayShowsTheIconAClickBringsTheWindowBackItsMenuHasTheTaskItems) {
    if (!installed("trayer")) GTEST_SKIP() << "trayer is not installed (Debian package trayer)";
    startXEmbedTray();
    Process& p = start();
    const std::string win = window(p);
    ASSERT_FALSE(win.empty());
    waitForLoop(p);
    std::optional<Rect> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = trayIcon(p)).has_value(); }, 20s))
        << "no icon in the tray" << report(p);
    std::printf("tray icon at %d,%d, %dx%d\n", icon->x, icon->y, icon->width, icon->height);

    // A click brings the hidden window back, and so does a double click.
    for (int clicks : {1, 2}) {
        SCOPED_TRACE(clicks == 1 ? "click" : "double click");
        hideWithTheCloseButton(p, win);
        ASSERT_TRUE(p.running());
        clickAt(icon->centre(), 1, clicks);
        EXPECT_TRUE(waitFor([&] { return shown(p); }, 10s)) << report(p);
    }

    // A right click opens the task menu: "关于" opens the about box, "退出" ends the program.
    std::optional<Rect> menu;
    ASSERT_TRUE(waitFor(
        [&] {
            clickAt(icon->centre(), 3);
            return waitFor([&] { return (menu = taskMenu(p)).has_value(); }, 3s);
        },
        20s))
        << "no task menu" << report(p);
    clickAt({menu->x + 40, menu->y + menu->height / 8});
    std::vector<std::string> about;
    ASSERT_TRUE(
        waitFor([&] { return !(about = visibleWindows(p, u8s(u8"^关于Tellaro$"))).empty(); }, 10s))
        << "no about box" << report(p);
    auto box = geometry(about[0]);
    ASSERT_TRUE(box.has_value());
    clickAt({box->x + 287 - 10 - 37, box->y + 195 - 24});  // its OK button
    ASSERT_TRUE(waitFor([&] { return visibleWindows(p, u8s(u8"^关于Tellaro$")).empty(); }, 10s));
    ASSERT_TRUE(waitFor(
        [&] {
            clickAt(icon->centre(), 3);
            return waitFor([&] { return (menu = taskMenu(p)).has_value(); }, 3s);
        },
        20s));
    clickAt({menu->x + 40, menu->y + menu->height - 12});
    auto code = p.wait(30s);
    ASSERT_TRUE(code.has_value()) << report(p);
    EXPECT_EQ(*code, 2);
}

TEST_F(Desktop, ATrayStartedAfterTheProgramIsUsed) {
    if (!installed("trayer")) GTEST_SKIP() << "trayer is not installed (Debian package trayer)";
    Process& p = start();
    const std::string win = window(p);
    ASSERT_FALSE(win.empty());
    waitForLoop(p);
    // No notification area yet: the close button cannot hide the window into one.
    clickIn(win, kCloseButton);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(shown(p)) << "hidden with no way back";
    EXPECT_FALSE(trayIcon(p).has_value());

    startXEmbedTray();
    std::optional<Rect> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = trayIcon(p)).has_value(); }, 20s))
        << "the icon did not move into the late tray" << report(p);
    hideWithTheCloseButton(p, win);
    clickAt(icon->centre());
    EXPECT_TRUE(waitFor([&] { return shown(p); }, 10s)) << report(p);
}

TEST_F(Desktop, AStatusNotifierHostsActivationBringsTheWindowBackAndItsContextMenuTheTaskMenu) {
    if (!installed("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    const std::string fifo = home.file("watcher-commands");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process& watcher = helper({"/usr/bin/dbus-run-session", "--", SNI_WATCHER, fifo});
    std::string bus;
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string out = watcher.out();
            const size_t at = out.find("bus=");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                bus = out.substr(at + 4, out.find('\n', at) - at - 4);
            return !bus.empty() || !watcher.running();
        },
        20s))
        << watcher.err();
    ASSERT_FALSE(bus.empty()) << watcher.out() << watcher.err();
    auto command = [&](const std::string& line) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, (line + "\n").data(), line.size() + 1),
                  static_cast<ssize_t>(line.size() + 1));
        ::close(fd);
    };
    auto calls = [&](const std::string& method) {
        size_t n = 0;
        const std::string out = watcher.out(), key = "called=" + method + " ok";
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) ++n;
        return n;
    };

    Process& p = start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus}});
    const std::string win = window(p);
    ASSERT_FALSE(win.empty());
    waitForLoop(p);
    ASSERT_TRUE(waitFor([&] { return watcher.out().find("item=") != std::string::npos; }, 20s))
        << "the item never registered" << watcher.out() << report(p);
    EXPECT_FALSE(trayIcon(p).has_value()) << "a status-notifier item, not an XEmbed icon";

    // Plasma's click: Activate. The hidden window comes back.
    hideWithTheCloseButton(p, win);
    command("activate");
    ASSERT_TRUE(waitFor([&] { return calls("Activate") == 1; }, 10s)) << watcher.out();
    EXPECT_TRUE(waitFor([&] { return shown(p); }, 10s)) << report(p);

    // Its right click: ContextMenu. The task menu opens at the pointer; "退出" ends the program.
    // Qt takes the window's loss of focus in a moment after the hide and then closes the popups
    // of an application that turned inactive: a menu opened in between closes again, and the
    // right click is given again, as a user would (and as the XEmbed test clicks again).
    hideWithTheCloseButton(p, win);
    x.run("xdotool mousemove 600 400");
    std::optional<Rect> menu;
    size_t asked = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            command("context");
            ++asked;
            return waitFor([&] { return calls("ContextMenu") == asked; }, 10s) &&
                   waitFor([&] { return (menu = taskMenu(p)).has_value(); }, 3s);
        },
        20s))
        << "no task menu" << watcher.out() << report(p);
    clickAt({menu->x + 40, menu->y + menu->height - 12});
    auto code = p.wait(30s);
    ASSERT_TRUE(code.has_value()) << report(p);
    EXPECT_EQ(*code, 2);
    command("quit");
}

// ---------------------------------------------------------------- one copy

TEST_F(Desktop, ASecondCopyIsAnsweredWhileTheFirstIsInItsUpdateCheck) {
    SilentHost stalled;
    Process& first =
        start({}, {{"TELLARO_UPDATE_HOST", "127.0.0.1:" + std::to_string(stalled.port())}});
    const std::string firstWindow = window(first);
    ASSERT_FALSE(firstWindow.empty());
    // Another desktop session's copy covers it (same place, mapped later).
    Process& other = start({}, {}, instance + "-other");
    const std::string otherWindow = window(other);
    ASSERT_FALSE(otherWindow.empty());
    waitForLoop(other);
    auto rank = [&](const std::string& id) {
        auto order = x.stackingTopFirst();
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    ASSERT_LT(rank(otherWindow), rank(firstWindow));
    ASSERT_EQ(first.err().find("message-loop-monotonic-ms="), std::string::npos)
        << "the first copy is still in its update check";

    const long long began = monotonicMs();
    Process& second = start();
    auto code = second.wait(15s);
    const long long answeredAfter = monotonicMs() - began;
    ASSERT_TRUE(code.has_value()) << second.err();
    EXPECT_EQ(*code, 2);
    std::printf("the second copy ended after %lld ms\n", answeredAfter);
    EXPECT_EQ(first.err().find("message-loop-monotonic-ms="), std::string::npos)
        << "answered while the first copy was still busy";
    EXPECT_TRUE(visibleWindows(second).empty()) << "the second copy showed nothing";
    EXPECT_TRUE(waitFor([&] { return rank(firstWindow) < rank(otherWindow); }, 10s))
        << "the first copy's window was raised" << report(first);
    EXPECT_TRUE(first.running());
}

TEST_F(Desktop, RunningOutOfFileHandlesNeverLetsASecondCopyStart) {
    // Alone but without the handles its guard needs: it cannot know it is alone and does not
    // start.
    {
        Process& lone = start({}, {}, "", "ulimit -n 4");
        auto code = lone.wait(20s);
        ASSERT_TRUE(code.has_value()) << lone.err();
        EXPECT_EQ(*code, 3) << lone.err();
        EXPECT_NE(lone.err().find("cannot check for a running copy"), std::string::npos)
            << lone.err();
    }

    Process& first = start();
    const std::string firstWindow = window(first);
    ASSERT_FALSE(firstWindow.empty());
    waitForLoop(first);

    // A later copy with few file handles either hands over (2), does not start (3), or cannot
    // even be loaded (the loader's own 127 with 3 handles): never a second copy.
    for (int limit : {3, 4, 5, 6, 8, 16, 64}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        Process& second = start({}, {}, "", "ulimit -n " + std::to_string(limit));
        auto code = second.wait(20s);
        ASSERT_TRUE(code.has_value()) << second.err();
        std::printf("ulimit -n %d: exit %d %s\n", limit, *code,
                    second.err().substr(0, second.err().find('\n')).c_str());
        const bool loaderFailed =
            *code == 127 &&
            second.err().find("error while loading shared libraries") != std::string::npos;
        EXPECT_TRUE(*code == 2 || *code == 3 || loaderFailed) << *code << " " << second.err();
        if (*code == 3) {
            EXPECT_NE(second.err().find("not started"), std::string::npos);
        }
        EXPECT_TRUE(first.running());
    }

    // The first copy runs out of file handles itself: it still answers, and nobody takes over.
    rlimit tight{16, 16};
    rlimit before{};
    ASSERT_EQ(::prlimit(first.pid(), RLIMIT_NOFILE, &tight, &before), 0);
    Process& third = start();
    auto code = third.wait(20s);
    ASSERT_TRUE(code.has_value()) << third.err();
    EXPECT_EQ(*code, 2) << third.err();
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(visibleWindows(third).empty());
    ::prlimit(first.pid(), RLIMIT_NOFILE, &before, nullptr);
}

// ---------------------------------------------------------------- telephone links

TEST_F(Desktop, ATelLinkGoesToTheRunningCopysDialFieldAndIsNotDialledByItself) {
    Process& p = start();
    const std::string win = window(p);
    ASSERT_FALSE(win.empty());
    waitForLoop(p);
    ASSERT_NO_FATAL_FAILURE(signIn(p, win));
    // With a tray to hide into, the window is hidden first: the link brings it back.
    const bool hidden = installed("trayer");
    if (hidden) {
        startXEmbedTray();
        ASSERT_TRUE(waitFor([&] { return trayIcon(p).has_value(); }, 20s)) << report(p);
        hideWithTheCloseButton(p, win);
    }

    Process& link = start({"tel:+86-138-0000-0000"});
    auto code = link.wait(15s);
    ASSERT_TRUE(code.has_value()) << link.err();
    EXPECT_EQ(*code, 2);
    EXPECT_TRUE(waitFor([&] { return shown(p); }, 10s)) << "the window came back";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(serviceLog().find("INVITE 10001 ->"), std::string::npos) << "nothing dialled";

    // A link without a number is refused and changes nothing.
    Process& bad = start({"tel:call-me-maybe"});
    code = bad.wait(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 64);
    EXPECT_NE(bad.err().find("no telephone number"), std::string::npos) << bad.err();

    // The number waits in the dial field: the call button dials it.
    clickIn(win, kCallButton);
    EXPECT_TRUE(waitFor(
        [&] { return serviceLog().find("INVITE 10001 -> +8613800000000") != std::string::npos; },
        20s))
        << report(p);
}

TEST_F(Desktop, AFreshStartWithALinkKeepsItsNumberUntilTheSignIn) {
    Process& p = start({"tel:10086"});
    const std::string win = window(p);
    ASSERT_FALSE(win.empty());
    waitForLoop(p);
    ASSERT_NO_FATAL_FAILURE(signIn(p, win));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(serviceLog().find("INVITE 10001 ->"), std::string::npos) << "nothing dialled";
    clickIn(win, kCallButton);
    EXPECT_TRUE(waitFor(
        [&] { return serviceLog().find("INVITE 10001 -> 10086") != std::string::npos; }, 20s))
        << report(p);
}

// ---------------------------------------------------------------- the end of the session

class Termination : public Desktop, public ::testing::WithParamInterface<bool> {};

TEST_P(Termination, SigtermWritesTheRecentCallsUnregistersAndEndsByTheSignal) {
    const bool inCall = GetParam();
    Process& p = start();
    const std::string win = window(p);
    ASSERT_FALSE(win.empty());
    waitForLoop(p);
    ASSERT_NO_FATAL_FAILURE(signIn(p, win));
    if (inCall) {
        for (char key : std::string("8800")) {
            auto r = geometry(win);
            clickAt({r->x + keyPoint(key).x, r->y + keyPoint(key).y});
        }
        clickIn(win, kCallButton);
        ASSERT_TRUE(waitFor(
            [&] { return serviceLog().find("call 10001 -> 8800 answered") != std::string::npos; },
            30s))
            << report(p);
    }
    ASSERT_FALSE(store->activeRegistrations("10001").empty());

    const long long sent = monotonicMs();
    ::kill(p.pid(), SIGTERM);
    auto code = p.wait(20s);
    const long long took = monotonicMs() - sent;
    EXPECT_FALSE(code.has_value()) << "ended by the signal, not with an exit code";
    EXPECT_FALSE(p.running()) << report(p);
    EXPECT_EQ(p.endedBySignal(), SIGTERM) << report(p);
    std::printf("SIGTERM %s: ended after %lld ms\n", inCall ? "during a call" : "while idle", took);

    // The service saw REGISTER with expiry 0: the next sign-in is not "signed in elsewhere".
    EXPECT_TRUE(store->activeRegistrations("10001").empty()) << serviceLog();
    const std::string info = dataDir + "/Users/10001/Info.ini";
    ConfigStore account(info);
    EXPECT_EQ(account.readString("user", "account"), "10001") << readFile(info);
    if (inCall) {
        EXPECT_EQ(account.readString("recent_list", "recent_count"), "1") << readFile(info);
        EXPECT_NE(account.readString("recent_list", "recent1").find("|8800|"), std::string::npos)
            << readFile(info);
        EXPECT_TRUE(waitFor([&] { return store->calls("10001").size() == 1; }, 10s))
            << "the call was hung up" << serviceLog();
    }
}

// A box before the main window exists ("初始化失败!": the SIP engine cannot start) holds the
// window thread in the box's own loop; a SIGTERM then ends the program at once, not after the
// whole grace of the orderly way (10 s).
TEST_F(Desktop, SigtermDuringABoxBeforeTheWindowEndsAtOnce) {
    // A name the resolver refuses without asking a name server: resolved (to nothing) before the
    // window, whatever the machine's name servers do.
    Process& p = start({}, {{"TELLARO_SIP_SERVER", "sip..invalid:5060"}});
    std::vector<std::string> boxes;
    ASSERT_TRUE(waitFor(
        [&] { return !(boxes = visibleWindows(p, "^Error$")).empty() || !p.running(); }, 60s))
        << report(p);
    ASSERT_FALSE(boxes.empty()) << report(p);
    const long long sent = monotonicMs();
    ::kill(p.pid(), SIGTERM);
    p.wait(20s);
    const long long took = monotonicMs() - sent;
    EXPECT_EQ(p.endedBySignal(), SIGTERM) << report(p);
    EXPECT_LT(took, 5000) << report(p);
    std::printf("SIGTERM during a start-up box: ended after %lld ms\n", took);
}

INSTANTIATE_TEST_SUITE_P(IdleOrInACall, Termination, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InACall" : "Idle");
                         });
