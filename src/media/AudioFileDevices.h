// The audio-file devices for diagnostics and automated runs. TELLARO_AUDIO_IN names a WAVE file
// (8 or 16 kHz, mono, 16-bit) that a capture device "Audio file" plays in real time, in a loop;
// TELLARO_AUDIO_OUT names a WAVE file that a playback device "Audio file" fills with what would be
// heard. Both come first in their lists, so a fresh profile uses them.
#pragma once

#include <mediastreamer2/mssndcard.h>

namespace tellaro::media {

constexpr const char* kAudioFileDeviceName = "Audio file";

// Adds the devices the environment asks for to the factory's card list (media thread, at init).
void addAudioFileDevices(MSSndCardManager* manager);

}  // namespace tellaro::media
