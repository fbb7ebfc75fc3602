// The benchmark's measuring parts, on real sockets and files: the relay passes SIP and RTP on
// unchanged but for the addresses it must put itself into, and notes what crossed it; the sound
// and file helpers the delay figure is read with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "Measure.h"
#include "TestUtil.h"
#include "WireTap.h"

using namespace tellaro::bench;
using tellaro::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Sockets here are bound to port 0, which lets the kernel choose; this asks which port it chose.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Owns a descriptor and closes it at the end of its scope; -1 means none. Copying is ruled out
// because two owners would close the same number twice. The member stays assignable so that the
// fixture can fill it in later.
struct Fd {
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

int udpSocket(int port = 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A packet that does not arrive makes the read fail after 5 s instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads one whole SIP message (head and Content-Length body) from a stream socket.
std::string readMessage(int fd) {
    std::string data;
    // The head is read byte by byte so that nothing behind its blank line is taken from the
    // stream; the body is then read by its length, and a following message stays whole for the
    // next call.
    char c;
    while (data.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) data += c;
    const size_t at = data.find("Content-Length:");
    // 15 is the length of "Content-Length:"; stoul skips the blank after it. Without the header
    // the body counts as empty.
    const size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 15));
    std::string body(length, '\0');
    size_t got = 0;
    // A stream may hand over the body in pieces. When it closes or times out early, the rest of
    // the body stays zero bytes.
    while (got < length) {
        ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return data + body;
}

// ASSERT_EQ needs a function returning void, and a failure leaves this helper only: the calling
// test goes on.
void sendText(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

std::string sdp(int port) {
    return "v=0\r\no=x 1 1 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " +
           std::to_string(port) + " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n";
}

// The head must end with a line end and hold no Content-Length of its own; this adds the length
// and the blank line.
std::string withBody(const std::string& head, const std::string& body) {
    return head +
           "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

int mediaPortOf(const std::string& message) {
    const size_t at = message.find("m=audio ");
    return at == std::string::npos ? -1 : std::stoi(message.substr(at + 8));
}

// A relay that writes another port into the body may change its size: 9999 to 10000 adds a byte,
// and the header has to follow. The 4 is the blank line's "\r\n\r\n".
bool lengthMatchesBody(const std::string& message) {
    const size_t at = message.find("Content-Length:");
    if (at == std::string::npos) return false;
    return std::stoul(message.substr(at + 15)) == message.size() - message.find("\r\n\r\n") - 4;
}

// An RTP packet of 160 A-law samples, silent but for one loud sample at `loudAt` (-1: none).
std::string rtpPacket(uint16_t sequence, uint32_t timestamp, int loudAt) {
    std::string p(12 + 160, static_cast<char>(0xd5));  // A-law silence
    // Version 2 with no padding, extension or contributing sources, so the header is exactly 12
    // bytes and the samples start at p[12]. Payload type 8 is PCMA.
    p[0] = static_cast<char>(0x80);
    p[1] = 8;
    p[2] = static_cast<char>(sequence >> 8);
    p[3] = static_cast<char>(sequence);
    // Network byte order: timestamp 1600 is 0x640 and goes out as 00 00 06 40.
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
    // The stream's SSRC, 0x12345678, which the call test expects to find in the relay's record.
    p[8] = 0x12;
    p[9] = 0x34;
    p[10] = 0x56;
    p[11] = 0x78;
    if (loudAt >= 0) p[12 + loudAt] = static_cast<char>(0xaa);  // A-law full scale
    return p;
}

// Puts a WireTap between two plain TCP sockets: the test plays the client on one side and the
// service on the other, and so sees exactly what the relay passes on.
class BenchRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        service.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        ASSERT_EQ(::bind(service.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(service.fd, 4), 0);
        // The service must be listening before the relay is made, because the relay is given its
        // port; the client then connects to the relay's port, not to this one.
        servicePort = boundPort(service.fd);
        tap = std::make_unique<WireTap>(servicePort, 4000);
        ASSERT_TRUE(tap->ok());
        client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t = loopback(tap->port());
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&t), sizeof t), 0);
        timeval tv{5, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // The service's end of the relayed connection, once the client has said something.
    int serviceSide() {
        // Accepts on the first call and returns the same connection afterwards. The listening
        // socket has no receive timeout, so a call before the relay has connected waits for it.
        if (accepted.fd < 0) {
            accepted.fd = ::accept(service.fd, nullptr, nullptr);
            timeval tv{5, 0};
            setsockopt(accepted.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        return accepted.fd;
    }

    // Members are destroyed in reverse order: the relay goes first, while the sockets it is
    // connected to are still open.
    Fd service, client, accepted;
    int servicePort = 0;
    std::unique_ptr<WireTap> tap;
};

}  // namespace

// Follows one call in order: offer, answer, a packet each way, then the relay's records of them.
// The relay's media port is learned from the offer it passed on, so the later steps depend on the
// first.
TEST_F(BenchRelay, CallGoesThroughItWithMediaAndContactRewrittenAndNoted) {
    Fd clientMedia(udpSocket()), serviceMedia(udpSocket());
    const int clientPort = boundPort(clientMedia.fd), servicePortMedia = boundPort(serviceMedia.fd);

    const std::string offer = sdp(clientPort);
    sendText(client.fd, withBody("INVITE sip:8800@127.0.0.1 SIP/2.0\r\nCall-ID: call-1\r\n"
                                 "CSeq: 1 INVITE\r\n",
                                 offer));
    const std::string invite = readMessage(serviceSide());
    const int relayPort = mediaPortOf(invite);
    ASSERT_GT(relayPort, 0);
    EXPECT_NE(relayPort, clientPort) << "the service is sent to the relay";
    EXPECT_TRUE(lengthMatchesBody(invite)) << invite;
    EXPECT_NE(invite.find("a=rtpmap:8 PCMA/8000\r\n"), std::string::npos) << "the rest stays";

    // The Contact names the service's own port. Left as it is, it would lead later requests of the
    // dialog past the relay.
    const std::string contact =
        "Contact: <sip:127.0.0.1:" + std::to_string(servicePort) + ";transport=tcp>\r\n";
    sendText(serviceSide(),
             withBody("SIP/2.0 200 OK\r\nCall-ID: call-1\r\nCSeq: 1 INVITE\r\n" + contact,
                      sdp(servicePortMedia)));
    const std::string answer = readMessage(client.fd);
    EXPECT_EQ(mediaPortOf(answer), relayPort) << "one relay for both directions of a call";
    EXPECT_TRUE(lengthMatchesBody(answer)) << answer;
    EXPECT_NE(answer.find("<sip:127.0.0.1:" + std::to_string(tap->port()) + ";transport=tcp>"),
              std::string::npos)
        << "requests within the dialog come through the relay: " << answer;

    // RTP both ways through the relay.
    const sockaddr_in relay = loopback(relayPort);
    // The two packets differ in sequence, timestamp and loudness, so that a record of one
    // direction cannot pass for the other.
    const std::string out = rtpPacket(7, 1600, 37), back = rtpPacket(9, 3200, -1);
    ::sendto(clientMedia.fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
             sizeof relay);
    char buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(serviceMedia.fd, buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_EQ(n, static_cast<ssize_t>(out.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), out);
    // The packet comes from the same port that the offer named, and the service's reply goes back
    // to that source address.
    EXPECT_EQ(ntohs(from.sin_port), relayPort);
    ::sendto(serviceMedia.fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof from);
    n = ::recv(clientMedia.fd, buffer, sizeof buffer, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(back.size()));

    // The values below are those given to rtpPacket above; the 160 samples are the packet's 172
    // bytes less the 12 of the header.
    auto sent = tap->waitRtp(
        0, [](const RtpRecord& r) { return r.fromClient; }, 5s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->payloadType, 8);
    EXPECT_EQ(sent->sequence, 7);
    EXPECT_EQ(sent->timestamp, 1600u);
    EXPECT_EQ(sent->ssrc, 0x12345678u);
    EXPECT_EQ(sent->samples, 160);
    EXPECT_EQ(sent->loudAt, 37);
    auto received = tap->waitRtp(
        0, [](const RtpRecord& r) { return !r.fromClient; }, 5s);
    ASSERT_TRUE(received);
    // The returned packet is all A-law silence, so no sample in it is loud.
    EXPECT_EQ(received->loudAt, -1);
    EXPECT_EQ(received->relay, sent->relay);

    // Just the two SIP messages are noted, in order. Status 0 marks a request; a response has no
    // method in its first line, yet its record names INVITE, the method in its CSeq.
    auto records = tap->sipSince(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].fromClient);
    EXPECT_EQ(records[0].method, "INVITE");
    EXPECT_EQ(records[0].status, 0);
    EXPECT_EQ(records[0].callId, "call-1");
    EXPECT_FALSE(records[1].fromClient);
    EXPECT_EQ(records[1].method, "INVITE");
    EXPECT_EQ(records[1].status, 200);
    EXPECT_LE(records[0].us, records[1].us);
}

TEST_F(BenchRelay, MessagesWithoutMediaPassUnchangedAndOtherContactsStay) {
    // A REGISTER and its answer listing the client's own binding, whose port merely starts with
    // the service's digits; keep-alive line ends in between.
    const std::string request =
        "REGISTER sip:127.0.0.1 SIP/2.0\r\nCall-ID: r\r\nCSeq: 1 REGISTER\r\n"
        "Content-Length: 0\r\n\r\n";
    sendText(client.fd, "\r\n\r\n" + request);
    // The keep-alive must be read off first, all 4 bytes of it: readMessage would take its
    // "\r\n\r\n" for the end of a head and return that instead of the REGISTER.
    char keepAlive[4];
    ASSERT_EQ(::recv(serviceSide(), keepAlive, 4, MSG_WAITALL), 4);
    EXPECT_EQ(readMessage(serviceSide()), request);
    // If the service's port were 5060, this Contact would say 50607. Replacing the address as mere
    // text, without looking at the digit behind it, would damage the binding.
    const std::string answer =
        "SIP/2.0 200 OK\r\nCall-ID: r\r\nCSeq: 1 REGISTER\r\n"
        "Contact: <sip:10001@127.0.0.1:" +
        std::to_string(servicePort) + "7;transport=tcp>;expires=300\r\nContent-Length: 0\r\n\r\n";
    sendText(serviceSide(), answer);
    EXPECT_EQ(readMessage(client.fd), answer);
    auto ok = tap->waitSip(
        0, [](const SipRecord& r) { return r.status == 200 && r.method == "REGISTER"; }, 5s);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->sdp.empty());
}

TEST(BenchG711, KnownCodesDecode) {
    // Silence, and both ends of the scale.
    EXPECT_EQ(alawToLinear(0xd5), 8);
    // A-law has no code for zero: its quietest codes are 8 and -8, differing in the top bit, which
    // is the sign. Mu-law does have a zero, 0xff.
    EXPECT_EQ(alawToLinear(0x55), -8);
    EXPECT_EQ(alawToLinear(0xaa), 32256);
    EXPECT_EQ(alawToLinear(0x2a), -32256);
    EXPECT_EQ(ulawToLinear(0xff), 0);
    EXPECT_EQ(ulawToLinear(0x80), 32124);
    EXPECT_EQ(ulawToLinear(0x00), -32124);
}

TEST(BenchSounds, OnsetsNeedQuietBeforeThem) {
    struct Case {
        std::vector<int16_t> samples;
        size_t quiet;
        std::vector<size_t> expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 9000, 0, 0}, 2, {2}},
        {{9000, 0, 0}, 2, {0}},                              // the start counts as quiet
        {{0, 0, 9000, 0, 9000, 0, 0, 0, -9000}, 3, {2, 8}},  // 4 is too soon after 2
        {{100, -200, 300}, 1, {}},
    };
    // The threshold is 4000 throughout and applies to the magnitude, so -9000 is an onset, while
    // the last case has nothing loud enough.
    for (const auto& c : cases) EXPECT_EQ(onsets(c.samples, 0, 4000, c.quiet), c.expected);
}

