// A relay between a SIP client and the local service that notes when each message crosses it:
// the "wire" the benchmark reads its times from. The client is pointed at the relay's TCP port
// instead of the service's; the service's Contact is rewritten to the relay so that requests
// within a dialog (ACK, BYE) come this way too, and the SDP of both sides is rewritten so that
// each call's RTP goes through a UDP relay of ours, which notes every packet and where a loud
// sound starts in it.
// The relay adds no waiting of its own: each message goes on as soon as it is whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tellaro::bench {

// CLOCK_MONOTONIC in microseconds: the clock of every figure (the client reports its first
// paint on the same clock, in milliseconds).
long long nowUs();

struct SipRecord {
    long long us = 0;
    bool fromClient = false;
    std::string method;  // the request's method, or the CSeq method a response answers
    int status = 0;      // 0 for a request
    std::string callId;
    std::string sdp;  // the body as it went on (rewritten toward the client), when it is SDP
};

struct RtpRecord {
    long long us = 0;
    bool fromClient = false;
    int relay = 0;  // one relay per call
    int payloadType = -1;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    int samples = 0;  // G.711 payloads: one byte a sample; 0 for other codecs
    int loudAt = -1;  // G.711: first sample above the threshold, -1 when none
};

class WireTap {
  public:
    // Listens on 127.0.0.1 (a free port) and relays every connection to 127.0.0.1:servicePort.
    WireTap(int servicePort, int loudThreshold);
    ~WireTap();
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    bool ok() const;
    int port() const;

    size_t sipCount() const;
    size_t rtpCount() const;
    std::vector<SipRecord> sipSince(size_t from) const;
    std::vector<RtpRecord> rtpSince(size_t from) const;
    // The first record from index `from` on that matches, waiting for it up to `timeout`.
    std::optional<SipRecord> waitSip(size_t from,
                                     const std::function<bool(const SipRecord&)>& match,
                                     std::chrono::milliseconds timeout) const;
    std::optional<RtpRecord> waitRtp(size_t from,
                                     const std::function<bool(const RtpRecord&)>& match,
                                     std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// G.711 to linear PCM.
int16_t alawToLinear(uint8_t a);
int16_t ulawToLinear(uint8_t u);

}  // namespace tellaro::bench
