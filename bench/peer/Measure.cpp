/*
 * Reads figures for a process out of the text in /proc, writes and reads small PCM WAV files,
 * finds where sounds begin in them, and times the growth of a file. The /proc readers keep no
 * state: they report totals or sizes as of the call, so usage over a span is the difference of two
 * readings. For sound, writeMarkerWav makes bursts that readWavSamples and onsets can find again,
 * while GrowthLog gives a time for a byte position in a growing file. GrowthLog alone runs a
 * thread, which shares its list of steps with callers under a mutex.
 */
#include "Measure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "TestUtil.h"
#include "WireTap.h"

namespace tellaro::bench {

// atol skips the blanks after the key and stops at the unit. A status text without a VmRSS line
// also gives -1.
long residentKiB(pid_t pid) {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

Memory memoryOf(pid_t pid) {
    std::istringstream rollup(testing::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    Memory m;
    long privateClean = -1, privateDirty = -1;
    for (std::string line; std::getline(rollup, line);) {
        // The key must stand at the start of the line, colon included, so "Pss:" does not also
        // take "Pss_Anon:" or "SwapPss:". A key that does not occur leaves its -1 in place.
        const auto value = [&](const char* key, long& out) {
            if (line.rfind(key, 0) == 0) out = std::atol(line.c_str() + std::strlen(key));
        };
        value("Rss:", m.rss);
        value("Pss:", m.pss);
        value("Private_Clean:", privateClean);
        value("Private_Dirty:", privateDirty);
    }
    if (privateClean >= 0 && privateDirty >= 0) m.uss = privateClean + privateDirty;
    return m;
}

int mappedLibraries(pid_t pid) {
    const std::string maps = testing::readFile("/proc/" + std::to_string(pid) + "/maps");
    if (maps.empty()) return -1;
    // A library is usually mapped in several pieces with a line for each; the set counts its path
    // once.
    std::set<std::string> libraries;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const size_t so = path.rfind(".so");
        if (so == std::string::npos) continue;
        // For "/lib/libc.so.6" the tail is ".6", which counts; for "/etc/ld.so.cache" it is
        // ".cache", which does not.
        const std::string tail = path.substr(so + 3);
        if (tail.empty() || (tail[0] == '.' && std::isdigit(static_cast<unsigned char>(tail[1]))))
            libraries.insert(path);
    }
    return static_cast<int>(libraries.size());
}

double threadCpuSeconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double total = 0;
    bool any = false;
    // With the error code, a task directory that cannot be opened makes an empty loop instead of
    // an exception, and the result is -1.
    for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
        const std::string stat = testing::readFile(task.path().string() + "/schedstat");
        // A thread may end between the listing and this read; it is passed over.
        if (stat.empty()) continue;
        total += std::atof(stat.c_str()) / 1e9;
        any = true;
    }
    return any ? total : -1;
}

// Goes through the threads one by one because /proc/PID/status itself counts the main thread's
// switches alone.
long long contextSwitches(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    long long total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(dir, error)) {
        std::istringstream status(testing::readFile(task.path().string() + "/status"));
        // The shared ending matches both voluntary_ctxt_switches and nonvoluntary_ctxt_switches.
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos) {
                total += std::atoll(line.c_str() + line.find(':') + 1);
                any = true;
            }
    }
    return any ? total : -1;
}

double cpuSeconds(pid_t pid) {
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both are in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
    auto put32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto put16 = [](std::string& s, uint16_t v) {
        s.push_back(static_cast<char>(v));
        s.push_back(static_cast<char>(v >> 8));
    };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string h = "RIFF";
    // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36. 8000 samples make
    // 16000 data bytes and a size of 16036.
    put32(h, 36 + bytes);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);
    put16(h, 1);
    put32(h, static_cast<uint32_t>(rate));
    put32(h, static_cast<uint32_t>(rate * 2));
    put16(h, 2);
    put16(h, 16);
    h += "data";
    put32(h, bytes);
    for (int16_t s : samples) put16(h, static_cast<uint16_t>(s));
    testing::writeFile(path, h);
}

