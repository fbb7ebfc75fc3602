// Hostile SIP messages, each at several lengths up to 64 KiB, sent to the local service's SIP
// server and to the client over its connection to the server: long Request-URI users, hosts and
// parameters, long From, To and Contact users, thousands of headers, deeply nested brackets and
// quotes. Each must cost bounded time and memory (the figures are printed), be answered or
// refused with a clear status, and leave the peer serving: a probe right after it is answered,
// and a legitimate REGISTER and call go through at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "FaultProxies.h"
#include "FaultSupport.h"
#include "PhoneFixture.h"
#include "phone/SipStack.h"
#include "sip/MemoryAccounts.h"
#include "sip/SipServer.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// What each message may cost at most: far above the few milliseconds a message takes, far below
// what a parser whose cost grows with the square of a field's length took (seconds to minutes,
// gigabytes).
constexpr auto kTimeBound = std::chrono::milliseconds(3000);
constexpr long kMemoryBoundKb = 64 * 1024;

struct Fields {
    std::string requestUri = "sip:1001@127.0.0.1";
    std::string fromUser = "service";
    std::string toUser = "1001";
    std::string contactUser = "service";
    std::string fromDisplay;
    std::string extra;  // whole header lines
};

struct Hostile {
    const char* name;
    std::function<void(Fields&, size_t)> grow;  // makes the message about `size` bytes long
};

const std::vector<Hostile>& hostileCases() {
    static const std::vector<Hostile> cases = {
        {"Request-URI user",
         [](Fields& f, size_t n) { f.requestUri = "sip:" + std::string(n, 'u') + "@127.0.0.1"; }},
        {"Request-URI host",
         [](Fields& f, size_t n) {
             f.requestUri = "sip:1001@" + std::string(n, 'h') + ".example";
         }},
        {"Request-URI parameter",
         [](Fields& f, size_t n) { f.requestUri = "sip:1001@127.0.0.1;x=" + std::string(n, 'p'); }},
        {"From user", [](Fields& f, size_t n) { f.fromUser = std::string(n, 'f'); }},
        {"To user", [](Fields& f, size_t n) { f.toUser = std::string(n, 't'); }},
        {"Contact user", [](Fields& f, size_t n) { f.contactUser = std::string(n, 'c'); }},
        {"thousands of headers",
         [](Fields& f, size_t n) {
             for (size_t i = 0; i < n / 8; ++i) f.extra += "X-H: 1\r\n";
         }},
        {"nested brackets in a parameter",
         [](Fields& f, size_t n) {
             f.extra = "X-Nest: <sip:a@b;p=" + std::string(n / 2, '<') + std::string(n / 2, '>') +
                       ">\r\n";
         }},
        {"nested quotes in a display name",
         [](Fields& f, size_t n) { f.fromDisplay = std::string(n, '"') + " "; }},
        {"one long header value",
         [](Fields& f, size_t n) { f.extra = "X-Long: " + std::string(n, 'x') + "\r\n"; }},
    };
    return cases;
}

const size_t kSizes[] = {1024, 4096, 16384, 65536};

std::string optionsText(const Fields& f, const std::string& id) {
    std::string text = "OPTIONS " + f.requestUri +
                       " SIP/2.0\r\n"
                       "Via: SIP/2.0/TCP 127.0.0.1:5566;branch=z9hG4bK" +
                       id +
                       "\r\n"
                       "From: " +
                       f.fromDisplay + "<sip:" + f.fromUser + "@127.0.0.1>;tag=t" + id +
                       "\r\n"
                       "To: <sip:" +
                       f.toUser +
                       "@127.0.0.1>\r\n"
                       "Call-ID: " +
                       id +
                       "\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "Contact: <sip:" +
                       f.contactUser +
                       "@127.0.0.1:5566>\r\n"
                       "Max-Forwards: 70\r\n";
    return text + f.extra + "Content-Length: 0\r\n\r\n";
}

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// The status of the answer with this Call-ID in `bytes` (0 when there is none).
int answerTo(const std::string& bytes, const std::string& callId) {
    size_t at = bytes.find("\r\nCall-ID: " + callId + "\r\n");
    if (at == std::string::npos) return 0;
    size_t start = bytes.rfind("SIP/2.0 ", at);
    return start == std::string::npos ? 0 : std::atoi(bytes.c_str() + start + 8);
}

