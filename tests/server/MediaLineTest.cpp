// The local service's line audio: G.711 by table against the standard's decoding, the echo line
// returning packets to their sender, and the tone line's RTP in each codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sip/MediaLine.h"

using namespace tellaro::server::sip;

namespace {

// ITU-T G.711 decoding, written out independently of the encoder under test.
int alawToLinear(std::uint8_t a) {
    // A-law inverts every other bit on the wire, and the XOR undoes that. 0xD5 becomes 0x80: sign
    // bit set, segment 0, mantissa 0, which decodes to 8.
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    // Segments 0 and 1 share a step of 16, and the 8 puts the result mid-step. From segment 1 up
    // the implicit leading bit 0x100 joins in, and each further segment doubles the step.
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    // Once the inversion is undone, a set sign bit means positive, the opposite of u-law below.
    return (a & 0x80) ? t : -t;
}

int ulawToLinear(std::uint8_t u) {
    u = ~u;
    // 0x84 is the u-law bias, added before the segment shift and taken off after it. Code 0x80
    // inverts to 0x7F: (120 + 132) << 7 = 32256, less 132 gives 32124, the largest magnitude.
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

TEST(G711, EncodingDecodesBackWithinTheQuantisationStep) {
    // The counter is an int because it must pass 32767 to end the loop; a 16-bit one would wrap.
    // The odd stride varies the low bits and stops at 32766.
    for (int v = -32768; v <= 32767; v += 7) {
        auto s = static_cast<std::int16_t>(v);
        int a = alawToLinear(linearToAlaw(s));
        int u = ulawToLinear(linearToUlaw(s));
        // The step grows with the segment: 1/16 of the magnitude is always more than enough.
        double tolerance = std::max(16.0, std::abs(v) / 16.0);
        ASSERT_LE(std::abs(a - v), tolerance) << "A-law " << v;
        ASSERT_LE(std::abs(u - v), tolerance + 4) << "u-law " << v;
    }
    // The standard's fixed points.
    EXPECT_EQ(linearToAlaw(0), 0xD5);
    EXPECT_EQ(linearToUlaw(0), 0xFF);
    // Zero counts as positive, so -1 differs from it only in the sign bit: 0xD5 decodes to 8 and
    // 0x55 to -8.
    EXPECT_EQ(linearToAlaw(-1), 0x55);
    EXPECT_EQ(linearToUlaw(32767), 0x80);
    EXPECT_EQ(linearToUlaw(-32768), 0x00);
}

// A loopback UDP socket on a port the kernel picks, since it binds to port 0 and reads the real
// number back with getsockname. Tests can therefore run side by side without agreeing on ports.
class UdpPeer {
  public:
    UdpPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd); }
    void sendTo(int to, const std::vector<std::uint8_t>& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(to));
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // An empty result stands for a timeout or an error, and an empty datagram would look the same.
    // The buffer exceeds the largest packet used here, 1200 bytes, so nothing is cut short.
    std::vector<std::uint8_t> receive(int timeoutMs = 3000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return {};
        std::vector<std::uint8_t> buf(2048);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }
    int fd = -1;
    int port = 0;
};

TEST(MediaLine, EchoSendsEveryPacketBackToItsSender) {
    MediaLine line;
    ASSERT_TRUE(line.open("127.0.0.1"));
    // RTP conventionally takes an even port and leaves the next odd one to RTCP.
    EXPECT_EQ(line.port() % 2, 0);
    // No peer address is given, so the line can learn where to reply only from each packet's
    // source.
    line.start(MediaLine::Mode::Echo, 8, "", 0);
    UdpPeer peer;
    for (int i = 0; i < 5; ++i) {
        // The size is that of a 12-byte header plus 160 bytes of G.711, but the filler is no valid
        // RTP header: the echo has to return the bytes as they came.
        std::vector<std::uint8_t> packet(172, static_cast<std::uint8_t>(i));
        peer.sendTo(line.port(), packet);
        EXPECT_EQ(peer.receive(), packet);
    }
    // The counters follow the sending by a moment.
    for (int i = 0; i < 200 && line.packetsSent() < 5; ++i) usleep(5000);
    EXPECT_EQ(line.packetsReceived(), 5u);
    EXPECT_EQ(line.packetsSent(), 5u);
    line.stop();
}

