// The audio engine with test sound cards only: refusals and their boxes, the choice of devices,
// levels and mutes, the statistics, and a device that hangs while closing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "app/EngineRoutes.h"
#include "core/ConfigStore.h"
#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"
#include "platform/testing/MessageBoxRecorder.h"

namespace tellaro {
namespace {

using namespace std::chrono_literals;
using testing::TestSoundCard;

// The engine is one object for the whole process, so its statistics outlive a test. This records
// whether a call has been tried, whatever order the tests run in.
bool g_callMade = false;

// Runs all tests against the one shared engine, so each test has to begin and end with it stopped
// and without devices. Settings live in a folder per test, and the box recorder is a member, so
// neither passes anything on to the next test.
class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testing::useTestDevicesOnly();
        AudioEngine::instance().init();
        // The engine's problems reach the user as the program routes them.
        AudioEngine::instance().setEvents(&windowRoutes());
    }
    void SetUp() override {
        AppConfig.setPath(dir_.file("Phone.cfg"));
        // Stopped before the devices are forgotten, since a running stream still uses them.
        engine().stop();
        testing::forgetEngineDevices();
    }
    void TearDown() override {
        engine().stop();
        testing::forgetEngineDevices();
        AppConfig.setPath("");
    }
    static AudioEngine& engine() { return AudioEngine::instance(); }
    bool startTo(int port, int payload = 8) {
        // Set even if the start is then refused; that can only skip the check for null statistics,
        // not make it fail wrongly.
        g_callMade = true;
        return engine().start(testing::freeRtpPort(), "127.0.0.1", port, payload, nullptr, 60, true,
                              0);
    }
    // Describes a card that can do just one direction, which the tests on choosing devices need.
    static TestSoundCard::Options only(const char* name, bool capture, bool playback) {
        TestSoundCard::Options o;
        o.name = name;
        o.capture = capture;
        o.playback = playback;
        return o;
    }

    testing::TempDir dir_;
    testing::MessageBoxRecorder boxes_;
};

TEST_F(Engine, StatsAreNullBeforeAnyCallAndAfterEachStart) {
    if (!g_callMade) {
        EXPECT_TRUE(engine().stats().isNull());
    }
    TestSoundCard card;
    ASSERT_TRUE(card.install());
    testing::RtpEcho echo;
    ASSERT_TRUE(startTo(echo.port()));
    // A start clears the statistics and a stop fills them in, so they are null for as long as a
    // call runs.
    EXPECT_TRUE(engine().stats().isNull());
    engine().stop();
    EXPECT_TRUE(engine().stats().isObject());
    ASSERT_TRUE(startTo(echo.port()));
    EXPECT_TRUE(engine().stats().isNull());
}

TEST_F(Engine, RefusalsAndTheirBoxes) {
    struct Case {
        int payload;
        bool withDevice;
        const char* text;  // nullptr: no box
        const char* caption;
    };
    // With a device present, 101 and 3 are refused silently and 99 with the codec box. 8 and 18
    // get as far as the devices and fail there because no card is installed.
    const Case cases[] = {
        {101, true, nullptr, nullptr},
        {3, true, nullptr, nullptr},
        {99, true, "编解码器错误!\n", "Error"},
        {8, false, "请设置音频设备!\n", "Error"},
        {18, false, "请设置音频设备!\n", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        boxes_.clear();
        // Together with the card going out of scope at the end of each turn, this makes sure a
        // case without a device really has none.
        testing::forgetEngineDevices();
        std::unique_ptr<TestSoundCard> card;
        if (c.withDevice) {
            card = std::make_unique<TestSoundCard>();
            ASSERT_TRUE(card->install());
        }
        // Nothing listens on this port, and nothing needs to, as every case is refused.
        EXPECT_FALSE(startTo(40000, c.payload));
        EXPECT_FALSE(engine().running());
        if (c.text == nullptr) {
            EXPECT_EQ(boxes_.count(), 0u);
        } else {
            // An assertion that stops here, because the next lines index the first box.
            ASSERT_EQ(boxes_.count(), 1u);
            EXPECT_EQ(boxes_.boxes()[0].text, c.text);
            EXPECT_EQ(boxes_.boxes()[0].caption, c.caption);
        }
    }
}

TEST_F(Engine, DevicesFromTheSettingsOrTheFirstCapable) {
    TestSoundCard speaker(only("Speaker", false, true));
    TestSoundCard two(only("Mic two", true, false));
    TestSoundCard one(only("Mic one", true, false));
    // Cards are listed newest first, so they are installed in the reverse of the order wanted.
    ASSERT_TRUE(speaker.install());
    ASSERT_TRUE(two.install());
    ASSERT_TRUE(one.install());  // list: Mic one, Mic two, Speaker

    std::vector<std::string> names;
    EXPECT_EQ(engine().listCaptureCards(names), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"Mic one", "Mic two"}));
    // Emptied so that the comparison sees the second call's names alone.
    names.clear();
    EXPECT_EQ(engine().listPlaybackCards(names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"Speaker"}));

    struct Case {
        const char* captureIndex;  // nullptr: not in the settings
        TestSoundCard* expected;
    };
    testing::RtpEcho echo;
    // Index 1 is Mic two. Index 2 is Speaker in the full list and past the end among the
    // microphones, so the first capable card is used either way. 4294967295 is the largest 32-bit
    // unsigned value and would turn into -1 as an int; it must fall back as well.
    for (const Case& c :
         {Case{nullptr, &one}, Case{"1", &two}, Case{"2", &one}, Case{"4294967295", &one}}) {
        SCOPED_TRACE(c.captureIndex ? c.captureIndex : "missing");
        // Drops the devices of the previous turn, so that this turn's setting decides.
        testing::forgetEngineDevices();
        if (c.captureIndex) AppConfig.writeString("audio_config", "capture_index", c.captureIndex);
        AppConfig.writeString("audio_config", "play_index", "7");  // past the list: the first
        ASSERT_TRUE(startTo(echo.port()));
        EXPECT_EQ(c.expected->openCaptures(), 1);
        // Picks the microphone that was not expected and checks that it stayed closed.
        EXPECT_EQ((c.expected == &one ? two : one).openCaptures(), 0);
        EXPECT_EQ(speaker.openPlaybacks(), 1);
        engine().stop();
        // One sum covers all three cards: a single stream left open makes it non-zero.
        EXPECT_EQ(one.openCaptures() + two.openCaptures() + speaker.openPlaybacks(), 0);
    }

    // A choice made by name stays for later calls; names match exactly.
    testing::forgetEngineDevices();
    // Differs from the card's name in case alone. The next name does exist, but that card can't
    // capture.
    EXPECT_FALSE(engine().selectCaptureCard("mic two"));
    EXPECT_FALSE(engine().selectCaptureCard("Speaker"));
    EXPECT_TRUE(engine().selectCaptureCard("Mic two"));
    EXPECT_TRUE(engine().selectPlaybackCard("Speaker"));
    // Index 0 would mean Mic one, so Mic two opening below shows that the choice by name wins over
    // the settings.
    AppConfig.writeString("audio_config", "capture_index", "0");
    ASSERT_TRUE(startTo(echo.port()));
    EXPECT_EQ(two.openCaptures(), 1);
}

