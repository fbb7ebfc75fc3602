// The whole program as a user meets it: the real executable on a private X server with the
// audio-file devices, against the real service program on a fresh database, driven only by mouse
// and keyboard events at the windows' pixel geometry. A user signs in, dials the echo line on the
// dial pad, presses a key during the call, hangs up after more than five seconds, opens the
// settings from the call panel, signs out and exits through the task menu. What the service
// recorded, what came back into the loudspeaker file, the settings files and the pictures of the
// screen are checked afterwards.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "ScreenPoints.h"
#include "TestUtil.h"
#include "core/ConfigStore.h"
#include "media/Wav.h"
#include "media/testing/AudioTestUtil.h"
#include "service/Encoding.h"
#include "store/Store.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kToneHz = 1000;  // what the microphone file plays; no key tone is near it
constexpr int kOffToneHz = 1777;

// Main-window coordinates of what the user presses: the shared list of screen-points.txt, which
// this test proves right by pressing them.
using Point = ScreenPoint;
const Point kAccountBox = screenPoint("account-box");
const Point kPasswordBox = screenPoint("password-box");
const Point kCallButton = screenPoint("call-button");
const Point kSettingsLink = screenPoint("settings-link");
const Point kTopBand = screenPoint("top-band");  // the task menu opens from a right click here

using Rect = WindowRect;

// Distinct colours of a picture, counted up to `enough`.
int distinctColours(const QImage& image, int enough) {
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            seen.insert(image.pixel(x, y));
            if (static_cast<int>(seen.size()) >= enough) return enough;
        }
    return static_cast<int>(seen.size());
}

class WholeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!x.start(&why)) GTEST_SKIP() << why;
        std::filesystem::create_directories(PICTURES_DIR);
        std::filesystem::create_directories(data.file("update"));

        // The microphone: a steady tone the echo line sends back.
        writeFile(data.file("in.wav"), media::makeWav(tone(kToneHz, 2000, 8000, 9000), 8000));

        service =
            std::make_unique<ServiceProgram>(TELLARO_SERVICE_BINARY, data.file("update"), "info");
        ASSERT_TRUE(service->ready()) << service->output();
        store = std::make_unique<server::Store>(server::Store::Options{service->database()});

        dataDir = home.path() + "/Documents/My Phone";
    }

    void TearDown() override {
        if (program && program->running()) program->terminate();
        program.reset();
        service.reset();
    }

    void startProgram() {
        std::map<std::string, std::string> env{
            {"DISPLAY", x.display()},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_DATA_HOME", home.file("data")},
            {"XDG_RUNTIME_DIR", ""},
            // No sound server of this machine: the audio-file devices only.
            {"PULSE_SERVER", "unix:" + home.file("no-sound-server")},
            {"TELLARO_INSTANCE_ID", "whole-" + std::to_string(::getpid())},
            {"TELLARO_UPDATE_PUBKEY", ""},
            {"TELLARO_UPDATE_FAILED", ""},
            {"TELLARO_AUDIO_IN", data.file("in.wav")},
            {"TELLARO_AUDIO_OUT", data.file("out.wav")},
            {"TELLARO_RTP_PORT", std::to_string(freeRtpPort())},
            {"TELLARO_REPORT_FIRST_PAINT", "1"},
        };
        env.merge(service->clientEndpoints());
        program = std::make_unique<Process>(std::vector<std::string>{TELLARO_BINARY}, env,
                                            data.file("tellaro.out"), data.file("tellaro.log"));
        ASSERT_TRUE(program->started());
    }

    std::string serviceLog() const { return service ? service->log() : std::string(); }
    std::string programLog() const { return program ? program->err() : std::string(); }
    std::string report() const {
        return "\n---- program\n" + programLog() + "\n---- service\n" + serviceLog() + "\n---- " +
               x.report();
    }

    // ---- input

    void clickScreen(int sx, int sy, int button = 1) { x.click(sx, sy, button); }
    void click(Point p, int button = 1) { clickScreen(origin.x + p.x, origin.y + p.y, button); }
    void press(const std::string& keys) {
        for (char key : keys) click(keyPoint(key));
    }
    void type(const std::string& text) { x.run("xdotool type --delay 30 '" + text + "'"); }

    // ---- windows

    std::optional<Rect> geometry(const std::string& window) const { return x.geometry(window); }
    std::vector<std::string> visibleWindows(const std::string& nameRegex = "") const {
        return x.visibleWindows(program->pid(), nameRegex);
    }
    // The task menu: the one small pop-up of the program besides the main window.
    std::optional<Rect> taskMenu() const {
        for (const std::string& id : visibleWindows()) {
            if (id == mainWindow) continue;
            auto r = geometry(id);
            if (r && r->height < 200 && r->width < 300) return r;
        }
        return std::nullopt;
    }
    // Opens the task menu from the top band and clicks its item at `fromTop` (a fraction of its
    // height): 关于, separator, 注销, separator, 退出.
    void chooseFromTaskMenu(double fromTop, int pixelsFromBottom = -1) {
        std::optional<Rect> menu;
        ASSERT_TRUE(waitFor(
            [&] {
                click(kTopBand, 3);
                return waitFor([&] { return (menu = taskMenu()).has_value(); }, 3s);
            },
            20s))
            << "no task menu" << report();
        const int y = pixelsFromBottom >= 0 ? menu->y + menu->height - pixelsFromBottom
                                            : menu->y + static_cast<int>(menu->height * fromTop);
        clickScreen(menu->x + 40, y);
    }

    // ---- pictures

    std::string picture(const std::string& name, const std::string& window,
                        std::optional<Rect> crop = std::nullopt) {
        const std::string file = std::string(PICTURES_DIR) + "/" + name + ".png";
        std::filesystem::remove(file);
        std::string command = "import -window " + window;
        if (crop)
            command += " -crop " + std::to_string(crop->width) + "x" +
                       std::to_string(crop->height) + "+" + std::to_string(crop->x) + "+" +
                       std::to_string(crop->y) + " +repage";
        int status = -1;
        x.run(command + " '" + file + "'", &status);
        EXPECT_EQ(status, 0) << "import (imagemagick) could not take " << name;
        return file;
    }
    void expectNotBlank(const std::string& file, int width, int height) {
        QImage image(QString::fromStdString(file));
        ASSERT_FALSE(image.isNull()) << file;
        EXPECT_EQ(image.width(), width) << file;
        EXPECT_EQ(image.height(), height) << file;
        EXPECT_GE(distinctColours(image, 64), 64) << file << " looks blank";
    }

    // ---- what came back into the loudspeaker file

    // The strongest the tone was in any of the last `halfSeconds` half seconds heard (the last
    // one alone by default). A steady tone that comes back a second later looks like echo to the
    // echo canceller: it takes the tone down, the line then returns less of it, the canceller lets
    // it through again, and so on, in waves of about two seconds (a half second can hold a trough
    // under 100 between peaks over 5000). Speech is not periodic like that; the waves say nothing
    // about the call, so a check late in it looks at four half seconds.
    double recentTone(int hz, size_t halfSeconds = 1) const {
        media::PcmClip clip;
        if (!media::readWavFile(data.file("out.wav"), clip) || clip.sampleRate != 8000) return 0;
        const size_t n = clip.samples.size();
        double peak = 0;
        for (size_t end = n; end >= 4000 && n - end < halfSeconds * 4000; end -= 4000)
            peak = std::max(peak, toneAmplitude(clip.samples, end - 4000, 4000, 8000, hz));
        return peak;
    }

    XServer x;
    TempDir home;
    TempDir data;
    std::unique_ptr<ServiceProgram> service;
    std::unique_ptr<server::Store> store;
    std::unique_ptr<Process> program;
    std::string mainWindow;
    Point origin{0, 0};
    std::string dataDir;
};

