// The sound cues: the committed WAVE files are what the generator makes, each holds its DTMF pair
// (ITU-T Q.23) at the right length, and playWaveResource plays them on the default output device.
#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <thread>

#include "SoundGen.h"
#include "TestUtil.h"
#include "media/AudioEngine.h"
#include "media/SoundCues.h"
#include "media/Wav.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"

namespace tellaro {
namespace {

using namespace std::chrono_literals;

media::PcmClip resource(int id) {
    QFile f(QStringLiteral(":/wave/%1").arg(id));
    media::PcmClip clip;
    if (!f.open(QIODevice::ReadOnly)) return clip;
    const QByteArray bytes = f.readAll();
    EXPECT_TRUE(media::parseWav(
        std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), clip));
    return clip;
}

TEST(SoundCues, ResourcesAreTheGeneratedTonesAtTheirLengths) {
    const std::vector<int> ids = {315, 316, 317, 318, 319, 320, 321,
                                  322, 323, 324, 325, 326, 327, 329};
    ASSERT_EQ(soundgen::cues().size(), ids.size());
    for (const auto& cue : soundgen::cues()) {
        SCOPED_TRACE(cue.id);
        EXPECT_NE(std::find(ids.begin(), ids.end(), cue.id), ids.end());
        // The committed file is byte for byte what the generator writes.
        const std::string committed = testing::readFile(std::string(TELLARO_SOUNDS_DIR) + "/" +
                                                        std::to_string(cue.id) + ".wav");
        EXPECT_EQ(committed, soundgen::wave(cue));

        const media::PcmClip clip = resource(cue.id);
        EXPECT_EQ(clip.sampleRate, 8000);
        EXPECT_EQ(clip.samples.size(), static_cast<size_t>(cue.milliseconds) * 8);
        // Both tones of the pair are there at equal strength, and nothing between them.
        const size_t n = clip.samples.size() - 160;
        const double low = testing::toneAmplitude(clip.samples, 80, n, 8000, cue.lowHz);
        const double high = testing::toneAmplitude(clip.samples, 80, n, 8000, cue.highHz);
        EXPECT_GT(low, 8000);
        EXPECT_NEAR(low, high, 0.1 * low);
        EXPECT_LT(testing::toneAmplitude(clip.samples, 80, n, 8000, (cue.lowHz + cue.highHz) / 2),
                  0.1 * low);
    }
    // The ring-back cue lasts about 1.95 s; the call button's click 100 ms.
    EXPECT_EQ(resource(327).samples.size(), 15600u);
    EXPECT_EQ(resource(329).samples.size(), 800u);
    // An id that is no cue plays nothing and does not fail.
    playWaveResource(328);
}

class CuePlayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testing::useTestDevicesOnly();
        AudioEngine::instance().init();
    }
};

TEST_F(CuePlayer, NothingToPlayOnReturnsAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) playWaveResource(316);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(CuePlayer, PlaysOnTheFirstOutputAndANewCueCutsTheOldOne) {
    testing::TestSoundCard::Options options;
    options.name = "Speaker";
    options.capture = false;
    testing::TestSoundCard speaker(options);
    testing::TestSoundCard::Options other = options;
    other.name = "Second speaker";
    testing::TestSoundCard second(other);
    ASSERT_TRUE(second.install());
    ASSERT_TRUE(speaker.install());  // first in the list

    const auto t0 = std::chrono::steady_clock::now();
    playWaveResource(327);                                    // ring-back, 1.95 s
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // asynchronous
    ASSERT_TRUE(speaker.waitForPlayed(2400, 10s));
    playWaveResource(316);  // key 1 cuts it short
    ASSERT_TRUE(speaker.waitForPlayed(2400 + 1600 + 800, 10s));
    for (int i = 0; i < 300 && speaker.openPlaybacks() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(speaker.openPlaybacks(), 0);  // closed after the last one ended
    EXPECT_EQ(second.playedCount(), 0u);

    const auto played = speaker.played();
    // Far less than the whole ring-back went out, and the key tone followed in full.
    EXPECT_LT(played.size(), 15600u);
    size_t start = 0;
    while (start < played.size() && testing::toneAmplitude(played, start, 400, 8000, 697) < 3000)
        start += 80;
    ASSERT_LT(start + 1600, played.size());
    EXPECT_GT(testing::toneAmplitude(played, start, 400, 8000, 440), 0);
    EXPECT_GT(testing::toneAmplitude(played, start + 400, 1000, 8000, 1209), 8000);
    EXPECT_LT(testing::toneAmplitude(played, start + 400, 1000, 8000, 480), 500);
    // Before the key tone: the ring-back.
    EXPECT_GT(testing::toneAmplitude(played, 400, 1600, 8000, 480), 8000);
}

}  // namespace
}  // namespace tellaro
