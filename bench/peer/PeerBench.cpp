// Whole-program figures, side by side with baresip in one run so that the ratios hold on a busy
// machine: start-up, sign-in, call set-up, memory (idle, in a call, after many calls), CPU per
// minute of call and the audio delay through the client. The real programs run as processes: the
// softphone on a private X server (Xvfb) driven through XTEST at its pixel geometry, baresip
// through its control socket, both against the local service through a relay that notes when
// each SIP message and RTP packet crosses it. Prints a table; it never passes or fails on time.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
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

#include "Baresip.h"
#include "E2eSupport.h"
#include "Measure.h"
#include "Screen.h"
#include "TestUtil.h"
#include "WireTap.h"

using namespace tellaro::bench;
using tellaro::testing::Process;
using tellaro::testing::readFile;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;
using tellaro::testing::XServer;
using namespace std::chrono_literals;

namespace {

// ---- options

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

void usage() {
    std::fprintf(stderr,
                 "usage: peer_bench [--quick] [--starts N] [--calls N] [--cpu-seconds S]\n"
                 "                  [--idle-seconds S] [--delay-seconds S] [--revision TEXT]\n"
                 "                  [--tellaro PATH] [--service PATH] [--floor PATH]\n"
                 "                  [--trace FILE]\n"
                 "  --trace  writes what the relays saw (and turns the client's SIP log on)\n"
                 "  --quick  2 starts, 10 calls, 6 s CPU samples, 6 s of delay markers\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
    for (auto& slot : g_children)
        if (slot.load() == pid) return;
    for (auto& slot : g_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void forget(pid_t pid) {
    for (auto& slot : g_children) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

// Children started by helpers that do not hand out their process (the X server).
void rememberAllChildren() {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream status(readFile(entry.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0) {
                std::istringstream value(line.substr(5));
                std::string parent;
                value >> parent;
                if (parent == self) remember(std::stoi(name));
                break;
            }
    }
}

void onSignal(int) {
    for (auto& slot : g_children)
        if (pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    _exit(130);
}

struct ChildEnd {
    void operator()(Process* p) const {
        if (p->pid() > 0) forget(p->pid());
        delete p;
    }
};
using Child = std::unique_ptr<Process, ChildEnd>;

Child spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
    Child p(new Process(std::move(argv), env, out, err));
    if (p->started()) remember(p->pid());
    return p;
}

// ---- ports

int freePort(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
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
    for (int p = low; p + 1 < high; p += 2) {
        int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
        const long long at = nowUs();
        if (pred()) return at;
        usleep(1000);
    }
    return -1;
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// ---- the local service

struct Service {
    TempDir dir;
    Child process;
    std::map<std::string, int> ports;
    std::string binary;

    bool start(const std::string& program, std::string* why) {
        binary = program;
        // The echo line answers at once here: the figures are the client's delay, not the
        // second an echo-test line waits for its callers.
        process = spawn({binary, "--db", dir.file("service.db"), "--seed-demo", "--update-dir",
                         dir.file("update"), "--log-level", "warn", "--echo-delay", "0"},
                        {}, dir.file("out"), dir.file("err"));
        const bool ready = pollUntil(
                               [&] {
                                   return process->out().find("ready\n") != std::string::npos ||
                                          !process->running();
                               },
                               20s) >= 0 &&
                           process->out().find("ready\n") != std::string::npos;
        if (!ready) {
            *why = "the local service did not start: " + process->err();
            return false;
        }
        std::istringstream lines(process->out());
        for (std::string line; std::getline(lines, line);) {
            size_t dash = line.find("-port=");
            if (dash != std::string::npos)
                ports[line.substr(0, dash)] = std::stoi(line.substr(dash + 6));
        }
        return true;
    }

    // Enough credit that no call of the run ends for want of it.
    void topUp(const std::string& account, int hundredths) {
        tellaro::testing::runCommand("'" + binary + "' --db '" + dir.file("service.db") +
                                     "' topup " + account + " " + std::to_string(hundredths) +
                                     " >/dev/null 2>&1");
    }
    std::string hostPort(const std::string& name) const {
        return "127.0.0.1:" + std::to_string(ports.at(name));
    }
};

// ---- call timings read off the wire

struct CallTimes {
    bool ok = false;
    std::string failure;
    long long pressed = 0;      // call button released / dial command sent
    long long invite = 0;       // first INVITE on the wire
    long long answered = 0;     // 200 to the INVITE on the wire
    long long firstAudio = 0;   // first RTP packet from the client after the 200
    long long ack = 0;          // ACK to the 200 on the wire
    long long established = 0;  // baresip's CALL_ESTABLISHED
    int payloadType = -1;
    size_t sipFrom = 0, rtpFrom = 0;
};

// Waits for the INVITE, its 200, the client's first RTP packet after it and the ACK.
void readCallSetUp(const WireTap& tap, CallTimes& t) {
    auto invite = tap.waitSip(
        t.sipFrom, [](const SipRecord& r) { return r.fromClient && r.method == "INVITE"; }, 10s);
    if (!invite) {
        t.failure = "no INVITE on the wire";
        return;
    }
    t.invite = invite->us;
    auto ok = tap.waitSip(
        t.sipFrom,
        [](const SipRecord& r) { return !r.fromClient && r.method == "INVITE" && r.status == 200; },
        15s);
    if (!ok) {
        t.failure = "no 200 to the INVITE";
        return;
    }
    t.answered = ok->us;
    const long long after = ok->us;
    auto rtp = tap.waitRtp(
        t.rtpFrom, [&](const RtpRecord& r) { return r.fromClient && r.us > after; }, 10s);
    if (!rtp) {
        t.failure = "no RTP from the client after the 200";
        return;
    }
    t.firstAudio = rtp->us;
    t.payloadType = rtp->payloadType;
    auto ack = tap.waitSip(
        t.sipFrom,
        [&](const SipRecord& r) { return r.fromClient && r.method == "ACK" && r.us >= after; },
        10s);
    if (!ack) {
        t.failure = "no ACK to the 200";
        return;
    }
    t.ack = ack->us;
    t.ok = true;
}

bool waitHangUpOnWire(const WireTap& tap, size_t from, std::string* why) {
    auto bye = tap.waitSip(
        from, [](const SipRecord& r) { return r.fromClient && r.method == "BYE"; }, 10s);
    if (!bye) {
        *why = "no BYE on the wire";
        return false;
    }
    auto ok = tap.waitSip(
        from,
        [](const SipRecord& r) { return !r.fromClient && r.method == "BYE" && r.status == 200; },
        10s);
    if (!ok) {
        *why = "no 200 to the BYE";
        return false;
    }
    return true;
}

// ---- the softphone at its pixel geometry (main window 252 x 525, views inset 4/24)

struct Point {
    int x, y;
};
constexpr Point kAccountBox{126, 262};
constexpr Point kPasswordBox{126, 317};
constexpr Point kCallButton{126, 233};
constexpr Point kDialTab{45, 452};
constexpr Point kCloseButton{231, 10};
// Blank in the login view, the dial manager's tabs in the signed-in layout.
constexpr Rect kSignedInProbe{8, 440, 236, 24};

Point dialKey(char c) {
    static const std::string keys = "123456789*0#";
    const size_t i = keys.find(c);
    constexpr int columns[] = {48, 126, 204};
    constexpr int rows[] = {280, 323, 366, 409};
    return {columns[i % 3], rows[i / 3]};
}

struct TellaroRun {
    Child process;
    TempDir home;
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
    TempDir work;
    Service service;
    XServer x;
    std::unique_ptr<Screen> screen;
    std::unique_ptr<WireTap> tellaroTap, baresipTap;
    int refusedPort = -1, tellaroRtp = -1;
    std::string markers, baresipMarkers, cache;

    std::unique_ptr<TellaroRun> tellaro;
    Child baresip;
    std::unique_ptr<BaresipControl> control;
    TempDir baresipFolder;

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

bool Bench::setUp() {
    std::string why;
    if (::access("/usr/bin/baresip", X_OK) != 0) {
        progress("baresip is not installed (Debian package baresip-core)");
        return false;
    }
    baresipVersionText = baresipVersion();
    if (!service.start(opt.service, &why)) {
        progress("%s", why.c_str());
        return false;
    }
    service.topUp("10001", 100000);
    service.topUp("10002", 100000);
    if (!x.start(&why)) {
        progress("%s", why.c_str());
        return false;
    }
    rememberAllChildren();
    screen = std::make_unique<Screen>(x.display());
    if (!screen->ok(&why)) {
        progress("%s", why.c_str());
        return false;
    }
    const int sip = service.ports.at("sip");
    tellaroTap = std::make_unique<WireTap>(sip, 4000);
    baresipTap = std::make_unique<WireTap>(sip, 4000);
    if (!tellaroTap->ok() || !baresipTap->ok()) {
        progress("cannot listen on loopback for the relays");
        return false;
    }
    // The update host refuses connections: a port just bound and let go.
    refusedPort = freePort(SOCK_STREAM);
    tellaroRtp = freeRtpPort(21000, 22000);
    markers = work.file("markers.wav");
    writeMarkerWav(markers, 7.0);
    // baresip's aufile ends the call at the end of its file and holds the whole file while a
    // call runs: long enough for the longest call, no longer.
    baresipMarkers = work.file("baresip-markers.wav");
    writeMarkerWav(baresipMarkers, opt.cpuSeconds + 15);
    cache = work.file("cache");
    std::filesystem::create_directories(cache);
    return true;
}

std::map<std::string, std::string> Bench::tellaroEnvironment(TellaroRun& run, int serial) {
    return {
        {"DISPLAY", x.display()},
        {"WAYLAND_DISPLAY", ""},
        {"QT_QPA_PLATFORM", "xcb"},
        {"HOME", run.home.path()},
        {"XDG_CONFIG_HOME", run.home.file("config")},
        {"XDG_CACHE_HOME", cache},
        {"XDG_RUNTIME_DIR", ""},
        // No sound server: the audio-file devices are the ones used, and nothing is started
        // on the desktop's behalf (or played on its speakers).
        {"PULSE_SERVER", "unix:" + work.file("no-pulse")},
        {"TELLARO_INSTANCE_ID",
         "bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial)},
        {"TELLARO_WEB_SERVICE", service.hostPort("web")},
        {"TELLARO_SIP_SERVER", "127.0.0.1:" + std::to_string(tellaroTap->port())},
        {"TELLARO_UPDATE_HOST", "127.0.0.1:" + std::to_string(refusedPort)},
        {"TELLARO_WEB_SITE", "http://" + service.hostPort("site")},
        {"TELLARO_BANNER_HOST", service.hostPort("banner")},
        {"TELLARO_UPDATE_PUBKEY", ""},
        {"TELLARO_UPDATE_FAILED", ""},
        {"TELLARO_REPORT_FIRST_PAINT", "1"},
        {"TELLARO_SIP_LOG", opt.trace.empty() ? "0" : "1"},
        {"TELLARO_AUDIO_IN", markers},
        {"TELLARO_AUDIO_OUT", run.home.file("heard.wav")},
        {"TELLARO_RTP_PORT", std::to_string(tellaroRtp)},
    };
}

long long reportedMs(const std::string& err, const char* name) {
    size_t at = err.find(name);
    return at == std::string::npos ? -1 : std::atoll(err.c_str() + at + std::strlen(name));
}

std::unique_ptr<TellaroRun> Bench::startTellaro(int serial, std::string* why) {
    auto run = std::make_unique<TellaroRun>();
    // The close button ends the program (after unregistering, so that the next start's sign-in
    // finds the account free); otherwise a fresh profile.
    std::filesystem::create_directories(run->home.file("Documents/My Phone"));
    writeFile(run->home.file("Documents/My Phone/Phone.cfg"), "[normal_config]\nclose_option=1\n");
    const auto env = tellaroEnvironment(*run, serial);
    run->process = spawn({opt.tellaro}, env, run->home.file("out"), run->home.file("err"));
    if (!run->process->started()) {
        *why = "cannot start " + opt.tellaro;
        return nullptr;
    }
    Process& p = *run->process;
    pollUntil([&] { return reportedMs(p.err(), "message-loop-monotonic-ms=") > 0 || !p.running(); },
              30s);
    run->firstPaintMs = reportedMs(p.err(), "first-paint-monotonic-ms=");
    run->loopMs = reportedMs(p.err(), "message-loop-monotonic-ms=");
    if (run->firstPaintMs < 0 || run->loopMs < 0) {
        *why = "no first paint reported: " + p.err();
        return nullptr;
    }
    std::string window;
    pollUntil(
        [&] {
            window = x.mainWindowOf(p.pid());
            return !window.empty();
        },
        10s);
    auto position = window.empty() ? std::nullopt : x.positionOf(window);
    if (!position) {
        *why = "no main window on the screen";
        return nullptr;
    }
    run->x = position->first;
    run->y = position->second;
    return run;
}

SignInTimes Bench::signIn(TellaroRun& run) {
    SignInTimes t;
    Point account = at(run, kAccountBox), password = at(run, kPasswordBox);
    screen->click(account.x, account.y);
    screen->key("a", true);
    screen->type("10001");
    screen->click(password.x, password.y);
    screen->key("a", true);
    screen->type("demo1234");
    std::this_thread::sleep_for(200ms);
    const Rect probe{run.x + kSignedInProbe.x, run.y + kSignedInProbe.y, kSignedInProbe.width,
                     kSignedInProbe.height};
    const auto before = screen->grab(probe);
    const size_t from = tellaroTap->sipCount();
    t.pressed = screen->key("Return");
    t.shown = screen->waitForChange(probe, before, 0.3, 15s);
    if (t.shown < 0) {
        // Most likely the service's question whether to sign in anyway (the account still has a
        // registration): take its default answer so the run goes on, but count no figure.
        t.failure = "the signed-in layout did not show within 15 s";
        screen->key("Return");
        if (screen->waitForChange(probe, before, 0.3, 15s) >= 0)
            t.failure += " (it did after Return was pressed on whatever asked)";
        return t;
    }
    auto sent = tellaroTap->waitSip(
        from, [](const SipRecord& r) { return r.fromClient && r.method == "REGISTER"; }, 5s);
    auto done = tellaroTap->waitSip(
        from,
        [](const SipRecord& r) {
            return !r.fromClient && r.method == "REGISTER" && r.status == 200;
        },
        5s);
    if (!sent || !done) {
        t.failure = "no registration on the wire";
        return t;
    }
    t.registerSent = sent->us;
    t.registered = done->us;
    t.ok = true;
    return t;
}

// Through the close button: the program unregisters before it exits, so the service does not
// take the next sign-in for a second place.
void Bench::closeTellaro(std::unique_ptr<TellaroRun> run) {
    if (!run) return;
    Point close = at(*run, kCloseButton);
    for (int attempt = 0; attempt < 3; ++attempt) {
        screen->click(close.x, close.y);
        if (run->process->wait(10s)) return;
    }
    notes.push_back("a Tellaro start did not end through its close button");
}

Child Bench::startBaresip(const std::string& folder, const std::string& source, int controlPort,
                          long long* readyUs, long long* registeredUs, std::string* why) {
    BaresipSetup s;
    s.folder = folder;
    s.sipPort = baresipTap->port();
    s.controlPort = controlPort;
    s.account = "10002";
    s.password = "second5678";
    s.source = source;
    s.rtpLow = 20000;
    s.rtpHigh = 20998;
    writeBaresipConfig(s);
    const size_t from = baresipTap->sipCount();
    auto p = spawn({"/usr/bin/baresip", "-f", folder}, {{"HOME", folder}}, folder + "/out",
                   folder + "/err");
    const long long started = p->startedAtMs() * 1000;
    const long long ready = pollUntil(
        [&] { return p->out().find("baresip is ready.") != std::string::npos || !p->running(); },
        20s);
    if (ready < 0 || p->out().find("baresip is ready.") == std::string::npos) {
        *why = "baresip never said it was ready: " + p->out() + p->err();
        return nullptr;
    }
    auto registered = baresipTap->waitSip(
        from,
        [](const SipRecord& r) {
            return !r.fromClient && r.method == "REGISTER" && r.status == 200;
        },
        10s);
    if (!registered) {
        *why = "baresip did not register: " + p->out();
        return nullptr;
    }
    *readyUs = ready - started;
    *registeredUs = registered->us - started;
    return p;
}

// ---- phases

void Bench::startUps() {
    progress("start-up and sign-in: %d starts of each program (one more of each to warm caches)",
             opt.starts);
    std::string why;
    for (int i = -1; i < opt.starts; ++i) {
        const bool last = i == opt.starts - 1;
        auto run = startTellaro(i + 1, &why);
        if (!run) {
            notes.push_back("Tellaro start failed: " + why);
            continue;
        }
        if (i >= 0) {
            tPaint.push_back(static_cast<double>(run->firstPaintMs - run->process->startedAtMs()));
            tLoop.push_back(static_cast<double>(run->loopMs - run->process->startedAtMs()));
            std::this_thread::sleep_for(1s);
            tLoginRss.push_back(static_cast<double>(residentKiB(run->process->pid())));
            tLoginLibraries = mappedLibraries(run->process->pid());
            SignInTimes s = signIn(*run);
            if (!s.ok) diagnose("sign-in: " + s.failure, run.get());
            if (s.ok) {
                signInMs.push_back((s.shown - s.pressed) / 1000.0);
                signInToRegister.push_back((s.registerSent - s.pressed) / 1000.0);
                registerRound.push_back((s.registered - s.registerSent) / 1000.0);
                registeredToShown.push_back((s.shown - s.registered) / 1000.0);
            } else {
                notes.push_back("Tellaro sign-in failed: " + s.failure);
            }
        }
        if (last)
            tellaro = std::move(run);
        else
            closeTellaro(std::move(run));

        TempDir* folder = last ? &baresipFolder : nullptr;
        TempDir scratch;
        if (!folder) folder = &scratch;
        const int controlPort = freePort(SOCK_STREAM);
        long long ready = 0, registered = 0;
        auto b = startBaresip(folder->path(), "aufile," + baresipMarkers, controlPort, &ready,
                              &registered, &why);
        if (!b) {
            notes.push_back("baresip start failed: " + why);
            continue;
        }
        if (i >= 0) {
            bReady.push_back(ready / 1000.0);
            bRegistered.push_back(registered / 1000.0);
            std::this_thread::sleep_for(1s);
            bReadyRss.push_back(static_cast<double>(residentKiB(b->pid())));
        }
        if (last) {
            baresip = std::move(b);
            control = std::make_unique<BaresipControl>();
            if (!control->connect(controlPort, 10s)) {
                notes.push_back("baresip's control socket did not answer");
                baresip.reset();
            }
        }
    }
}

// The floor: the same window drawn by the least Qt program, started as often as Tellaro is, then
// left idle as long as Tellaro is.
void Bench::floorRuns() {
    progress("the floor: %d starts of a minimal Qt widgets program", opt.starts);
    const std::map<std::string, std::string> env = {{"DISPLAY", x.display()},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"QT_QPA_PLATFORM", "xcb"},
                                                    {"XDG_CACHE_HOME", cache},
                                                    {"XDG_RUNTIME_DIR", ""}};
    for (int i = -1; i < opt.starts; ++i) {
        TempDir dir;
        Child p = spawn({opt.floor}, env, dir.file("out"), dir.file("err"));
        if (!p->started()) {
            notes.push_back("the floor program did not start: " + opt.floor);
            return;
        }
        pollUntil(
            [&] { return reportedMs(p->err(), "message-loop-monotonic-ms=") > 0 || !p->running(); },
            30s);
        const long long paint = reportedMs(p->err(), "first-paint-monotonic-ms=");
        if (paint < 0) {
            notes.push_back("the floor program reported no first paint");
            return;
        }
        if (i >= 0) fPaint.push_back(static_cast<double>(paint - p->startedAtMs()));
        if (i < opt.starts - 1) continue;
        std::this_thread::sleep_for(1s);
        const pid_t pid = p->pid();
        fMemory = memoryOf(pid);
        fLibraries = mappedLibraries(pid);
        const long long s0 = contextSwitches(pid);
        const double c0 = cpuSeconds(pid);
        const long long w0 = nowUs();
        sleepSeconds(opt.idleSeconds);
        const double seconds = (nowUs() - w0) / 1e6;
        fWakeUps = (contextSwitches(pid) - s0) / seconds;
        fCpu = (cpuSeconds(pid) - c0) / (seconds / 60);
    }
}

void Bench::idle() {
    if (!tellaro || !baresip) return;
    progress("idle: both signed in, %.0f s", opt.idleSeconds);
    std::this_thread::sleep_for(5s);  // past the balance reload and the banner
    const pid_t t = tellaro->process->pid(), b = baresip->pid();
    tIdleRss = residentKiB(t);
    bIdleRss = residentKiB(b);
    tIdleMemory = memoryOf(t);
    bIdleMemory = memoryOf(b);
    tIdleLibraries = mappedLibraries(t);
    tIdleMediaMapped = readFile("/proc/" + std::to_string(t) + "/maps").find("libmediastreamer") !=
                       std::string::npos;
    bIdleLibraries = mappedLibraries(b);
    const double t0 = cpuSeconds(t), b0 = cpuSeconds(b);
    const long long ts0 = contextSwitches(t), bs0 = contextSwitches(b);
    const long long w0 = nowUs();
    sleepSeconds(opt.idleSeconds);
    const double minutes = (nowUs() - w0) / 60e6;
    tIdleCpu = (cpuSeconds(t) - t0) / minutes;
    bIdleCpu = (cpuSeconds(b) - b0) / minutes;
    tIdleWakeUps = (contextSwitches(t) - ts0) / (minutes * 60);
    bIdleWakeUps = (contextSwitches(b) - bs0) / (minutes * 60);
}

CallTimes Bench::tellaroCall(TellaroRun& run, const std::string& number) {
    CallTimes t;
    for (char c : number) {
        Point k = at(run, dialKey(c));
        screen->click(k.x, k.y);
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    t.sipFrom = tellaroTap->sipCount();
    t.rtpFrom = tellaroTap->rtpCount();
    Point call = at(run, kCallButton);
    t.pressed = screen->click(call.x, call.y);
    readCallSetUp(*tellaroTap, t);
    return t;
}

bool Bench::tellaroHangUp(TellaroRun& run, std::string* why) {
    const size_t from = tellaroTap->sipCount();
    Point call = at(run, kCallButton);
    screen->click(call.x, call.y);
    return waitHangUpOnWire(*tellaroTap, from, why);
}

CallTimes Bench::baresipCall(const std::string& number) {
    CallTimes t;
    t.sipFrom = baresipTap->sipCount();
    t.rtpFrom = baresipTap->rtpCount();
    t.pressed = control->command("dial", number);
    readCallSetUp(*baresipTap, t);
    if (auto e = control->waitEvent("CALL_ESTABLISHED", t.pressed, 5s)) t.established = e->us;
    return t;
}

bool Bench::baresipHangUp(std::string* why) {
    const size_t from = baresipTap->sipCount();
    const long long at = control->command("hangup");
    if (!waitHangUpOnWire(*baresipTap, from, why)) return false;
    if (!control->waitEvent("CALL_CLOSED", at, 5s)) {
        *why = "baresip did not report the call closed";
        return false;
    }
    return true;
}

void Bench::callLoops() {
    if (!tellaro || !baresip) return;
    progress("%d calls from each program to a line that answers after 1 s (both at once)",
             opt.calls);
    const double hold = 0.3;
    // The dial pad, whatever the sign-in left in front.
    Point tab = at(*tellaro, kDialTab);
    screen->click(tab.x, tab.y);
    std::this_thread::sleep_for(300ms);

    std::thread tellaroLoop([&] {
        for (int i = 1; i <= opt.calls; ++i) {
            CallTimes t = tellaroCall(*tellaro, "6000");
            if (!t.ok) {
                tLoopFailure = "call " + std::to_string(i) + ": " + t.failure;
                diagnose(tLoopFailure, tellaro.get());
                return;
            }
            tToInvite.push_back((t.invite - t.pressed) / 1000.0);
            tToAudio.push_back((t.firstAudio - t.answered) / 1000.0);
            tToAck.push_back((t.ack - t.pressed) / 1000.0);
            sleepSeconds(hold);
            std::string why;
            if (!tellaroHangUp(*tellaro, &why)) {
                tLoopFailure = "call " + std::to_string(i) + ": " + why;
                return;
            }
            tCallsDone = i;
            std::this_thread::sleep_for(300ms);
            if (i == baselineCall()) tRssBaseline = residentKiB(tellaro->process->pid());
        }
    });
    std::thread baresipLoop([&] {
        for (int i = 1; i <= opt.calls; ++i) {
            CallTimes t = baresipCall("6000");
            if (!t.ok) {
                bLoopFailure = "call " + std::to_string(i) + ": " + t.failure;
                return;
            }
            bToInvite.push_back((t.invite - t.pressed) / 1000.0);
            bToAudio.push_back((t.firstAudio - t.answered) / 1000.0);
            bToAck.push_back((t.ack - t.pressed) / 1000.0);
            if (t.established > 0) bToEstablished.push_back((t.established - t.pressed) / 1000.0);
            sleepSeconds(hold);
            std::string why;
            if (!baresipHangUp(&why)) {
                bLoopFailure = "call " + std::to_string(i) + ": " + why;
                return;
            }
            bCallsDone = i;
            std::this_thread::sleep_for(300ms);
            if (i == baselineCall()) bRssBaseline = residentKiB(baresip->pid());
        }
    });
    tellaroLoop.join();
    baresipLoop.join();
    std::this_thread::sleep_for(3s);
    tRssAfterAll = residentKiB(tellaro->process->pid());
    bRssAfterAll = residentKiB(baresip->pid());
}

void Bench::cpuInCalls() {
    if (!tellaro || !baresip) return;
    progress("CPU: calls of %.0f s each (PCMA and G.729 for Tellaro, PCMA for baresip)",
             opt.cpuSeconds);
    auto sample = [&](pid_t pid, long* rss) {
        std::this_thread::sleep_for(2s);  // past the start of the stream
        const double c0 = cpuSeconds(pid);
        const long long w0 = nowUs();
        sleepSeconds(opt.cpuSeconds);
        const double perMinute = (cpuSeconds(pid) - c0) / ((nowUs() - w0) / 60e6);
        if (rss) *rss = residentKiB(pid);
        return perMinute;
    };
    std::string why;
    // Tellaro, PCMA on the echo line.
    CallTimes t = tellaroCall(*tellaro, "8800");
    if (t.ok) {
        tPcmaPt = t.payloadType;
        tPcmaCpu = sample(tellaro->process->pid(), &tCallRss);
        if (!tellaroHangUp(*tellaro, &why)) cpuFailures += " Tellaro PCMA hang-up: " + why + ";";
    } else {
        cpuFailures += " Tellaro PCMA call: " + t.failure + ";";
    }
    std::this_thread::sleep_for(1s);
    // baresip, PCMA on the same line.
    CallTimes b = baresipCall("8800");
    if (b.ok) {
        bPcmaPt = b.payloadType;
        bPcmaCpu = sample(baresip->pid(), &bCallRss);
        if (!baresipHangUp(&why)) cpuFailures += " baresip hang-up: " + why + ";";
    } else {
        cpuFailures += " baresip PCMA call: " + b.failure + ";";
    }
    std::this_thread::sleep_for(1s);
    // Tellaro, G.729 on the tone line that prefers it.
    CallTimes g = tellaroCall(*tellaro, "8729");
    if (g.ok) {
        tG729Pt = g.payloadType;
        tG729Cpu = sample(tellaro->process->pid(), nullptr);
        if (!tellaroHangUp(*tellaro, &why)) cpuFailures += " Tellaro G.729 hang-up: " + why + ";";
    } else {
        cpuFailures += " Tellaro G.729 call: " + g.failure + ";";
    }
    std::this_thread::sleep_for(1s);
}

// The bursts of the marker file go out in the client's RTP, come back from the echo line and
// appear in the file the client writes what would be heard to. Times: "spoken" is when a burst's
// first loud sample entered the client (the capture runs in real time from the stream's start,
// whose clock the RTP timestamps carry), "heard" is when that sample reached the output file.
void Bench::audioDelay() {
    if (!tellaro) return;
    progress("audio delay: %.0f s on the echo line with marker bursts", opt.delaySeconds);
    const std::string heard = tellaro->home.file("heard.wav");
    GrowthLog growth(heard);
    CallTimes t = tellaroCall(*tellaro, "8800");
    if (!t.ok) {
        delayFailure = t.failure;
        return;
    }
    sleepSeconds(opt.delaySeconds);
    std::string why;
    if (!tellaroHangUp(*tellaro, &why)) delayFailure = why;
    std::this_thread::sleep_for(500ms);
    growth.stop();

    std::vector<RtpRecord> packets = tellaroTap->rtpSince(t.rtpFrom);
    std::vector<RtpRecord> out;
    for (const auto& r : packets)
        if (r.fromClient && r.payloadType == 8 && (out.empty() || r.ssrc == out.front().ssrc))
            out.push_back(r);
    if (out.size() < 50) {
        delayFailure = "too few PCMA packets from the client";
        return;
    }
    // The capture clock: a packet leaves no earlier than its last sample was captured.
    const uint32_t ts0 = out.front().timestamp;
    long long clock = out.front().us;
    for (const auto& r : out)
        clock = std::min(clock, r.us - static_cast<long long>(
                                           static_cast<uint32_t>(r.timestamp - ts0) + r.samples) *
                                           125);
    const int dataOffset = 44;  // the client writes the classic 44-byte header
    std::vector<int16_t> samples = readWavSamples(heard);
    const auto heardOnsets = onsets(samples, 0, 4000, 1600);
    for (size_t i = 1; i < out.size(); ++i) {
        const RtpRecord& r = out[i];
        const bool starts = r.loudAt >= 0 && out[i - 1].loudAt < 0 &&
                            static_cast<uint16_t>(out[i - 1].sequence + 1) == r.sequence;
        // Past the answer by half a second: no ring-back or key tone shares the output then.
        if (!starts || r.us < t.answered + 500000) continue;
        const long long spoken =
            clock +
            static_cast<long long>(static_cast<uint32_t>(r.timestamp - ts0) + r.loudAt) * 125;
        long long back = -1;
        for (const auto& e : packets)
            if (!e.fromClient && e.ssrc == r.ssrc && e.sequence == r.sequence) {
                back = e.us;
                break;
            }
        if (back < 0) continue;
        long long played = -1;
        for (size_t q : heardOnsets) {
            const long long when =
                growth.timeOfByte(dataOffset + 2 * static_cast<long long>(q), 16000);
            if (when > back && when < back + 1000000) {
                played = when;
                break;
            }
        }
        if (played < 0) continue;
        markerTrace << "marker spoken " << spoken << " wire-out " << r.us << " back " << back
                    << " heard " << played << "\n";
        delayTotal.push_back((played - spoken) / 1000.0);
        delaySend.push_back((r.us - spoken) / 1000.0);
        delayTurn.push_back((back - r.us) / 1000.0);
        delayReceive.push_back((played - back) / 1000.0);
    }
    if (delayTotal.empty() && delayFailure.empty())
        delayFailure = "no marker burst came back in the output file";
}

// ---- the table

std::string ms(const std::vector<double>& v) {
    if (v.empty()) return "not measured";
    Spread s = spreadOf(v);
    char text[96];
    if (s.count == 1)
        std::snprintf(text, sizeof text, "%.0f ms", s.median);
    else
        std::snprintf(text, sizeof text, "%.0f ms [%.0f-%.0f]", s.median, s.low, s.high);
    return text;
}

std::string ms1(const std::vector<double>& v) {
    if (v.empty()) return "not measured";
    Spread s = spreadOf(v);
    char text[96];
    std::snprintf(text, sizeof text, "%.1f ms [%.1f-%.1f]", s.median, s.low, s.high);
    return text;
}

std::string mib(double kib) {
    if (kib < 0) return "not measured";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024);
    return text;
}

std::string mibOf(const std::vector<double>& v) {
    return v.empty() ? "not measured" : mib(spreadOf(v).median);
}

std::string cpu(double perMinute, int payloadType, int expected) {
    if (perMinute < 0) return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s (%.1f %% of a core)", perMinute, perMinute / 60 * 100);
    std::string s = text;
    if (payloadType >= 0 && payloadType != expected)
        s += " (payload type " + std::to_string(payloadType) + "!)";
    return s;
}

std::string growth(long baseline, long afterAll, int done, int wanted, int baselineCall) {
    if (baseline < 0 || afterAll < 0) return "not measured";
    char text[128];
    std::snprintf(text, sizeof text, "%s (%+.1f MiB since call %d)", mib(afterAll).c_str(),
                  (afterAll - baseline) / 1024.0, baselineCall);
    std::string s = text;
    if (done < wanted) s += " after " + std::to_string(done) + " calls";
    return s;
}

// One row: the figure, Tellaro's, the floor's, baresip's, and the goal with Tellaro's standing.
void row(const std::string& figure, const std::string& ours, const std::string& floor,
         const std::string& peer, const std::string& goal = "") {
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), ours.c_str(), floor.c_str(),
                peer.c_str(), goal.c_str());
}

std::string memory(const Memory& m) {
    if (m.rss < 0) return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f MiB", m.rss / 1024.0, m.pss / 1024.0,
                  m.uss / 1024.0);
    return text;
}

std::string count(double value, const char* format) {
    if (value < 0) return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A goal that is a ratio to another figure: "≤ 1.3 × floor: 1.21 ×".
std::string ratioGoal(const char* goal, double ours, double basis) {
    if (ours < 0 || basis <= 0) return std::string(goal) + ": not measured";
    char text[128];
    std::snprintf(text, sizeof text, "%s: %.2f ×", goal, ours / basis);
    return text;
}

// A goal that is a bound on the figure itself: "≤ 25 ms: 0.84 × the bound".
std::string boundGoal(const char* goal, double ours, double bound) {
    if (ours < 0) return std::string(goal) + ": not measured";
    char text[128];
    std::snprintf(text, sizeof text, "%s: %.2f × the bound", goal, ours / bound);
    return text;
}

double medianOf(const std::vector<double>& v) {
    return v.empty() ? -1 : spreadOf(v).median;
}

void Bench::printTable() {
    char date[32];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    std::string cpuModel;
    std::istringstream info(readFile("/proc/cpuinfo"));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            cpuModel = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);

    std::printf(
        "\nMeasured %s: Tellaro %s%s against baresip %s (Debian baresip-core) and the floor, a "
        "minimal Qt %s widgets program with the same window (bench/floor), %s, %ld cores, "
        "Linux %s.\n",
        date, TELLARO_VERSION, opt.revision.empty() ? "" : (" (" + opt.revision + ")").c_str(),
        baresipVersionText.empty() ? "?" : baresipVersionText.c_str(), QT_FLOOR_QT_VERSION,
        cpuModel.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.release);
    std::printf(
        "All against the local service on loopback, %d starts, %d calls each%s. "
        "Times: median [10th-90th percentile]. Each goal is set against the floor or a peer "
        "measured in the same run.\n\n",
        opt.starts, opt.calls, opt.quick ? " (--quick)" : "");
    std::printf(
        "| figure | Tellaro | Qt floor | baresip | goal: Tellaro's standing |\n"
        "|---|---|---|---|---|\n");
    const std::string na = "n/a";
    row("Start-up: process start to the first painted login window (Xvfb, update host refusing)",
        ms(tPaint), ms(fPaint), na + " (no window)",
        ratioGoal("≤ 1.3 × floor", medianOf(tPaint), medianOf(fPaint)));
    row("Start-up: process start to ready (Tellaro: message loop running after the update "
        "check; baresip: \"baresip is ready.\")",
        ms(tLoop), na, ms(bReady));
    row("Start-up: process start to registered (REGISTER answered 200 on the wire)",
        na + " (registers at sign-in)", na, ms(bRegistered));
    row("Sign-in: Login pressed to the signed-in layout shown (web sign-in, REGISTER with "
        "digest and the fixed 100 ms pause)",
        ms(signInMs), na, na + " (no web sign-in)");
    row("... of which Login pressed to REGISTER on the wire", ms(signInToRegister), na, na);
    row("... of which REGISTER to its 200 (401 challenge answered)", ms(registerRound), na,
        na + " (start-up row above)");
    row("... of which 200 to the layout shown", ms(registeredToShown), na, na);
    row("Idle, signed in, window shown: wake-ups per second (context switches of all threads)",
        count(tIdleWakeUps, "%.2f"), count(fWakeUps, "%.2f"), count(bIdleWakeUps, "%.2f"),
        boundGoal("≤ 1 per second", tIdleWakeUps, 1));
    row("Idle, signed in: CPU per minute", cpu(tIdleCpu, -1, -1), cpu(fCpu, -1, -1),
        cpu(bIdleCpu, -1, -1), boundGoal("≤ 0.02 s", tIdleCpu, 0.02));
    row("Memory (RSS): at the login window (Tellaro) / started and registered (baresip)",
        mibOf(tLoginRss), mib(fMemory.rss), mibOf(bReadyRss));
    row("Memory: idle, signed in (RSS / PSS / USS)", memory(tIdleMemory), memory(fMemory),
        memory(bIdleMemory),
        ratioGoal("RSS ≤ 1.3 × floor", static_cast<double>(tIdleMemory.rss),
                  static_cast<double>(fMemory.rss)));
    row("Libraries mapped: at the login window / idle, signed in (Tellaro); idle (others)",
        count(tLoginLibraries, "%.0f") + " / " + count(tIdleLibraries, "%.0f"),
        count(fLibraries, "%.0f"), count(bIdleLibraries, "%.0f"),
        "no media library before the first call: " +
            std::string(tIdleMediaMapped ? "mediastreamer2 mapped" : "none mapped"));
    row("Call set-up: call button / dial command to INVITE on the wire", ms1(tToInvite), na,
        ms1(bToInvite));
    row("Call set-up: 200 on the wire to the client's first RTP packet", ms1(tToAudio), na,
        ms1(bToAudio), boundGoal("≤ 25 ms", medianOf(tToAudio), 25));
    row("Call set-up: call button / dial command to ACK on the wire (includes the line's 1 s "
        "answer delay)",
        ms(tToAck), na, ms(bToAck));
    row("Call set-up: dial command to baresip's CALL_ESTABLISHED event", na, na,
        ms(bToEstablished));
    row("Memory (RSS): during a PCMA call", mib(tCallRss), na, mib(bCallRss));
    row("Memory (RSS): after " + std::to_string(opt.calls) + " calls",
        growth(tRssBaseline, tRssAfterAll, tCallsDone, opt.calls, baselineCall()), na,
        growth(bRssBaseline, bRssAfterAll, bCallsDone, opt.calls, baselineCall()),
        tRssBaseline < 0 || tRssAfterAll < 0
            ? std::string("≤ 1 MiB of growth: not measured")
            : boundGoal("≤ 1 MiB of growth", (tRssAfterAll - tRssBaseline) / 1024.0, 1));
    row("CPU per minute of call, PCMA (Tellaro: echo canceller on; baresip-core has no echo "
        "canceller)",
        cpu(tPcmaCpu, tPcmaPt, 8), na, cpu(bPcmaCpu, bPcmaPt, 8),
        ratioGoal("≤ 1.0 × baresip", tPcmaCpu, bPcmaCpu));
    row("CPU per minute of call, G.729 (echo canceller on)", cpu(tG729Cpu, tG729Pt, 18), na,
        na + " (no G.729 in baresip-core)",
        "G.729 filters ≤ 1.05 × bcg729 alone: see the media engine's figures (--media)");
    row("Audio delay: a burst in TELLARO_AUDIO_IN back in TELLARO_AUDIO_OUT through the echo "
        "line (PCMA, 60 ms jitter buffer)",
        delayTotal.empty() ? "not measured: " + delayFailure : ms(delayTotal), na,
        na + " (plays to a device only)", boundGoal("≤ 110 ms", medianOf(delayTotal), 110));
    row("... of which capture to the wire (packetising)", ms1(delaySend), na, na);
    row("... of which the echo line's turn-around", ms1(delayTurn), na, na);
    row("... of which the wire to the output file (jitter buffer, decoding)", ms1(delayReceive), na,
        na);

    std::printf(
        "\nWake-ups: context switches of the process's threads while it sits idle. RSS counts "
        "every shared page in full, PSS shares them among the processes that map them, USS is what "
        "the process alone holds. CPU per minute: whole process, measured over %.0f s of call and "
        "scaled. Both "
        "programs send the same kind of marker file (Tellaro: its audio-file device; "
        "baresip: aufile, which holds the whole file, %.0f KiB, while a call runs) and "
        "play into a file (Tellaro) or nowhere (baresip's aubridge). The two call loops "
        "run at the same time. Each RTP packet and SIP message passes a relay of the "
        "benchmark that notes its time (microseconds of added latency). ITU-T G.114 puts "
        "acceptable one-way delay under 150 ms; the echo-line figure is a round trip "
        "through the client's send and receive halves with no network between, which is "
        "what one direction of a call between two such clients costs.\n",
        opt.cpuSeconds, (opt.cpuSeconds + 15) * 16);
    if (!tLoopFailure.empty()) notes.push_back("Tellaro call loop stopped at " + tLoopFailure);
    if (!bLoopFailure.empty()) notes.push_back("baresip call loop stopped at " + bLoopFailure);
    if (!cpuFailures.empty()) notes.push_back("CPU calls:" + cpuFailures);
    if (!delayFailure.empty() && !delayTotal.empty())
        notes.push_back("delay call: " + delayFailure);
    for (const auto& n : notes) std::printf("Note: %s\n", n.c_str());
    std::printf("\nReproduce: ./run bench%s (or build/bench/peer/peer_bench --help).\n",
                opt.quick ? " --quick" : "");
}

// Every SIP message and a line per RTP stream (relay, direction, SSRC, payload type, packets),
// for finding out why a figure is missing.
void Bench::writeTrace() {
    std::ostringstream out;
    for (const auto& [name, tap] :
         {std::pair{"tellaro", tellaroTap.get()}, std::pair{"baresip", baresipTap.get()}}) {
        for (const auto& r : tap->sipSince(0))
            out << name << " sip " << r.us << (r.fromClient ? " > " : " < ") << r.method << " "
                << r.status << " " << r.callId << "\n"
                << r.sdp;
        std::map<std::string, std::pair<int, long long>> streams;
        for (const auto& r : tap->rtpSince(0)) {
            std::ostringstream key;
            key << "relay " << r.relay << (r.fromClient ? " > " : " < ") << "ssrc " << r.ssrc
                << " pt " << r.payloadType;
            auto& s = streams[key.str()];
            if (s.first++ == 0) s.second = r.us;
        }
        for (const auto& [key, s] : streams)
            out << name << " rtp " << s.second << " " << key << " packets " << s.first << "\n";
    }
    out << markerTrace.str();
    writeFile(opt.trace, out.str());
}

// With --trace: the screen and the client's own report at the first thing that went wrong.
void Bench::diagnose(const std::string& what, TellaroRun* run) {
    static std::atomic<bool> done{false};
    if (opt.trace.empty() || done.exchange(true)) return;
    x.run("import -window root '" + opt.trace + ".png'");
    std::string err = run ? run->process->err() : std::string();
    writeFile(opt.trace + ".tellaro.txt",
              what + "\n" + err + "\n" + tellaro::testing::runCommand("ss -uanp 2>&1"));
}

int Bench::run() {
    if (!setUp()) return 1;
    floorRuns();
    startUps();
    idle();
    callLoops();
    cpuInCalls();
    audioDelay();
    printTable();
    if (!opt.trace.empty()) writeTrace();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Bench bench(std::move(options));
    return bench.run();
}