TEST_F(Engine, OnlyOneSideChosenStillGetsTheOther) {
    TestSoundCard card;
    ASSERT_TRUE(card.install());
    // The name a card has when it is made without options. Playback is left unchosen on purpose.
    EXPECT_TRUE(engine().selectCaptureCard("Test card"));
    testing::RtpEcho echo;
    ASSERT_TRUE(startTo(echo.port()));
    EXPECT_EQ(card.openPlaybacks(), 1);
    EXPECT_EQ(card.openCaptures(), 1);
}

TEST_F(Engine, LevelsAndMutesActOnTheFirstCapableDevice) {
    // No card is installed yet, and -1 stands for no level to report.
    EXPECT_EQ(engine().speakerLevel(), -1);
    EXPECT_EQ(engine().micLevel(), -1);
    engine().setSpeakerLevel(10);  // nothing to act on: nothing happens
    engine().muteMic(true);

    TestSoundCard both;
    TestSoundCard speaker(only("Speaker", false, true));
    TestSoundCard mic(only("Mic", true, false));
    // Installed first and so listed last: this card can do both directions but is the first choice
    // for neither, which makes it the control whose values must not move.
    ASSERT_TRUE(both.install());
    ASSERT_TRUE(speaker.install());
    ASSERT_TRUE(mic.install());  // list: Mic, Speaker, Test card
    // The device chosen for calls does not matter.
    EXPECT_TRUE(engine().selectPlaybackCard("Test card"));

    engine().setSpeakerLevel(37);
    engine().setMicLevel(142);  // clamped
    EXPECT_EQ(engine().speakerLevel(), 37);
    EXPECT_EQ(engine().micLevel(), 100);
    EXPECT_EQ(speaker.level(MS_SND_CARD_MASTER), 37);
    EXPECT_EQ(both.level(MS_SND_CARD_MASTER), 100);
    // A card can read 100 without being touched, as the control does, so 42 is what proves that
    // the level reaches the microphone.
    engine().setMicLevel(42);
    EXPECT_EQ(mic.level(MS_SND_CARD_CAPTURE), 42);
    EXPECT_EQ(both.level(MS_SND_CARD_CAPTURE), 100);

    engine().muteSpeaker(true);
    engine().muteMic(true);
    EXPECT_TRUE(speaker.muted(MS_SND_CARD_MASTER_MUTE));
    EXPECT_TRUE(mic.muted(MS_SND_CARD_CAPTURE_MUTE));
    // The control stays unmuted even though it is the card chosen for playback.
    EXPECT_FALSE(both.muted(MS_SND_CARD_MASTER_MUTE));
    EXPECT_FALSE(both.muted(MS_SND_CARD_CAPTURE_MUTE));
    engine().muteSpeaker(false);
    EXPECT_FALSE(speaker.muted(MS_SND_CARD_MASTER_MUTE));
}

