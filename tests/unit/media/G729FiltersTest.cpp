// Our G.729 filters outside a stream: registration, packetisation, the decoder's split and
// bit-exact agreement with bcg729 called directly.
// bcg729's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <gtest/gtest.h>
#include <mediastreamer2/mediastream.h>
#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/mssndcard.h>
#include <ortp/ortp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "media/G729Filters.h"

namespace tellaro::g729 {
namespace {

// Holds one factory for the whole suite, because the filters are looked up and created through it.
// The tests attach no ticker: a Harness calls a filter's process function itself, so each step
// runs in the test's own thread and the output can be read as soon as the call returns.
class G729Filters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ortp_init();
        // No sound devices are needed to run a filter by hand.
        ms_snd_card_manager_bypass_soundcard_detection(TRUE);
        // The bypass is process-wide, not a setting of this factory. It must be on before the
        // factory is set up and is turned off again afterwards, so that it does not outlast the
        // setup.
        factory_ = ms_factory_new();
        ms_factory_init_voip(factory_);
        ms_snd_card_manager_bypass_soundcard_detection(FALSE);
        // Registration comes after the library's own filters are in place, which is the situation
        // the lookup test examines: both sets are known and ours must be the ones chosen.
        ASSERT_TRUE(registerFilters(factory_));
    }
    static void TearDownTestSuite() {
        ms_factory_destroy(factory_);
        factory_ = nullptr;
    }

    // A filter with free-standing queues, driven by calling its process function.
    struct Harness {
        // The filter gets pointers to this object's queues, so a Harness must stay where it was
        // built for as long as the filter may run. Only process is called later, never preprocess
        // or postprocess.
        explicit Harness(const char* name) {
            f = ms_factory_create_filter_from_name(factory_, name);
            ms_queue_init(&in);
            ms_queue_init(&out);
            f->inputs[0] = &in;
            f->outputs[0] = &out;
        }
        // Blocks a test did not take are freed here. The queue pointers are cleared before the
        // filter is destroyed because the queues are members of the Harness and not the filter's
        // to release.
        ~Harness() {
            ms_queue_flush(&in);
            ms_queue_flush(&out);
            f->inputs[0] = nullptr;
            f->outputs[0] = nullptr;
            ms_filter_destroy(f);
        }
        // Queues a copy, so the caller's buffer may go away afterwards. With n == 0 an empty block
        // is still queued, but memcpy is skipped because data() of an empty vector may be null.
        void put(const void* data, size_t n) {
            mblk_t* m = allocb(n, 0);
            if (n > 0) std::memcpy(m->b_wptr, data, n);
            m->b_wptr += n;
            ms_queue_put(&in, m);
        }
        void process() { f->desc->process(f); }
        // Empties the output queue in order and hands the blocks to the caller, who must call
        // freemsg on each one.
        std::vector<mblk_t*> take() {
            std::vector<mblk_t*> v;
            while (mblk_t* m = ms_queue_get(&out)) v.push_back(m);
            return v;
        }
        MSFilter* f;
        MSQueue in;
        MSQueue out;
    };

    static MSFactory* factory_;
};
MSFactory* G729Filters::factory_ = nullptr;

// Two tones swell and fade three times a second, with noise on top that stays when the envelope
// reaches 0. The fixed seed gives a test the same input on every run.
std::vector<int16_t> speechLike(size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 600);
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 8000;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        const double v = envelope * (6000 * std::sin(2 * M_PI * 210 * t) +
                                     3000 * std::sin(2 * M_PI * 1130 * t)) +
                         noise(rng);
        // The tones peak below 9000, but the noise has no upper bound, and converting a double
        // outside the int16_t range would be undefined.
        pcm[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return pcm;
}

TEST_F(G729Filters, StreamsChooseOursAndTheIdsAreOurOwn) {
    MSFilterDesc* enc = ms_factory_get_encoder(factory_, "G729");
    MSFilterDesc* dec = ms_factory_get_decoder(factory_, "G729");
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    EXPECT_STREQ(enc->name, "MSG729Enc");
    EXPECT_STREQ(dec->name, "MSG729Dec");
    EXPECT_STREQ(enc->text, "The G729a(b) codec");
    EXPECT_STREQ(dec->text, "The G729 codec");
    // The lookup by MIME type can only be relied on to give our filters if the library's own pair
    // for the same codec is disabled.
    EXPECT_FALSE(ms_factory_filter_from_name_enabled(factory_, "MSBCG729Enc"));
    EXPECT_FALSE(ms_factory_filter_from_name_enabled(factory_, "MSBCG729Dec"));
    // No other registered filter shares our ids, and none of the library's enum values is ours.
    for (const bctbx_list_t* it = ms_factory_get_filter_decs(factory_); it; it = it->next) {
        auto* d = static_cast<MSFilterDesc*>(it->data);
        // Our two descriptors are skipped by address, not by id, so a foreign filter with the same
        // id would still be caught.
        if (d == &encoderDesc || d == &decoderDesc) continue;
        EXPECT_NE(static_cast<unsigned>(d->id), kEncoderId) << d->name;
        EXPECT_NE(static_cast<unsigned>(d->id), kDecoderId) << d->name;
    }
    EXPECT_GT(kEncoderId, static_cast<unsigned>(MS_G729_ENC_ID));
    EXPECT_LT(kDecoderId, 0x4000u);  // below the interface ids
    // Registering twice changes nothing.
    EXPECT_TRUE(registerFilters(factory_));
    // The lower-case name shows that the lookup ignores case, and the address shows that the
    // second registration left our descriptor in charge.
    EXPECT_EQ(ms_factory_get_encoder(factory_, "g729"), &encoderDesc);
}

