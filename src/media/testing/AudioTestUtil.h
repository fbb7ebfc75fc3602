// Helpers for audio tests: tones, tone detection, loopback ports, a far end and an RTP echo.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::testing {

class TestSoundCard;

// A sine tone (plus an optional second one, as in DTMF).
std::vector<int16_t> tone(double hz, int milliseconds, int sampleRate = 8000,
                          double amplitude = 8000, double secondHz = 0);
// Amplitude of the `hz` component of samples[from, from + count) (Goertzel), in sample units.
double toneAmplitude(const std::vector<int16_t>& samples, size_t from, size_t count, int sampleRate,
                     double hz);
double rms(const std::vector<int16_t>& samples, size_t from, size_t count);

// An even UDP port whose successor is free too (RTP + RTCP) on loopback.
int freeRtpPort();

// A second audio stream in the same process, on the engine's media thread: the far end of a call.
class PeerStream {
  public:
    PeerStream();
    ~PeerStream();
    bool start(int localPort, const std::string& remoteAddress, int remotePort, int payloadType,
               TestSoundCard& card, bool echoCancel = false);
    void stop();
    // The name of the encoder filter the stream chose ("" before start).
    std::string encoderName() const;
    std::uint64_t packetsReceived() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Sends every UDP datagram back where it came from (an RTP echo on loopback).
class RtpEcho {
  public:
    RtpEcho();  // binds 127.0.0.1 on an even port with a free successor
    ~RtpEcho();
    int port() const { return port_; }
    std::uint64_t echoed() const { return echoed_.load(); }
    // When the first RTP packet arrived (steady clock, nanoseconds since its epoch); 0 before.
    std::int64_t firstArrival() const { return firstArrival_.load(); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> echoed_{0};
    std::atomic<std::int64_t> firstArrival_{0};
    std::thread thread_;
};

}  // namespace tellaro::testing
