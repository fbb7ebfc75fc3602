// The program's sound cues, synthesised: DTMF pairs of ITU-T Q.23 and the ring-back tone,
// 8000 Hz mono 16-bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tellaro::soundgen {

struct Cue {
    int id;
    double lowHz;
    double highHz;
    int milliseconds;
    const char* what;
};

// The fourteen cues by resource id.
const std::vector<Cue>& cues();
// The samples of one cue: the two tones at equal level with 5 ms raised-cosine edges.
std::vector<int16_t> synthesise(const Cue& cue, int sampleRate = 8000);
// The cue as a complete WAVE image.
std::string wave(const Cue& cue);

}  // namespace tellaro::soundgen
