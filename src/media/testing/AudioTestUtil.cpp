/*
 * Makes and measures test tones, finds free loopback port pairs, and runs two far ends a test can
 * talk to: a full audio stream and a plain UDP echo. PeerStream does its work in tasks on the
 * media thread, which share one State through a shared pointer: start() fills it, stop() releases
 * what it holds. RtpEcho runs its own thread on the socket that pickPair() leaves bound, and
 * publishes its figures through atomics.
 */
#include "media/testing/AudioTestUtil.h"

#include <arpa/inet.h>
#include <mediastreamer2/mediastream.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "media/AudioEngineInternal.h"
#include "media/MediaThread.h"
#include "media/testing/TestSoundCard.h"

namespace tellaro::testing {

using namespace std::chrono_literals;

std::vector<int16_t> tone(double hz, int milliseconds, int sampleRate, double amplitude,
                          double secondHz) {
    // Multiplying before dividing keeps short tones exact: 20 ms at 8000 Hz gives 160000 / 1000 =
    // 160 samples.
    const size_t n = static_cast<size_t>(milliseconds) * static_cast<size_t>(sampleRate) / 1000;
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        double v = std::sin(2 * std::numbers::pi * hz * t);
        if (secondHz > 0) v += std::sin(2 * std::numbers::pi * secondHz * t);
        // Two tones can add up to twice the amplitude, 16000 at the default of 8000; the caller
        // must choose one that keeps the sum within 16 bits.
        out[i] = static_cast<int16_t>(std::lround(v * amplitude));
    }
    return out;
}

double toneAmplitude(const std::vector<int16_t>& samples, size_t from, size_t count, int sampleRate,
                     double hz) {
    if (from >= samples.size()) return 0;
    // A window that runs past the end is shortened, and the scaling below uses the shortened
    // count.
    count = std::min(count, samples.size() - from);
    if (count == 0) return 0;
    const double w = 2 * std::numbers::pi * hz / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = samples[from + i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Over whole cycles a sine of amplitude A has the magnitude A * count / 2. With 8000 and 800
    // samples that is 3200000, and 2 * 3200000 / 800 gives 8000 back. Rounding can leave a tiny
    // negative power, which must not reach the square root.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

double rms(const std::vector<int16_t>& samples, size_t from, size_t count) {
    if (from >= samples.size()) return 0;
    count = std::min(count, samples.size() - from);
    if (count == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[from + i]) * samples[from + i];
    // For a sine over whole cycles this is the amplitude divided by the square root of 2, about
    // 5657 for 8000.
    return std::sqrt(sum / static_cast<double>(count));
}

namespace {

int bindUdp(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// An even port with a free successor; the first socket stays bound (fd returned) when `keep`.
int pickPair(int* keptFd) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = bindUdp(0);
        if (fd < 0) continue;
        const int port = boundPort(fd);
        if (port % 2 != 0 || port >= 65534) {
            ::close(fd);
            continue;
        }
        // Binding the successor is the test that it is free. With 40000 in hand, 40001 must bind
        // too, or both are dropped and another port is tried.
        const int next = bindUdp(port + 1);
        if (next < 0) {
            ::close(fd);
            continue;
        }
        ::close(next);
        if (keptFd) {
            *keptFd = fd;
        } else {
            ::close(fd);
        }
        return port;
    }
    return 0;
}

}  // namespace

int freeRtpPort() {
    // Neither port stays bound, so the pair is known to be free only at the moment of the check.
    // The result is 0 when no attempt found a pair.
    return pickPair(nullptr);
}

// Owned jointly by the PeerStream and its tasks, so a task never depends on the PeerStream object
// itself. The fields are touched on the media thread only, which is why they need no lock.
struct PeerStream::State {
    AudioStream* stream = nullptr;
    RtpProfile* profile = nullptr;
    std::string encoder;
};

PeerStream::PeerStream() : state_(std::make_shared<State>()) {}
PeerStream::~PeerStream() {
    stop();
}

bool PeerStream::start(int localPort, const std::string& remoteAddress, int remotePort,
                       int payloadType, TestSoundCard& card, bool echoCancel) {
    auto st = state_;
    MSSndCard* c = card.card();
    // The result lives on the heap because the task holds its own copies and refers to nothing on
    // this stack. The card is a bare pointer and must still exist when the task runs.
    auto ok = std::make_shared<bool>(false);
    media::MediaThread::instance().run(
        [=] {
            MSFactory* f = media::factory();
            // A second start without stop() in between reports false and leaves the running stream
            // alone.
            if (!f || st->stream) return;
            st->profile = rtp_profile_clone_full(&av_profile);
            st->stream = audio_stream_new(f, localPort, localPort + 1, FALSE);
            // RTCP goes to the port after the RTP one at both ends, and the one card serves for
            // playback and capture.
            const int rc = audio_stream_start_full(
                st->stream, st->profile, remoteAddress.c_str(), remotePort, remoteAddress.c_str(),
                remotePort + 1, payloadType, 60, nullptr, nullptr, c, c, echoCancel ? TRUE : FALSE);
            if (st->stream->ms.encoder && st->stream->ms.encoder->desc)
                st->encoder = st->stream->ms.encoder->desc->name;
            *ok = rc == 0;
        },
        15s, false);
    return *ok;
}

void PeerStream::stop() {
    auto st = state_;
    media::MediaThread::instance().run(
        [st] {
            // The stream goes first, as it uses the profile until it has stopped.
            if (st->stream) audio_stream_stop(st->stream);
            if (st->profile) rtp_profile_destroy(st->profile);
            st->stream = nullptr;
            st->profile = nullptr;
        },
        15s, false);
}

std::string PeerStream::encoderName() const {
    auto st = state_;
    auto name = std::make_shared<std::string>();
    media::MediaThread::instance().run([st, name] { *name = st->encoder; }, 15s, false);
    return *name;
}

std::uint64_t PeerStream::packetsReceived() const {
    auto st = state_;
    auto n = std::make_shared<std::uint64_t>(0);
    media::MediaThread::instance().run(
        [st, n] {
            if (st->stream)
                *n = rtp_session_get_stats(st->stream->ms.sessions.rtp_session)->packet_recv;
        },
        15s, false);
    return *n;
}

RtpEcho::RtpEcho() {
    port_ = pickPair(&fd_);
    // Without a port pair there is no thread, and port() stays 0.
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
        char buffer[2048];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out lets the loop look at stop_ again even when no datagram arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            // RTP only (version 2): the stream's sender opens with a STUN binding request.
            const bool rtp = n >= 12 && (static_cast<unsigned char>(buffer[0]) & 0xC0) == 0x80;
            // Only this thread writes the value, so the check and the store need no atomic
            // exchange.
            if (rtp && firstArrival_.load() == 0)
                firstArrival_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
            ::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
            // Counts every datagram handled, so the figure can exceed the number of RTP packets.
            echoed_.fetch_add(1);
        }
    });
}

RtpEcho::~RtpEcho() {
    stop_.store(true);
    // The thread polls fd_ until it ends, so the join must come before the close.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tellaro::testing
