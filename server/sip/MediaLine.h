// The audio of one call on the service's side: a UDP socket that either sends every RTP packet
// back where it came from, after a fixed delay (the echo line), or sends a tone of its own (the
// other lines), encoded with the codec the answer chose: G.711 by table, G.729 through bcg729.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tellaro::server::sip {

enum class Codec { Pcmu = 0, Pcma = 8, G729 = 18 };
const char* codecName(int payloadType);

// G.711 of one 16-bit sample.
std::uint8_t linearToAlaw(std::int16_t sample);
std::uint8_t linearToUlaw(std::int16_t sample);

class MediaLine {
  public:
    enum class Mode { Echo, Tone, Ringback };

    MediaLine() = default;
    ~MediaLine();
    MediaLine(const MediaLine&) = delete;
    MediaLine& operator=(const MediaLine&) = delete;

    // Binds UDP on `address`, an even port chosen by the system. False when it cannot.
    bool open(const std::string& address);
    int port() const { return port_; }

    // Starts (or switches) what the line does. For Tone and Ringback, packets of `payloadType`
    // go every 20 ms to the remote address and port (the far end's offer).
    void start(Mode mode, int payloadType, const std::string& remoteAddress, int remotePort);
    // How long the echo holds each packet before it goes back (set before start). An echo-test
    // line answers about a second late: given back at once, the caller's echo canceller takes
    // what returns for acoustic echo and removes it, so the caller hears only fragments.
    void setEchoDelay(std::chrono::milliseconds delay) { echoDelay_ = delay; }
    // The most packets and bytes the echo holds at a time; beyond them arrivals are dropped.
    static constexpr size_t kMaxHeldPackets = 500;
    static constexpr size_t kMaxHeldBytes = 512 * 1024;
    void stop();

    std::uint64_t packetsReceived() const { return received_; }
    std::uint64_t packetsSent() const { return sent_; }

  private:
    void run();

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> mode_{0};
    int payloadType_ = 8;
    std::chrono::milliseconds echoDelay_{0};
    std::string remoteAddress_;
    int remotePort_ = 0;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> sent_{0};
};

}  // namespace tellaro::server::sip
