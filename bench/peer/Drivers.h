// What the benchmark drives: the local service, the call set-up as the relay saw it on the wire,
// and the softphone's window at its pixel geometry.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "E2eSupport.h"
#include "Harness.h"
#include "Screen.h"
#include "ScreenPoints.h"
#include "TestUtil.h"
#include "WireTap.h"

namespace tellaro::bench {

using namespace std::chrono_literals;

// ---- the local service

struct Service {
    testing::TempDir dir;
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
void readCallSetUp(const WireTap& tap, CallTimes& t);
bool waitHangUpOnWire(const WireTap& tap, size_t from, std::string* why);

// ---- the softphone's points, from the list the end-to-end tests prove right by pressing them
// (tests/e2e/startup/screen-points.txt)

using Point = testing::ScreenPoint;
inline const Point kAccountBox = testing::screenPoint("account-box");
inline const Point kPasswordBox = testing::screenPoint("password-box");
inline const Point kCallButton = testing::screenPoint("call-button");
inline const Point kDialTab = testing::screenPoint("dial-tab");
inline const Point kCloseButton = testing::screenPoint("close-button");
// Blank in the login view, the dial manager's tabs in the signed-in layout.
inline const Rect kSignedInProbe = [] {
    const testing::ScreenPoint p = testing::screenPoint("signed-in-probe");
    return Rect{p.x, p.y, p.width, p.height};
}();

inline Point dialKey(char c) {
    return testing::keyPoint(c);
}

}  // namespace tellaro::bench