TEST(BenchSounds, MarkerFileRoundTripsWithIrregularBursts) {
    TempDir dir;
    writeMarkerWav(dir.file("m.wav"), 7.0);
    int rate = 0;
    const auto samples = readWavSamples(dir.file("m.wav"), &rate);
    EXPECT_EQ(rate, 8000);
    // 7 s at 8000 samples a second.
    ASSERT_EQ(samples.size(), 56000u);
    // 1600 samples are 0.2 s of quiet: longer than the dips inside a burst, and shorter than the
    // least silence between two, 4800 - 320 = 4480 samples.
    const auto bursts = onsets(samples, 0, 4000, 1600);
    // Even at the widest spacing of 1.1 s, bursts start at 0.3, 1.4, 2.5, 3.6, 4.7, 5.8 and 6.9 s.
    ASSERT_GE(bursts.size(), 6u);
    std::set<size_t> gaps;
    for (size_t i = 1; i < bursts.size(); ++i) {
        const size_t gap = bursts[i] - bursts[i - 1];
        // The spacing of 0.6 to 1.1 s in samples: 0.6 * 8000 = 4800 and 1.1 * 8000 = 8800.
        EXPECT_GE(gap, 4800u);
        EXPECT_LE(gap, 8800u);
        gaps.insert(gap);
    }
    EXPECT_GT(gaps.size(), 2u) << "no regular beat for the echo canceller to learn";
}

