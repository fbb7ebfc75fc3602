// The table of figures, and what --trace writes.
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

// ---- the table

namespace {

// Whole milliseconds: the median with the low and high of the spread in brackets. A single sample
// has no spread, so it prints the median alone, as in "412 ms". An empty vector means that nothing
// was measured and never reaches spreadOf().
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

// One decimal, for figures of a few milliseconds that whole numbers would blur. Unlike ms(), it
// keeps the brackets for a single sample.
std::string ms1(const std::vector<double>& v) {
    if (v.empty()) return "not measured";
    Spread s = spreadOf(v);
    char text[96];
    std::snprintf(text, sizeof text, "%.1f ms [%.1f-%.1f]", s.median, s.low, s.high);
    return text;
}

// Takes KiB, so 2560 gives "2.5 MiB". A negative value is the mark for a figure that was not
// taken; zero is a value like others.
std::string mib(double kib) {
    if (kib < 0) return "not measured";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024);
    return text;
}

// The median of samples in KiB; an empty vector is caught first, as spreadOf() is only for samples
// that exist.
std::string mibOf(const std::vector<double>& v) {
    return v.empty() ? "not measured" : mib(spreadOf(v).median);
}

// perMinute is seconds of CPU time used in one minute, so dividing by 60 gives the share of one
// core: 0.6 s is 1.0 %. Threads on several cores add up, so the share may pass 100 %.
std::string cpu(double perMinute, int payloadType, int expected) {
    if (perMinute < 0) return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s (%.1f %% of a core)", perMinute, perMinute / 60 * 100);
    std::string s = text;
    // A call that ran with another payload type than the row's is flagged, since its cost belongs
    // to another codec: type 0 in the PCMA row adds "(payload type 0!)". The idle rows pass -1,
    // which skips this test.
    if (payloadType >= 0 && payloadType != expected)
        s += " (payload type " + std::to_string(payloadType) + "!)";
    return s;
}

// Both sizes are in KiB. A baseline of 51200 and 52224 at the end give "51.0 MiB (+1.0 MiB since
// call N)", N being baselineCall; the sign is printed for shrinking as well as growing. If either
// size is missing there is no growth to state.
std::string growth(long baseline, long afterAll, int done, int wanted, int baselineCall) {
    if (baseline < 0 || afterAll < 0) return "not measured";
    char text[128];
    std::snprintf(text, sizeof text, "%s (%+.1f MiB since call %d)", mib(afterAll).c_str(),
                  (afterAll - baseline) / 1024.0, baselineCall);
    std::string s = text;
    // A loop that stopped early still has a figure, but over fewer calls than the row's title
    // says, so the number of calls done goes with it.
    if (done < wanted) s += " after " + std::to_string(done) + " calls";
    return s;
}

// One row: the figure, Tellaro's, the floor's, baresip's, and the goal with Tellaro's standing.
void row(const std::string& figure, const std::string& ours, const std::string& floor,
         const std::string& peer, const std::string& goal = "") {
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), ours.c_str(), floor.c_str(),
                peer.c_str(), goal.c_str());
}

// Only rss is tested for the negative mark; pss and uss are printed as they come. All three are in
// KiB.
std::string memory(const Memory& m) {
    if (m.rss < 0) return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f MiB", m.rss / 1024.0, m.pss / 1024.0,
                  m.uss / 1024.0);
    return text;
}

// The format must take exactly one double, as "%.2f" does. Whole counts such as mapped libraries
// come through here as doubles too, with "%.0f", so that they share the negative mark.
std::string count(double value, const char* format) {
    if (value < 0) return "not measured";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A goal that is a ratio to another figure: "≤ 1.3 × floor: 1.21 ×".
std::string ratioGoal(const char* goal, double ours, double basis) {
    // The result is the ratio itself, to be read against the number in the goal's text: 363
    // against a floor of 300 gives "1.21 ×". A basis of zero counts as not measured, which also
    // keeps it out of the division.
    if (ours < 0 || basis <= 0) return std::string(goal) + ": not measured";
    char text[128];
    std::snprintf(text, sizeof text, "%s: %.2f ×", goal, ours / basis);
    return text;
}

// A goal that is a bound on the figure itself: "≤ 25 ms: 0.84 × the bound".
std::string boundGoal(const char* goal, double ours, double bound) {
    // Here the value is divided by the bound, so up to 1.00 meets the goal whatever the unit: 21
    // ms against 25 ms gives 0.84. The value and the bound must be in the same unit.
    if (ours < 0) return std::string(goal) + ": not measured";
    char text[128];
    std::snprintf(text, sizeof text, "%s: %.2f × the bound", goal, ours / bound);
    return text;
}

// -1 for no samples is the mark that ratioGoal() and boundGoal() turn into "not measured".
double medianOf(const std::vector<double>& v) {
    return v.empty() ? -1 : spreadOf(v).median;
}

}  // namespace