// The echo line's delay: every packet comes back, in order, no sooner than the delay, and a
// sender flooding the line is held only up to the line's bound.
TEST(MediaLine, EchoGivesEachPacketBackAfterItsDelay) {
    MediaLine line;
    ASSERT_TRUE(line.open("127.0.0.1"));
    line.setEchoDelay(std::chrono::milliseconds(400));
    line.start(MediaLine::Mode::Echo, 8, "", 0);
    UdpPeer peer;
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    for (int i = 0; i < 10; ++i) {
        // Taken before the send, so the measured time can only exceed the real hold and the lower
        // bound below cannot fail by measuring error.
        sentAt.push_back(std::chrono::steady_clock::now());
        peer.sendTo(line.port(), std::vector<std::uint8_t>(172, static_cast<std::uint8_t>(i)));
        // Ten sends take about 200 ms, so reading starts before the first packet is due at 400 ms
        // and arrivals are timed as they happen.
        usleep(20000);
    }
    long long earliest = 1 << 30, latest = 0;
    for (int i = 0; i < 10; ++i) {
        const std::vector<std::uint8_t> back = peer.receive(5000);
        const auto at = std::chrono::steady_clock::now();
        ASSERT_EQ(back, std::vector<std::uint8_t>(172, static_cast<std::uint8_t>(i))) << i;
        const long long held =
            std::chrono::duration_cast<std::chrono::milliseconds>(at - sentAt[i]).count();
        earliest = std::min(earliest, held);
        latest = std::max(latest, held);
    }
    std::printf("echo held each packet %lld to %lld ms (delay 400 ms)\n", earliest, latest);
    EXPECT_GE(earliest, 400);
    line.stop();
}

TEST(MediaLine, AFloodIsHeldOnlyUpToTheBound) {
    MediaLine line;
    ASSERT_TRUE(line.open("127.0.0.1"));
    line.setEchoDelay(std::chrono::milliseconds(1500));
    line.start(MediaLine::Mode::Echo, 8, "", 0);
    UdpPeer peer;
    const int rcv = 1 << 22;
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // Three times the packet limit, sent within the 1500 ms delay. Were the flood to outlast the
    // delay, returned packets would free room and more than the bound could come back.
    const size_t flood = 3 * MediaLine::kMaxHeldPackets;
    for (size_t i = 0; i < flood; ++i) {
        peer.sendTo(line.port(), std::vector<std::uint8_t>(1200, static_cast<std::uint8_t>(i)));
        if (i % 50 == 49) usleep(2000);  // let the line take them in
    }
    // The 2500 ms wait outlasts the delay, so the first receive does not give up while packets are
    // still held.
    size_t back = 0;
    while (!peer.receive(2500).empty()) ++back;
    std::printf("%zu of %zu flooded packets came back\n", back, flood);
    EXPECT_GT(back, 0u);
    EXPECT_LE(back, MediaLine::kMaxHeldPackets);
    EXPECT_LE(back * 1200, MediaLine::kMaxHeldBytes);
    line.stop();
}

// Payload bytes for 20 ms: G.711 has 160 samples at 8000 Hz, one byte each; G.729 (type 18) has
// two 10-byte frames.
struct ToneCase {
    int payloadType;
    size_t payloadBytes;
};

class ToneLine : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneLine, SendsTwentyMillisecondPacketsOfItsCodec) {
    const ToneCase c = GetParam();
    UdpPeer peer;
    MediaLine line;
    ASSERT_TRUE(line.open("127.0.0.1"));
    line.start(MediaLine::Mode::Tone, c.payloadType, "127.0.0.1", peer.port);
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < 25; ++i) packets.push_back(peer.receive());
    line.stop();
    std::vector<double> samples;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        // Must stay an ASSERT: a timed-out receive leaves an empty packet, and the header bytes
        // are indexed next.
        ASSERT_EQ(p.size(), 12 + c.payloadBytes);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, c.payloadType);
        if (i > 0) {
            const auto& q = packets[i - 1];
            // Sequence numbers are 16 bits wide and may wrap, so the successor of 65535 is 0; the
            // cast below keeps that valid.
            std::uint16_t seq = (p[2] << 8) | p[3], prevSeq = (q[2] << 8) | q[3];
            EXPECT_EQ(static_cast<std::uint16_t>(prevSeq + 1), seq);
            std::uint32_t ts = (std::uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
            std::uint32_t prevTs = (std::uint32_t(q[4]) << 24) | (q[5] << 16) | (q[6] << 8) | q[7];
            // The RTP clock runs at 8000 Hz for these codecs, so 20 ms is 160 ticks. Unsigned
            // subtraction survives a wrap.
            EXPECT_EQ(ts - prevTs, 160u);
        }
        if (c.payloadType != 18)
            for (size_t k = 12; k < p.size(); ++k)
                samples.push_back(c.payloadType == 8 ? alawToLinear(p[k]) : ulawToLinear(p[k]));
    }
    if (c.payloadType == 18) return;  // bcg729's own tests cover its encoder
    // The 425 Hz tone (Goertzel) stands far above 1000 Hz.
    auto power = [&](double hz) {
        double w = 2 * M_PI * hz / 8000, coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (double x : samples) {
            double s = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Scaling by 2/N makes a sine read as its amplitude, so the check below expects a peak
        // near 8000, give or take 10 percent.
        return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / samples.size() * 2;
    };
    EXPECT_NEAR(power(425), 8000, 800);
    EXPECT_LT(power(1000), 100);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ToneLine,
                         ::testing::Values(ToneCase{8, 160}, ToneCase{0, 160}, ToneCase{18, 20}));

}  // namespace
