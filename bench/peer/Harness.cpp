/*
 * Reads the options and provides the benchmark's process, port and timing helpers. spawn() lists
 * each child it starts in g_children, ChildEnd takes it off when its handle goes, and onSignal()
 * kills those still listed. The table is a fixed array of atomics, so the handler can read it
 * without a lock. Processes started by other helpers are listed by rememberAllChildren(), which
 * has to run after they start.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "TestUtil.h"
#include "WireTap.h"

namespace tellaro::bench {

using tellaro::testing::Process;
using tellaro::testing::readFile;

void usage() {
    std::fprintf(stderr,
                 "usage: peer_bench [--quick] [--starts N] [--calls N] [--cpu-seconds S]\n"
                 "                  [--idle-seconds S] [--delay-seconds S] [--revision TEXT]\n"
                 "                  [--tellaro PATH] [--service PATH] [--floor PATH]\n"
                 "                  [--trace FILE]\n"
                 "  --trace  writes what the relays saw (and turns the client's SIP log on)\n"
                 "  --quick  2 starts, 10 calls, 6 s CPU samples, 6 s of delay markers\n");
}

// Returns false for a help request, an unknown option or an option lacking its value. Options
// apply from left to right: "--quick --calls 50" makes 50 calls, while "--calls 50 --quick" makes
// 10.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i onto the value, so the loop does not read it as an option. Options that take no
        // value must be tested above the branch that calls this.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--quick") {
            o.quick = true;
            o.starts = 2;
            o.calls = 10;
            o.idleSeconds = 4;
            o.cpuSeconds = 6;
            o.delaySeconds = 6;
        } else if (a == "--help" || a == "-h") {
            return false;
        } else if ((v = value()) == nullptr) {
            return false;
        } else if (a == "--starts") {
            // Text that is not a number reads as 0 and is raised to 1, so at least one start is
            // made.
            o.starts = std::max(1, std::atoi(v));
        } else if (a == "--calls") {
            o.calls = std::max(1, std::atoi(v));
        } else if (a == "--cpu-seconds") {
            o.cpuSeconds = std::max(1.0, std::atof(v));
        } else if (a == "--idle-seconds") {
            o.idleSeconds = std::max(1.0, std::atof(v));
        } else if (a == "--delay-seconds") {
            o.delaySeconds = std::max(3.0, std::atof(v));
        } else if (a == "--trace") {
            o.trace = v;
        } else if (a == "--revision") {
            o.revision = v;
        } else if (a == "--tellaro") {
            o.tellaro = v;
        } else if (a == "--service") {
            o.service = v;
        } else if (a == "--floor") {
            o.floor = v;
        } else {
            return false;
        }
    }
    return true;
}

void progress(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "[bench] ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}

// ---- children ended even when the benchmark is interrupted

std::array<std::atomic<pid_t>, 64> g_children{};

void remember(pid_t pid) {
    // Keeps a pid from taking two slots, as when rememberAllChildren() meets a child that spawn()
    // has listed.
    for (auto& slot : g_children)
        if (slot.load() == pid) return;
    for (auto& slot : g_children) {
        // Zero marks a free slot. The exchange takes it only if it is still zero, so two threads
        // cannot claim the same one.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void forget(pid_t pid) {
    for (auto& slot : g_children) {
        // A failed exchange overwrites its expected value with the slot's content, so each slot
        // needs a fresh copy of the pid.
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

// Children started by helpers that do not hand out their process (the X server).
void rememberAllChildren() {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the directories in /proc with all-digit names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream status(readFile(entry.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0) {
                // The line reads "PPid:", a tab and the number. Dropping five characters and
                // reading through a stream leaves just the digits to compare.
                std::istringstream value(line.substr(5));
                std::string parent;
                value >> parent;
                if (parent == self) remember(std::stoi(name));
                break;
            }
    }
}

void onSignal(int) {
    // Only atomic loads, kill() and _exit() are used, because a signal handler may not take locks
    // or allocate.
    for (auto& slot : g_children)
        if (pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    // No destructors run on this way out, which is why the children are killed above. The status
    // 130 is the shell's convention for an end by SIGINT, 128 + 2.
    _exit(130);
}

void ChildEnd::operator()(testing::Process* p) const {
    // Taken off the list before the object goes, so that the handler does not signal a pid whose
    // process has ended and whose number is in use again.
    if (p->pid() > 0) forget(p->pid());
    delete p;
}

Child spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
    Child p(new Process(std::move(argv), env, out, err));
    // A program that could not be started is not listed, but its handle is still returned for the
    // caller to examine.
    if (p->started()) remember(p->pid());
    return p;
}

// ---- ports

int freePort(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes bind() choose a free one; getsockname() then tells which. The
    // result is -1 if either call fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// An even UDP port in [low, high) whose neighbour is free too (RTP and RTCP).
int freeRtpPort(int low, int high) {
    // The steps of two keep p even only if low is even. For [4000, 4004) the pairs tried are 4000
    // with 4001 and 4002 with 4003.
    for (int p = low; p + 1 < high; p += 2) {
        int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The addresses stay zero, which is INADDR_ANY, so this tests the ports on all local IPv4
        // addresses and not just on loopback.
        sockaddr_in x{}, y{};
        x.sin_family = y.sin_family = AF_INET;
        x.sin_port = htons(static_cast<uint16_t>(p));
        y.sin_port = htons(static_cast<uint16_t>(p + 1));
        const bool ok = ::bind(a, reinterpret_cast<sockaddr*>(&x), sizeof x) == 0 &&
                        ::bind(b, reinterpret_cast<sockaddr*>(&y), sizeof y) == 0;
        ::close(a);
        ::close(b);
        if (ok) return p;
    }
    return -1;
}

// Polls `pred` every millisecond; the time it first held, or -1.
long long pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const long long deadline = nowUs() + timeout.count() * 1000;
    while (nowUs() < deadline) {
        // Noted before the predicate runs, so that a slow test does not make the result later.
        const long long at = nowUs();
        if (pred()) return at;
        usleep(1000);
    }
    return -1;
}

void sleepSeconds(double s) {
    // Takes fractions of a second: 0.25 sleeps for at least 250 ms.
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace tellaro::bench
