#include "media/AudioEngine.h"

#include <dlfcn.h>

#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ConfigStore.h"
#include "media/MediaBackend.h"
#include "media/SoundCues.h"
#include "platform/Desktop.h"
#include "platform/WindowMessages.h"

namespace tellaro {

namespace {

using namespace std::chrono_literals;
using media::Backend;
using media::StartOutcome;

// Loading and starting the libraries takes some 100 ms; a device that hangs can hold it longer.
constexpr auto kInitBudget = 15000ms;

using BackendEntry = Backend* (*)(int);

Backend* openBackend(const std::string& path, std::string& why) {
    // Never closed: the library's threads and exit handlers live as long as the process.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        why += std::string(error != nullptr ? error : path.c_str()) + "; ";
        return nullptr;
    }
    auto entry = reinterpret_cast<BackendEntry>(::dlsym(library, "tellaro_media_backend"));
    Backend* backend = entry != nullptr ? entry(media::kBackendInterface) : nullptr;
    if (backend == nullptr) why += path + " belongs to another build; ";
    return backend;
}

Backend* findBackend() {
    // A program that links the library (the tests do) uses that copy: a second one would be a
    // second engine.
    if (auto entry = reinterpret_cast<BackendEntry>(::dlsym(RTLD_DEFAULT, "tellaro_media_backend")))
        return entry(media::kBackendInterface);
    // The installed copy, found from the program's own folder. A program that runs from the build
    // tree takes the copy of its build first, so that an installed package never answers for a
    // build in progress; an installed program never loads code from where a build once stood
    // (a folder that may be gone, or someone else's).
    const std::string program = desktop::executablePath();
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    std::vector<std::string> paths = {folder + TELLARO_MEDIA_INSTALLED};
    if (program.rfind(TELLARO_MEDIA_BUILD_ROOT "/", 0) == 0)
        paths.insert(paths.begin(), TELLARO_MEDIA_BUILT);
    std::string why;
    for (const std::string& path : paths)
        if (Backend* backend = openBackend(path, why)) return backend;
    std::fprintf(stderr, "media: no audio engine: %s\n", why.c_str());
    return nullptr;
}

struct Loader {
    std::mutex mutex;
    std::shared_future<Backend*> loading;
    std::atomic<Backend*> ready{nullptr};
    // A cue asked for while the library was still loading, played once it is there.
    std::atomic<int> pendingCue{0};
    // What waits for the loading to end (under the mutex).
    std::vector<std::function<void()>> whenLoaded;
};

Loader& loader() {
    // Never destroyed: the loading may still run when the process ends.
    static Loader* l = new Loader;
    return *l;
}

void playPendingCue(Backend* backend) {
    if (const int cue = loader().pendingCue.exchange(0); cue != 0) backend->playCue(cue);
}

Backend* loadAndStart() {
    Backend* backend = findBackend();
    if (backend == nullptr) return nullptr;
    backend->init();
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(loader().mutex);
        loader().ready.store(backend);
        waiting.swap(loader().whenLoaded);
    }
    playPendingCue(backend);
    for (auto& fn : waiting) fn();
    return backend;
}

std::shared_future<Backend*> loading() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    if (!l.loading.valid()) l.loading = std::async(std::launch::async, loadAndStart).share();
    return l.loading;
}

// The engine for an operation that needs one, loaded first if need be. The window thread waits
// for the loading no longer than it waits for the media thread.
Backend* backend(std::chrono::milliseconds budget) {
    if (Backend* b = loader().ready.load()) return b;
    std::shared_future<Backend*> f = loading();
    if (f.wait_for(budget) != std::future_status::ready) {
        std::fprintf(stderr, "media: the audio engine is still loading\n");
        return nullptr;
    }
    return f.get();
}

Backend* backend() {
    return backend(onUiThread() ? 3000ms : kInitBudget);
}

// Only when it is loaded already: what was never started needs no stopping or reading.
Backend* loadedBackend() {
    return loader().ready.load();
}

std::atomic<AudioEvents*> g_events{nullptr};

void showStartFailure(StartOutcome outcome) {
    AudioEvents* events = g_events.load();
    std::optional<AudioProblem> problem;
    switch (outcome) {
        case StartOutcome::CodecError:
            problem = AudioProblem::CodecError;
            break;
        case StartOutcome::VideoError:
            problem = AudioProblem::VideoError;
            break;
        case StartOutcome::NoDevice:
            problem = AudioProblem::NoDevice;
            break;
        case StartOutcome::SessionError:
            problem = AudioProblem::SessionError;
            break;
        default:
            break;
    }
    if (problem && events) events->problem(*problem);
}

}  // namespace

