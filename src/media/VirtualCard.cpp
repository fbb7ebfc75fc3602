/*
 * Implements sound cards whose audio comes from a PcmSource and goes to a PcmSink instead of
 * hardware. A card owns a copy of its spec; the reader and writer filters it creates share the
 * spec's source, sink and controls, so a mute set on the card reaches a running graph. Preprocess
 * opens the stream, process moves samples on each tick and postprocess closes it. The same capture
 * filter also works without a card, and a clip held in memory can serve as its source.
 */
#include "media/VirtualCard.h"

#include "media/AudioEngineInternal.h"

#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/msticker.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tellaro::media {
namespace {

const char* const kDriver = "Tellaro";

// Owned by the card through its data pointer and freed in cardUninit.
struct CardData {
    VirtualCardSpec spec;
};

// ---- capture filter ----

struct ReadState {
    std::shared_ptr<PcmSource> source;
    std::shared_ptr<CardControls> controls;
    // Exists only between preprocess and postprocess; a null reader makes readProcess produce
    // nothing.
    std::shared_ptr<PcmReader> reader;
    int leadMs = 0;
    uint64_t startTime = 0;
    // Samples delivered since startTime, which is in the ticker's milliseconds.
    uint64_t produced = 0;
    bool started = false;
};

// The state starts empty. Whoever creates the filter fills in the source afterwards, which must
// happen before the graph starts because preprocess opens it.
void readInit(MSFilter* f) {
    f->data = new ReadState;
}
void readUninit(MSFilter* f) {
    delete static_cast<ReadState*>(f->data);
    f->data = nullptr;
}
// Each start opens a fresh reader and restarts the clock, so time spent stopped is not made up
// with a burst of samples.
void readPreprocess(MSFilter* f) {
    auto* st = static_cast<ReadState*>(f->data);
    if (st->source) st->reader = st->source->open();
    st->started = false;
}
void readPostprocess(MSFilter* f) {
    static_cast<ReadState*>(f->data)->reader.reset();
}

// The amount due is counted from the start and not per tick, so rounding does not add up. At 11025
// Hz with 10 ms ticks the totals are 110, 220, 330 and 441, which gives blocks of 110, 110, 110
// and 111 samples.
void readProcess(MSFilter* f) {
    auto* st = static_cast<ReadState*>(f->data);
    if (!st->reader) return;
    const uint64_t now = f->ticker->time;
    if (!st->started) {
        st->started = true;
        st->startTime = now;
        st->produced = 0;
    }
    // Real time: exactly the samples due since the first tick (and the card's lead), whatever the
    // tick pattern.
    const uint64_t due = (now - st->startTime + static_cast<uint64_t>(st->leadMs)) *
                         static_cast<uint64_t>(st->source->sampleRate()) / 1000;
    // With no lead the first tick ends here, as no time has passed. With a lead of 20 ms at 8000
    // Hz it delivers 160 samples at once. The test also keeps the unsigned subtraction below from
    // wrapping.
    if (due <= st->produced) return;
    const size_t count = static_cast<size_t>(due - st->produced);
    mblk_t* m = allocb(count * 2, 0);
    auto* out = reinterpret_cast<int16_t*>(m->b_wptr);
    st->reader->read(out, count);
    // Muting comes after the read, so the source moves on in real time and unmuting does not
    // resume at the point where the mute began.
    if (st->controls && st->controls->captureMute.load()) std::memset(out, 0, count * 2);
    m->b_wptr += count * 2;
    ms_queue_put(f->outputs[0], m);
    st->produced = due;
}

int readGetRate(MSFilter* f, void* arg) {
    auto* st = static_cast<ReadState*>(f->data);
    *static_cast<int*>(arg) = st->source ? st->source->sampleRate() : 8000;
    return 0;
}
int readSetRate(MSFilter* f, void* arg) {
    auto* st = static_cast<ReadState*>(f->data);
    // A fixed rate: the stream puts a resampler behind us when it wants another.
    return (st->source && *static_cast<int*>(arg) == st->source->sampleRate()) ? 0 : -1;
}
// Shared by both filters' method tables: the cards are mono in each direction.
int getChannels(MSFilter*, void* arg) {
    *static_cast<int*>(arg) = 1;
    return 0;
}
int setChannels(MSFilter*, void* arg) {
    return *static_cast<int*>(arg) == 1 ? 0 : -1;
}

// The zero entry ends the table; mediastreamer2 searches the list up to it.
MSFilterMethod readMethods[] = {
    {MS_FILTER_GET_SAMPLE_RATE, readGetRate},
    {MS_FILTER_SET_SAMPLE_RATE, readSetRate},
    {MS_FILTER_GET_NCHANNELS, getChannels},
    {MS_FILTER_SET_NCHANNELS, setChannels},
    {0, nullptr},
};

// No inputs and one output. The filter is created from this descriptor directly, not looked up by
// its id.
MSFilterDesc readDesc = {
    MS_FILTER_PLUGIN_ID,
    "TellaroCardRead",
    "Capture of a Tellaro virtual card",
    MS_FILTER_OTHER,
    nullptr,
    0,
    1,
    readInit,
    readPreprocess,
    readProcess,
    readPostprocess,
    readUninit,
    readMethods,
    0,
};

// ---- playback filter ----

struct WriteState {
    std::shared_ptr<PcmSink> sink;
    std::shared_ptr<CardControls> controls;
    std::shared_ptr<PcmWriter> writer;
};

void writeInit(MSFilter* f) {
    f->data = new WriteState;
}
void writeUninit(MSFilter* f) {
    delete static_cast<WriteState*>(f->data);
    f->data = nullptr;
}
void writePreprocess(MSFilter* f) {
    auto* st = static_cast<WriteState*>(f->data);
    if (st->sink) st->writer = st->sink->open();
}
// Closing the device: a misbehaving one may take its time here.
void writePostprocess(MSFilter* f) {
    static_cast<WriteState*>(f->data)->writer.reset();
}

// Empties the input queue on each tick. Messages are freed even when there is no writer, so audio
// does not pile up behind a sink that did not open.
void writeProcess(MSFilter* f) {
    auto* st = static_cast<WriteState*>(f->data);
    std::vector<int16_t> buffer;
    while (mblk_t* m = ms_queue_get(f->inputs[0])) {
        // One message may be a chain of blocks, and each block is written on its own.
        for (mblk_t* b = m; b != nullptr; b = b->b_cont) {
            const size_t count = static_cast<size_t>(b->b_wptr - b->b_rptr) / 2;
            if (count == 0 || !st->writer) continue;
            buffer.resize(count);
            // The block is a byte buffer shared by reference count, so the samples are copied out
            // before they may be zeroed.
            std::memcpy(buffer.data(), b->b_rptr, count * 2);
            const bool muted = st->controls && (st->controls->playbackMute.load() ||
                                                st->controls->masterMute.load());
            // Muted audio is still written, as zeros, so the sink receives the same number of
            // samples either way.
            if (muted) std::fill(buffer.begin(), buffer.end(), 0);
            st->writer->write(buffer.data(), count);
        }
        freemsg(m);
    }
}

int writeGetRate(MSFilter* f, void* arg) {
    auto* st = static_cast<WriteState*>(f->data);
    *static_cast<int*>(arg) = st->sink ? st->sink->sampleRate() : 8000;
    return 0;
}
int writeSetRate(MSFilter* f, void* arg) {
    auto* st = static_cast<WriteState*>(f->data);
    return (st->sink && *static_cast<int*>(arg) == st->sink->sampleRate()) ? 0 : -1;
}

MSFilterMethod writeMethods[] = {
    {MS_FILTER_GET_SAMPLE_RATE, writeGetRate},
    {MS_FILTER_SET_SAMPLE_RATE, writeSetRate},
    {MS_FILTER_GET_NCHANNELS, getChannels},
    {MS_FILTER_SET_NCHANNELS, setChannels},
    {0, nullptr},
};

// The mirror of the capture filter: one input and no outputs.
MSFilterDesc writeDesc = {
    MS_FILTER_PLUGIN_ID,
    "TellaroCardWrite",
    "Playback of a Tellaro virtual card",
    MS_FILTER_OTHER,
    nullptr,
    1,
    0,
    writeInit,
    writePreprocess,
    writeProcess,
    writePostprocess,
    writeUninit,
    writeMethods,
    0,
};

// ---- the card ----

CardData* dataOf(MSSndCard* card) {
    return static_cast<CardData*>(card->data);
}

// A card used without being listed (a test's far end) has no manager to name the factory.
MSFactory* factoryOf(MSSndCard* card) {
    return card->sndcardmanager ? ms_snd_card_get_factory(card) : factory();
}

void cardUninit(MSSndCard* card) {
    delete dataOf(card);
    card->data = nullptr;
}

// Returns null for an element outside the three cases; the setter then does nothing and the getter
// answers -1.
std::atomic<int>* levelOf(CardControls& c, MSSndCardMixerElem e) {
    switch (e) {
        case MS_SND_CARD_MASTER:
            return &c.masterLevel;
        case MS_SND_CARD_PLAYBACK:
            return &c.playbackLevel;
        case MS_SND_CARD_CAPTURE:
            return &c.captureLevel;
    }
    return nullptr;
}
std::atomic<bool>* muteOf(CardControls& c, MSSndCardControlElem e) {
    switch (e) {
        case MS_SND_CARD_MASTER_MUTE:
            return &c.masterMute;
        case MS_SND_CARD_PLAYBACK_MUTE:
            return &c.playbackMute;
        case MS_SND_CARD_CAPTURE_MUTE:
            return &c.captureMute;
    }
    return nullptr;
}

// Levels are stored and reported back but do not scale the samples. Values are held to 0-100, so
// 130 is kept as 100.
void cardSetLevel(MSSndCard* card, MSSndCardMixerElem e, int percent) {
    if (auto* level = levelOf(*dataOf(card)->spec.controls, e))
        level->store(std::clamp(percent, 0, 100));
}
int cardGetLevel(MSSndCard* card, MSSndCardMixerElem e) {
    auto* level = levelOf(*dataOf(card)->spec.controls, e);
    return level ? level->load() : -1;
}
// Any value other than zero mutes. An unknown control gives -1 and changes nothing.
int cardSetControl(MSSndCard* card, MSSndCardControlElem e, int value) {
    auto* mute = muteOf(*dataOf(card)->spec.controls, e);
    if (!mute) return -1;
    mute->store(value != 0);
    return 0;
}
int cardGetControl(MSSndCard* card, MSSndCardControlElem e) {
    auto* mute = muteOf(*dataOf(card)->spec.controls, e);
    return mute ? (mute->load() ? 1 : 0) : -1;
}

// The filter takes its own shared references, so it does not need the card to outlive it. A
// negative lead becomes 0, because readProcess converts it to an unsigned number.
MSFilter* cardCreateReader(MSSndCard* card) {
    MSFilter* f = ms_factory_create_filter_from_desc(factoryOf(card), &readDesc);
    auto* st = static_cast<ReadState*>(f->data);
    st->source = dataOf(card)->spec.source;
    st->controls = dataOf(card)->spec.controls;
    st->leadMs = std::max(0, dataOf(card)->spec.leadMs);
    return f;
}
MSFilter* cardCreateWriter(MSSndCard* card) {
    MSFilter* f = ms_factory_create_filter_from_desc(factoryOf(card), &writeDesc);
    auto* st = static_cast<WriteState*>(f->data);
    st->sink = dataOf(card)->spec.sink;
    st->controls = dataOf(card)->spec.controls;
    return f;
}

// The copied spec points to the same source, sink and controls, so muting either card mutes both.
MSSndCard* cardDuplicate(MSSndCard* card) {
    return createVirtualCard(dataOf(card)->spec);
}

// The entries are positional and must follow the field order of MSSndCardDesc; a null marks an
// operation these cards do not provide.
MSSndCardDesc cardDesc = {
    kDriver,    nullptr,        nullptr,        cardSetLevel,     cardGetLevel,
    nullptr,    cardSetControl, cardGetControl, cardCreateReader, cardCreateWriter,
    cardUninit, cardDuplicate,  nullptr,        nullptr,          nullptr,
    nullptr,    nullptr,        nullptr,        nullptr,
};

// ---- clip source ----

class ClipReader : public PcmReader {
  public:
    ClipReader(std::shared_ptr<const std::vector<int16_t>> samples, bool loop,
               std::atomic<bool>* finished)
        : samples_(std::move(samples)), loop_(loop), finished_(finished) {}
    // Always fills the whole buffer. For a clip of 5 samples and a count of 8, a looped reader
    // gives all 5 and then the first 3 again; a one-shot reader gives the 5 and then 3 zeros.
    void read(int16_t* out, size_t count) override {
        const auto& s = *samples_;
        for (size_t i = 0; i < count; ++i) {
            if (pos_ >= s.size()) {
                // An empty clip counts as ended even when looped, since going back to position 0
                // would still find no sample.
                if (loop_ && !s.empty()) {
                    pos_ = 0;
                } else {
                    finished_->store(true);
                    std::fill(out + i, out + count, 0);
                    return;
                }
            }
            out[i] = s[pos_++];
        }
        // Sets the flag as soon as the last sample is handed out, without waiting for another
        // read.
        if (!loop_ && pos_ >= s.size()) finished_->store(true);
    }

