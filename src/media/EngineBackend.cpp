// The audio engine proper, in the library the program loads at its first call (see
// MediaBackend.h): every mediastreamer2 call, made on the one media thread.
#include "media/MediaBackend.h"

#include <mediastreamer2/mediastream.h>
#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/msticker.h>
#include <ortp/ortp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "media/AudioEngineInternal.h"
#include "media/AudioFileDevices.h"
#include "media/G729Filters.h"
#include "media/MediaThread.h"
#include "media/PulseMixer.h"

namespace tellaro {

using media::MediaThread;
using media::StartOutcome;
using media::StartRequest;

namespace {

constexpr int kEchoTailMs = 0;  // the library's default
constexpr int kEchoDelayMs = 120;
// The canceller takes powers of two only. Against the 80-sample tick, 64 samples leave the least
// audio waiting for a whole frame: the first packet leaves 10 ms sooner than with 128 and the
// round trip through the call is 16 ms shorter, for about 0.2 s of CPU more per minute of call.
constexpr int kEchoFrameSize = 64;
// The call's graph ticks once per echo-canceller frame (64 samples at 8 kHz) instead of the
// library's 10 ms: no capture waits in the canceller for the rest of a frame, so the first packet
// leaves 8 ms sooner and a burst comes back through the echo line 12 ms sooner, for 25 wake-ups
// a second more during a call. Packets still carry 20 ms; they leave 16 or 24 ms apart.
constexpr int kTickMs = kEchoFrameSize * 1000 / 8000;
constexpr float kReceiveGain = 1.5f;
constexpr auto kInitBudget = std::chrono::milliseconds(15000);
constexpr auto kExitBudget = std::chrono::milliseconds(2000);

struct Engine {
    // Media thread only.
    MSFactory* factory = nullptr;
    bool g729 = false;
    AudioStream* stream = nullptr;
    RtpProfile* profile = nullptr;
    OrtpEvQueue* eventQueue = nullptr;
    MSMediaStreamSessions sessions{};
    RtpSession* session = nullptr;
    MSSndCard* captureCard = nullptr;
    MSSndCard* playbackCard = nullptr;

