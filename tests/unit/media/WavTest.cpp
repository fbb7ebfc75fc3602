// WAVE reading and the growing WAVE file of the audio-file playback device.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "media/Wav.h"

namespace tellaro::media {
namespace {

// The samples include both ends of the 16-bit range, so a sign or byte-order mistake would show in
// the round trip.
TEST(Wav, RoundTripAndRefusals) {
    const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
    PcmClip clip;
    ASSERT_TRUE(parseWav(makeWav(samples, 16000), clip));
    EXPECT_EQ(clip.sampleRate, 16000);
    EXPECT_EQ(clip.samples, samples);

    struct Bad {
        std::string bytes;
        const char* why;
    };
    std::string stereo = makeWav(samples, 8000);
    // Each variant changes the low byte of one field in the 44-byte header: 22 is the channel
    // count, 34 the bits per sample and 20 the format tag.
    stereo[22] = 2;
    std::string eightBit = makeWav(samples, 8000);
    eightBit[34] = 8;
    std::string alaw = makeWav(samples, 8000);
    alaw[20] = 6;
    for (const Bad& b : {Bad{"", "empty"}, Bad{"RIFF1234WAVX", "not WAVE"}, Bad{stereo, "stereo"},
                         Bad{eightBit, "8-bit"}, Bad{alaw, "A-law"},
                         Bad{makeWav(samples, 8000).substr(0, 30), "truncated format"}}) {
        std::string error;
        EXPECT_FALSE(parseWav(b.bytes, clip, &error)) << b.why;
        EXPECT_FALSE(error.empty()) << b.why;
    }
}

// The file is read back while the writer still has it open, so each mixAt must leave the header's
// sizes in step with the data on disk.
TEST(Wav, GrowingFileIsValidAtEveryStepAndMixesOverlaps) {
    testing::TempDir dir;
    const std::string path = dir.file("out.wav");
    WavFileWriter w(path, 8000);
    ASSERT_TRUE(w.open());
    PcmClip clip;
    ASSERT_TRUE(readWavFile(path, clip));  // valid while still empty
    EXPECT_TRUE(clip.samples.empty());

    const std::vector<int16_t> a(100, 1000);
    w.mixAt(0, a.data(), a.size());
    ASSERT_TRUE(readWavFile(path, clip));
    EXPECT_EQ(clip.samples.size(), 100u);

    // Past the end: silence in between.
    w.mixAt(150, a.data(), 10);
    ASSERT_TRUE(readWavFile(path, clip));
    ASSERT_EQ(clip.samples.size(), 160u);
    EXPECT_EQ(clip.samples[120], 0);
    EXPECT_EQ(clip.samples[155], 1000);

    // Overlapping: mixed and saturated.
    const std::vector<int16_t> loud(20, 32000);
    // Covers samples 90 to 109. Up to 99 it meets the first block, and 1000 + 32000 is limited to
    // 32767. From 100 on it falls on silence and stays 32000. It ends before 160, so the file does
    // not grow.
    w.mixAt(90, loud.data(), loud.size());
    ASSERT_TRUE(readWavFile(path, clip));
    EXPECT_EQ(clip.samples[95], 32767);
    EXPECT_EQ(clip.samples[105], 32000);
    EXPECT_EQ(clip.samples.size(), 160u);

    // A missing parent folder makes open fail with a message; it is not created.
    WavFileWriter bad(dir.file("no/such/dir/x.wav"), 8000);
    std::string error;
    EXPECT_FALSE(bad.open(&error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tellaro::media
