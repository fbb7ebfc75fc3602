// Starting, signing in and closing the programs, and placing and ending their calls.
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
#include "Bench.h"

namespace tellaro::bench {

using namespace std::chrono_literals;
using tellaro::testing::Process;
using tellaro::testing::readFile;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;
using tellaro::testing::XServer;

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
    // Each program gets a relay of its own in front of the service's SIP port, so the records of
    // one never mix with the other's. They have to exist before a program starts, because
    // tellaroEnvironment and startBaresip hand out their ports.
    tellaroTap = std::make_unique<WireTap>(sip, 4000);
    baresipTap = std::make_unique<WireTap>(sip, 4000);
    if (!tellaroTap->ok() || !baresipTap->ok()) {
        progress("cannot listen on loopback for the relays");
        return false;
    }
    // The update host refuses connections: a port just bound and let go.
    refusedPort = freePort(SOCK_STREAM);
    // This range lies above the 20000 to 20998 that startBaresip gives baresip, so the two cannot
    // pick the same RTP port while both have calls.
    tellaroRtp = freeRtpPort(21000, 22000);
    markers = work.file("markers.wav");
    writeMarkerWav(markers, 7.0);
    // baresip's aufile ends the call at the end of its file and holds the whole file while a
    // call runs: long enough for the longest call, no longer.
    baresipMarkers = work.file("baresip-markers.wav");
    // With opt.cpuSeconds at 30 the file is 45 s: cpuInCalls spends 2 s settling and 30 s
    // measuring, and the rest covers the call's set-up and hang-up.
    writeMarkerWav(baresipMarkers, opt.cpuSeconds + 15);
    cache = work.file("cache");
    std::filesystem::create_directories(cache);
    return true;
}

// Paths under run.home are new for each start, while the cache folder, marker file and RTP port
// are shared by them all. The serial makes the instance id differ from start to start: process
// 4321 gives bench-4321-0, then bench-4321-1. The relay must be up first, as its port goes in
// here.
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

// Reads the number after the first occurrence of name: "first-paint-monotonic-ms=81234" gives
// 81234. The result is -1 when name is absent and 0 when no digits follow it yet, so callers that
// wait test for more than 0.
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
    // Waiting also ends when the program exits, so an early exit is noticed at once rather than
    // after 30 s; the check below then puts its error output in why.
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
    // The window's origin on the screen. signIn adds it to its probe rectangle, so the window must
    // stay where it is for the rest of the run.
    run->x = position->first;
    run->y = position->second;
    return run;
}

SignInTimes Bench::signIn(TellaroRun& run) {
    SignInTimes t;
    Point account = at(run, kAccountBox), password = at(run, kPasswordBox);
    screen->click(account.x, account.y);
    // Ctrl+A selects what the box already holds, so the typing replaces it instead of adding to
    // it.
    screen->key("a", true);
    screen->type("10001");
    screen->click(password.x, password.y);
    screen->key("a", true);
    screen->type("demo1234");
    std::this_thread::sleep_for(200ms);
    const Rect probe{run.x + kSignedInProbe.x, run.y + kSignedInProbe.y, kSignedInProbe.width,
                     kSignedInProbe.height};
    const auto before = screen->grab(probe);
    // Both the reference picture and this count are taken before Return: a change or a REGISTER
    // that comes right after the key could otherwise be missed.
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
    // The search starts at from, so it also finds messages that passed while the screen was being
    // watched. The answer must be a 200: an authentication challenge on the way is not accepted,
    // and its round trip counts in registered minus registerSent.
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
    // Three clicks at most, each followed by up to 10 s of waiting, so a program that will not end
    // costs 30 s and a note.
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
    // Counted before spawn, because baresip may register before it prints that it is ready.
    const size_t from = baresipTap->sipCount();
    auto p = spawn({"/usr/bin/baresip", "-f", folder}, {{"HOME", folder}}, folder + "/out",
                   folder + "/err");
    // Both results count from the process's start, which is known in milliseconds and brought to
    // microseconds here: started at 5000 ms and ready at 5120000 us gives 120000.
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

CallTimes Bench::tellaroCall(TellaroRun& run, const std::string& number) {
    CallTimes t;
    for (char c : number) {
        Point k = at(run, dialKey(c));
        screen->click(k.x, k.y);
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    // Taken after the digits and just before the click, so readCallSetUp starts with this call's
    // first message; audioDelay reuses rtpFrom to fetch the same call's packets.
    t.sipFrom = tellaroTap->sipCount();
    t.rtpFrom = tellaroTap->rtpCount();
    Point call = at(run, kCallButton);
    t.pressed = screen->click(call.x, call.y);
    readCallSetUp(*tellaroTap, t);
    return t;
}

bool Bench::tellaroHangUp(TellaroRun& run, std::string* why) {
    const size_t from = tellaroTap->sipCount();
    // The button that places a call also ends it, so this is only for a call that is up.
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
    // The event comes over the control socket, not the wire. If it does not arrive within 5 s,
    // established keeps its initial value and t.ok is left as readCallSetUp set it.
    if (auto e = control->waitEvent("CALL_ESTABLISHED", t.pressed, 5s)) t.established = e->us;
    return t;
}

bool Bench::baresipHangUp(std::string* why) {
    const size_t from = baresipTap->sipCount();
    const long long at = control->command("hangup");
    if (!waitHangUpOnWire(*baresipTap, from, why)) return false;
    // The wire can show the hang-up before baresip has dropped the call itself; waiting for its
    // own event keeps the next dial from meeting the old call.
    if (!control->waitEvent("CALL_CLOSED", at, 5s)) {
        *why = "baresip did not report the call closed";
        return false;
    }
    return true;
}

}  // namespace tellaro::bench
