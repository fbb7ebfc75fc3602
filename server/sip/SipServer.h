// The local service's SIP server: registrar with digest authentication, the demo lines (echo,
// ringing, refusals, tone lines with their codec preferences), billing of answered calls, and the
// service's NOTIFY commands (getDuration, balance_lacking, reload_balance, logout). TCP only.
//
// It runs on libre's loop on a thread of its own. Every connection is bounded: in number (per
// peer and in all), in what a message may hold before the parser sees it, and in time (a message
// must be whole soon after it began; a silent connection is closed).
//
// The lines (the README shows this table):
//   8800  echo: 180 and 200 with SDP, every RTP packet goes back to its sender a second later
//   8801  rings (180 with SDP and a ring-back tone) and never answers
//   8486  busy: 486     8404  404     8480  480     8503  503
//   8729  tone line that prefers G.729     8700  tone line that offers PCMU first
//   any other number: 180, then 200 with SDP (PCMA first) and a 425 Hz tone
#pragma once

#include <memory>
#include <string>

#include "guard/LoginThrottle.h"
#include "sip/SipAccounts.h"

namespace tellaro::server::sip {

struct SipServerConfig {
    std::string listen = "127.0.0.1";
    int port = 0;                    // 0: any free port
    long long pricePerMinute = 10;   // hundredths per minute, billed by the started second
    int answerDelayMs = 1000;        // ringing before the lines answer
    int echoDelayMs = 1000;          // the echo line gives each packet back this much later
    int maxExpires = 3600;           // longest binding granted, seconds
    int maxConnections = 1000;       // open connections in all
    int maxConnectionsPerPeer = 64;  // from one address
    unsigned headTimeoutMs = 10000;  // a message must be whole this soon after its first byte
    unsigned firstMessageTimeoutMs = 30000;  // a new connection must say something this soon
    unsigned idleTimeoutMs = 900000;  // nothing at all for this long (keep-alives count): closed
    // Failed digest answers count here, with the web sign-in's (null: not counted).
    LoginThrottle* throttle = nullptr;
};

// The numbers of the demo lines.
namespace lines {
constexpr const char* kEcho = "8800";
constexpr const char* kRinging = "8801";
constexpr const char* kBusy = "8486";
constexpr const char* kNotFound = "8404";
constexpr const char* kUnavailable = "8480";
constexpr const char* kServiceUnavailable = "8503";
constexpr const char* kPrefersG729 = "8729";
constexpr const char* kPcmuFirst = "8700";
}  // namespace lines

class SipServer {
  public:
    SipServer(SipAccounts& accounts, SipServerConfig config);
    ~SipServer();  // stops
    SipServer(const SipServer&) = delete;
    SipServer& operator=(const SipServer&) = delete;

    // Listens and starts the server's thread. False when it cannot listen.
    bool start();
    void stop();
    int port() const;
    // Calls in progress (ringing or answered).
    int activeCalls() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace tellaro::server::sip
