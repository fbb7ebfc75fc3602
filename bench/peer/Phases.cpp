// The phases of a run, in the order Bench::run takes them.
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

// ---- phases

void Bench::startUps() {
    progress("start-up and sign-in: %d starts of each program (one more of each to warm caches)",
             opt.starts);
    std::string why;
    // Round -1 warms the caches and adds no figures; the last round's programs are kept for the
    // later phases. With opt.starts = 5, i runs from -1 to 4, which is six starts, and the serials
    // i + 1 run from 0 to 5.
    for (int i = -1; i < opt.starts; ++i) {
        const bool last = i == opt.starts - 1;
        auto run = startTellaro(i + 1, &why);
        if (!run) {
            notes.push_back("Tellaro start failed: " + why);
            // This also skips baresip's half of the round. If it happens in the last round, both
            // members stay empty and the later phases return at their first check.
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
                // The whole wait and its three parts, from microseconds to milliseconds. With
                // pressed at 0, registerSent at 40000, registered at 45000 and shown at 120000,
                // the whole is 120 ms and the parts are 40, 5 and 75.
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

        // The kept baresip outlives this loop, so its folder has to be the member; scratch goes at
        // the end of each round. b is declared after scratch and so is destroyed before it, which
        // keeps the folder in place for as long as the process object exists.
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
            // Only the kept instance needs its control socket, because baresipCall and
            // baresipHangUp work through it. Without an answer in 10 s baresip is dropped, so the
            // phases that need both programs skip themselves.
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
        // Its message loop may run before the window is first painted: wait for the paint.
        pollUntil(
            [&] { return reportedMs(p->err(), "first-paint-monotonic-ms=") > 0 || !p->running(); },
            30s);
        const long long paint = reportedMs(p->err(), "first-paint-monotonic-ms=");
        if (paint < 0) {
            notes.push_back("the floor program reported no first paint");
            return;
        }
        if (i >= 0) fPaint.push_back(static_cast<double>(paint - p->startedAtMs()));
        // Only the last start goes on to the idle measurement; p of an earlier round is destroyed
        // here, ahead of dir, which was declared first.
        if (i < opt.starts - 1) continue;
        std::this_thread::sleep_for(1s);
        const pid_t pid = p->pid();
        fMemory = memoryOf(pid);
        fLibraries = mappedLibraries(pid);
        const long long s0 = contextSwitches(pid);
        const double c0 = threadCpuSeconds(pid);
        const long long w0 = nowUs();
        sleepSeconds(opt.idleSeconds);
        // Divides by the time that really passed, as a sleep can overrun. Over 30 s, 150 context
        // switches give 5 wake-ups a second, and 0.03 s of CPU gives 0.06 s per minute.
        const double seconds = (nowUs() - w0) / 1e6;
        fWakeUps = (contextSwitches(pid) - s0) / seconds;
        fCpu = (threadCpuSeconds(pid) - c0) / (seconds / 60);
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
    // The threads' own run time: an idle minute's few milliseconds are below the 10 ms grain of
    // the process's CPU counters.
    const double t0 = threadCpuSeconds(t), b0 = threadCpuSeconds(b);
    const long long ts0 = contextSwitches(t), bs0 = contextSwitches(b);
    const long long w0 = nowUs();
    sleepSeconds(opt.idleSeconds);
    // 30 s is 30e6 / 60e6 = 0.5 minutes. The CPU figures are thus seconds per minute, while the
    // wake-ups multiply by 60 to get back to a rate per second.
    const double minutes = (nowUs() - w0) / 60e6;
    tIdleCpu = (threadCpuSeconds(t) - t0) / minutes;
    bIdleCpu = (threadCpuSeconds(b) - b0) / minutes;
    tIdleWakeUps = (contextSwitches(t) - ts0) / (minutes * 60);
    bIdleWakeUps = (contextSwitches(b) - bs0) / (minutes * 60);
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

    // The two loops can run at once because they share no results: this one works the screen and
    // tellaroTap and fills the t members, the other works the control socket and baresipTap and
    // fills the b members. Both are joined before the memory is read at the end.
    std::thread tellaroLoop([&] {
        for (int i = 1; i <= opt.calls; ++i) {
            CallTimes t = tellaroCall(*tellaro, "6000");
            if (!t.ok) {
                // The first failure ends this program's loop but not the other's; tCallsDone then
                // holds the number of calls that were also hung up.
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
            // baresipCall sets this time only when CALL_ESTABLISHED arrives within 5 s, so this
            // list can be shorter than the other three.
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
    // Returns CPU seconds per minute of call: 1.5 s of CPU over 30 s gives 3. The resident size is
    // read after the interval but before the caller hangs up, so it is that of a program with a
    // call running.
    auto sample = [&](pid_t pid, long* rss) {
        std::this_thread::sleep_for(2s);  // past the start of the stream
        // The whole process's counters: calls end threads, whose time they keep.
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
    // The three calls run one after another, so no call adds load while another is sampled. A
    // failure is only appended to cpuFailures, and the next call is still tried.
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
    // Keeps the client's own PCMA packets (payload type 8) of a single stream: the first match
    // fixes the SSRC, and a packet with another SSRC is dropped because its timestamps would count
    // from a different start.
    for (const auto& r : packets)
        if (r.fromClient && r.payloadType == 8 && (out.empty() || r.ssrc == out.front().ssrc))
            out.push_back(r);
    if (out.size() < 50) {
        delayFailure = "too few PCMA packets from the client";
        return;
    }
    // The capture clock: a packet leaves no earlier than its last sample was captured.
    const uint32_t ts0 = out.front().timestamp;
    // Starts from the first packet's own time and moves down to the smallest estimate of when
    // sample 0 was captured. At 8 kHz a sample lasts 125 us: a first packet of 160 samples seen at
    // 1000000 puts the start at 980000, and the next one, seen at 1018000, puts it at 1018000 -
    // 320 * 125 = 978000, which wins. Delayed packets only give later estimates and so do not
    // count.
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
        // A burst starts where a packet has a loud sample and the one before it has none. The
        // sequence numbers must follow on, or a lost packet might hide the true start; the 16-bit
        // cast makes 65535 followed by 0 pass.
        const bool starts = r.loudAt >= 0 && out[i - 1].loudAt < 0 &&
                            static_cast<uint16_t>(out[i - 1].sequence + 1) == r.sequence;
        // Past the answer by half a second: no ring-back or key tone shares the output then.
        if (!starts || r.us < t.answered + 500000) continue;
        // For a packet 16000 timestamp units after the first, with its loud sample at index 40,
        // this is clock + 16040 * 125 = clock + 2005000 us. The unsigned 32-bit difference stays
        // right when the timestamp wraps.
        const long long spoken =
            clock +
            static_cast<long long>(static_cast<uint32_t>(r.timestamp - ts0) + r.loudAt) * 125;
        long long back = -1;
        // The echo is recognised by the SSRC and sequence number it shares with the packet sent,
        // so this pairing depends on the line sending those back unchanged.
        for (const auto& e : packets)
            if (!e.fromClient && e.ssrc == r.ssrc && e.sequence == r.sequence) {
                back = e.us;
                break;
            }
        if (back < 0) continue;
        long long played = -1;
        // Takes the first onset written less than a second after the echo came back. An onset at
        // sample 8000 lies at byte 44 + 2 * 8000 = 16044, as samples are two bytes each.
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
        // The total is the sum of the three parts: spoken at 0, r.us at 30000, back at 31000 and
        // played at 90000 give 90 = 30 + 1 + 59 ms.
        delayTotal.push_back((played - spoken) / 1000.0);
        delaySend.push_back((r.us - spoken) / 1000.0);
        delayTurn.push_back((back - r.us) / 1000.0);
        delayReceive.push_back((played - back) / 1000.0);
    }
    if (delayTotal.empty() && delayFailure.empty())
        delayFailure = "no marker burst came back in the output file";
}

int Bench::run() {
    // The order matters. startUps leaves the two programs running for the phases after it, idle
    // has to come before the first call, and the dial pad that callLoops brings to the front is
    // the one cpuInCalls and audioDelay press. Only a failed setUp gives exit status 1; a phase
    // that fails leaves its reason in notes or a failure text and the run goes on to the table.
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

}  // namespace tellaro::bench
