// The half of the audio engine that calls the media libraries. It is built as a library of its
// own (libtellaro-media.so) that the program loads when it first needs sound, normally when a
// call is placed: mediastreamer2 maps some eighty libraries (video, images, GL) that a program
// sitting signed in for hours never uses, and loading them at start-up cost a sixth of the
// program's memory and tens of milliseconds before the first window. AudioEngine is the front;
// only it and the tests talk to this interface.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tellaro::media {

// Raised whenever the interface below changes: the program refuses a library of another build.
constexpr int kBackendInterface = 1;

enum class StartOutcome {
    Started,
    AlreadyRunning,
    CodecError,
    VideoError,
    NoDevice,
    SessionError,
    NotReady,
    TimedOut
};

struct StartRequest {
    int localPort = 0;
    std::string remoteAddress;
    int remotePort = 0;
    int payloadType = -1;
    std::string formatParameters;
    bool hasFormatParameters = false;
    int jitterMs = 0;
    bool echoCancel = false;
    int bitrate = 0;
    // The settings' device choice, read by the caller.
    std::uint32_t captureIndex = 0;
    std::uint32_t playIndex = 0;
};

// Every call hands its work to the media thread and waits a bounded time (see MediaThread).
class Backend {
  public:
    virtual ~Backend() = default;

    // Starts oRTP and mediastreamer2 and registers the G.729 filters; once.
    virtual void init() = 0;

    virtual int listCards(bool playback, std::vector<std::string>& names) = 0;
    virtual bool selectCard(bool playback, const std::string& name) = 0;
    virtual void setLevel(bool playback, int percent) = 0;
    virtual int level(bool playback) = 0;
    virtual void mute(bool playback, bool on) = 0;

    virtual StartOutcome start(const StartRequest& request) = 0;
    virtual void stop() = 0;
    virtual Json::Value stats() const = 0;
    virtual bool resetStats() = 0;
    virtual bool running() const = 0;
    virtual std::string remoteAddress() const = 0;
    virtual int remotePort() const = 0;
    virtual int payloadType() const = 0;

    // The sound cue with that resource id on the default output; asynchronous.
    virtual void playCue(int id) = 0;
};

}  // namespace tellaro::media

// The library's one entry point: its engine, or null when it was built for another interface.
extern "C" tellaro::media::Backend* tellaro_media_backend(int interfaceVersion);
