// The audio-file devices carry a WAVE file through a call: a tone in TELLARO_AUDIO_IN, sent over
// RTP to an echo, comes back into TELLARO_AUDIO_OUT.
#include <gtest/gtest.h>

#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/msticker.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "media/AudioEngine.h"
#include "media/AudioEngineInternal.h"
#include "media/AudioFileDevices.h"
#include "media/MediaThread.h"
#include "media/SoundCues.h"
#include "media/Wav.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"

namespace tellaro {
namespace {

using namespace std::chrono_literals;

class AudioFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir;
        // 16 kHz in: the stream resamples it to the codec's 8 kHz.
        const auto in = testing::tone(700, 1000, 16000, 9000);
        testing::writeFile(dir_->file("in.wav"), media::makeWav(in, 16000));
        in_ = new testing::ScopedEnv("TELLARO_AUDIO_IN", dir_->file("in.wav"));
        out_ = new testing::ScopedEnv("TELLARO_AUDIO_OUT", dir_->file("out.wav"));
        testing::useTestDevicesOnly();
        AudioEngine::instance().init();
    }
    static void TearDownTestSuite() {
        AudioEngine::instance().stop();
        delete in_;
        delete out_;
        delete dir_;
    }
    static testing::TempDir* dir_;
    static testing::ScopedEnv* in_;
    static testing::ScopedEnv* out_;
};
testing::TempDir* AudioFiles::dir_ = nullptr;
testing::ScopedEnv* AudioFiles::in_ = nullptr;
testing::ScopedEnv* AudioFiles::out_ = nullptr;

TEST_F(AudioFiles, ComeFirstAndCarryAToneThroughAnEcho) {
    std::vector<std::string> capture, playback;
    AudioEngine::instance().listCaptureCards(capture);
    AudioEngine::instance().listPlaybackCards(playback);
    EXPECT_EQ(capture, (std::vector<std::string>{"Audio file"}));
    EXPECT_EQ(playback, (std::vector<std::string>{"Audio file"}));

    media::PcmClip clip;
    ASSERT_TRUE(media::readWavFile(dir_->file("out.wav"), clip));  // a valid file before any call
    EXPECT_TRUE(clip.samples.empty());

    testing::RtpEcho echo;
    ASSERT_TRUE(AudioEngine::instance().start(testing::freeRtpPort(), "127.0.0.1", echo.port(), 8,
                                              nullptr, 60, false, 0));
    // Valid while it grows.
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(media::readWavFile(dir_->file("out.wav"), clip));
        if (clip.samples.size() >= 16000) break;
    }
    AudioEngine::instance().stop();
    ASSERT_TRUE(media::readWavFile(dir_->file("out.wav"), clip));
    EXPECT_EQ(clip.sampleRate, 8000);
    ASSERT_GE(clip.samples.size(), 16000u);
    const size_t from = clip.samples.size() - 8000;
    const double level = testing::toneAmplitude(clip.samples, from, 8000, 8000, 700);
    EXPECT_GT(level, 1000);
    EXPECT_GT(level, 10 * testing::toneAmplitude(clip.samples, from, 8000, 8000, 1300));

    // What is played afterwards follows in the same file.
    const size_t before = clip.samples.size();
    playWaveResource(329);
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(media::readWavFile(dir_->file("out.wav"), clip));
        if (clip.samples.size() >= before + 800) break;
    }
    ASSERT_GE(clip.samples.size(), before + 800);
    EXPECT_GT(testing::toneAmplitude(clip.samples, before, 800, 8000, 941), 3000);
}

// A file has its samples at hand: capture starts one packet (20 ms) ahead, so the first packet need
// not wait for the clock, and from there keeps to real time without drifting further ahead.
TEST_F(AudioFiles, CaptureStartsOnePacketAheadThenKeepsTime) {
    std::vector<size_t> perTick;
    media::MediaThread::instance().run(
        [&perTick] {
            MSSndCardManager* manager = ms_factory_get_snd_card_manager(media::factory());
            MSSndCard* card = nullptr;
            for (const bctbx_list_t* it = manager->cards; it && !card; it = it->next) {
                auto* c = static_cast<MSSndCard*>(it->data);
                if ((c->capabilities & MS_SND_CARD_CAP_CAPTURE) &&
                    std::string(ms_snd_card_get_name(c)) == media::kAudioFileDeviceName)
                    card = c;
            }
            if (card == nullptr) return;
            MSFilter* f = ms_snd_card_create_reader(card);
            MSTicker ticker{};
            MSQueue out;
            ms_queue_init(&out);
            f->ticker = &ticker;
            f->outputs[0] = &out;
            f->desc->preprocess(f);
            // Ticks of the call's graph: 0, 8, 16 ... 1000 ms.
            for (uint64_t t = 0; t <= 1000; t += 8) {
                ticker.time = 5000 + t;
                f->desc->process(f);
                size_t samples = 0;
                while (mblk_t* m = ms_queue_get(&out)) {
                    samples += msgdsize(m) / 2;
                    freemsg(m);
                }
                perTick.push_back(samples);
            }
            f->desc->postprocess(f);
            f->outputs[0] = nullptr;
            f->ticker = nullptr;
            ms_filter_destroy(f);
        },
        15s, false);
    ASSERT_EQ(perTick.size(), 126u) << "no audio-file capture card";
    // The file is 16 kHz: 20 ms ahead is 320 samples, then 8 ms per tick is 128.
    EXPECT_EQ(perTick[0], 320u);
    EXPECT_EQ(perTick[1], 128u);
    size_t total = 0;
    for (size_t n : perTick) total += n;
    EXPECT_EQ(total, 320u + 16000u);
}

}  // namespace
}  // namespace tellaro
