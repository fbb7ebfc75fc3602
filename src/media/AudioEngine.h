// The one object through which the program uses the media libraries (oRTP, mediastreamer2):
// sound devices, mixer levels and mutes, the call's audio stream and its RTP statistics. The
// libraries live in a library of their own, loaded at the first need (normally the first call,
// see prepare); until then nothing of them is mapped, and what reads a stream reads none.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

namespace tellaro {

// Why a call's stream did not start, for the user.
enum class AudioProblem { CodecError, VideoError, NoDevice, SessionError };

// What the audio engine tells the program, without knowing who listens (the program shows it
// in a message box; see src/app). Called on the thread that started the stream; returns once the
// user has acknowledged it.
class AudioEvents {
  public:
    virtual ~AudioEvents() = default;
    virtual void problem(AudioProblem what) = 0;
};

class AudioEngine {
  public:
    static AudioEngine& instance();

    // Who hears the engine's problems (null: nobody; they are only logged). Set once at start-up.
    void setEvents(AudioEvents* events);

    // Loads the engine and starts oRTP and mediastreamer2 with the G.729 filters, waiting for
    // it (up to 15 s). Every other operation does this by itself when it needs the engine.
    void init();
    // The same in the background, without waiting: placing a call does it, so that the engine
    // is ready when the answer comes. `whenLoaded` runs once the engine is there: at once when
    // it is already, else on the loading thread (never when the loading failed).
    void prepare(std::function<void()> whenLoaded = {});
    // Whether the engine has been loaded and started.
    bool loaded() const;

    // Device names as the media library gives them (UTF-8), in its order.
    int listPlaybackCards(std::vector<std::string>& names);
    int listCaptureCards(std::vector<std::string>& names);
    bool selectCaptureCard(const std::string& name);
    bool selectPlaybackCard(const std::string& name);

    // Levels 0-100 and mutes of the first capable device; -1 when there is none.
    void setSpeakerLevel(int percent);
    int speakerLevel();
    void setMicLevel(int percent);
    int micLevel();
    void muteSpeaker(bool on);
    void muteMic(bool on);

    // Starts the call's stream; a refusal is told to the events as an AudioProblem.
    bool start(int localPort, const std::string& remoteAddress, int remotePort, int payloadType,
               const char* formatParameters, int jitterMs, bool echoCancel, int bitrate);
    // Records the statistics and stops the stream (nothing when none runs).
    void stop();
    // The eight counters of the last stopped stream, or the null value.
    Json::Value stats() const;
    // Zeroes the running stream's counters; false when no stream runs.
    bool resetStats();

    bool running() const;
    // The remote address and port of the running stream (for tests and diagnostics).
    std::string remoteAddress() const;
    int remotePort() const;
    int payloadType() const;

  private:
    AudioEngine() = default;
};

}  // namespace tellaro
