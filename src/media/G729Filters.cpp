/*
 * Converts 16-bit PCM to G.729 packets and back, with one filter for each direction. Each filter
 * keeps its state in f->data, made by init, used by process and freed by uninit, so the calls must
 * come in that order. The encoder gathers input until a 20 ms packet is complete; the decoder
 * stores nothing and turns each 10-byte frame into its own 160-byte block. A codec that failed to
 * open is an expected state: process then discards its input and logs once.
 */
#include "media/G729Filters.h"

// bcg729's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <mediastreamer2/msqueue.h>

#include <cstring>

namespace tellaro::g729 {
namespace {

constexpr int kPacketPcmBytes = kFramesPerPacket * kFramePcmBytes;  // 320
constexpr int kPacketBytes = kFramesPerPacket * kFrameBytes;        // 20

struct EncoderState {
    uint32_t timestamp = 0;
    // Milliseconds per packet. It must not exceed 20: encoderProcess reads ptime / 10 frames into
    // a buffer sized for kFramesPerPacket, and 30 would put 480 bytes into 320.
    int ptime = 20;
    MSBufferizer* bufferizer = nullptr;
    bcg729EncoderChannelContextStruct* codec = nullptr;
    bool warned = false;
};

struct DecoderState {
    bcg729DecoderChannelContextStruct* codec = nullptr;
    bool warned = false;
};

void encoderInit(MSFilter* f) {
    auto* st = new EncoderState;
    st->bufferizer = ms_bufferizer_new();
    // VAD off: only full speech frames, never Annex B silence frames.
    st->codec = initBcg729EncoderChannel(0);
    if (st->codec == nullptr) ms_error("%s: the G.729 encoder could not be set up", kEncoderName);
    f->data = st;
}

void encoderProcess(MSFilter* f) {
    auto* st = static_cast<EncoderState*>(f->data);
    ms_bufferizer_put_from_queue(st->bufferizer, f->inputs[0]);
    const size_t frames = static_cast<size_t>(st->ptime / 10);
    const size_t packetPcm = frames * kFramePcmBytes;
    if (st->codec == nullptr) {
        // A codec that could not be set up sends nothing rather than noise.
        if (!st->warned) ms_error("%s: no codec, dropping audio", kEncoderName);
        st->warned = true;
        // The input has already moved into the bufferizer, which would grow with every call if it
        // were not emptied here.
        ms_bufferizer_flush(st->bufferizer);
        return;
    }
    uint8_t pcm[kPacketPcmBytes];
    // Less than a packet stays in the bufferizer for the next call: 400 bytes give one packet of
    // 320 and leave 80.
    while (ms_bufferizer_get_avail(st->bufferizer) >= packetPcm) {
        ms_bufferizer_read(st->bufferizer, pcm, packetPcm);
        mblk_t* out = allocb(frames * kFrameBytes, 0);
        std::memset(out->b_wptr, 0, frames * kFrameBytes);
        for (size_t i = 0; i < frames; ++i) {
            int16_t samples[kFramePcmBytes / 2];
            // The codec takes 16-bit samples, so the bytes go into a properly aligned array
            // instead of being cast in place.
            std::memcpy(samples, pcm + i * kFramePcmBytes, kFramePcmBytes);
            uint8_t length = 0;
            bcg729Encoder(st->codec, samples, out->b_wptr, &length);
            // A frame the codec did not fill stays zero and does not move the write position.
            if (length == kFrameBytes) out->b_wptr += length;
        }
        mblk_set_timestamp_info(out, st->timestamp);
        ms_queue_put(f->outputs[0], out);
        // Timestamps count samples, not bytes: 320 / 2 = 160 per packet. Stepping after the stamp
        // gives each packet the time of its first sample.
        st->timestamp += static_cast<uint32_t>(packetPcm / 2);
    }
}

void encoderUninit(MSFilter* f) {
    auto* st = static_cast<EncoderState*>(f->data);
    if (st->codec) closeBcg729EncoderChannel(st->codec);
    ms_bufferizer_destroy(st->bufferizer);
    delete st;
    f->data = nullptr;
}

void decoderInit(MSFilter* f) {
    auto* st = new DecoderState;
    st->codec = initBcg729DecoderChannel();
    if (st->codec == nullptr) ms_error("%s: the G.729 decoder could not be set up", kDecoderName);
    f->data = st;
}

void decoderProcess(MSFilter* f) {
    auto* st = static_cast<DecoderState*>(f->data);
    while (mblk_t* in = ms_queue_get(f->inputs[0])) {
        if (st->codec == nullptr) {
            if (!st->warned) ms_error("%s: no codec, dropping audio", kDecoderName);
            st->warned = true;
            freemsg(in);
            continue;
        }
        // Whole 10-byte frames only; a shorter remainder (an Annex B silence frame) is dropped.
        while (in->b_wptr - in->b_rptr >= kFrameBytes) {
            mblk_t* out = allocb(kFramePcmBytes, 0);
            // The three zeros mark the frame as received, as speech and as no RFC 3389 payload.
            // The 80 samples go straight into the new block, which counts as empty until b_wptr
            // moves past them.
            bcg729Decoder(st->codec, in->b_rptr, kFrameBytes, 0, 0, 0,
                          reinterpret_cast<int16_t*>(out->b_wptr));
            out->b_wptr += kFramePcmBytes;
            ms_queue_put(f->outputs[0], out);
            in->b_rptr += kFrameBytes;
        }
        freemsg(in);
    }
}

void decoderUninit(MSFilter* f) {
    auto* st = static_cast<DecoderState*>(f->data);
    if (st->codec) closeBcg729DecoderChannel(st->codec);
    delete st;
    f->data = nullptr;
}

}  // namespace

// No methods: sample rate, bitrate, fmtp and ptime asked by the stream are refused by the
// library's dispatch and the filters keep their fixed settings.
MSFilterDesc encoderDesc = {
    static_cast<MSFilterId>(kEncoderId),
    kEncoderName,
    "The G729a(b) codec",
    MS_FILTER_ENCODER,
    "g729",
    1,
    1,
    encoderInit,
    nullptr,
    encoderProcess,
    nullptr,
    encoderUninit,
    nullptr,
    0,
};

MSFilterDesc decoderDesc = {
    static_cast<MSFilterId>(kDecoderId),
    kDecoderName,
    "The G729 codec",
    MS_FILTER_DECODER,
    "g729",
    1,
    1,
    decoderInit,
    nullptr,
    decoderProcess,
    nullptr,
    decoderUninit,
    nullptr,
    0,
};

// Both channels are tried before the verdict, so one that did open is closed even if the other
// failed.
bool codecUsable() {
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    const bool ok = enc != nullptr && dec != nullptr;
    if (enc) closeBcg729EncoderChannel(enc);
    if (dec) closeBcg729DecoderChannel(dec);
    return ok;
}

bool registerFilters(MSFactory* factory) {
    // The library's own bcg729 filters would otherwise compete for "G729".
    for (const char* builtIn : {"MSBCG729Enc", "MSBCG729Dec"}) {
        if (ms_factory_lookup_filter_by_name(factory, builtIn) != nullptr)
            ms_factory_enable_filter_from_name(factory, builtIn, FALSE);
    }
    // Comes after the built-in filters are disabled, so on failure they stay disabled and ours are
    // not registered.
    if (!codecUsable()) {
        ms_error("G.729 codec cannot be set up: payload 18 is unavailable");
        return false;
    }
    // Looking the name up first keeps a second call on the same factory from registering the
    // descriptor again.
    if (ms_factory_lookup_filter_by_name(factory, kEncoderName) == nullptr)
        ms_factory_register_filter(factory, &encoderDesc);
    if (ms_factory_lookup_filter_by_name(factory, kDecoderName) == nullptr)
        ms_factory_register_filter(factory, &decoderDesc);
    return true;
}

}  // namespace tellaro::g729