// Writes to standard output and only formats what the measurements left in the object's fields: a
// negative number or an empty vector becomes "not measured", so a run with gaps still gives a
// whole table. It adds to notes on the way, so a second call would print those notes twice.
void Bench::printTable() {
    char date[32];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    std::string cpuModel;
    std::istringstream info(readFile("/proc/cpuinfo"));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            // The value follows a colon and one blank, hence the 2. The line is repeated for each
            // processor, so the first one will do; where there is none, the model stays empty.
            cpuModel = line.substr(line.find(':') + 2);
            break;
        }
    // Zeroed first, so that u.release is an empty string if uname() fails.
    utsname u{};
    uname(&u);

    // The revision text is a temporary that lives until this whole printf statement has ended.
    // Moved out into a const char* variable it would dangle.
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
    // Five columns, matching the five that row() prints; a column added to one has to be added to
    // the other.
    std::printf(
        "| figure | Tellaro | Qt floor | baresip | goal: Tellaro's standing |\n"
        "|---|---|---|---|---|\n");
    // Stands for a step the program does not have, as opposed to "not measured", which marks a
    // figure this run failed to get.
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
    // With a bound of 1 the standing is the rate itself: 0.40 wake-ups per second reads "0.40 ×
    // the bound".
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
    // 8 is the RTP payload type of PCMA and 18, in the next row, that of G.729. cpu() compares
    // them with the type seen in the call, so a figure from the wrong codec shows up in the table.
    row("CPU per minute of call, PCMA (Tellaro: echo canceller on; baresip-core has no echo "
        "canceller)",
        cpu(tPcmaCpu, tPcmaPt, 8), na, cpu(bPcmaCpu, bPcmaPt, 8),
        ratioGoal("≤ 1.0 × baresip", tPcmaCpu, bPcmaCpu));
    row("CPU per minute of call, G.729 (echo canceller on)", cpu(tG729Cpu, tG729Pt, 18), na,
        na + " (no G.729 in baresip-core)",
        "G.729 filters ≤ 1.05 × bcg729 alone: see the media engine's figures (--media)");
    // Without samples the reason stands in the cell itself. With samples and a failure, the reason
    // goes to the notes below instead.
    row("Audio delay: a burst in TELLARO_AUDIO_IN back in TELLARO_AUDIO_OUT through the echo "
        "line (PCMA, 60 ms jitter buffer)",
        delayTotal.empty() ? "not measured: " + delayFailure : ms(delayTotal), na,
        na + " (plays to a device only)", boundGoal("≤ 110 ms", medianOf(delayTotal), 110));
    row("... of which capture to the wire (packetising)", ms1(delaySend), na, na);
    row("... of which the echo line's turn-around", ms1(delayTurn), na, na);
    row("... of which the wire to the output file (jitter buffer, decoding)", ms1(delayReceive), na,
        na);

    // Both %.0f need a double, so opt.cpuSeconds has to stay a floating-point value. The file size
    // follows from it: 60 s of call give (60 + 15) * 16 = 1200 KiB.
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
    // Failures become notes only here, once the table is out, so that the reasons for missing or
    // partial figures stand together under it.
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
    // Both taps are used without a test, so they must exist by now. sipSince() and rtpSince() hand
    // out copies, so no tap is locked while the text is put together.
    std::ostringstream out;
    for (const auto& [name, tap] :
         {std::pair{"tellaro", tellaroTap.get()}, std::pair{"baresip", baresipTap.get()}}) {
        for (const auto& r : tap->sipSince(0))
            out << name << " sip " << r.us << (r.fromClient ? " > " : " < ") << r.method << " "
                << r.status << " " << r.callId << "\n"
                << r.sdp;
        // From the stream's description to its packet count and the time of its first packet. The
        // lines come out sorted by that text, not by time.
        std::map<std::string, std::pair<int, long long>> streams;
        for (const auto& r : tap->rtpSince(0)) {
            std::ostringstream key;
            // The payload type is part of the key, so a stream that changes codec under the same
            // SSRC gets one line per codec.
            key << "relay " << r.relay << (r.fromClient ? " > " : " < ") << "ssrc " << r.ssrc
                << " pt " << r.payloadType;
            auto& s = streams[key.str()];
            // A new entry starts at zero, so the count is 0 only for the first packet, whose time
            // is kept; later ones just raise the count.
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
    // Shared by all Bench objects and threads: exchange() lets one caller through and turns the
    // rest away. The test of opt.trace comes first, so a call without --trace does not use up the
    // one chance.
    static std::atomic<bool> done{false};
    if (opt.trace.empty() || done.exchange(true)) return;
    // The picture is taken before anything else, while the screen is closest to what it showed at
    // the failure.
    x.run("import -window root '" + opt.trace + ".png'");
    // Callers without a running client pass null; the report then holds just the reason and the
    // list of UDP sockets.
    std::string err = run ? run->process->err() : std::string();
    writeFile(opt.trace + ".tellaro.txt",
              what + "\n" + err + "\n" + tellaro::testing::runCommand("ss -uanp 2>&1"));
}

}  // namespace tellaro::bench
