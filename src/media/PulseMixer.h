// Levels and mute switches through the PulseAudio server, for the devices whose mediastreamer2
// driver implements none. A device is a sink (playback) or source (capture) found by its
// description, which is the name mediastreamer2 gives the card; an empty description means the
// server's default sink or source. Every call connects, acts and disconnects within a short time
// limit, so a missing or stuck server costs at most that.
#pragma once

#include <string>

namespace tellaro::media::pulse {

// Percent 0-100 (the channels' average), or -1 when there is no such device or no server.
int level(bool playback, const std::string& description);
bool setLevel(bool playback, const std::string& description, int percent);
// 1 muted, 0 not, -1 unknown.
int mute(bool playback, const std::string& description);
bool setMute(bool playback, const std::string& description, bool on);

}  // namespace tellaro::media::pulse
