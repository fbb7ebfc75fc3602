// baresip (Debian's baresip-core) as the peer the figures are set against: a configuration folder
// of its own (TCP to the local service's SIP port through the relay, a demo account, audio from
// a generated source or a file and to a bridge that plays nowhere), and its TCP control socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::bench {

struct BaresipSetup {
    std::string folder;   // written by writeBaresipConfig
    int sipPort = 0;      // where the account registers (TCP)
    int controlPort = 0;  // ctrl_tcp
    std::string account;  // user part
    std::string password;
    std::string source;  // "ausine,440" or "aufile,/path/to.wav"
    int rtpLow = 0, rtpHigh = 0;
};

void writeBaresipConfig(const BaresipSetup& setup);
// The version line baresip prints for -h ("baresip v1.0.0 ..."), or "" when it is missing.
std::string baresipVersion();

struct BaresipEvent {
    long long us = 0;
    std::string type;  // "CALL_ESTABLISHED", "CALL_CLOSED", ...
    std::string param;
};

// A client of baresip's ctrl_tcp (JSON in netstrings).
class BaresipControl {
  public:
    BaresipControl() = default;
    ~BaresipControl();
    BaresipControl(const BaresipControl&) = delete;
    BaresipControl& operator=(const BaresipControl&) = delete;

    bool connect(int port, std::chrono::milliseconds timeout);
    // Sends a command; the time it left.
    long long command(const std::string& name, const std::string& params = "");
    // The first event of this type noted at or after `sinceUs`.
    std::optional<BaresipEvent> waitEvent(const std::string& type, long long sinceUs,
                                          std::chrono::milliseconds timeout);

  private:
    void readLoop();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BaresipEvent> events_;
};

}  // namespace tellaro::bench