TEST_F(WholeProgram, SignInCallTheEchoLineWithAKeyOpenTheSettingsSignOutAndExit) {
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_TRUE(waitFor(
        [&] {
            mainWindow = x.mainWindowOf(program->pid());
            return !mainWindow.empty() || !program->running();
        },
        60s))
        << report();
    ASSERT_FALSE(mainWindow.empty()) << "no window" << report();
    // Input counts once the message loop runs (after the update check).
    ASSERT_TRUE(waitFor(
        [&] {
            return programLog().find("message-loop-monotonic-ms=") != std::string::npos ||
                   !program->running();
        },
        60s))
        << report();
    ASSERT_TRUE(program->running()) << report();
    auto window = geometry(mainWindow);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->width, 252);
    EXPECT_EQ(window->height, 525);
    origin = {window->x, window->y};

    // ---- sign in with the account, the password and Enter
    click(kAccountBox);
    type("10001");
    click(kPasswordBox);
    type("demo1234");
    const std::string loginPicture = picture("login", mainWindow);
    x.run("xdotool key Return");
    ASSERT_TRUE(waitFor([&] { return !store->activeRegistrations("10001").empty(); }, 30s))
        << "no registration" << report();
    const auto registrations = store->activeRegistrations("10001");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].source.rfind("127.0.0.1:", 0), 0u) << registrations[0].source;
    // The signed-in layout is up once the account is recorded as the last user.
    ConfigStore config(dataDir + "/Phone.cfg");
    ASSERT_TRUE(
        waitFor([&] { return config.readString("application", "last_user") == "10001"; }, 30s))
        << report();

    // ---- dial 8800 on the pad and press the call button
    press("8800");
    click(kCallButton);
    ASSERT_TRUE(waitFor(
        [&] {
            return serviceLog().find("call 10001 -> 8800 answered") != std::string::npos ||
                   !program->running();
        },
        30s))
        << "the echo line did not answer what was dialled" << report();
    const auto answeredAt = std::chrono::steady_clock::now();

    // Our own tone comes back from the echo line into the loudspeaker file.
    ASSERT_TRUE(waitFor([&] { return recentTone(kToneHz) > 500; }, 20s))
        << "no echo: " << recentTone(kToneHz) << report();
    const double echoed = recentTone(kToneHz);
    const double off = recentTone(kOffToneHz);
    std::printf("echoed tone: %.0f at %d Hz, %.0f at %d Hz\n", echoed, kToneHz, off, kOffToneHz);
    EXPECT_GT(echoed, 10 * std::max(off, 1.0));

    // The call lasts more than 5 s (statistics are uploaded only for such calls); meanwhile a key
    // goes out as DTMF and the panel's clock runs.
    auto untilCallAge = [&](std::chrono::milliseconds age) {
        while (std::chrono::steady_clock::now() - answeredAt < age)
            std::this_thread::sleep_for(50ms);
    };
    untilCallAge(1500ms);
    press("5");
    untilCallAge(3000ms);
    const std::string callPicture = picture("call", mainWindow);
    untilCallAge(6500ms);
    EXPECT_GT(recentTone(kToneHz, 4), 500) << "the echo stopped during the call";
    click(kCallButton);

    // ---- what the service recorded: the call, its key, its bill and the statistics
    ASSERT_TRUE(waitFor([&] { return store->calls("10001").size() == 1; }, 30s))
        << "the call was not ended" << report();
    const server::CallRecord call = store->calls("10001")[0];
    EXPECT_EQ(call.dialled, "8800");
    EXPECT_EQ(call.dtmf, "5");
    EXPECT_GT(call.durationMs, 5000);
    EXPECT_LT(call.durationMs, 60000);
    EXPECT_EQ(call.codec, "PCMA");
    bool charged = false;
    for (const auto& change : store->balanceChanges("10001"))
        charged = charged || (change.reason == "call" && change.amount < 0);
    EXPECT_TRUE(charged);
    EXPECT_LT(store->balance("10001").value_or(5000), 5000);
    ASSERT_TRUE(waitFor([&] { return !store->callStatistics("10001").empty(); }, 30s))
        << "no statistics upload" << report();
    const server::CallStatistics stats = store->callStatistics("10001")[0];
    EXPECT_EQ(stats.dest, "8800");
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(stats.body, body)) << stats.body;
    EXPECT_GT(body["packet_sent"].asInt(), 0) << stats.body;
    EXPECT_GT(body["packet_recv"].asInt(), 0) << stats.body;

    // ---- the settings from the call panel, then closed by their close button
    click(kSettingsLink);
    std::vector<std::string> settings;
    ASSERT_TRUE(
        waitFor([&] { return !(settings = visibleWindows(u8s(u8"^系统设置$"))).empty(); }, 20s))
        << "no settings dialog" << report();
    auto dialog = geometry(settings[0]);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(dialog->width, 450);
    EXPECT_EQ(dialog->height, 388);
    const std::string settingsPicture = picture("settings", settings[0]);
    clickScreen(dialog->x + dialog->width - 21, dialog->y + 11);
    EXPECT_TRUE(waitFor([&] { return visibleWindows(u8s(u8"^系统设置$")).empty(); }, 20s))
        << "the settings dialog stayed" << report();

    // ---- sign out through the task menu's "注销" (the middle item)
    ASSERT_NO_FATAL_FAILURE(chooseFromTaskMenu(0.5));
    ASSERT_TRUE(waitFor([&] { return store->activeRegistrations("10001").empty(); }, 30s))
        << "no unregistration" << report();
    const std::string info = dataDir + "/Users/10001/Info.ini";
    ConfigStore history(info);
    ASSERT_TRUE(
        waitFor([&] { return history.readString("recent_list", "recent_count") == "1"; }, 20s))
        << readFile(info) << report();
    EXPECT_TRUE(program->running());

    // ---- leave through "退出" (the last item)
    ASSERT_NO_FATAL_FAILURE(chooseFromTaskMenu(0, 12));
    auto code = program->wait(30s);
    ASSERT_TRUE(code.has_value()) << "the program did not end" << report();
    EXPECT_EQ(*code, 2) << report();

    // ---- the files the user keeps
    EXPECT_EQ(config.readString("application", "last_user"), "10001");
    const std::string entry = history.readString("recent_list", "recent1");
    EXPECT_EQ(entry.rfind("加入通讯录|8800|", 0), 0u) << entry;
    EXPECT_EQ(entry.substr(entry.rfind('|') + 1), formatDuration(call.durationMs / 1000))
        << "the billed duration " << entry;
    EXPECT_EQ(history.readString("user", "account"), "10001");
    EXPECT_EQ(history.readString("user", "save_password"), "0");
    EXPECT_EQ(history.readString("user", "password"), "");
    EXPECT_EQ(std::filesystem::status(info).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // ---- what the screen showed
    expectNotBlank(loginPicture, 252, 525);
    expectNotBlank(callPicture, 252, 525);
    expectNotBlank(settingsPicture, 450, 388);
    EXPECT_NE(QImage(QString::fromStdString(loginPicture)),
              QImage(QString::fromStdString(callPicture)));
    std::printf("pictures in %s\n", PICTURES_DIR);
}

}  // namespace