TEST(BenchSounds, GrowthLogTimesBytesByWhenTheyAppeared) {
    TempDir dir;
    const std::string path = dir.file("grows.wav");
    tellaro::testing::writeFile(path, std::string(100, 'x'));
    const long long start = nowUs();
    GrowthLog log(path);
    // Looks up to 10000 times with a pause of 1 ms, so a log that misses the size fails the test
    // after some 10 s or more.
    auto waitForSize = [&](long long size) {
        for (int i = 0; i < 10000 && log.lastSize() != size; ++i) std::this_thread::sleep_for(1ms);
        return log.lastSize() == size;
    };
    // The first size must be noted before the file grows. Otherwise the log's first step could
    // already hold all 1700 bytes, and timeOfByte would give -1 for the new ones.
    ASSERT_TRUE(waitForSize(100));
    {
        // Leaving the block closes the stream, which writes out what it still buffers.
        std::ofstream f(path, std::ios::app | std::ios::binary);
        f << std::string(1600, 'y');
    }
    ASSERT_TRUE(waitForSize(1700));
    log.stop();
    EXPECT_EQ(log.timeOfByte(50, 16000), -1) << "there before the log began";
    EXPECT_EQ(log.timeOfByte(5000, 16000), -1) << "never written";
    // Offset 100 is the first byte behind the original 100, so its time is that of the growth
    // itself.
    const long long first = log.timeOfByte(100, 16000);
    EXPECT_GE(first, start);
    // Exact, not approximate: both times are reckoned from the same step, so the moment of the
    // poll cancels out.
    EXPECT_EQ(log.timeOfByte(900, 16000) - first, 50000) << "800 bytes later at 16000 bytes/s";
}