TEST_F(G729Filters, PacketsOfTwentyBytesEveryTwentyMilliseconds) {
    Harness h(kEncoderName);
    const auto pcm = speechLike(240 + 80, 1);
    // The size is in bytes: 480 bytes are 240 samples. One packet takes 160 samples (320 bytes)
    // and becomes two 10-byte frames, so one packet comes out and 160 bytes stay in the filter.
    h.put(pcm.data(), 480);  // 30 ms
    h.process();
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(msgdsize(out[0]), 20u);
    EXPECT_EQ(mblk_get_timestamp_info(out[0]), 0u);
    freemsg(out[0]);

    h.process();  // the 160 bytes left wait
    EXPECT_TRUE(h.take().empty());

    // The offset counts samples, so this continues right after the 480 bytes already sent. The 160
    // bytes held back plus these 160 make one packet, stamped 160 because timestamps count
    // samples.
    h.put(pcm.data() + 240, 160);  // completes the second packet
    h.process();
    out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(msgdsize(out[0]), 20u);
    EXPECT_EQ(mblk_get_timestamp_info(out[0]), 160u);
    freemsg(out[0]);
}

TEST_F(G729Filters, DecoderSplitsWholeFramesAndDropsTheRest) {
    struct Case {
        size_t bytes;
        size_t blocks;
    };
    // A frame is 10 bytes and decodes to 80 samples, or 160 bytes. For 22 bytes that gives two
    // blocks, and the last 2 bytes yield nothing. A new Harness for each case keeps leftovers and
    // decoder state from reaching the next one.
    for (const Case c : {Case{22, 2}, Case{5, 0}, Case{10, 1}, Case{20, 2}, Case{0, 0}}) {
        Harness h(kDecoderName);
        std::vector<uint8_t> payload(c.bytes, 0x55);
        h.put(payload.data(), payload.size());
        h.process();
        auto out = h.take();
        EXPECT_EQ(out.size(), c.blocks) << c.bytes << " bytes";
        for (mblk_t* m : out) {
            EXPECT_EQ(msgdsize(m), 160u);
            freemsg(m);
        }
    }
}

TEST_F(G729Filters, BitExactWithTheCodecCalledDirectly) {
    const auto pcm = speechLike(8000 * 2, 7);  // two seconds

    // Reference: bcg729 frame by frame, VAD off.
    std::vector<uint8_t> refBits;
    {
        auto* enc = initBcg729EncoderChannel(0);
        for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
            uint8_t frame[10];
            uint8_t len = 0;
            bcg729Encoder(enc, pcm.data() + i, frame, &len);
            // With VAD off no frame may be shortened or left out, and the decoding loop below
            // relies on this when it steps through refBits by 10.
            ASSERT_EQ(len, 10);
            refBits.insert(refBits.end(), frame, frame + 10);
        }
        closeBcg729EncoderChannel(enc);
    }
    // Ours, fed in uneven pieces as a sound card would.
    std::vector<uint8_t> bits;
    std::vector<std::vector<uint8_t>> packets;
    {
        Harness h(kEncoderName);
        const size_t bytes = pcm.size() * 2;
        const auto* raw = reinterpret_cast<const uint8_t*>(pcm.data());
        uint32_t expectTs = 0;
        for (size_t pos = 0; pos < bytes;) {
            // Pieces are 73 to 169 samples long: first 73, then 146, then 98. They rarely end on a
            // frame border, so the filter has to carry a remainder over. The factor 2 keeps a
            // sample from being cut in half.
            const size_t n = std::min<size_t>(bytes - pos, 2 * (73 + (pos / 2) % 97));
            h.put(raw + pos, n);
            pos += n;
            h.process();
            for (mblk_t* m : h.take()) {
                EXPECT_EQ(mblk_get_timestamp_info(m), expectTs);
                expectTs += 160;
                packets.emplace_back(m->b_rptr, m->b_wptr);
                bits.insert(bits.end(), m->b_rptr, m->b_wptr);
                freemsg(m);
            }
        }
    }
    // All 16000 samples fill exactly 100 packets, so nothing is left in the filter and the whole
    // streams can be compared. The encoder's state runs from frame to frame, so a lost or repeated
    // sample would also disturb later bits.
    EXPECT_EQ(bits, refBits);

    // Decoding: our filter against bcg729 on the same packets.
    std::vector<int16_t> ref;
    {
        auto* dec = initBcg729DecoderChannel();
        for (size_t i = 0; i < refBits.size(); i += 10) {
            int16_t out[80];
            // The three zeros mean no erased frame, no silence frame and no RFC 3389 payload.
            bcg729Decoder(dec, refBits.data() + i, 10, 0, 0, 0, out);
            ref.insert(ref.end(), out, out + 80);
        }
        closeBcg729DecoderChannel(dec);
    }
    std::vector<int16_t> ours;
    {
        Harness h(kDecoderName);
        // The packets go in one by one with their original borders, through a single Harness,
        // since the decoder also carries state from one frame to the next.
        for (const auto& p : packets) {
            h.put(p.data(), p.size());
            h.process();
            for (mblk_t* m : h.take()) {
                const auto* s = reinterpret_cast<const int16_t*>(m->b_rptr);
                ours.insert(ours.end(), s, s + msgdsize(m) / 2);
                freemsg(m);
            }
        }
    }
    EXPECT_EQ(ours, ref);
}

}  // namespace
}  // namespace tellaro::g729
