// Sound cards of our own inside mediastreamer2's card list: the audio-file devices and the test
// card. Capture reads samples from a source in real time (paced by the graph's ticker); playback
// hands what would be heard to a sink. Levels and mutes are kept per card; mutes act on the audio.
#pragma once

#include <mediastreamer2/mssndcard.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tellaro::media {

// One open capture: successive calls give successive samples.
class PcmReader {
  public:
    virtual ~PcmReader() = default;
    virtual void read(int16_t* out, size_t count) = 0;
};
class PcmSource {
  public:
    virtual ~PcmSource() = default;
    virtual int sampleRate() const = 0;
    virtual std::shared_ptr<PcmReader> open() = 0;
};

// One open playback; closing it is destroying it.
class PcmWriter {
  public:
    virtual ~PcmWriter() = default;
    virtual void write(const int16_t* samples, size_t count) = 0;
};
class PcmSink {
  public:
    virtual ~PcmSink() = default;
    virtual int sampleRate() const = 0;
    virtual std::shared_ptr<PcmWriter> open() = 0;
};

struct CardControls {
    std::atomic<int> masterLevel{100};
    std::atomic<int> playbackLevel{100};
    std::atomic<int> captureLevel{100};
    std::atomic<bool> masterMute{false};
    std::atomic<bool> playbackMute{false};
    std::atomic<bool> captureMute{false};
};

struct VirtualCardSpec {
    std::string name;
    std::shared_ptr<PcmSource> source;  // capture capability when set
    std::shared_ptr<PcmSink> sink;      // playback capability when set
    std::shared_ptr<CardControls> controls = std::make_shared<CardControls>();
    // Capture starts this far ahead of the clock: a source whose samples are all at hand (a file)
    // need not make the first packet wait for them as a microphone must.
    int leadMs = 0;
};

// A new card (one reference, owned by the caller) with the given capabilities.
MSSndCard* createVirtualCard(const VirtualCardSpec& spec);
bool isVirtualCard(const MSSndCard* card);

// A free-standing real-time capture filter reading `source` (the sound cues' player).
struct _MSFilter* createSourceFilter(MSFactory* factory, std::shared_ptr<PcmSource> source);

// A source playing a clip from memory, looped or once then silence.
class ClipSource : public PcmSource {
  public:
    ClipSource(std::shared_ptr<const std::vector<int16_t>> samples, int rate, bool loop);
    int sampleRate() const override { return rate_; }
    std::shared_ptr<PcmReader> open() override;
    // Readers opened from this source that have passed the end of a one-shot clip.
    bool finished() const { return finished_.load(); }

  private:
    std::shared_ptr<const std::vector<int16_t>> samples_;
    int rate_;
    bool loop_;
    std::atomic<bool> finished_{false};
};

}  // namespace tellaro::media