void AudioEngine::setEvents(AudioEvents* events) {
    g_events.store(events);
}

AudioEngine& AudioEngine::instance() {
    static AudioEngine* e = new AudioEngine;
    return *e;
}

void AudioEngine::init() {
    backend(kInitBudget);
}

void AudioEngine::prepare(std::function<void()> whenLoaded) {
    if (whenLoaded) {
        Loader& l = loader();
        std::unique_lock lock(l.mutex);
        if (l.ready.load() == nullptr) {
            l.whenLoaded.push_back(std::move(whenLoaded));
        } else {
            lock.unlock();
            whenLoaded();
        }
    }
    loading();
}

bool AudioEngine::loaded() const {
    return loadedBackend() != nullptr;
}

int AudioEngine::listPlaybackCards(std::vector<std::string>& names) {
    Backend* b = backend();
    return b ? b->listCards(true, names) : 0;
}

int AudioEngine::listCaptureCards(std::vector<std::string>& names) {
    Backend* b = backend();
    return b ? b->listCards(false, names) : 0;
}

bool AudioEngine::selectCaptureCard(const std::string& name) {
    Backend* b = backend();
    return b && b->selectCard(false, name);
}

bool AudioEngine::selectPlaybackCard(const std::string& name) {
    Backend* b = backend();
    return b && b->selectCard(true, name);
}

void AudioEngine::setSpeakerLevel(int percent) {
    if (Backend* b = backend()) b->setLevel(true, percent);
}

void AudioEngine::setMicLevel(int percent) {
    if (Backend* b = backend()) b->setLevel(false, percent);
}

int AudioEngine::speakerLevel() {
    Backend* b = backend();
    return b ? b->level(true) : -1;
}

int AudioEngine::micLevel() {
    Backend* b = backend();
    return b ? b->level(false) : -1;
}

void AudioEngine::muteSpeaker(bool on) {
    if (Backend* b = backend()) b->mute(true, on);
}

void AudioEngine::muteMic(bool on) {
    if (Backend* b = backend()) b->mute(false, on);
}

bool AudioEngine::start(int localPort, const std::string& remoteAddress, int remotePort,
                        int payloadType, const char* formatParameters, int jitterMs,
                        bool echoCancel, int bitrate) {
    if (payloadType != 0 && payloadType != 8 && payloadType != 18 && payloadType != 99)
        return false;
    media::StartRequest request;
    request.localPort = localPort;
    request.remoteAddress = remoteAddress;
    request.remotePort = remotePort;
    request.payloadType = payloadType;
    request.formatParameters = formatParameters ? formatParameters : "";
    request.hasFormatParameters = formatParameters != nullptr;
    request.jitterMs = jitterMs;
    request.echoCancel = echoCancel;
    request.bitrate = bitrate;
    // Read here, on the thread that starts the call, not on the media thread.
    request.captureIndex = AppConfig.readInt("audio_config", "capture_index");
    request.playIndex = AppConfig.readInt("audio_config", "play_index");
    Backend* b = backend();
    const StartOutcome outcome = b ? b->start(request) : StartOutcome::NotReady;
    // Boxes are shown from the caller's thread: the media thread never waits for the window.
    showStartFailure(outcome);
    return outcome == StartOutcome::Started || outcome == StartOutcome::AlreadyRunning;
}

void AudioEngine::stop() {
    if (Backend* b = loadedBackend()) b->stop();
}

Json::Value AudioEngine::stats() const {
    Backend* b = loadedBackend();
    return b ? b->stats() : Json::Value();
}

bool AudioEngine::resetStats() {
    Backend* b = loadedBackend();
    return b && b->resetStats();
}

bool AudioEngine::running() const {
    Backend* b = loadedBackend();
    return b && b->running();
}

std::string AudioEngine::remoteAddress() const {
    Backend* b = loadedBackend();
    return b ? b->remoteAddress() : std::string();
}

int AudioEngine::remotePort() const {
    Backend* b = loadedBackend();
    return b ? b->remotePort() : 0;
}

int AudioEngine::payloadType() const {
    Backend* b = loadedBackend();
    return b ? b->payloadType() : -1;
}

void playWaveResource(int id) {
    // An id that is no cue loads nothing.
    if (!QFile::exists(QStringLiteral(":/wave/%1").arg(id))) return;
    if (Backend* b = loadedBackend()) {
        b->playCue(id);
        return;
    }
    // The first cue loads the engine; it is played once that is done, by whichever of the two
    // sides takes it.
    loader().pendingCue.store(id);
    loading();
    if (Backend* b = loadedBackend()) playPendingCue(b);
}

}  // namespace tellaro
