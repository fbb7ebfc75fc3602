#include "media/AudioFileDevices.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/VirtualCard.h"
#include "media/Wav.h"

namespace tellaro::media {
namespace {

constexpr int kAudioFileLeadMs = 20;

// Everything played to the device goes into one file for the whole run. Playbacks follow one
// another; one that starts while another is open (a key tone during a call) is mixed in from
// that point, as a listener would hear both.
class AudioFileSink : public PcmSink, public std::enable_shared_from_this<AudioFileSink> {
  public:
    explicit AudioFileSink(std::shared_ptr<WavFileWriter> file) : file_(std::move(file)) {}
    int sampleRate() const override { return file_->sampleRate(); }

    std::shared_ptr<PcmWriter> open() override {
        std::lock_guard lock(mutex_);
        uint64_t anchor = file_->length();
        if (!open_.empty()) {
            anchor = 0;
            for (const auto& w : open_) anchor = std::max(anchor, w->end);
        }
        auto writer = std::make_shared<Writer>(shared_from_this(), anchor);
        open_.push_back(writer.get());
        return writer;
    }

  private:
    struct Writer : PcmWriter {
        Writer(std::shared_ptr<AudioFileSink> sink, uint64_t at) : sink(std::move(sink)), end(at) {}
        ~Writer() override {
            std::lock_guard lock(sink->mutex_);
            auto& v = sink->open_;
            v.erase(std::remove(v.begin(), v.end(), this), v.end());
        }
        void write(const int16_t* samples, size_t count) override {
            uint64_t at;
            {
                std::lock_guard lock(sink->mutex_);
                at = end;
                end += count;
            }
            sink->file_->mixAt(at, samples, count);
        }
        std::shared_ptr<AudioFileSink> sink;
        uint64_t end;
    };

    std::shared_ptr<WavFileWriter> file_;
    std::mutex mutex_;
    std::vector<Writer*> open_;
};

}  // namespace

void addAudioFileDevices(MSSndCardManager* manager) {
    std::vector<MSSndCard*> cards;
    if (const char* in = std::getenv("TELLARO_AUDIO_IN"); in != nullptr && *in != '\0') {
        PcmClip clip;
        std::string error;
        if (!readWavFile(in, clip, &error)) {
            ms_error("TELLARO_AUDIO_IN: %s: %s; no audio-file capture device", in, error.c_str());
        } else if (clip.sampleRate != 8000 && clip.sampleRate != 16000) {
            ms_error("TELLARO_AUDIO_IN: %s: %d Hz; only 8000 or 16000 Hz are played", in,
                     clip.sampleRate);
        } else if (clip.samples.empty()) {
            ms_error("TELLARO_AUDIO_IN: %s holds no samples; no audio-file capture device", in);
        } else {
            VirtualCardSpec spec;
            spec.name = kAudioFileDeviceName;
            // One packet's worth, as a file source reads it at once: the call's first packet
            // leaves on the graph's first ticks, not 20 ms of clock later.
            spec.leadMs = kAudioFileLeadMs;
            spec.source = std::make_shared<ClipSource>(
                std::make_shared<const std::vector<int16_t>>(std::move(clip.samples)),
                clip.sampleRate, true);
            cards.push_back(createVirtualCard(spec));
        }
    }
    if (const char* out = std::getenv("TELLARO_AUDIO_OUT"); out != nullptr && *out != '\0') {
        auto file = std::make_shared<WavFileWriter>(out, 8000);
        std::string error;
        if (!file->open(&error)) {
            ms_error("TELLARO_AUDIO_OUT: %s; no audio-file playback device", error.c_str());
        } else {
            VirtualCardSpec spec;
            spec.name = kAudioFileDeviceName;
            spec.sink = std::make_shared<AudioFileSink>(file);
            cards.push_back(createVirtualCard(spec));
        }
    }
    // Prepended in reverse so that capture comes before playback, both before the system's.
    for (auto it = cards.rbegin(); it != cards.rend(); ++it) {
        ms_snd_card_manager_prepend_card(manager, *it);
        ms_snd_card_unref(*it);
    }
}

}  // namespace tellaro::media