    // Read from any thread.
    mutable std::mutex mutex;
    bool running = false;
    std::string remoteAddress;
    int remotePort = 0;
    int payloadType = -1;
    Json::Value lastStats;
};

Engine& engine() {
    // Lives until the process ends, like the object it serves.
    static Engine* e = new Engine;
    return *e;
}

std::atomic<bool> g_ownDevicesOnly{false};
std::mutex g_initMutex;
bool g_initialised = false;

// Runs `fn` on the media thread within the caller's budget; false when it did not finish. From
// the window thread, a media thread already stuck in a device is not waited for at all.
bool onMedia(std::function<void()> fn, bool skipIfLate = true) {
    auto& thread = MediaThread::instance();
    const auto budget = MediaThread::callerBudget();
    if (!thread.onMediaThread() && thread.stuckFor(budget)) return false;
    return thread.run(std::move(fn), budget, skipIfLate);
}

// Capabilities as the engine counts them: capture 1, playback 2, both 3; other flags ignored.
unsigned kind(const MSSndCard* card) {
    return card->capabilities & (MS_SND_CARD_CAP_CAPTURE | MS_SND_CARD_CAP_PLAYBACK);
}
bool canCapture(const MSSndCard* card) {
    return kind(card) == 1 || kind(card) == 3;
}
bool canPlay(const MSSndCard* card) {
    return kind(card) == 2 || kind(card) == 3;
}

const bctbx_list_t* cardList() {
    Engine& e = engine();
    if (!e.factory) return nullptr;
    return ms_snd_card_manager_get_list(ms_factory_get_snd_card_manager(e.factory));
}

MSSndCard* firstCard(bool playback) {
    for (const bctbx_list_t* it = cardList(); it; it = it->next) {
        auto* card = static_cast<MSSndCard*>(it->data);
        if (playback ? canPlay(card) : canCapture(card)) return card;
    }
    return nullptr;
}

std::vector<std::string> cardNames(bool playback) {
    std::vector<std::string> names;
    for (const bctbx_list_t* it = cardList(); it; it = it->next) {
        auto* card = static_cast<MSSndCard*>(it->data);
        if (playback ? canPlay(card) : canCapture(card))
            names.emplace_back(ms_snd_card_get_name(card) ? ms_snd_card_get_name(card) : "");
    }
    return names;
}

bool selectCard(bool playback, const std::string& name) {
    Engine& e = engine();
    for (const bctbx_list_t* it = cardList(); it; it = it->next) {
        auto* card = static_cast<MSSndCard*>(it->data);
        const char* cardName = ms_snd_card_get_name(card);
        if (!(playback ? canPlay(card) : canCapture(card)) || cardName == nullptr ||
            name != cardName)
            continue;
        MSSndCard*& slot = playback ? e.playbackCard : e.captureCard;
        ms_snd_card_ref(card);
        if (slot) ms_snd_card_unref(slot);
        slot = card;
        return true;
    }
    return false;
}

bool isDriver(const MSSndCard* card, const char* driver) {
    const char* type = ms_snd_card_get_driver_type(card);
    return type != nullptr && std::strcmp(type, driver) == 0;
}
// ALSA's "default" device is whatever the system mixer routes it to (PulseAudio on a desktop).
bool isAlsaDefault(const MSSndCard* card) {
    return isDriver(card, "ALSA") && card->name && std::strcmp(card->name, "default") == 0;
}

int readLevel(bool playback) {
    MSSndCard* card = firstCard(playback);
    if (!card) return -1;
    const MSSndCardMixerElem elem = playback ? MS_SND_CARD_MASTER : MS_SND_CARD_CAPTURE;
    int level = -1;
    if (card->desc->get_level) level = ms_snd_card_get_level(card, elem);
    if (level < 0 && isDriver(card, "PulseAudio"))
        level = media::pulse::level(playback, card->name);
    if (level < 0 && isAlsaDefault(card)) level = media::pulse::level(playback, "");
    return level;
}

void writeLevel(bool playback, int percent) {
    MSSndCard* card = firstCard(playback);
    if (!card) return;
    percent = std::clamp(percent, 0, 100);
    const MSSndCardMixerElem elem = playback ? MS_SND_CARD_MASTER : MS_SND_CARD_CAPTURE;
    if (card->desc->set_level) {
        ms_snd_card_set_level(card, elem, percent);
    } else if (isDriver(card, "PulseAudio")) {
        if (!media::pulse::setLevel(playback, card->name, percent))
            ms_warning("could not set the level of %s through PulseAudio", card->name);
    } else {
        ms_warning("no way to set the level of %s", card->name ? card->name : "?");
    }
}

void writeMute(bool playback, bool on) {
    MSSndCard* card = firstCard(playback);
    if (!card) return;
    const MSSndCardControlElem elem = playback ? MS_SND_CARD_MASTER_MUTE : MS_SND_CARD_CAPTURE_MUTE;
    if (card->desc->set_control && ms_snd_card_set_control(card, elem, on ? 1 : 0) == 0) return;
    bool done = false;
    if (isDriver(card, "PulseAudio"))
        done = media::pulse::setMute(playback, card->name, on);
    else if (isAlsaDefault(card))
        done = media::pulse::setMute(playback, "", on);
    if (!done) ms_warning("no way to mute %s", card->name ? card->name : "?");
}

void freeAttempt(Engine& e) {
    if (e.eventQueue) ortp_ev_queue_destroy(e.eventQueue);
    if (e.profile) rtp_profile_destroy(e.profile);
    e.eventQueue = nullptr;
    e.profile = nullptr;
}

StartOutcome startOnMedia(const StartRequest& a) {
    Engine& e = engine();
    if (!e.factory) return StartOutcome::NotReady;
    if (e.stream) return StartOutcome::AlreadyRunning;
    {
        std::lock_guard lock(e.mutex);
        e.lastStats = Json::Value();
    }
    // The previous failed attempt's profile and queue are replaced here.
    freeAttempt(e);
    e.profile = rtp_profile_clone_full(&av_profile);
    e.eventQueue = ortp_ev_queue_new();
    // G.729 that could not be set up is as good as absent from the profile.
    if (!e.g729) rtp_profile_clear_payload(e.profile, 18);

    PayloadType* pt = rtp_profile_get_payload(e.profile, a.payloadType);
    if (pt == nullptr) return StartOutcome::CodecError;
    if (a.hasFormatParameters) payload_type_set_send_fmtp(pt, a.formatParameters.c_str());
    if (a.bitrate > 0) pt->normal_bitrate = a.bitrate;
    if (pt->type == PAYLOAD_VIDEO) return StartOutcome::VideoError;

    // Devices: the settings' choice, else the first capable ones; once chosen they stay. Each
    // missing one is filled in, so a dialog that chose only one side never leaves the other unset.
    if (!e.captureCard || !e.playbackCard) {
        if (!e.captureCard) {
            const auto names = cardNames(false);
            if (a.captureIndex < names.size()) selectCard(false, names[a.captureIndex]);
        }
        if (!e.playbackCard) {
            const auto names = cardNames(true);
            if (a.playIndex < names.size()) selectCard(true, names[a.playIndex]);
        }
        for (const bctbx_list_t* it = cardList(); it; it = it->next) {
            auto* card = static_cast<MSSndCard*>(it->data);
            if (!e.captureCard && canCapture(card)) e.captureCard = ms_snd_card_ref(card);
            if (!e.playbackCard && canPlay(card)) e.playbackCard = ms_snd_card_ref(card);
        }
    }
    if (!e.captureCard || !e.playbackCard) return StartOutcome::NoDevice;

    // Our own session and ticker, so the counters outlive the stream's graph.
    e.sessions = MSMediaStreamSessions{};
    e.sessions.rtp_session = ms_create_duplex_rtp_session("0.0.0.0", a.localPort, a.localPort + 1,
                                                          ms_factory_get_mtu(e.factory));
    if (e.sessions.rtp_session == nullptr) return StartOutcome::SessionError;
    MSTickerParams params{};
    params.name = "Tellaro audio";
    params.prio = MS_TICKER_PRIO_NORMAL;
    e.sessions.ticker = ms_ticker_new_with_params(&params);
    // No graph is attached yet: the ticker thread only adds the interval to its clock once per
    // tick, so at worst its first empty tick keeps the old length.
    e.sessions.ticker->interval = kTickMs;
    e.stream = audio_stream_new_with_sessions(e.factory, &e.sessions);
    if (e.stream == nullptr) {
        ms_media_stream_sessions_uninit(&e.sessions);
        return StartOutcome::SessionError;
    }
    audio_stream_enable_gain_control(e.stream, TRUE);
    audio_stream_set_echo_canceller_params(e.stream, kEchoTailMs, kEchoDelayMs, kEchoFrameSize);
    const int rc = audio_stream_start_full(
        e.stream, e.profile, a.remoteAddress.c_str(), a.remotePort, a.remoteAddress.c_str(),
        a.remotePort + 1, a.payloadType, a.jitterMs, nullptr, nullptr, e.playbackCard,
        e.captureCard, a.echoCancel ? TRUE : FALSE);
    // Not a refusal: a device or socket that cannot be opened shows up as a silent call.
    if (rc != 0)
        ms_error("audio stream to %s:%d did not start (%d)", a.remoteAddress.c_str(), a.remotePort,
                 rc);
    // Start set the receive gain back to unity.
    audio_stream_set_spk_gain(e.stream, kReceiveGain);
    e.session = e.sessions.rtp_session;
    rtp_session_register_event_queue(e.session, e.eventQueue);
    std::lock_guard lock(e.mutex);
    e.running = true;
    e.remoteAddress = a.remoteAddress;
    e.remotePort = a.remotePort;
    e.payloadType = a.payloadType;
    return StartOutcome::Started;
}

Json::Value::Int low32(std::uint64_t v) {
    return static_cast<Json::Value::Int>(static_cast<std::uint32_t>(v));
}

void stopOnMedia() {
    Engine& e = engine();
    if (!e.stream) {
        // A refused start's profile and queue go here at the latest.
        freeAttempt(e);
        return;
    }
    const rtp_stats_t* s = rtp_session_get_stats(e.session);
    Json::Value stats(Json::objectValue);
    stats["packet_sent"] = low32(s->packet_sent);
    stats["packet_recv"] = low32(s->packet_recv);
    stats["recv"] = low32(s->recv);
    // This oRTP keeps no count of packets the jitter buffer wanted but did not have.
    stats["unavaillable"] = 0;
    stats["cum_packet_loss"] = low32(static_cast<std::uint64_t>(s->cum_packet_loss));
    stats["outoftime"] = low32(s->outoftime);
    stats["bad"] = low32(s->bad);
    stats["discarded"] = low32(s->discarded);
    {
        // Recorded before the teardown, which a misbehaving device can hold up.
        std::lock_guard lock(e.mutex);
        e.lastStats = stats;
        e.running = false;
    }
    rtp_session_reset_stats(e.session);
    audio_stream_stop(e.stream);
    e.stream = nullptr;
    rtp_session_unregister_event_queue(e.session, e.eventQueue);
    ms_media_stream_sessions_uninit(&e.sessions);
    e.session = nullptr;
    freeAttempt(e);
}

void shutDownAtExit() {
    MediaThread::instance().shutDown(
        [] {
            Engine& e = engine();
            media::stopCueOnMediaThread();
            stopOnMedia();
            freeAttempt(e);
            if (e.captureCard) ms_snd_card_unref(e.captureCard);
            if (e.playbackCard) ms_snd_card_unref(e.playbackCard);
            e.captureCard = e.playbackCard = nullptr;
            if (e.factory) ms_factory_destroy(e.factory);
            e.factory = nullptr;
            ortp_exit();
        },
        kExitBudget);
}

class EngineBackend final : public media::Backend {
  public:
    void init() override {
        std::lock_guard lock(g_initMutex);
        if (g_initialised) return;
        g_initialised = true;
        const bool ownOnly = g_ownDevicesOnly.load();
        MediaThread::instance().run(
            [ownOnly] {
                Engine& e = engine();
                ortp_init();
                // Plug-ins are not loaded: nothing the calls need lives there, and a folder of
                // libraries next to the working directory is not a place to run code from.
                ms_snd_card_manager_bypass_soundcard_detection(ownOnly ? TRUE : FALSE);
                MSFactory* f = ms_factory_new();
                ms_factory_init_voip(f);
                // Back to normal so that the manager releases its cards when destroyed.
                ms_snd_card_manager_bypass_soundcard_detection(FALSE);
                e.g729 = g729::registerFilters(f);
                media::addAudioFileDevices(ms_factory_get_snd_card_manager(f));
                e.factory = f;
            },
            kInitBudget, false);
        std::atexit(shutDownAtExit);
    }