void writeMarkerWav(const std::string& path, double seconds) {
    const int rate = 8000;
    std::vector<int16_t> samples(static_cast<size_t>(seconds * rate), 0);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> gap(0.6, 1.1);
    // The bound keeps 0.05 s, or 400 samples, free after a start, so the 320 samples of a burst
    // stay inside the vector.
    for (double t = 0.3; (t + 0.05) * rate < samples.size(); t += gap(random)) {
        const size_t start = static_cast<size_t>(t * rate);
        // The burst begins at the sine's zero, so a threshold of 4000 is first passed one sample
        // in, at about 11313.
        for (size_t i = 0; i < 320; ++i)
            samples[start + i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000 * i / rate));
    }
    writeWav(path, samples, rate);
}

std::vector<int16_t> readWavSamples(const std::string& path, int* rate) {
    const std::string bytes = testing::readFile(path);
    std::vector<int16_t> samples;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return samples;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = u32(at + 4);
        // The rate lies 12 bytes into the chunk: 8 of id and size, then 4 of format and channel
        // count.
        if (id == "fmt " && rate && at + 16 <= bytes.size()) *rate = static_cast<int>(u32(at + 12));
        if (id == "data") {
            // A file still being written may say less than it holds; take what is there.
            const size_t end = bytes.size();
            for (size_t i = at + 8; i + 1 < end; i += 2)
                samples.push_back(
                    static_cast<int16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
            return samples;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

std::vector<size_t> onsets(const std::vector<int16_t>& samples, size_t from, int threshold,
                           size_t quietSamples) {
    std::vector<size_t> found;
    size_t quiet = quietSamples;  // the start counts as quiet
    for (size_t i = from; i < samples.size(); ++i) {
        if (std::abs(static_cast<int>(samples[i])) > threshold) {
            if (quiet >= quietSamples) found.push_back(i);
            // Dips of the wave below the threshold count as quiet too, so quietSamples must be
            // longer than those, or one burst gives several onsets.
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

GrowthLog::GrowthLog(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
        long long last = -1;
        while (!stop_) {
            struct stat st {};
            // Taken before the look at the size, so the time noted is not later than the look.
            const long long at = nowUs();
            // A file that does not exist yet adds no step. An empty one does, as last begins at
            // -1, and so bytes written to it later get a time.
            if (::stat(path_.c_str(), &st) == 0 && st.st_size != last) {
                last = st.st_size;
                std::lock_guard lock(mutex_);
                steps_.push_back({at, last});
            }
            usleep(1000);
        }
    });
}

GrowthLog::~GrowthLog() {
    stop();
}

void GrowthLog::stop() {
    stop_ = true;
    // Destroying a joinable std::thread would end the program, so the destructor comes through
    // here too. After the join the steps no longer change, and a second call finds nothing to
    // join.
    if (thread_.joinable()) thread_.join();
}

long long GrowthLog::lastSize() const {
    std::lock_guard lock(mutex_);
    return steps_.empty() ? -1 : steps_.back().size;
}

long long GrowthLog::timeOfByte(long long offset, int bytesPerSecond) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i].size <= offset) continue;
        if (i == 0) return -1;  // there before the log began
        // The bytes that came with this growth were written together: the first of them at the
        // time it was seen, the later ones as far behind it as they play.
        const long long into = offset - steps_[i - 1].size;
        // With steps of 100 and then 1700 bytes, byte 900 at 16000 bytes/s comes 800 * 1000000 /
        // 16000 = 50000 us after the second step.
        return steps_[i].us + into * 1000000 / bytesPerSecond;
    }
    return -1;
}

Spread spreadOf(std::vector<double> values) {
    Spread s;
    s.count = static_cast<int>(values.size());
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Interpolates between the two nearest ranks: for the values 1 to 5 and q = 0.1 the position
    // is 0.4, giving 1 + 0.4 = 1.4. The min keeps hi inside the vector at the last rank.
    auto at = [&](double q) {
        const double pos = q * static_cast<double>(values.size() - 1);
        const size_t lo = static_cast<size_t>(std::floor(pos));
        const size_t hi = std::min(values.size() - 1, lo + 1);
        return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
    };
    s.median = at(0.5);
    s.low = at(0.1);
    s.high = at(0.9);
    return s;
}

}  // namespace tellaro::bench