  private:
    std::shared_ptr<const std::vector<int16_t>> samples_;
    bool loop_;
    // Points into the ClipSource, which must therefore outlive its readers. ReadState holds both
    // and releases the reader first.
    std::atomic<bool>* finished_;
    size_t pos_ = 0;
};

}  // namespace

MSSndCard* createVirtualCard(const VirtualCardSpec& spec) {
    MSSndCard* card = ms_snd_card_new_with_name(&cardDesc, spec.name.c_str());
    card->data = new CardData{spec};
    // The capabilities follow from which ends the spec provides, so a card with only a sink is
    // offered for playback alone.
    card->capabilities =
        (spec.source ? MS_SND_CARD_CAP_CAPTURE : 0u) | (spec.sink ? MS_SND_CARD_CAP_PLAYBACK : 0u);
    // Our devices open at once: no extra latency for the echo canceller to allow for.
    card->latency = 0;
    // A new card holds no reference yet; the caller gets one.
    return ms_snd_card_ref(card);
}

// Controls stay null and the lead stays 0, so this filter cannot be muted and delivers samples
// strictly by the clock.
MSFilter* createSourceFilter(MSFactory* factory, std::shared_ptr<PcmSource> source) {
    MSFilter* f = ms_factory_create_filter_from_desc(factory, &readDesc);
    static_cast<ReadState*>(f->data)->source = std::move(source);
    return f;
}

// Compares the descriptor's address, not the driver name, so only cards made by createVirtualCard
// match.
bool isVirtualCard(const MSSndCard* card) {
    return card != nullptr && card->desc == &cardDesc;
}

ClipSource::ClipSource(std::shared_ptr<const std::vector<int16_t>> samples, int rate, bool loop)
    : samples_(std::move(samples)), rate_(rate), loop_(loop) {}

// Each reader has its own position and begins at the first sample, but all share one finished
// flag, which is not cleared when the clip is opened again.
std::shared_ptr<PcmReader> ClipSource::open() {
    return std::make_shared<ClipReader>(samples_, loop_, &finished_);
}

}  // namespace tellaro::media
