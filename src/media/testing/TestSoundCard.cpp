/*
 * Implements a memory-backed sound card on top of the engine's virtual card. The card, its Source
 * and Sink and each opened Reader or Writer hold the same Shared, whose mutex guards the samples,
 * counters and flags. Capture samples go from setCapture() through Reader to the engine; played
 * samples come back through Writer into a buffer that tests read or wait on. Changes to the
 * engine's card list run as tasks on the media thread, and install() needs the engine's factory to
 * exist first.
 */
#include "media/testing/TestSoundCard.h"

#include <mediastreamer2/msfactory.h>

#include <condition_variable>
#include <mutex>

#include "media/AudioEngine.h"
#include "media/AudioEngineInternal.h"
#include "media/MediaThread.h"
#include "media/VirtualCard.h"
#include "media/testing/AudioTestUtil.h"

namespace tellaro::testing {

using namespace std::chrono_literals;

// The mutex covers everything below it. The options are set before the source and sink are created
// and only read afterwards, so sampleRate() takes no lock.
struct TestSoundCard::Shared {
    Options options;
    std::shared_ptr<media::CardControls> controls = std::make_shared<media::CardControls>();
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::shared_ptr<const std::vector<int16_t>> capture =
        std::make_shared<const std::vector<int16_t>>();
    bool loop = true;
    std::vector<int16_t> played;
    int openPlaybacks = 0;
    int openCaptures = 0;
    bool hang = false;
    bool hanging = false;
};

namespace {

class Reader : public media::PcmReader {
  public:
    explicit Reader(std::shared_ptr<TestSoundCard::Shared> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->openCaptures;
    }
    ~Reader() override {
        std::lock_guard lock(s_->mutex);
        --s_->openCaptures;
    }
    void read(int16_t* out, size_t count) override {
        std::lock_guard lock(s_->mutex);
        const auto& data = *s_->capture;
        for (size_t i = 0; i < count; ++i) {
            // Wraps only when another sample is wanted. For samples a b c and a count of 5,
            // looping gives a b c a b, otherwise a b c 0 0; an empty recording gives silence.
            if (pos_ >= data.size() && s_->loop && !data.empty()) pos_ = 0;
            out[i] = pos_ < data.size() ? data[pos_++] : 0;
        }
    }

  private:
    std::shared_ptr<TestSoundCard::Shared> s_;
    // Belongs to this opening alone, so two open captures play independently, each from its own
    // start.
    size_t pos_ = 0;
};

class Source : public media::PcmSource {
  public:
    explicit Source(std::shared_ptr<TestSoundCard::Shared> s) : s_(std::move(s)) {}
    int sampleRate() const override { return s_->options.sampleRate; }
    std::shared_ptr<media::PcmReader> open() override { return std::make_shared<Reader>(s_); }

  private:
    std::shared_ptr<TestSoundCard::Shared> s_;
};

class Writer : public media::PcmWriter {
  public:
    explicit Writer(std::shared_ptr<TestSoundCard::Shared> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mutex);
        ++s_->openPlaybacks;
    }
    ~Writer() override {
        std::unique_lock lock(s_->mutex);
        if (s_->hang) {
            // Announces the blocked close before waiting, so hanging() can report it. The wait
            // gives up the mutex, which is what lets hangOnClose(false) get in and end it.
            s_->hanging = true;
            s_->cv.notify_all();
            s_->cv.wait(lock, [this] { return !s_->hang; });
            s_->hanging = false;
        }
        // Reached only after the wait, so a blocked close still counts as an open playback.
        --s_->openPlaybacks;
        s_->cv.notify_all();
    }
    void write(const int16_t* samples, size_t count) override {
        std::lock_guard lock(s_->mutex);
        s_->played.insert(s_->played.end(), samples, samples + count);
        s_->cv.notify_all();
    }

  private:
    std::shared_ptr<TestSoundCard::Shared> s_;
};

class Sink : public media::PcmSink {
  public:
    explicit Sink(std::shared_ptr<TestSoundCard::Shared> s) : s_(std::move(s)) {}
    int sampleRate() const override { return s_->options.sampleRate; }
    std::shared_ptr<media::PcmWriter> open() override { return std::make_shared<Writer>(s_); }

  private:
    std::shared_ptr<TestSoundCard::Shared> s_;
};

bool onMedia(std::function<void()> fn) {
    return media::MediaThread::instance().run(std::move(fn), 15s, false);
}

}  // namespace

void useTestDevicesOnly() {
    media::useOwnDevicesOnly();
}
void forgetEngineDevices() {
    media::forgetDeviceChoice();
}

