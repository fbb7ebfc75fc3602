// The service's web interface: JSON over plain HTTP as the client speaks it (JSON bodies under a
// form-urlencoded Content-Type, "_method=PUT&" before the JSON of a change, the token in a
// "TOKEN" header, 403 when it is missing or stale).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "guard/HttpFront.h"
#include "guard/LoginThrottle.h"
#include "store/Store.h"

namespace tellaro::server {

// The client's built-in 15-character constant; the client registration's digest mixes it in,
// so both sides must use the same one (the client reads its own from its settings).
inline constexpr const char* kDefaultClientKey = "TellaroClient15";

// The web interface's connection limits: room for many clients, bodies no larger than any of
// the client's requests could be with ample margin (larger ones get 413 and change nothing).
inline FrontLimits defaultWebLimits() {
    FrontLimits limits;
    limits.maxConnections = 512;
    limits.maxConnectionsPerPeer = 64;
    limits.maxBodyBytes = 64 * 1024;
    return limits;
}

struct WebConfig {
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string clientKey = kDefaultClientKey;
    FrontLimits limits = defaultWebLimits();
    // Failed sign-ins; used when no throttle is shared with the service (see WebService).
    ThrottleConfig throttle;
};

class WebService {
  public:
    // `throttle` is shared with the SIP side when given; otherwise the service keeps its own,
    // made from config.throttle.
    WebService(Store& store, WebConfig config, LoginThrottle* throttle = nullptr);
    ~WebService();  // stops
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Binds and serves on a thread of its own. False (with a log line) when it cannot bind.
    bool start();
    // The port it listens on, after start.
    int port() const;
    void stop();
    FrontStats stats() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellaro::server
