// Writes the sound cues (<id>.wav) into the folder given, by default resources/sounds.
#include <cstdio>
#include <fstream>
#include <string>

#include "SoundGen.h"

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "resources/sounds";
    for (const auto& cue : tellaro::soundgen::cues()) {
        const std::string path = dir + "/" + std::to_string(cue.id) + ".wav";
        // Binary mode stops Windows from writing a 0x0A sample byte as two bytes, which would
        // shift the samples after it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string data = tellaro::soundgen::wave(cue);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // A failed open also shows here, as for a missing folder, which the stream does not
        // create. Files already written stay in place.
        if (!out) {
            std::fprintf(stderr, "soundgen: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s  %s, %.0f + %.0f Hz, %d ms\n", path.c_str(), cue.what, cue.lowHz,
                    cue.highHz, cue.milliseconds);
    }
    return 0;
}
