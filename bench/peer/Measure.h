// What the benchmark reads off the processes and the audio files: resident memory and CPU time
// from /proc, marker sounds for the delay measurement, and when each part of an audio file that
// a program writes in real time appeared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::bench {

// VmRSS in KiB, or -1 when the process is gone.
long residentKiB(pid_t pid);
// User plus system CPU time of the whole process (its threads, living and ended), in seconds.
double cpuSeconds(pid_t pid);

// CPU time of its living threads from the scheduler (/proc/PID/task/*/schedstat, nanoseconds):
// fine enough for the few milliseconds an idle program spends in a minute. -1 when it is gone.
double threadCpuSeconds(pid_t pid);

// Resident, proportional and unique (private) memory in KiB (/proc/PID/smaps_rollup): RSS counts
// every shared library page in full, PSS shares them among their users, USS is what the process
// alone holds. All -1 when the process is gone.
struct Memory {
    long rss = -1, pss = -1, uss = -1;
};
Memory memoryOf(pid_t pid);
// Shared libraries mapped into the process (distinct files ending in ".so" or ".so.N"), -1 when
// it is gone.
int mappedLibraries(pid_t pid);
// Context switches of all its living threads so far, voluntary and not: each is a wake-up of a
// thread (a timer, a poll, a message), which is what an idle program should have none of. -1
// when it is gone.
long long contextSwitches(pid_t pid);

// A mono 16-bit 8 kHz WAV of silence with 40 ms bursts of 1 kHz at irregular spacing (0.6 to
// 1.1 s, so that neither the echo canceller nor the analysis can take one burst for another).
void writeMarkerWav(const std::string& path, double seconds);
void writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate);
// The samples of a mono 16-bit WAV (empty when it cannot be read).
std::vector<int16_t> readWavSamples(const std::string& path, int* rate = nullptr);
// Where a loud sound starts after at least `quietSamples` of quiet: sample indexes.
std::vector<size_t> onsets(const std::vector<int16_t>& samples, size_t from, int threshold,
                           size_t quietSamples);

// Notes when a file grew, polling its size every millisecond from its own thread.
class GrowthLog {
  public:
    explicit GrowthLog(std::string path);
    ~GrowthLog();
    GrowthLog(const GrowthLog&) = delete;
    GrowthLog& operator=(const GrowthLog&) = delete;

    void stop();
    // The size it last saw, -1 before the first look.
    long long lastSize() const;
    // When the byte at `offset` was first seen, interpolating within the growth it came with at
    // the sample rate: -1 when it never was.
    long long timeOfByte(long long offset, int bytesPerSecond) const;

  private:
    struct Step {
        long long us;
        long long size;
    };
    std::string path_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    std::thread thread_;
};

struct Spread {
    int count = 0;
    double median = 0, low = 0, high = 0;  // low/high: 10th and 90th percentiles
};
Spread spreadOf(std::vector<double> values);

}  // namespace tellaro::bench
