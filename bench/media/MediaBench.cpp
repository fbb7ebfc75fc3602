// Media figures: CPU seconds per minute of call, and the cost of our G.729 filters over bcg729.
// Calls run on loopback against an RTP echo with a test sound card, so no device is opened; the
// figures cover the whole process (the call's graph plus the echo, which is negligible).
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <mediastreamer2/mediastream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "media/AudioEngine.h"
#include "media/AudioEngineInternal.h"
#include "media/G729Filters.h"
#include "media/MediaThread.h"
#include "media/testing/AudioTestUtil.h"
#include "media/testing/TestSoundCard.h"

using namespace tellaro;
using namespace std::chrono_literals;

namespace {

constexpr int kCallRounds = 3;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<int16_t> speechLike(size_t samples) {
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0, 500);
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 8000;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 2.5 * t);
        const double v =
            env * (5000 * std::sin(2 * M_PI * 180 * t) + 2500 * std::sin(2 * M_PI * 900 * t)) +
            noise(rng);
        pcm[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return pcm;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU share of one call of `seconds` (process CPU over wall time), and the packets echoed.
struct CallFigures {
    double share = 0;
    unsigned long long packets = 0;
};

CallFigures callCase(int payload, bool echoCancel, double seconds) {
    testing::TestSoundCard card;
    card.setCapture(speechLike(8000 * 4));
    card.install();
    testing::RtpEcho echo;
    AudioEngine& engine = AudioEngine::instance();
    std::thread([&] {
        engine.start(testing::freeRtpPort(), "127.0.0.1", echo.port(), payload, nullptr, 60,
                     echoCancel, 0);
    }).join();
    std::this_thread::sleep_for(500ms);  // past start-up
    const double c0 = cpuSeconds(), w0 = wallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds() - c0, wall = wallSeconds() - w0;
    engine.stop();
    testing::forgetEngineDevices();
    return {cpu / wall, static_cast<unsigned long long>(echo.echoed())};
}

// From the call to start to the first RTP packet at the far end, as a call's answer sees it:
// the stream's set-up, then the capture, echo canceller and encoder filling the first packet.
void firstPacketCase(const char* name, int payload, bool echoCancel, int repeats) {
    std::vector<double> setUp, first;
    for (int i = 0; i < repeats; ++i) {
        testing::TestSoundCard card;
        card.setCapture(speechLike(8000));
        card.install();
        testing::RtpEcho echo;
        AudioEngine& engine = AudioEngine::instance();
        const auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point returned;
        std::thread([&] {
            engine.start(testing::freeRtpPort(), "127.0.0.1", echo.port(), payload, nullptr, 60,
                         echoCancel, 0);
            returned = std::chrono::steady_clock::now();
        }).join();
        for (int w = 0; w < 200 && echo.firstArrival() == 0; ++w) std::this_thread::sleep_for(5ms);
        engine.stop();
        testing::forgetEngineDevices();
        const double base = static_cast<double>(t0.time_since_epoch().count());
        setUp.push_back(static_cast<double>(returned.time_since_epoch().count()) - base);
        if (echo.firstArrival() != 0)
            first.push_back(static_cast<double>(echo.firstArrival()) - base);
        std::this_thread::sleep_for(50ms);
    }
    std::printf("| %-6s | %-3s | %8.1f | %8.1f | %zu/%d |\n", name, echoCancel ? "on" : "off",
                median(setUp) / 1e6, median(first) / 1e6, first.size(), repeats);
}

struct Harness {
    Harness(MSFactory* f, const char* name) {
        filter = ms_factory_create_filter_from_name(f, name);
        ms_queue_init(&in);
        ms_queue_init(&out);
        filter->inputs[0] = &in;
        filter->outputs[0] = &out;
    }
    ~Harness() {
        ms_queue_flush(&in);
        ms_queue_flush(&out);
        filter->inputs[0] = filter->outputs[0] = nullptr;
        ms_filter_destroy(filter);
    }
    MSFilter* filter;
    MSQueue in, out;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct FilterTimes {
    double rawEnc = 0, rawDec = 0, ourEnc = 0, ourDec = 0;
};

// One round of each side over the same PCM, on the calling thread's own CPU clock, so that no
// other thread of the process and no scheduling gap is counted.
FilterTimes filterRound(const std::vector<int16_t>& pcm) {
    const size_t frames = pcm.size() / 80;
    std::vector<uint8_t> bits(frames * 10);
    FilterTimes t;

    // Raw bcg729.
    double c0 = threadCpuSeconds();
    auto* enc = initBcg729EncoderChannel(0);
    for (size_t i = 0; i < frames; ++i) {
        uint8_t len;
        bcg729Encoder(enc, pcm.data() + i * 80, bits.data() + i * 10, &len);
    }
    closeBcg729EncoderChannel(enc);
    t.rawEnc = threadCpuSeconds() - c0;
    std::vector<int16_t> out(frames * 80);
    c0 = threadCpuSeconds();
    auto* dec = initBcg729DecoderChannel();
    for (size_t i = 0; i < frames; ++i)
        bcg729Decoder(dec, bits.data() + i * 10, 10, 0, 0, 0, out.data() + i * 80);
    closeBcg729DecoderChannel(dec);
    t.rawDec = threadCpuSeconds() - c0;

    // Our filters, fed 10 ms per tick as the graph does, packets of 20 ms.
    MSFactory* f = media::factory();
    Harness e(f, g729::kEncoderName), d(f, g729::kDecoderName);
    std::vector<mblk_t*> packets;
    packets.reserve(frames / 2 + 1);
    c0 = threadCpuSeconds();
    for (size_t i = 0; i < frames; ++i) {
        mblk_t* m = allocb(160, 0);
        std::memcpy(m->b_wptr, pcm.data() + i * 80, 160);
        m->b_wptr += 160;
        ms_queue_put(&e.in, m);
        e.filter->desc->process(e.filter);
        while (mblk_t* p = ms_queue_get(&e.out)) packets.push_back(p);
    }
    t.ourEnc = threadCpuSeconds() - c0;
    c0 = threadCpuSeconds();
    for (mblk_t* p : packets) {
        ms_queue_put(&d.in, p);
        d.filter->desc->process(d.filter);
        while (mblk_t* o = ms_queue_get(&d.out)) freemsg(o);
    }
    t.ourDec = threadCpuSeconds() - c0;
    return t;
}

// Rounds alternate between the two sides; each side's best round counts, the least disturbed
// reading of the same work on a shared machine.
void filterCase(double seconds) {
    const auto pcm = speechLike(static_cast<size_t>(8000 * seconds));
    const size_t frames = pcm.size() / 80;
    FilterTimes best;
    media::MediaThread::instance().run(
        [&] {
            for (int round = 0; round < 5; ++round) {
                const FilterTimes t = filterRound(pcm);
                if (round == 0) {
                    best = t;
                    continue;
                }
                best.rawEnc = std::min(best.rawEnc, t.rawEnc);
                best.rawDec = std::min(best.rawDec, t.rawDec);
                best.ourEnc = std::min(best.ourEnc, t.ourEnc);
                best.ourDec = std::min(best.ourDec, t.ourDec);
            }
        },
        600s, false);
    const double perFrame = 1e6 / static_cast<double>(frames);
    std::printf("| encode | %8.2f | %8.2f | %5.3f |\n", best.rawEnc * perFrame,
                best.ourEnc * perFrame, best.ourEnc / best.rawEnc);
    std::printf("| decode | %8.2f | %8.2f | %5.3f |\n", best.rawDec * perFrame,
                best.ourDec * perFrame, best.ourDec / best.rawDec);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    testing::useTestDevicesOnly();
    AudioEngine::instance().init();
    std::printf(
        "Calls on loopback, %.1f s per case, median of %d alternating rounds, scaled to a minute "
        "(2 cores shared):\n\n",
        seconds, kCallRounds);
    std::printf("| codec  | EC  | CPU s/min |   core   | packets |\n");
    std::printf("|--------|-----|-----------|----------|---------|\n");
    // Rounds that take the four cases in turn, the median of each: on two shared cores one call
    // alone swings by half (the first also pays for loading the engine).
    struct Case {
        const char* name;
        int payload;
        bool echoCancel;
        std::vector<double> shares;
        unsigned long long packets = 0;
    };
    Case cases[] = {{"PCMA", 8, false, {}},
                    {"PCMA", 8, true, {}},
                    {"G.729", 18, false, {}},
                    {"G.729", 18, true, {}}};
    for (int round = 0; round < kCallRounds; ++round) {
        for (Case& c : cases) {
            const CallFigures f = callCase(c.payload, c.echoCancel, seconds);
            c.shares.push_back(f.share);
            c.packets = f.packets;
        }
    }
    for (const Case& c : cases) {
        const double share = median(c.shares);
        std::printf("| %-6s | %-3s | %9.3f | %6.2f %% | %7llu |\n", c.name,
                    c.echoCancel ? "on" : "off", share * 60, 100 * share, c.packets);
    }
    std::printf("\nStart to the first RTP packet, median of 15 starts (ms):\n\n");
    std::printf("| codec  | EC  | set-up   | packet   | got   |\n");
    std::printf("|--------|-----|----------|----------|-------|\n");
    firstPacketCase("PCMA", 8, false, 15);
    firstPacketCase("PCMA", 8, true, 15);
    firstPacketCase("G.729", 18, true, 15);
    std::printf(
        "\nG.729 on %.0f s of speech-like PCM, microseconds of CPU per 10 ms frame (best of 5 "
        "alternating rounds):\n\n",
        seconds * 10);
    std::printf(
        "|        | bcg729   | filters  | ratio |\n|--------|----------|----------|-------|\n");
    filterCase(seconds * 10);
    return 0;
}
