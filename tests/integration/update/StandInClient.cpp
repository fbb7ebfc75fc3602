// A stand-in for the softphone in the update tests: a small program with a version stamp of its
// own (STANDIN_VERSION) that runs the real update check at its start, as the softphone does, and
// then ends: with -1 when it handed over to the updater, 0 otherwise. The updater replaces it and
// starts it again like the real program, so a test sees several starts in a row.
//
// Environment: STANDIN_DATA (the data folder), STANDIN_LOG (one line per start and per end is
// appended), STANDIN_LIMITS (milliseconds: connect,stall,small file,check bound,program base,
// retry delay), and the program's own TELLARO_UPDATE_HOST and TELLARO_UPDATE_PUBKEY.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/ConfigStore.h"
#include "platform/VersionStamp.h"
#include "update/UpdateCheck.h"

TELLARO_VERSION_STAMP(0, 0, 0, STANDIN_VERSION)

namespace {

using namespace tellaro;

void appendLine(const std::string& line) {
    const char* log = std::getenv("STANDIN_LOG");
    if (!log) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::perror("log");
    ::close(fd);
}

class CountingSink : public UpdateSink {
  public:
    void downloadStarted(FileRole role, long version, std::uint64_t size) override {
        std::fprintf(stderr, "standin: downloading %s %ld (%llu bytes)\n", roleName(role), version,
                     static_cast<unsigned long long>(size));
    }
    void downloadProgress(std::uint64_t, std::uint64_t) override { ++progress; }
    void downloadEnded(bool complete) override {
        std::fprintf(stderr, "standin: download %s\n", complete ? "complete" : "failed");
    }
    std::atomic<int> progress{0};
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* data = std::getenv("STANDIN_DATA");
    if (!data || !*data) return 2;
    AppPaths::dataDir = data;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 2;
    AppPaths::exePath.assign(exe, static_cast<size_t>(n));
    initEndpoints();
    if (const char* text = std::getenv("STANDIN_LIMITS")) {
        long v[6] = {0, 0, 0, 0, 0, 0};
        std::istringstream in(text);
        for (long& x : v) {
            in >> x;
            in.ignore(1);
        }
        UpdateLimits limits;
        limits.connect = std::chrono::milliseconds(v[0]);
        limits.stall = std::chrono::milliseconds(v[1]);
        limits.smallFile = std::chrono::milliseconds(v[2]);
        limits.checkBound = std::chrono::milliseconds(v[3]);
        limits.programBase = std::chrono::milliseconds(v[4]);
        limits.programRate = 1u << 30;  // the base alone bounds a program in these runs
        limits.retryDelay = std::chrono::milliseconds(v[5]);
        setUpdateLimits(limits);
    }
    appendLine("start version=" + std::to_string(runningVersion()) +
               " pid=" + std::to_string(::getpid()));
    CountingSink sink;
    const auto started = std::chrono::steady_clock::now();
    runStartupCheck(&sink, {});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    appendLine("end version=" + std::to_string(runningVersion()) +
               " handed-over=" + (updaterLaunched ? "1" : "0") + " ms=" + std::to_string(ms) +
               " progress=" + std::to_string(sink.progress.load()));
    return updaterLaunched ? -1 : 0;
}
