// The part of SDP (RFC 4566) both sides of a call read: connection addresses, media lines and
// their formats. One linear pass; what it does not need it skips.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tellaro::sipcore {

struct SdpMedia {
    std::string type;          // "audio", "video", ...
    long port = -1;            // as written; -1 when it is no number
    std::vector<int> formats;  // payload types in the order listed (non-numbers skipped)
    std::string address;       // the media's own connection address, else the session's
};

struct SdpDescription {
    std::string address;  // the session's connection address
    std::vector<SdpMedia> media;
};

// False when the body is not SDP (it must begin with a "v=" line). At most kMaxMedia media
// lines and kMaxFormats formats each are kept.
bool readSdp(std::string_view body, SdpDescription& out);

// The first media line of that type, or null.
const SdpMedia* firstMedia(const SdpDescription& sdp, std::string_view type);

constexpr size_t kMaxMedia = 16;
constexpr size_t kMaxFormats = 32;

}  // namespace tellaro::sipcore