    int listCards(bool playback, std::vector<std::string>& names) override {
        auto found = std::make_shared<std::vector<std::string>>();
        if (!onMedia([found, playback] { *found = cardNames(playback); })) return 0;
        names.insert(names.end(), found->begin(), found->end());
        return static_cast<int>(found->size());
    }

    bool selectCard(bool playback, const std::string& name) override {
        auto ok = std::make_shared<bool>(false);
        onMedia([ok, playback, name] { *ok = tellaro::selectCard(playback, name); });
        return *ok;
    }

    void setLevel(bool playback, int percent) override {
        onMedia([playback, percent] { writeLevel(playback, percent); }, false);
    }

    int level(bool playback) override {
        auto level = std::make_shared<int>(-1);
        if (!onMedia([level, playback] { *level = readLevel(playback); })) return -1;
        return *level;
    }

    void mute(bool playback, bool on) override {
        onMedia([playback, on] { writeMute(playback, on); }, false);
    }

    StartOutcome start(const StartRequest& request) override {
        auto outcome = std::make_shared<StartOutcome>(StartOutcome::NotReady);
        if (!onMedia([outcome, request] { *outcome = startOnMedia(request); })) {
            ms_error("audio start timed out: the media thread is busy with a device");
            return StartOutcome::TimedOut;
        }
        return *outcome;
    }

