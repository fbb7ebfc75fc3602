// A sound card for tests, registered in the audio engine's device list: capture plays samples
// from memory in real time, playback collects what it gets in a buffer; levels and mutes are kept
// on the card. Use it instead of any real device: call useTestDevicesOnly() before
// AudioEngine::init() so the system's cards are never listed, opened or turned up or down.
#pragma once

#include <mediastreamer2/mssndcard.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tellaro::testing {

// Before AudioEngine::init: only our own devices (test cards, audio files) are listed.
void useTestDevicesOnly();
// Makes the engine forget the devices it chose for calls, so the next start chooses again.
void forgetEngineDevices();

class TestSoundCard {
  public:
    struct Options {
        std::string name = "Test card";
        bool capture = true;
        bool playback = true;
        int sampleRate = 8000;
    };
    TestSoundCard();
    explicit TestSoundCard(Options options);
    ~TestSoundCard();  // takes the card out of the engine's list
    TestSoundCard(const TestSoundCard&) = delete;
    TestSoundCard& operator=(const TestSoundCard&) = delete;

    // Puts the card first in the engine's device list (after AudioEngine::init).
    bool install();
    void uninstall();
    MSSndCard* card() const { return card_; }
    const std::string& name() const;

    // What the microphone hears from now on (each opening starts at the beginning).
    void setCapture(std::vector<int16_t> samples, bool loop = true);

    std::vector<int16_t> played() const;
    size_t playedCount() const;
    void clearPlayed();
    // Waits until at least `count` samples were played; false on time-out.
    bool waitForPlayed(size_t count, std::chrono::milliseconds timeout) const;
    // Playbacks and captures currently open on the card.
    int openPlaybacks() const;
    int openCaptures() const;

    int level(MSSndCardMixerElem element) const;
    void setLevel(MSSndCardMixerElem element, int percent);
    bool muted(MSSndCardControlElem element) const;

    // A misbehaving device: closing a playback blocks until release() (or hangOnClose(false)).
    void hangOnClose(bool on);
    void release();
    // True while a playback close is blocked.
    bool hanging() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    MSSndCard* card_ = nullptr;
    bool installed_ = false;
};

// The card most tests share: the audio engine on test devices only, started once per process with
// this card first; its microphone plays a 1 kHz tone.
TestSoundCard& testCard();

}  // namespace tellaro::testing
