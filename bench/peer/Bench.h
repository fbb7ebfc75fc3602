// The benchmark itself: its runs of the programs, its phases and its figures.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Baresip.h"
#include "Drivers.h"
#include "E2eSupport.h"
#include "Harness.h"
#include "Measure.h"
#include "Screen.h"
#include "TestUtil.h"
#include "WireTap.h"

namespace tellaro::bench {

struct TellaroRun {
    Child process;
    testing::TempDir home;
    int x = 0, y = 0;  // window's top-left corner on the screen
    long long firstPaintMs = -1, loopMs = -1;
};

struct SignInTimes {
    bool ok = false;
    std::string failure;
    long long pressed = 0, shown = 0, registerSent = 0, registered = 0;
};

class Bench {
  public:
    explicit Bench(Options o) : opt(std::move(o)) {}
    int run();

  private:
    // Setting up
    bool setUp();
    std::map<std::string, std::string> tellaroEnvironment(TellaroRun& run, int serial);
    std::unique_ptr<TellaroRun> startTellaro(int serial, std::string* why);
    SignInTimes signIn(TellaroRun& run);
    void closeTellaro(std::unique_ptr<TellaroRun> run);
    Child startBaresip(const std::string& folder, const std::string& source, int controlPort,
                       long long* readyUs, long long* registeredUs, std::string* why);

    // Calls
    Point at(const TellaroRun& run, Point p) const { return {run.x + p.x, run.y + p.y}; }
    // Growth is counted from the memory after this call: the first calls set up what every call
    // then reuses.
    int baselineCall() const { return std::clamp(opt.calls / 5, 1, 10); }
    CallTimes tellaroCall(TellaroRun& run, const std::string& number);
    bool tellaroHangUp(TellaroRun& run, std::string* why);
    CallTimes baresipCall(const std::string& number);
    bool baresipHangUp(std::string* why);

    // Phases
    void floorRuns();
    void startUps();
    void idle();
    void callLoops();
    void cpuInCalls();
    void audioDelay();
    void printTable();
    void writeTrace();
    void diagnose(const std::string& what, TellaroRun* run);

    Options opt;
    testing::TempDir work;
    Service service;
    testing::XServer x;
    std::unique_ptr<Screen> screen;
    std::unique_ptr<WireTap> tellaroTap, baresipTap;
    int refusedPort = -1, tellaroRtp = -1;
    std::string markers, baresipMarkers, cache;

    std::unique_ptr<TellaroRun> tellaro;
    Child baresip;
    std::unique_ptr<BaresipControl> control;
    testing::TempDir baresipFolder;

    // Figures (milliseconds, KiB, CPU seconds per minute)
    std::vector<double> tPaint, tLoop, tLoginRss, bReady, bRegistered, bReadyRss;
    std::vector<double> signInMs, signInToRegister, registerRound, registeredToShown;
    std::vector<double> tToInvite, tToAudio, tToAck, bToInvite, bToAudio, bToAck, bToEstablished;
    long tIdleRss = -1, bIdleRss = -1, tCallRss = -1, bCallRss = -1;
    // The floor: a minimal Qt widgets program with the same window (bench/floor).
    std::vector<double> fPaint;
    Memory fMemory, tIdleMemory, bIdleMemory;
    int fLibraries = -1, tLoginLibraries = -1, tIdleLibraries = -1, bIdleLibraries = -1;
    double fWakeUps = -1, tIdleWakeUps = -1, bIdleWakeUps = -1, fCpu = -1;
    bool tIdleMediaMapped = false;
    long tRssBaseline = -1, bRssBaseline = -1, tRssAfterAll = -1, bRssAfterAll = -1;
    int tCallsDone = 0, bCallsDone = 0;
    std::string tLoopFailure, bLoopFailure;
    double tIdleCpu = -1, bIdleCpu = -1, tPcmaCpu = -1, tG729Cpu = -1, bPcmaCpu = -1;
    int tPcmaPt = -1, tG729Pt = -1, bPcmaPt = -1;
    std::string cpuFailures;
    std::vector<double> delayTotal, delaySend, delayTurn, delayReceive;
    std::ostringstream markerTrace;
    std::string delayFailure;
    std::string baresipVersionText;
    std::vector<std::string> notes;
};

// A time the program reported on standard error as NAME<ms>, or -1.
long long reportedMs(const std::string& err, const char* name);

}  // namespace tellaro::bench