    void stop() override {
        if (!onMedia([] { stopOnMedia(); }, false))
            ms_warning("audio stop still in progress on the media thread");
    }

    Json::Value stats() const override {
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        return e.lastStats;
    }

    bool resetStats() override {
        auto ok = std::make_shared<bool>(false);
        onMedia([ok] {
            Engine& e = engine();
            if (!e.session) return;
            rtp_session_reset_stats(e.session);
            *ok = true;
        });
        return *ok;
    }

    bool running() const override {
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        return e.running;
    }

    std::string remoteAddress() const override {
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        return e.running ? e.remoteAddress : std::string();
    }

    int remotePort() const override {
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        return e.running ? e.remotePort : 0;
    }

    int payloadType() const override {
        Engine& e = engine();
        std::lock_guard lock(e.mutex);
        return e.running ? e.payloadType : -1;
    }

    void playCue(int id) override { media::playCue(id); }
};

}  // namespace

namespace media {

MSFactory* factory() {
    return engine().factory;
}

void useOwnDevicesOnly() {
    g_ownDevicesOnly.store(true);
}

void forgetDeviceChoice() {
    onMedia(
        [] {
            Engine& e = engine();
            if (e.captureCard) ms_snd_card_unref(e.captureCard);
            if (e.playbackCard) ms_snd_card_unref(e.playbackCard);
            e.captureCard = e.playbackCard = nullptr;
        },
        false);
}

namespace {
std::string filterName(bool encoder) {
    auto name = std::make_shared<std::string>();
    onMedia([name, encoder] {
        Engine& e = engine();
        if (!e.stream) return;
        MSFilter* f = encoder ? e.stream->ms.encoder : e.stream->ms.decoder;
        if (f && f->desc && f->desc->name) *name = f->desc->name;
    });
    return *name;
}
}  // namespace

std::string runningEncoderName() {
    return filterName(true);
}
std::string runningDecoderName() {
    return filterName(false);
}

}  // namespace media
}  // namespace tellaro

extern "C" tellaro::media::Backend* tellaro_media_backend(int interfaceVersion) {
    if (interfaceVersion != tellaro::media::kBackendInterface) return nullptr;
    // Lives until the process ends, like the engine it fronts.
    static tellaro::media::Backend* backend = new tellaro::EngineBackend;
    return backend;
}
