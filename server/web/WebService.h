// The service's web interface: JSON over plain HTTP as the client speaks it (JSON bodies under a
// form-urlencoded Content-Type, "_method=PUT&" before the JSON of a change, the token in a
// "TOKEN" header, 403 when it is missing or stale).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "store/Store.h"

namespace tellaro::server {

// The client's built-in 15-character constant; the client registration's digest mixes it in,
// so both sides must use the same one (the client reads its own from its settings).
inline constexpr const char* kDefaultClientKey = "TellaroClient15";

struct WebConfig {
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string clientKey = kDefaultClientKey;
    std::size_t maxBodyBytes = 64 * 1024;  // larger bodies get 413 and change nothing
};

class WebService {
  public:
    WebService(Store& store, WebConfig config);
    ~WebService();  // stops
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Binds and serves on a thread of its own. False (with a log line) when it cannot bind.
    bool start();
    // The port it listens on, after start.
    int port() const;
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellaro::server
