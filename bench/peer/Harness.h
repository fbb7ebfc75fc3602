// The benchmark's plumbing: its options, the children it starts (ended even when it is
// interrupted), free ports and waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace tellaro::bench {

struct Options {
    bool quick = false;
    int starts = 5;
    int calls = 100;
    double idleSeconds = 10;
    double cpuSeconds = 20;
    double delaySeconds = 10;
    std::string tellaro = TELLARO_BINARY;
    std::string service = TELLARO_SERVICE_BINARY;
    std::string floor = QT_FLOOR_BINARY;
    std::string revision;
    std::string trace;  // a file for every SIP message and RTP stream the relays saw
};

void usage();
bool parse(int argc, char** argv, Options& o);
// A line of progress on standard error.
void progress(const char* format, ...);

// Children started by helpers that do not hand out their process (the X server) are found here.
void rememberAllChildren();
// Ends every child at once and the benchmark with them (SIGINT, SIGTERM).
void onSignal(int);

struct ChildEnd {
    void operator()(testing::Process* p) const;
};
using Child = std::unique_ptr<testing::Process, ChildEnd>;
Child spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err);

int freePort(int type);
// An even UDP port in [low, high) whose neighbour is free too (RTP and RTCP).
int freeRtpPort(int low, int high);
// Polls `pred` every millisecond; the time it first held, or -1.
long long pollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
void sleepSeconds(double s);

}  // namespace tellaro::bench
