// Our G.729 Annex A encoder and decoder, as two mediastreamer2 filters over bcg729.
// Fixed settings: 8000 Hz mono 16-bit PCM, 10-byte frames, VAD off, two frames (20 ms) per packet.
#pragma once

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>

namespace tellaro::g729 {

// The library's enum of filter ids stops far below these and its interface ids start at 0x4000;
// 0x49/0x4a, the ids this codec once had, are taken by the library's iOS sound filters.
constexpr unsigned kEncoderId = 0x3f49;
constexpr unsigned kDecoderId = 0x3f4a;
constexpr const char* kEncoderName = "MSG729Enc";
constexpr const char* kDecoderName = "MSG729Dec";

constexpr int kFrameBytes = 10;      // one G.729 frame
constexpr int kFramePcmBytes = 160;  // 10 ms of 8 kHz 16-bit PCM
constexpr int kFramesPerPacket = 2;  // ptime 20 ms

extern MSFilterDesc encoderDesc;
extern MSFilterDesc decoderDesc;

// True when bcg729 can set up an encoder and a decoder channel.
bool codecUsable();

// Disables the library's own G.729 filters and registers ours. When the codec cannot be set up,
// registers nothing and returns false: G.729 is then unavailable rather than fatal.
bool registerFilters(MSFactory* factory);

}  // namespace tellaro::g729
