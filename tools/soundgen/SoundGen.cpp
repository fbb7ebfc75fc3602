/*
 * Turns a table of tone pairs into complete WAVE files held in memory. wave() gets 16-bit samples
 * from synthesise() and puts a 44-byte header before them, with put() laying out each number low
 * byte first. The header states a fixed 8000 Hz, which holds because wave() leaves synthesise() at
 * its default rate.
 */
#include "SoundGen.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tellaro::soundgen {
namespace {
void put(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace

const std::vector<Cue>& cues() {
    static const std::vector<Cue> list = {
        {315, 941, 1209, 200, "key *"},     {316, 697, 1209, 200, "key 1"},
        {317, 697, 1336, 200, "key 2"},     {318, 697, 1477, 200, "key 3"},
        {319, 770, 1209, 200, "key 4"},     {320, 770, 1336, 200, "key 5"},
        {321, 770, 1477, 200, "key 6"},     {322, 852, 1209, 200, "key 7"},
        {323, 852, 1336, 200, "key 8"},     {324, 852, 1477, 200, "key 9"},
        {325, 941, 1336, 200, "key 0"},     {326, 941, 1477, 200, "key #"},
        {327, 440, 480, 1950, "ring-back"}, {329, 941, 1477, 100, "call button"},
    };
    return list;
}

std::vector<int16_t> synthesise(const Cue& cue, int sampleRate) {
    // Multiplying before dividing keeps the fraction of a second: 200 ms at 8000 Hz gives 1600000
    // / 1000 = 1600 samples.
    const size_t n = static_cast<size_t>(cue.milliseconds) * static_cast<size_t>(sampleRate) / 1000;
    const size_t edge = static_cast<size_t>(sampleRate) * 5 / 1000;
    // Each tone at -10 dBFS: the pair peaks below -4 dBFS, comfortable and never clipped.
    const double amplitude = 32767.0 * 0.316;
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        double v = std::sin(2 * std::numbers::pi * cue.lowHz * t) +
                   std::sin(2 * std::numbers::pi * cue.highHz * t);
        double gain = 1.0;
        if (i < edge) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / edge);
        // Mirrors the fade-in, so the last sample has gain 0. i < n keeps the unsigned subtraction
        // from wrapping, and the minimum lets both ramps overlap in a very short cue.
        if (n - 1 - i < edge)
            gain = std::min(gain, 0.5 - 0.5 * std::cos(std::numbers::pi *
                                                       static_cast<double>(n - 1 - i) / edge));
        out[i] = static_cast<int16_t>(std::lround(v * amplitude * gain));
    }
    return out;
}

std::string wave(const Cue& cue) {
    const auto samples = synthesise(cue);
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string s = "RIFF";
    // Counts all that follows this field: 36 header bytes plus the samples, so 3236 for a 200 ms
    // cue.
    put(s, 36 + bytes, 4);
    s += "WAVEfmt ";
    put(s, 16, 4);
    put(s, 1, 2);
    put(s, 1, 2);
    put(s, 8000, 4);
    put(s, 16000, 4);
    put(s, 2, 2);
    put(s, 16, 2);
    s += "data";
    put(s, bytes, 4);
    for (int16_t v : samples) put(s, static_cast<uint16_t>(v), 2);
    return s;
}

}  // namespace tellaro::soundgen