TEST_F(Engine, SecondStartKeepsTheFirstStream) {
    TestSoundCard card;
    ASSERT_TRUE(card.install());
    testing::RtpEcho first, second;
    ASSERT_TRUE(startTo(first.port()));
    // Address, port and payload all differ from the first call. The start still reports success,
    // but the checks below find the first call's values.
    EXPECT_TRUE(engine().start(testing::freeRtpPort(), "127.0.0.2", second.port(), 18, nullptr, 60,
                               true, 0));
    EXPECT_TRUE(engine().running());
    EXPECT_EQ(engine().remoteAddress(), "127.0.0.1");
    EXPECT_EQ(engine().remotePort(), first.port());
    EXPECT_EQ(engine().payloadType(), 8);
    EXPECT_EQ(card.openPlaybacks(), 1);
}

TEST_F(Engine, StatisticsOfACallHaveExactlyTheEightMembers) {
    // There is no call to reset yet; the same answer is expected again after the stop.
    EXPECT_FALSE(engine().resetStats());
    TestSoundCard card;
    card.setCapture(testing::tone(1000, 500));
    ASSERT_TRUE(card.install());
    testing::RtpEcho echo;
    ASSERT_TRUE(startTo(echo.port()));
    // Waits up to 400 times 10 ms, four seconds, but goes on as soon as 20 packets have come back.
    // The assertion after it tells a time-out from success.
    for (int i = 0; i < 400 && echo.echoed() < 20; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(echo.echoed(), 20u);
    EXPECT_TRUE(engine().resetStats());
    // The echo's own count is not reset, so 40 here means about 20 more packets since the reset.
    for (int i = 0; i < 400 && echo.echoed() < 40; ++i) std::this_thread::sleep_for(10ms);
    engine().stop();
    EXPECT_FALSE(engine().running());
    EXPECT_FALSE(engine().resetStats());

    const Json::Value stats = engine().stats();
    ASSERT_TRUE(stats.isObject());
    auto names = stats.getMemberNames();
    // Sorted so that the comparison depends on the names alone and not on their order.
    std::sort(names.begin(), names.end());
    // Pins the exact spelling of the keys too, "unavaillable" included.
    EXPECT_EQ(names,
              (std::vector<std::string>{"bad", "cum_packet_loss", "discarded", "outoftime",
                                        "packet_recv", "packet_sent", "recv", "unavaillable"}));
    for (const auto& n : names) EXPECT_TRUE(stats[n].isInt()) << n;
    EXPECT_GT(stats["packet_sent"].asInt(), 0);
    EXPECT_GT(stats["packet_recv"].asInt(), 0);
    EXPECT_GT(stats["recv"].asInt(), 0);
    // Counted from the reset on: far fewer than the 40+ packets sent in all.
    EXPECT_LT(stats["packet_sent"].asInt(), static_cast<int>(echo.echoed()) + 5);
    EXPECT_EQ(stats["unavaillable"].asInt(), 0);
    EXPECT_EQ(stats["bad"].asInt(), 0);
    // A second stop changes nothing.
    engine().stop();
    EXPECT_EQ(engine().stats(), stats);
}

TEST_F(Engine, AHungDeviceDoesNotHoldTheWindowThread) {
    TestSoundCard card;
    ASSERT_TRUE(card.install());
    testing::RtpEcho echo;
    ASSERT_TRUE(startTo(echo.port()));
    // Switched on after the call has started, so the stop is what meets the hanging device.
    card.hangOnClose(true);
    const auto t0 = std::chrono::steady_clock::now();
    engine().stop();  // the test thread is the window thread here
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The stop has to give up waiting on its own, because the device is not released until further
    // down.
    EXPECT_LT(waited, 8s);
    // Proves that the device was still stuck when stop() came back, so the time measured really is
    // that of a hang.
    EXPECT_TRUE(card.hanging());
    // The call is over for everyone: its statistics are there.
    EXPECT_FALSE(engine().running());
    EXPECT_TRUE(engine().stats().isObject());
    // While the device hangs, the window gets answers at once.
    const auto t1 = std::chrono::steady_clock::now();
    // The same -1 as with no card at all, so a caller can't tell the two apart.
    EXPECT_EQ(engine().speakerLevel(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);

    card.release();
    // Once the device lets go, the media thread finishes the teardown and answers again.
    int level = -1;
    // Polls for at most 1000 times 10 ms, ten seconds. A real level is never -1, so the first one
    // ends the loop.
    for (int i = 0; i < 1000 && level == -1; ++i) {
        level = engine().speakerLevel();
        if (level == -1) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(level, 100);
    EXPECT_EQ(card.openPlaybacks(), 0);
    // A new call must be possible after the hang, which shows that the late teardown left the
    // engine usable.
    ASSERT_TRUE(startTo(echo.port()));
}

}  // namespace
}  // namespace tellaro