struct Row {
    std::string name;
    size_t size = 0;
    int status = 0;  // the hostile message's own answer (0: none; the connection was given up)
    long ms = 0;     // until the peer answered a probe again
    long cpu = 0;
    long rssDeltaKb = 0;
};

void printTable(const char* surface, const std::vector<Row>& rows) {
    std::printf("\nhostile messages to %s:\n%-40s %7s %7s %8s %8s %10s\n", surface, "case", "bytes",
                "status", "ms", "cpu ms", "rss kB");
    for (const Row& r : rows)
        std::printf("%-40s %7zu %7d %8ld %8ld %10ld\n", r.name.c_str(), r.size, r.status, r.ms,
                    r.cpu, r.rssDeltaKb);
}

// ---------------------------------------------------------------------------------------------
// The local service.

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` (as much as the peer takes) and reads until `done` holds for what came back, the
// connection closes or the time is up. What came back.
std::string exchange(int fd, const std::string& bytes,
                     const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit, bool* closed) {
    *closed = false;
    size_t sent = 0;
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[8192];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                *closed = true;
                return got;
            }
            got.append(buf, static_cast<size_t>(n));
            if (done(got)) return got;
        }
    }
    return got;
}

class HostileToTheService : public ::testing::Test {
  protected:
    void SetUp() override {
        accounts.addAccount("1001", "secret", 100000);
        server = std::make_unique<server::sip::SipServer>(accounts, server::sip::SipServerConfig{});
        ASSERT_TRUE(server->start());
    }
    server::sip::MemoryAccounts accounts;
    std::unique_ptr<server::sip::SipServer> server;
};

TEST_F(HostileToTheService, EachCostsBoundedTimeAndMemoryAndTheServiceGoesOn) {
    std::vector<Row> rows;
    long peakGrowth = 0;
    const long rssBefore = rssKb();
    int n = 0;
    for (const Hostile& h : hostileCases()) {
        for (size_t size : kSizes) {
            Fields f;
            h.grow(f, size);
            const std::string id = "hostile-" + std::to_string(++n);
            const std::string probe = "probe-" + std::to_string(n);
            Row row{h.name, size};
            const long rss = rssKb(), cpu = cpuMs();
            const auto started = std::chrono::steady_clock::now();
            int fd = connectTo(server->port());
            ASSERT_GE(fd, 0);
            bool closed = false;
            std::string got = exchange(
                fd, optionsText(f, id) + optionsText(Fields{}, probe),
                [&](const std::string& g) { return answerTo(g, probe) != 0; }, kTimeBound * 2,
                &closed);
            row.status = answerTo(got, id);
            ::close(fd);
            if (answerTo(got, probe) == 0) {
                // The connection was given up: a new one is served at once.
                fd = connectTo(server->port());
                ASSERT_GE(fd, 0) << h.name << " " << size;
                got = exchange(
                    fd, optionsText(Fields{}, probe),
                    [&](const std::string& g) { return answerTo(g, probe) != 0; }, kTimeBound,
                    &closed);
                ::close(fd);
            }
            row.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
            row.cpu = cpuMs() - cpu;
            row.rssDeltaKb = rssKb() - rss;
            peakGrowth = std::max(peakGrowth, rssKb() - rssBefore);
            EXPECT_EQ(answerTo(got, probe), 200) << h.name << " " << size;
            EXPECT_LT(row.ms, kTimeBound.count()) << h.name << " " << size;
            rows.push_back(row);
        }
    }
    printTable("the local service", rows);
    EXPECT_LT(peakGrowth, kMemoryBoundKb);

    // A legitimate REGISTER and call are served right after.
    Sipp::Options reg;
    reg.scenario = "uac_register.xml";
    reg.calls = 1;
    reg.remote = "127.0.0.1:" + std::to_string(server->port());
    reg.keys = {{"user", "1001"},
                {"password", "secret"},
                {"answer", "200"},
                {"after_answer", "unregister"}};
    Sipp registration(reg);
    ASSERT_TRUE(registration.start());
    EXPECT_EQ(registration.wait(20s), 0) << registration.dump();
    Sipp::Options call = reg;
    call.scenario = "uac_call.xml";
    call.keys = {{"number", "8800"}, {"talk", "500"}, {"rtp", std::to_string(freeRtpPort())}};
    call.extra = {"-auth_uri", "8800@127.0.0.1:" + std::to_string(server->port())};
    Sipp caller(call);
    ASSERT_TRUE(caller.start());
    EXPECT_EQ(caller.wait(20s), 0) << caller.dump();
}

// ---------------------------------------------------------------------------------------------
// The client, over its connection to the service.

class HostileToTheClient : public PhoneFixture {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        accounts.addAccount("1001", "secret", 100000);
        server::sip::SipServerConfig config;
        config.answerDelayMs = 100;
        server = std::make_unique<server::sip::SipServer>(accounts, config);
        ASSERT_TRUE(server->start());
        link = std::make_unique<TcpFaultProxy>(server->port());
        startPhone(link->port());
        signIn();
    }
    void TearDown() override {
        PhoneFixture::TearDown();
        link.reset();
        server.reset();
    }

    server::sip::MemoryAccounts accounts;
    std::unique_ptr<server::sip::SipServer> server;
    std::unique_ptr<TcpFaultProxy> link;
};

TEST_F(HostileToTheClient, EachCostsBoundedTimeAndMemoryAndTheClientGoesOn) {
    std::vector<Row> rows;
    long peakGrowth = 0;
    const long rssBefore = rssKb();
    int n = 0;
    std::string sent;
    for (const Hostile& h : hostileCases()) {
        for (size_t size : kSizes) {
            Fields f;
            h.grow(f, size);
            const std::string id = "hostile-" + std::to_string(++n);
            const std::string probe = "probe-" + std::to_string(n);
            Row row{h.name, size};
            const long rss = rssKb(), cpu = cpuMs();
            const int connections = link->accepted();
            const auto started = std::chrono::steady_clock::now();
            link->takeFromClients();
            sent.clear();
            ASSERT_TRUE(link->injectToClient(optionsText(f, id))) << h.name;
            link->injectToClient(optionsText(Fields{}, probe));
            auto settled = [&] {
                sent += link->takeFromClients();
                return answerTo(sent, probe) != 0 || link->accepted() > connections;
            };
            bool answered = pumpUntil(settled, kTimeBound * 2) && answerTo(sent, probe) != 0;
            if (!answered && link->accepted() > connections) {
                // The flow was given up; once the client has registered again over a new one,
                // the probe goes over that.
                pumpUntil(
                    [&] {
                        sent += link->takeFromClients();
                        return sent.find("REGISTER ") != std::string::npos;
                    },
                    kTimeBound);
                pumpFor(200ms);
                link->injectToClient(optionsText(Fields{}, probe));
                answered = pumpUntil(
                    [&] {
                        sent += link->takeFromClients();
                        return answerTo(sent, probe) != 0;
                    },
                    kTimeBound);
            }
            row.status = answerTo(sent, id);
            row.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
            row.cpu = cpuMs() - cpu;
            row.rssDeltaKb = rssKb() - rss;
            peakGrowth = std::max(peakGrowth, rssKb() - rssBefore);
            EXPECT_TRUE(answered) << h.name << " " << size << "\n" << sent.substr(0, 2000);
            EXPECT_EQ(answerTo(sent, probe), 200) << h.name << " " << size;
            EXPECT_LT(row.ms, kTimeBound.count()) << h.name << " " << size;
            rows.push_back(row);
        }
    }
    printTable("the client", rows);
    EXPECT_LT(peakGrowth, kMemoryBoundKb);
    // Nothing of it acted, and the session goes on: a call is answered and ended.
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
    EXPECT_EQ(boxes.count(), 0u);
    phone->call("8800");
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) >= 1; }, 15s));
    phone->hangUp();
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 10s));
}

}  // namespace