TEST(BenchFigures, SpreadGivesMedianAndTenthAndNinetiethPercentiles) {
    // Out of order on purpose, as the ranks hold only after sorting. The 90th percentile lies at
    // position 0.9 * 4 = 3.6, giving 4 + 0.6 = 4.6.
    Spread s = spreadOf({5, 1, 4, 2, 3});
    EXPECT_EQ(s.count, 5);
    EXPECT_DOUBLE_EQ(s.median, 3);
    EXPECT_DOUBLE_EQ(s.low, 1.4);
    EXPECT_DOUBLE_EQ(s.high, 4.6);
    EXPECT_EQ(spreadOf({}).count, 0);
    // With one value the lower and upper rank are the same element.
    EXPECT_DOUBLE_EQ(spreadOf({7}).median, 7);
}

TEST(BenchFigures, ProcessReadingsOfThisProcessAndOfNone) {
    EXPECT_GT(residentKiB(::getpid()), 0);
    // Zero is allowed, since a young process may have used less than one clock tick.
    EXPECT_GE(cpuSeconds(::getpid()), 0);
    // No process has a negative id, so there is no /proc/-5 and the readers take their -1 path.
    EXPECT_EQ(residentKiB(-5), -1);
    EXPECT_LT(cpuSeconds(-5), 0);

    const Memory m = memoryOf(::getpid());
    EXPECT_GT(m.rss, 0);
    EXPECT_GT(m.pss, 0);
    EXPECT_GT(m.uss, 0);
    // A private page counts in full in all three figures, a shared one in part in PSS, in full in
    // RSS and not at all in USS, which fixes this order.
    EXPECT_LE(m.uss, m.pss);
    EXPECT_LE(m.pss, m.rss);
    EXPECT_EQ(memoryOf(-5).rss, -1);
    // This test links libc and libstdc++ at least.
    EXPECT_GE(mappedLibraries(::getpid()), 2);
    EXPECT_EQ(mappedLibraries(-5), -1);
    // A thread that sleeps wakes up: each wake-up is a switch.
    const long long before = contextSwitches(::getpid());
    EXPECT_GE(before, 0);
    // Each sleep gives up the processor at least once, so five of them add at least five switches;
    // other threads can only add more.
    for (int i = 0; i < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(contextSwitches(::getpid()), before + 5);
    EXPECT_EQ(contextSwitches(-5), -1);
    // Busy for 30 ms of this thread's own CPU time (not of the clock, which a loaded machine
    // stretches): the threads' run time grows by that, give or take the scheduler's last tick.
    const double cpu0 = threadCpuSeconds(::getpid());
    EXPECT_GE(cpu0, 0);
    auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
    };
    const double spinStart = threadCpu();
    // Being volatile, the counter has to be written on each pass and the loop cannot be optimised
    // away.
    volatile unsigned spin = 0;
    while (threadCpu() - spinStart < 0.03) spin = spin + 1;
    // Asks for half of the 30 ms spent, which leaves room for run time the scheduler has not yet
    // booked.
    EXPECT_GE(threadCpuSeconds(::getpid()) - cpu0, 0.015);
    EXPECT_LT(threadCpuSeconds(-5), 0);
}
