// Real RTP on loopback between the engine and a second stream, each with a test sound card: a
// tone captured on one side is found on the other, in each direction and each codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "media/AudioEngine.h"
#include "media/AudioEngineInternal.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"

namespace tellaro {
namespace {

using namespace std::chrono_literals;
using testing::TestSoundCard;

constexpr double kOurTone = 1000;  // what our microphone hears
constexpr double kFarTone = 440;   // what the far end's microphone hears
constexpr double kProbeHz = 1700;  // a frequency nobody sends

struct Codec {
    int payload;
    const char* name;
};

class LoopbackCall : public ::testing::TestWithParam<Codec> {
  protected:
    static void SetUpTestSuite() {
        testing::useTestDevicesOnly();
        AudioEngine::instance().init();
    }
    void TearDown() override {
        AudioEngine::instance().stop();
        testing::forgetEngineDevices();
    }
};

// Median amplitude of the `hz` component over 200 ms blocks from half a second in (past the
// jitter buffer's start) to the end: one concealed packet cannot sway it.
double medianAmplitude(const std::vector<int16_t>& played, double hz) {
    std::vector<double> levels;
    for (size_t from = 4000; from + 1600 <= played.size(); from += 1600)
        levels.push_back(testing::toneAmplitude(played, from, 1600, 8000, hz));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The tone is present when its component clearly stands above a frequency nobody sent. Returns
// its amplitude. The echo canceller's preprocessing takes a steady tone down by 15-35 dB, so
// presence is all that is asked of what went through it.
double expectTone(const std::vector<int16_t>& played, double hz, const char* where) {
    EXPECT_GE(played.size(), 12000u) << where;
    const double level = medianAmplitude(played, hz);
    const double probe = medianAmplitude(played, kProbeHz);
    std::printf("%s: %.0f Hz at %.0f, %.0f Hz at %.0f\n", where, hz, level, kProbeHz, probe);
    EXPECT_GT(level, 40) << where << ": " << hz << " Hz";
    EXPECT_GT(level, 20 * std::max(probe, 1.0))
        << where << ": " << hz << " Hz against " << kProbeHz << " Hz";
    return level;
}

TEST_P(LoopbackCall, ToneCrossesInBothDirections) {
    const Codec codec = GetParam();
    TestSoundCard ours;
    TestSoundCard::Options farOptions;
    farOptions.name = "Far end";
    TestSoundCard far(farOptions);
    ours.setCapture(testing::tone(kOurTone, 1000));
    far.setCapture(testing::tone(kFarTone, 1000));
    ASSERT_TRUE(ours.install());  // the engine's first device; the far end's card is used by name

    const int ourPort = testing::freeRtpPort();
    const int farPort = testing::freeRtpPort();
    ASSERT_NE(ourPort, farPort);
    testing::PeerStream peer;
    ASSERT_TRUE(peer.start(farPort, "127.0.0.1", ourPort, codec.payload, far));
    // As the call thread does: echo canceller on, 60 ms jitter compensation.
    bool started = false;
    std::thread call([&] {
        started = AudioEngine::instance().start(ourPort, "127.0.0.1", farPort, codec.payload,
                                                nullptr, 60, true, 0);
    });
    call.join();
    ASSERT_TRUE(started);
    if (codec.payload == 18) {
        EXPECT_EQ(media::runningEncoderName(), "MSG729Enc");
        EXPECT_EQ(media::runningDecoderName(), "MSG729Dec");
        EXPECT_EQ(peer.encoderName(), "MSG729Enc");
    }
    // Two and a half seconds of call on each side.
    EXPECT_TRUE(ours.waitForPlayed(20000, 20s));
    EXPECT_TRUE(far.waitForPlayed(20000, 20s));
    AudioEngine::instance().stop();
    peer.stop();

    expectTone(far.played(), kOurTone, "far end");
    // Our receive path has no echo canceller in the way: the 8000 sent arrive with gain 1.5.
    const double heard = expectTone(ours.played(), kFarTone, "our speaker");
    EXPECT_NEAR(heard, 12000, codec.payload == 18 ? 3000 : 1500);
    const Json::Value stats = AudioEngine::instance().stats();
    EXPECT_GT(stats["packet_sent"].asInt(), 50);
    EXPECT_GT(stats["packet_recv"].asInt(), 50);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopbackCall,
                         ::testing::Values(Codec{8, "PCMA"}, Codec{0, "PCMU"}, Codec{18, "G729"}),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tellaro
