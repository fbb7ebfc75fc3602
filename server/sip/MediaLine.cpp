/*
 * Carries one call's audio over a UDP socket served by one worker thread. open() binds the socket
 * and must succeed before start(), which stores the settings and launches run(). Until stop() sets
 * the flag, run() either queues arriving packets and returns them when due, or computes a tone in
 * blocks of 160 samples, encodes each block and sends it as RTP. The settings are plain fields
 * without a lock, which works because start() joins the previous thread before it writes them; the
 * stop flag and the counters are atomic because other threads use them during a run.
 */
#include "sip/MediaLine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace tellaro::server::sip {

const char* codecName(int payloadType) {
    switch (payloadType) {
        case 0:
            return "PCMU";
        case 8:
            return "PCMA";
        case 18:
            return "G729";
        default:
            return "?";
    }
}

// ITU-T G.711 (the classic segment search).
namespace {
// Gives the index of the first end that is not below the value, or 8 when the value lies past the
// last one.
int segment(int value, const int (&ends)[8]) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}
}  // namespace

// Example: 1000 becomes 125 after the shift, which falls in segment 2 (64 to 127); the low bits
// are (125 >> 2) & 15 = 15, so a is 0x2F and the result 0x2F ^ 0xD5 = 0xFA.
std::uint8_t linearToAlaw(std::int16_t pcm) {
    static const int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int value = pcm >> 3;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // The extra -1 maps -1 to 0 and -4096 to 4095, so the magnitude stays within the last
        // segment end.
        value = -value - 1;
    }
    int seg = segment(value, ends);
    if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    int a = seg << 4;
    // Segments 0 and 1 share one step size, hence the fixed shift by 1 for both.
    a |= seg < 2 ? (value >> 1) & 0x0F : (value >> seg) & 0x0F;
    return static_cast<std::uint8_t>(a ^ mask);
}

std::uint8_t linearToUlaw(std::int16_t pcm) {
    static const int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int value = pcm >> 2;
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    // Clipping comes before the bias: 8159 + 33 = 8192 is just past the last end, so the loudest
    // samples take the seg >= 8 branch. For comparison, 1000 gives 250 + 33 = 283, segment 3, and
    // the byte 0x31 ^ 0xFF = 0xCE.
    if (value > 8159) value = 8159;
    value += 0x84 >> 2;
    int seg = segment(value, ends);
    if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    int u = (seg << 4) | ((value >> (seg + 1)) & 0x0F);
    return static_cast<std::uint8_t>(u ^ mask);
}

MediaLine::~MediaLine() {
    // The thread must be joined before the descriptor is closed, since run() polls and sends on
    // it.
    stop();
    if (fd_ >= 0) ::close(fd_);
}

