// RIFF/WAVE reading and an incrementally written WAVE file whose header is valid at every moment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tellaro::media {

struct PcmClip {
    int sampleRate = 0;
    std::vector<int16_t> samples;  // mono
};

// Parses a PCM WAVE image: mono, 16-bit, any rate. Returns false with `error` set otherwise.
bool parseWav(std::string_view bytes, PcmClip& clip, std::string* error = nullptr);
bool readWavFile(const std::string& path, PcmClip& clip, std::string* error = nullptr);
// A complete mono 16-bit WAVE image.
std::string makeWav(const std::vector<int16_t>& samples, int sampleRate);

// A mono 16-bit WAVE file that grows as samples are written. Samples go to absolute positions;
// writing inside what exists mixes (adds, saturating), writing past the end pads with silence.
// The header is rewritten after each write, so the file is a valid WAVE file at every moment.
class WavFileWriter {
  public:
    WavFileWriter(std::string path, int sampleRate);
    ~WavFileWriter();
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    // Creates (truncates) the file; false when it cannot be written.
    bool open(std::string* error = nullptr);
    bool isOpen() const;
    int sampleRate() const { return rate_; }
    // Samples in the file so far.
    std::uint64_t length() const;
    void mixAt(std::uint64_t position, const int16_t* samples, size_t count);

  private:
    void writeHeaderLocked();
    std::string path_;
    int rate_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

}  // namespace tellaro::media
