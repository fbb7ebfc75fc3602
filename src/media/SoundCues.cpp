/*
 * Plays short clips from the Qt resources, one at a time, on the default playback card. The
 * calling thread loads and caches the clip, then posts it to the media thread, which builds a
 * graph of its own: clip source, a resampler if the rates differ, and the card's writer, driven by
 * a separate ticker. A 50 ms poll takes the graph down once the clip has had time to play out. The
 * playing cue is held in one global that only media-thread code touches, so it has no lock.
 */
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/msticker.h>

#include <QFile>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "media/AudioEngineInternal.h"
#include "media/MediaThread.h"
#include "media/VirtualCard.h"
#include "media/Wav.h"

namespace tellaro {
namespace {

using Clock = std::chrono::steady_clock;

// A null resampler means the source is linked straight to the writer; the teardown relies on that
// to undo the right links.
struct Cue {
    MSTicker* ticker = nullptr;
    MSFilter* source = nullptr;
    MSFilter* resampler = nullptr;
    MSFilter* writer = nullptr;
    Clock::time_point endsAt;
};

// Media thread only.
Cue* g_cue = nullptr;

// The lock is held through the load, so two threads asking for the same id cannot both read and
// parse it.
std::shared_ptr<const media::PcmClip> loadCue(int id) {
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<const media::PcmClip>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(id); it != cache.end()) return it->second;
    QFile file(QStringLiteral(":/wave/%1").arg(id));
    std::shared_ptr<media::PcmClip> clip;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        clip = std::make_shared<media::PcmClip>();
        std::string error;
        if (!media::parseWav(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                             *clip, &error)) {
            ms_error("sound cue %d: %s", id, error.c_str());
            clip.reset();
        }
    }
    // A failure is cached too, as null, so a missing or unreadable resource is tried once and
    // later calls return at once.
    cache[id] = clip;
    return clip;
}

// The earlier cue is stopped before anything can fail, so it ends even when the new one finds no
// factory, card or writer.
void startCue(const std::shared_ptr<const media::PcmClip>& clip) {
    media::stopCueOnMediaThread();
    MSFactory* factory = media::factory();
    if (!factory) return;
    // The default output: the first device that can play, whatever the calls use.
    MSSndCard* card =
        ms_snd_card_manager_get_default_playback_card(ms_factory_get_snd_card_manager(factory));
    if (!card) return;
    MSFilter* writer = ms_snd_card_create_writer(card);
    if (!writer) return;
    int rate = clip->sampleRate;
    int channels = 1;
    ms_filter_call_method(writer, MS_FILTER_SET_SAMPLE_RATE, &rate);
    ms_filter_call_method(writer, MS_FILTER_SET_NCHANNELS, &channels);
    // Preset to the clip's rate, so a writer that does not report its rate is taken to run at that
    // one and gets no resampler.
    int deviceRate = rate;
    ms_filter_call_method(writer, MS_FILTER_GET_SAMPLE_RATE, &deviceRate);

    auto* cue = new Cue;
    cue->writer = writer;
    auto samples = std::make_shared<const std::vector<int16_t>>(clip->samples);
    cue->source = media::createSourceFilter(
        factory, std::make_shared<media::ClipSource>(samples, rate, false));
    // The writer may have kept its own rate: a clip at 8000 Hz on a device at 48000 Hz is
    // converted from 8000 to 48000 here.
    if (deviceRate != rate) {
        cue->resampler = ms_factory_create_filter(factory, MS_RESAMPLE_ID);
        ms_filter_call_method(cue->resampler, MS_FILTER_SET_SAMPLE_RATE, &rate);
        ms_filter_call_method(cue->resampler, MS_FILTER_SET_OUTPUT_SAMPLE_RATE, &deviceRate);
        ms_filter_call_method(cue->resampler, MS_FILTER_SET_NCHANNELS, &channels);
        ms_filter_call_method(cue->resampler, MS_FILTER_SET_OUTPUT_NCHANNELS, &channels);
        ms_filter_link(cue->source, 0, cue->resampler, 0);
        ms_filter_link(cue->resampler, 0, cue->writer, 0);
    } else {
        ms_filter_link(cue->source, 0, cue->writer, 0);
    }
    MSTickerParams params{};
    params.name = "Tellaro cue";
    params.prio = MS_TICKER_PRIO_NORMAL;
    cue->ticker = ms_ticker_new_with_params(&params);
    // Attaching starts the filters found through the links, so the graph must be complete by now.
    ms_ticker_attach(cue->ticker, cue->source);
    // Some time after the last sample for the device to play out what it holds.
    const auto length =
        std::chrono::milliseconds(clip->samples.size() * 1000 / static_cast<size_t>(rate));
    // 4000 samples at 8000 Hz give 500 ms, so that cue ends after 800 ms. The division needs the
    // positive rate that playCue checks.
    cue->endsAt = Clock::now() + length + std::chrono::milliseconds(300);
    g_cue = cue;
    media::MediaThread::instance().setTicker(
        [] {
            if (!g_cue) return false;
            if (Clock::now() < g_cue->endsAt) return true;
            media::stopCueOnMediaThread();
            return false;
        },
        std::chrono::milliseconds(50));
}

}  // namespace

namespace media {

void stopCueOnMediaThread() {
    Cue* cue = g_cue;
    if (!cue) return;
    // Cleared first, so a repeated call finds nothing to stop. Detaching then takes the graph off
    // the ticker's thread before any filter is unlinked or destroyed.
    g_cue = nullptr;
    ms_ticker_detach(cue->ticker, cue->source);
    if (cue->resampler) {
        ms_filter_unlink(cue->source, 0, cue->resampler, 0);
        ms_filter_unlink(cue->resampler, 0, cue->writer, 0);
        ms_filter_destroy(cue->resampler);
    } else {
        ms_filter_unlink(cue->source, 0, cue->writer, 0);
    }
    ms_filter_destroy(cue->source);
    ms_filter_destroy(cue->writer);
    ms_ticker_destroy(cue->ticker);
    delete cue;
}

}  // namespace media

void media::playCue(int id) {
    auto clip = loadCue(id);
    // Clips that failed to load, hold no samples or have no usable rate end here, before the
    // playing cue is disturbed.
    if (!clip || clip->samples.empty() || clip->sampleRate <= 0) return;
    // Asynchronous: the window thread never waits for a sound device.
    media::MediaThread::instance().post([clip] { startCue(clip); });
}

}  // namespace tellaro
