// The far end's SDP in a 180 or 200 answer: any body, read as the SIP stack reads it into the
// audio line the call's media set-up starts the stream with.
#include <string>

#include "FuzzCheck.h"
#include "phone/SipStack.h"

using namespace tellaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(fuzz::bytes(data, size));
    SdpAudio audio;
    audio.present = true;  // whatever the caller held is replaced
    const bool understood = parseSdpAudio(body, audio);
    if (!understood) FUZZ_CHECK(!audio.present && audio.payloadTypes.empty());
    if (audio.present) {
        // What the media set-up hands to the audio engine: an address, a port a stream can be
        // sent to (its RTCP port one above), and a payload type to start with.
        FUZZ_CHECK(!audio.address.empty());
        FUZZ_CHECK(audio.port >= 1 && audio.port <= 65535);
        FUZZ_CHECK(!audio.payloadTypes.empty());
    }
    return 0;
}
