// What the media folder's own parts (sound cues, test devices) need of the engine, inside the
// engine's library (MediaBackend.h). Not for views.
#pragma once

#include <mediastreamer2/msfactory.h>

#include <string>

namespace tellaro::media {

// The engine's mediastreamer2 factory: media thread only; null before AudioEngine::init.
MSFactory* factory();

// Called before AudioEngine::init: the system's sound cards are not detected, only our own
// devices are listed. Tests use it so that no real device is ever opened or has its level changed.
void useOwnDevicesOnly();

// Forgets the devices chosen for calls, as at process start (tests).
void forgetDeviceChoice();

// Filter names of the running stream's encoder and decoder ("" when no stream runs).
std::string runningEncoderName();
std::string runningDecoderName();

// Plays the WAVE resource with that id on the default output, asynchronously (SoundCues.cpp).
void playCue(int id);
// The cue player's part of the exit clean-up (SoundCues.cpp); media thread.
void stopCueOnMediaThread();

}  // namespace tellaro::media