TestSoundCard::TestSoundCard() : TestSoundCard(Options{}) {}

TestSoundCard::TestSoundCard(Options options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
    media::VirtualCardSpec spec;
    spec.name = shared_->options.name;
    // A direction that is switched off leaves its half of the spec empty.
    if (shared_->options.capture) spec.source = std::make_shared<Source>(shared_);
    if (shared_->options.playback) spec.sink = std::make_shared<Sink>(shared_);
    spec.controls = shared_->controls;
    card_ = media::createVirtualCard(spec);
}

TestSoundCard::~TestSoundCard() {
    // Lets go of a blocked close first, as the steps below need the media thread to be free. The
    // card's own reference is dropped last, because uninstall() still uses the pointer.
    release();
    uninstall();
    MSSndCard* card = card_;
    onMedia([card] { ms_snd_card_unref(card); });
}

const std::string& TestSoundCard::name() const {
    return shared_->options.name;
}

bool TestSoundCard::install() {
    if (installed_) return true;
    MSSndCard* card = card_;
    auto ok = std::make_shared<bool>(false);
    onMedia([card, ok] {
        MSFactory* f = media::factory();
        // Before the engine has a factory there is no list; installed_ then stays false and
        // install() can be called again later.
        if (!f) return;
        ms_snd_card_manager_prepend_card(ms_factory_get_snd_card_manager(f), card);
        *ok = true;
    });
    installed_ = *ok;
    return installed_;
}

void TestSoundCard::uninstall() {
    if (!installed_) return;
    // Cleared at once, so a second call, such as the destructor's after an explicit uninstall(),
    // does nothing.
    installed_ = false;
    MSSndCard* card = card_;
    onMedia([card] {
        MSFactory* f = media::factory();
        if (!f) return;
        MSSndCardManager* m = ms_factory_get_snd_card_manager(f);
        // The manager has no removal call; a stream still using the card holds its own reference.
        if (bctbx_list_find(m->cards, card)) {
            m->cards = bctbx_list_remove(m->cards, card);
            // Gives back the list's reference, and only if the card was found in it; the reference
            // behind card_ is a separate one that the destructor drops.
            ms_snd_card_unref(card);
        }
    });
}

void TestSoundCard::setCapture(std::vector<int16_t> samples, bool loop) {
    std::lock_guard lock(shared_->mutex);
    // An open capture keeps its position and goes on in the new samples. At position 8000 with
    // 4000 new samples it starts over when looping and is silent when not.
    shared_->capture = std::make_shared<const std::vector<int16_t>>(std::move(samples));
    shared_->loop = loop;
}

std::vector<int16_t> TestSoundCard::played() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->played;
}

size_t TestSoundCard::playedCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->played.size();
}

void TestSoundCard::clearPlayed() {
    std::lock_guard lock(shared_->mutex);
    shared_->played.clear();
}

int TestSoundCard::openCaptures() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->openCaptures;
}

bool TestSoundCard::waitForPlayed(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // The count runs from the last clearPlayed(), not from this call, so samples already in the
    // buffer can satisfy it at once.
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->played.size() >= count; });
}

int TestSoundCard::openPlaybacks() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->openPlaybacks;
}

int TestSoundCard::level(MSSndCardMixerElem element) const {
    return ms_snd_card_get_level(card_, element);
}
void TestSoundCard::setLevel(MSSndCardMixerElem element, int percent) {
    ms_snd_card_set_level(card_, element, percent);
}
bool TestSoundCard::muted(MSSndCardControlElem element) const {
    // Any answer other than 1, an error value included, reads as not muted.
    return ms_snd_card_get_control(card_, element) == 1;
}

void TestSoundCard::hangOnClose(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->hang = on;
    // Wakes a Writer blocked in its destructor; without this it would not notice that the flag was
    // cleared.
    shared_->cv.notify_all();
}

void TestSoundCard::release() {
    hangOnClose(false);
}

bool TestSoundCard::hanging() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->hanging;
}

TestSoundCard& testCard() {
    static TestSoundCard* card = [] {
        // The order matters: the device restriction must precede init(), and install() needs the
        // factory that init() provides.
        useTestDevicesOnly();
        AudioEngine::instance().init();
        auto* c = new TestSoundCard();
        c->install();
        // At 8000 Hz this is 8000 samples holding exactly 1000 cycles, so the loop joins without a
        // click.
        c->setCapture(tone(1000, 1000));
        return c;
    }();
    // The card is never deleted, so its destructor makes no calls to the media thread while the
    // process exits.
    return *card;
}

}  // namespace tellaro::testing