bool MediaLine::open(const std::string& address) {
    // Binding to port 0 lets the system choose, and it may choose an odd port; that socket is
    // closed and another tried, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
            ::close(fd);
            return false;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
        // The structure still holds port 0 here; getsockname fills in the port really bound.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        int port = ntohs(a.sin_port);
        if (port % 2 == 0) {  // RTP on an even port
            fd_ = fd;
            port_ = port;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void MediaLine::start(Mode mode, int payloadType, const std::string& remoteAddress,
                      int remotePort) {
    // Joining first is required: assigning to a std::thread that is still joinable ends the
    // program.
    stop();
    mode_ = static_cast<int>(mode);
    payloadType_ = payloadType;
    remoteAddress_ = remoteAddress;
    remotePort_ = remotePort;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void MediaLine::stop() {
    // run() tests the flag at the top of each pass and waits at most 20 ms in poll, so the join is
    // short. A line that was never started has no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void MediaLine::run() {
    const Mode mode = static_cast<Mode>(mode_.load());
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(remotePort_));
    bool haveRemote =
        ::inet_pton(AF_INET, remoteAddress_.c_str(), &remote.sin_addr) == 1 && remotePort_ > 0;

    // The encoder keeps state from frame to frame, so one channel serves the whole run; the echo
    // returns bytes unchanged and needs none.
    bcg729EncoderChannelContextStruct* g729 =
        payloadType_ == 18 && mode != Mode::Echo ? initBcg729EncoderChannel(0) : nullptr;
    std::mt19937 random(std::random_device{}());
    std::uint32_t ssrc = random();
    std::uint16_t sequence = static_cast<std::uint16_t>(random());
    std::uint32_t timestamp = random();
    std::uint64_t sampleIndex = 0;

    // The echo's packets on their way back, oldest first, each with the moment it is due.
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
        // Each packet goes back to its own sender, not to the remote address given to start().
        sockaddr_in to;
        socklen_t toLen;
    };
    std::deque<Held> held;
    size_t heldBytes = 0;
    // The delay is the same for each packet, so the queue is in order of due time and looking at
    // the front is enough. A packet whose send fails is dropped without being counted.
    auto sendDue = [&] {
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().due <= now) {
            Held& h = held.front();
            if (::sendto(fd_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&h.to),
                         h.toLen) == static_cast<ssize_t>(h.bytes.size()))
                ++sent_;
            heldBytes -= h.bytes.size();
            held.pop_front();
        }
    };
    // The lower bound matters because poll takes a negative timeout as no limit; the upper one
    // keeps the stop flag checked every 20 ms or so.
    auto msUntil = [](std::chrono::steady_clock::time_point when) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              when - std::chrono::steady_clock::now())
                              .count();
        return static_cast<int>(std::clamp<long long>(left, 0, 20));
    };

    auto next = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
        // Take whatever arrived; the echo line sends it back once its delay has passed.
        pollfd p{fd_, POLLIN, 0};
        int waitMs =
            mode == Mode::Echo ? (held.empty() ? 20 : msUntil(held.front().due)) : msUntil(next);
        if (::poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n > 0) {
                // Tone lines also read and count what arrives, though they discard the content.
                ++received_;
                // Bounded: a sender faster than the line plays is cut off, not remembered.
                if (mode == Mode::Echo && held.size() < kMaxHeldPackets &&
                    heldBytes + static_cast<size_t>(n) <= kMaxHeldBytes) {
                    held.push_back({std::chrono::steady_clock::now() + echoDelay_,
                                    std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n),
                                    from, fromLen});
                    heldBytes += static_cast<size_t>(n);
                }
            }
        }
        if (mode == Mode::Echo) {
            sendDue();
            continue;
        }
        if (!haveRemote) continue;
        // poll also returns early when a packet arrives, so the clock decides whether a block is
        // due.
        if (std::chrono::steady_clock::now() < next) continue;
        // Counting from the previous due time rather than from now keeps a late pass from slowing
        // the stream; blocks missed in a stall follow back to back.
        next += std::chrono::milliseconds(20);

        // 20 ms of the tone: 425 Hz, or the ring-back tone (440 + 480 Hz, 2 s on, 4 s off).
        std::int16_t pcm[160];
        // sampleIndex runs on across packets, so the sine waves join without a jump at block
        // borders.
        for (int i = 0; i < 160; ++i, ++sampleIndex) {
            double t = static_cast<double>(sampleIndex) / 8000.0;
            double v;
            if (mode == Mode::Ringback) {
                // At t = 7.5 s the remainder is 1.5 and the tone sounds; at t = 3 s it is silent,
                // but packets still go out. Both sines together peak at 8000, well inside 16 bits.
                bool on = std::fmod(t, 6.0) < 2.0;
                v = on ? 4000 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 480 * t)) : 0;
            } else {
                v = 8000 * std::sin(2 * M_PI * 425 * t);
            }
            pcm[i] = static_cast<std::int16_t>(v);
        }
        std::uint8_t packet[12 + 160];
        // RTP version 2 with no padding, extension or contributing sources; the multi-byte fields
        // below are written high byte first.
        packet[0] = 0x80;
        packet[1] = static_cast<std::uint8_t>(payloadType_ & 0x7F);
        packet[2] = static_cast<std::uint8_t>(sequence >> 8);
        packet[3] = static_cast<std::uint8_t>(sequence);
        for (int i = 0; i < 4; ++i)
            packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
        size_t payload = 0;
        if (payloadType_ == 18 && g729) {
            // A G.729 frame covers 80 samples (10 ms), so two fill the packet's 20 ms.
            for (int frame = 0; frame < 2; ++frame) {
                std::uint8_t length = 0;
                bcg729Encoder(g729, pcm + frame * 80, packet + 12 + payload, &length);
                payload += length;
            }
        } else {
            for (int i = 0; i < 160; ++i)
                packet[12 + i] = payloadType_ == 0 ? linearToUlaw(pcm[i]) : linearToAlaw(pcm[i]);
            payload = 160;
        }
        if (::sendto(fd_, packet, 12 + payload, 0, reinterpret_cast<sockaddr*>(&remote),
                     sizeof remote) > 0)
            ++sent_;
        // Both advance even when the send failed, so the receiver sees a lost packet. The
        // timestamp counts samples at 8000 Hz, hence 160 for each block.
        ++sequence;
        timestamp += 160;
    }
    if (g729) closeBcg729EncoderChannel(g729);
}

}  // namespace tellaro::server::sip
