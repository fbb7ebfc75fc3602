// The local service under hostile load, one table per surface: request bodies, slow senders,
// connection floods, running out of file handles. The attacks come from 127.0.0.2 and up; a
// legitimate client on 127.0.0.1 signs in and adds a contact again and again while each runs, is
// served every time, and afterwards every contact it added is there. What an attack costs the
// service is printed (memory, latency, handles); only generous robustness bounds are asserted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "RawClient.h"
#include "ServiceProcess.h"
#include "TestUtil.h"
#include "guard/HttpFront.h"

using namespace tellaro::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The legitimate client: rounds of sign-in and a contact addition on a thread of its own.
class Legit {
  public:
    explicit Legit(int port, std::string tag) : port_(port), tag_(std::move(tag)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Legit() { stop(); }

    struct Figures {
        int rounds = 0;
        int failures = 0;
        double medianMs = 0, maxMs = 0;
        std::string firstFailure;
    };
    // Ends after the round under way (and after at least one round).
    Figures stop() {
        while (thread_.joinable() && !stop_ && roundsDone() == 0) std::this_thread::sleep_for(10ms);
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(m_);
        Figures f;
        f.rounds = rounds_;
        f.failures = failures_;
        f.firstFailure = firstFailure_;
        if (!latencies_.empty()) {
            std::vector<double> sorted = latencies_;
            std::sort(sorted.begin(), sorted.end());
            f.medianMs = sorted[sorted.size() / 2];
            f.maxMs = sorted.back();
        }
        return f;
    }
    std::vector<std::string> added() {
        std::lock_guard lock(m_);
        return added_;
    }
    int roundsDone() {
        std::lock_guard lock(m_);
        return rounds_;
    }

  private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const auto start = Clock::now();
            std::string why;
            const std::string name = tag_ + "-" + std::to_string(i);
            const bool ok = round(name, why);
            {
                std::lock_guard lock(m_);
                ++rounds_;
                if (ok) {
                    latencies_.push_back(msSince(start));
                    added_.push_back(name);
                } else if (failures_++ == 0) {
                    firstFailure_ = why;
                }
            }
            if (!stop_) std::this_thread::sleep_for(50ms);
        }
    }
    bool round(const std::string& name, std::string& why) {
        RawAnswer s = signInFrom("127.0.0.1", port_, "10001", "demo1234");
        const std::string token = s.json()["result"].asString();
        if (s.status != 200 || token.size() != 48) {
            why = "sign-in answered " + std::to_string(s.status) + " " + s.body;
            return false;
        }
        Json::Value c;
        c["belongs"] = "10001";
        c["name"] = name;
        c["number"] = "800";
        c["type"] = "home";
        RawAnswer a = exchange("127.0.0.1", port_,
                               requestText("POST", "/contact", Json::FastWriter().write(c),
                                           "TOKEN: " + token + "\r\n"));
        if (a.status != 200 || !a.json()["result"].isIntegral()) {
            why = "addition answered " + std::to_string(a.status) + " " + a.body;
            return false;
        }
        return true;
    }

    int port_;
    std::string tag_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    int rounds_ = 0;
    int failures_ = 0;
    std::string firstFailure_;
    std::vector<double> latencies_;
    std::vector<std::string> added_;
};

// Every contact the legitimate client added is stored.
void expectNothingLost(int port, const std::vector<std::string>& added) {
    RawAnswer s = signInFrom("127.0.0.1", port, "10001", "demo1234");
    const std::string token = s.json()["result"].asString();
    RawAnswer list = exchange("127.0.0.1", port,
                              requestText("GET", "/contact/10001", "", "TOKEN: " + token + "\r\n"));
    ASSERT_EQ(list.status, 200);
    std::set<std::string> stored;
    const Json::Value answer = list.json();
    for (const Json::Value& c : answer["result"]) stored.insert(c["name"].asString());
    for (const std::string& name : added) EXPECT_TRUE(stored.count(name)) << name << " was lost";
}

void expectServed(const Legit::Figures& f, const std::string& what) {
    EXPECT_GT(f.rounds, 0) << what;
    EXPECT_EQ(f.failures, 0) << what << ": " << f.firstFailure;
    std::printf(
        "    legitimate client during %s: %d rounds, %d failed, sign-in + addition median "
        "%.1f ms, max %.1f ms\n",
        what.c_str(), f.rounds, f.failures, f.medianMs, f.maxMs);
}

// The service program for a table, with its log in the test's folder.
struct Program {
    TempDir dir;
    ServiceProcess process;
    explicit Program(std::vector<std::string> extra = {}, rlim_t openFiles = 0)
        : process([&] {
              std::vector<std::string> args = {"--db", dir.file("data/service.db"), "--seed-demo"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {
        if (openFiles) process.limitOpenFiles(openFiles);
    }
    bool start() {
        bool ok = process.start(dir.file("service.log"));
        // The update host's folder is made beside the database when the program starts.
        if (ok) writeFile(dir.file("data/update/version.ini"), "[version]\nmain=215\n");
        return ok;
    }
    std::string log() const { return readFile(dir.file("service.log")); }
};

// A request body sent as fast as the service takes it, and the answer read meanwhile.
struct Pushed {
    size_t sent = 0;
    RawAnswer answer;
    double ms = 0;
};

Pushed push(int port, const std::string& head, char kind, size_t bytes) {
    Pushed result;
    const auto start = Clock::now();
    int fd = connectFrom("127.0.0.2", port);
    if (fd < 0) return result;
    std::string answerBytes;
    std::thread reader([&] { answerBytes = readUntilClosed(fd, 20s); });
    if (sendAll(fd, head)) {
        std::string block;
        switch (kind) {
            case 'c': {  // well-formed chunks of 64 KiB
                block = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
                break;
            }
            case 'h':  // a chunk-size line that never ends
                block = std::string(65536, '1');
                break;
            case 'x':  // header line after header line
                for (int i = 0; i < 8192; ++i) block += "X-A: b\r\n";
                break;
            default:
                block = std::string(65536, 'a');
        }
        while (result.sent < bytes && sendAll(fd, block)) result.sent += block.size();
        if (result.sent >= bytes) ::shutdown(fd, SHUT_WR);  // the end of a body without a length
    }
    reader.join();
    ::close(fd);
    result.answer = parseAnswer(answerBytes);
    result.ms = msSince(start);
    return result;
}

constexpr size_t kHuge = 300u << 20;

}  // namespace

// Bodies over the cap in every framing, and heads that never end, against the real program: each
// is refused as soon as it is over, the rest is not read, and the memory stays where it was.
TEST(HostileLoad, BodiesAndHeadsOverTheirCapsAreRefusedEarly) {
    Program program;
    ASSERT_TRUE(program.start());
    const int web = program.process.ports["web"];
    const int update = program.process.ports["update"];
    // Warm up, then the memory every case is compared with.
    expectNothingLost(web, {});
    const long baseline = program.process.rssKiB();
    const std::string chunkedHead =
        "POST /contact HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        int port;
        std::string head;
        char kind;  // what follows the head: c chunks, a bytes, h hex digits, x header lines
        size_t bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"chunked body of 300 MB", web, chunkedHead, 'c', kHuge, 413},
        {"chunked body of 300 MB to the update host", update,
         "POST /update/version.ini HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 'c',
         kHuge, 413},
        {"POST without a length, 300 MB until half-close", web,
         "POST /security HTTP/1.1\r\nHost: t\r\n\r\n", 'a', kHuge, 411},
        {"Content-Length of 300 MB", web,
         "POST /contact HTTP/1.1\r\nHost: t\r\nContent-Length: 314572800\r\n\r\n", 'a', kHuge, 413},
        {"Content-Length of 300 MB, Expect: 100-continue", web,
         "POST /contact HTTP/1.1\r\nHost: t\r\nContent-Length: 314572800\r\n"
         "Expect: 100-continue\r\n\r\n",
         'a', 0, 413},
        {"one chunk of 4 GiB", web, chunkedHead + "100000000\r\n", 'a', kHuge, 413},
        {"a chunk-size line that never ends", web, chunkedHead, 'h', kHuge, 400},
        {"a header line that never ends", web, "POST /security HTTP/1.1\r\nX-Long: ", 'a', kHuge,
         431},
        {"a request line that never ends", update, "GET /update/", 'a', kHuge, 431},
        {"header lines without end", web, "GET /balance/10001 HTTP/1.1\r\n", 'x', kHuge, 431},
        {"Transfer-Encoding: gzip, chunked", web,
         "POST /contact HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 'c',
         kHuge, 501},
        {"Content-Length and chunked together", web,
         "POST /contact HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         'c', kHuge, 400},
        {"two different Content-Lengths", web,
         "POST /contact HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 'a',
         kHuge, 400},
    };
    std::printf("    service memory before: %.1f MiB\n", baseline / 1024.0);
    Legit legit(web, "bodies");
    long worst = baseline;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pushed p = push(c.port, c.head, c.kind, c.bytes);
        EXPECT_EQ(p.answer.status, c.status) << p.answer.head;
        EXPECT_LT(p.sent, 64u << 20) << "the service should have stopped reading long before";
        const long rss = program.process.rssKiB();
        worst = std::max(worst, rss);
        EXPECT_LT(rss - baseline, 64 * 1024)
            << "memory grew by " << (rss - baseline) / 1024 << " MiB";
        std::printf(
            "    %-48s -> %d after %6.1f ms, %5.1f MiB taken of %zu MiB offered, "
            "service memory %.1f MiB\n",
            c.name, p.answer.status, p.ms, p.sent / 1048576.0, c.bytes >> 20, rss / 1024.0);
    }
    // Chunked framing itself is fine under the cap: a sign-in sent in chunks is served.
    const std::string body = R"({"password":"demo1234","username":"10001"})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size() - 10);
    RawAnswer chunked =
        exchange("127.0.0.2", web,
                 "POST /security HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     std::string(size) + "\r\n" + body.substr(0, body.size() - 10) + "\r\na\r\n" +
                     body.substr(body.size() - 10) + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.json()["result"].asString().size(), 48u) << chunked.body;
    expectServed(legit.stop(), "the oversized bodies");
    expectNothingLost(web, legit.added());
    std::printf("    service memory: %.1f MiB before, at most %.1f MiB during the cases\n",
                baseline / 1024.0, worst / 1024.0);
    const std::string log = program.log();
    EXPECT_NE(log.find("POST /contact -> 413 (127.0.0.2): body over 65536 bytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("-> 411 (127.0.0.2)"), std::string::npos);
}

// Peers that send their request a line or a byte at a time, far more of them than the old pool's
// eight workers: the others are served as fast as ever, and each slow one is cut off with 408 at
// its deadline (shortened here to 2 s; 10 s for the head and 20 s for the body by default).
TEST(HostileLoad, SlowSendersNeitherBlockOthersNorStayForever) {
    Program program({"--limit", "head-timeout-ms=2000", "--limit", "body-timeout-ms=2000"});
    ASSERT_TRUE(program.start());
    const int web = program.process.ports["web"];
    const int update = program.process.ports["update"];
    struct Case {
        const char* name;
        int port;
        std::string opening;  // sent at once
        std::string drip;     // then this, once a second
    };
    const std::vector<Case> cases = {
        {"50 peers sending a header line every second", web,
         "POST /security HTTP/1.1\r\nHost: t\r\n", "X-Slow: 1\r\n"},
        {"50 peers sending a body byte every second", web,
         "POST /security HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n", "a"},
        {"50 peers dripping headers at the update host", update,
         "GET /update/version.ini HTTP/1.1\r\nHost: t\r\n", "X-Slow: 1\r\n"},
        {"50 peers that connect and send nothing", web, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> slow;
        for (int i = 0; i < 50; ++i) {
            // Ten per address: well inside the limit per peer.
            int fd = connectFrom("127.0.0." + std::to_string(2 + i / 10), c.port);
            ASSERT_GE(fd, 0);
            sendAll(fd, c.opening);
            slow.push_back(fd);
        }
        const auto start = Clock::now();
        Legit legit(web, "slow");
        // The update host's legitimate client alongside.
        int updateFetches = 0, updateFailures = 0;
        std::vector<bool> cut(slow.size(), false);
        std::vector<double> cutAfter(slow.size(), 0);
        std::vector<int> cutStatus(slow.size(), 0);
        while (msSince(start) < 4000) {
            for (size_t i = 0; i < slow.size(); ++i) {
                if (cut[i]) continue;
                pollfd p{slow[i], POLLIN, 0};
                if (::poll(&p, 1, 0) > 0 || (!c.drip.empty() && !sendAll(slow[i], c.drip))) {
                    cut[i] = true;
                    cutAfter[i] = msSince(start);
                    cutStatus[i] = parseAnswer(readUntilClosed(slow[i], 1s)).status;
                }
            }
            httplib::Client http("127.0.0.1", update);
            auto r = http.Get("/update/version.ini");
            ++updateFetches;
            if (!r || r->status != 200) ++updateFailures;
            std::this_thread::sleep_for(1000ms);
        }
        expectServed(legit.stop(), c.name);
        expectNothingLost(web, legit.added());
        EXPECT_EQ(updateFailures, 0) << updateFetches << " fetches of version.ini";
        int cutCount = 0, with408 = 0;
        double latest = 0;
        for (size_t i = 0; i < slow.size(); ++i) {
            if (!cut[i]) {
                // Not noticed yet by the loop above: it must be answered by now.
                cutStatus[i] = parseAnswer(readUntilClosed(slow[i], 10s)).status;
                cutAfter[i] = msSince(start);
            }
            ++cutCount;
            with408 += cutStatus[i] == 408;
            latest = std::max(latest, cutAfter[i]);
            ::close(slow[i]);
        }
        EXPECT_EQ(with408, 50) << "every slow peer gets 408";
        EXPECT_LT(latest, 20000) << "cut off at the 2 s deadline, not kept (generous bound)";
        std::printf("    %s: all %d cut off with 408 within %.0f ms\n", c.name, cutCount, latest);
    }
}

// Idle connections past the file-handle limit (the program runs with `ulimit -n 256`): the fronts
// hold no more than their share, newcomers push out the connections that have sent nothing, and
// the legitimate client, the update host and (after the flood) everyone are served.
TEST(HostileLoad, ConnectionFloodsPastTheHandleLimit) {
    // This process needs the handles of the flood itself.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096)
        GTEST_SKIP() << "needs 4096 open files, the hard limit is " << own.rlim_max;
    rlimit raised = own;
    raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    Program program({}, 256);
    ASSERT_TRUE(program.start());
    const int web = program.process.ports["web"];
    const int update = program.process.ports["update"];
    const int sip = program.process.ports["sip"];
    struct Case {
        const char* name;
        int port;
        int connections;
        int addresses;
        int refusedStatus;  // what a refused connection reads: 503 (full) or 429 (its peer's share)
    };
    const std::vector<Case> cases = {
        {"1,100 idle connections to the web interface from 20 addresses", web, 1100, 20, 503},
        {"1,100 idle connections to the update host from 20 addresses", update, 1100, 20, 503},
        {"200 connections from one address", web, 200, 1, 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Legit legit(web, "flood");
        std::vector<int> flood;
        const auto start = Clock::now();
        for (int i = 0; i < c.connections; ++i) {
            int fd = connectFrom("127.0.0." + std::to_string(2 + i % c.addresses), c.port);
            if (fd >= 0) flood.push_back(fd);
        }
        const double openedMs = msSince(start);
        // The update host serves its file meanwhile.
        int updateFailures = 0;
        for (int i = 0; i < 5; ++i) {
            httplib::Client http("127.0.0.1", update);
            auto r = http.Get("/update/version.ini");
            if (!r || r->status != 200) ++updateFailures;
        }
        std::this_thread::sleep_for(500ms);
        const int serviceFiles = program.process.openFiles();
        expectServed(legit.stop(), c.name);
        expectNothingLost(web, legit.added());
        EXPECT_EQ(updateFailures, 0);
        // What the flood's connections got: closed with a refusal, or still held.
        int refused = 0, held = 0;
        for (int fd : flood) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                RawAnswer a = parseAnswer(readUntilClosed(fd, 200ms));
                if (a.status == c.refusedStatus) ++refused;
            } else {
                ++held;
            }
            ::close(fd);
        }
        EXPECT_GT(refused, 0);
        EXPECT_LE(serviceFiles, 256);
        EXPECT_TRUE(program.process.running());
        // After the flood: connect and be served at once, every port.
        EXPECT_EQ(signInFrom("127.0.0.2", web, "10001", "demo1234").status, 200);
        int sipFd = connectFrom("127.0.0.1", sip);
        std::printf(
            "    %s: %zu opened in %.0f ms, %d refused or pushed out, %d held; service "
            "open files %d of 256; SIP port %s\n",
            c.name, flood.size(), openedMs, refused, held, serviceFiles,
            sipFd >= 0 ? "accepting" : "refusing");
        if (sipFd >= 0) ::close(sipFd);
    }
    const std::string log = program.log();
    EXPECT_NE(log.find("closed to make room"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("refused: it holds 64 already (the limit per peer)"), std::string::npos);
    EXPECT_EQ(log.find("out of file handles"), std::string::npos)
        << "the fronts stay inside their budget";
    setrlimit(RLIMIT_NOFILE, &own);
}

// When something else has taken every file handle of the process, the accept loop refuses each
// waiting connection with 503 (through its spare handle), says so in the log, and serves again
// as soon as handles are free: it never stops listening. The front runs in a child process whose
// handles the test can exhaust.
// A client that has connected but not yet sent its request when a flood from a few addresses
// fills the front: the flood's own silent connections make room, not the lone client's, however
// long it has waited within its head deadline (it met 503 when the oldest silent one went first).
TEST(HostileLoad, AFloodPushesOutItsOwnConnectionsBeforeALoneClients) {
    Program program({}, 256);
    ASSERT_TRUE(program.start());
    const int web = program.process.ports["web"];
    const int lone = connectFrom("127.0.0.1", web);
    ASSERT_GE(lone, 0);
    std::this_thread::sleep_for(100ms);  // taken by the front, silent
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        int fd = connectFrom("127.0.0." + std::to_string(2 + i % 20), web);
        if (fd >= 0) flood.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);  // every one of them taken or refused
    Json::Value body;
    body["username"] = "10001";
    body["password"] = "demo1234";
    ASSERT_TRUE(sendAll(lone, requestText("POST", "/security", Json::FastWriter().write(body))));
    const RawAnswer a = parseAnswer(readUntilClosed(lone, 20s));
    ::close(lone);
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    int refused = 0;
    for (int fd : flood) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && parseAnswer(readUntilClosed(fd, 200ms)).status == 503)
            ++refused;
        ::close(fd);
    }
    EXPECT_GT(refused, 0) << "the flood went past the front's limit";
    EXPECT_NE(program.log().find("closed to make room"), std::string::npos);
}

TEST(HostileLoad, AcceptLoopRecoversWhenHandlesRunOut) {
    TempDir dir;
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const std::string logFile = dir.file("front.log");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        httplib::Server routes;
        routes.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("pong", "text/plain");
        });
        tellaro::server::HttpFront front(routes, {}, "front");
        int port = front.start("127.0.0.1", 0);
        (void)!::write(toParent[1], &port, sizeof port);
        char command = 0;
        // "f": take every handle; "r": give them back; "q": end.
        std::vector<int> taken;
        while (::read(toChild[0], &command, 1) == 1 && command != 'q') {
            if (command == 'f')
                for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
            if (command == 'r') {
                for (int fd : taken) ::close(fd);
                taken.clear();
            }
            (void)!::write(toParent[1], &command, 1);
        }
        front.stop();
        ::_exit(0);
    }
    // Only the child writes to the parent and reads from it.
    ::close(toParent[1]);
    ::close(toChild[0]);
    int port = 0;
    ASSERT_EQ(::read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_GT(port, 0);
    auto command = [&](char c) {
        char echo = 0;
        ASSERT_EQ(::write(toChild[1], &c, 1), 1);
        ASSERT_EQ(::read(toParent[0], &echo, 1), 1);
    };
    auto ping = [&] { return exchange("127.0.0.1", port, requestText("GET", "/ping", ""), 5s); };

    EXPECT_EQ(ping().status, 200);
    command('f');
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto start = Clock::now();
        RawAnswer refused = ping();
        EXPECT_EQ(refused.status, 503) << "refused at once, not left waiting";
        EXPECT_LT(msSince(start), 5000);
    }
    command('r');
    // Served again without a restart.
    RawAnswer again;
    for (int i = 0; i < 50 && again.status != 200; ++i) {
        again = ping();
        if (again.status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "pong");
    const char quit = 'q';
    ASSERT_EQ(::write(toChild[1], &quit, 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = readFile(logFile);
    EXPECT_NE(log.find("out of file handles"), std::string::npos) << log;
    EXPECT_NE(log.find("file handles available again"), std::string::npos) << log;
    ::close(toChild[1]);
    ::close(toParent[0]);
}

// The bounds cost legitimate load nothing: 1,920 contact additions from 48 clients at once are
// all answered and all stored.
TEST(HostileLoad, ParallelLegitimateRequestsAreAllServed) {
    Program program;
    ASSERT_TRUE(program.start());
    const int web = program.process.ports["web"];
    constexpr int kClients = 48, kEach = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            RawAnswer s = signInFrom("127.0.0.1", web, "10001", "demo1234");
            const std::string token = s.json()["result"].asString();
            for (int i = 0; i < kEach; ++i) {
                Json::Value c;
                c["belongs"] = "10001";
                c["name"] = "p" + std::to_string(t) + "-" + std::to_string(i);
                c["number"] = "800";
                c["type"] = "home";
                RawAnswer a = exchange("127.0.0.1", web,
                                       requestText("POST", "/contact", Json::FastWriter().write(c),
                                                   "TOKEN: " + token + "\r\n"));
                if (a.status == 200 && a.json()["result"].isIntegral()) ++answered;
            }
        });
    }
    for (auto& c : clients) c.join();
    const double ms = msSince(start);
    EXPECT_EQ(answered.load(), kClients * kEach);
    std::vector<std::string> names;
    for (int t = 0; t < kClients; ++t)
        for (int i = 0; i < kEach; ++i)
            names.push_back("p" + std::to_string(t) + "-" + std::to_string(i));
    expectNothingLost(web, names);
    std::printf(
        "    %d additions from %d clients at once: %d answered in %.0f ms (%.0f a second)\n",
        kClients * kEach, kClients, answered.load(), ms, kClients * kEach * 1000.0 / ms);
}

namespace {

long ownRssKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    if (f) std::fclose(f);
    return kib;
}

}  // namespace

// Large answers stream through the front as the peer takes them (the update host's files are
// sent by a content provider): a crowd of peers that ask for a large file and never read it holds
// a bounded amount of memory, and meanwhile a small page and the same large file are served to
// the peers that do read.
TEST(HostileLoad, PeersThatDoNotReadLargeAnswersHoldBoundedMemory) {
    constexpr size_t kBig = 8u << 20;
    httplib::Server routes;
    routes.Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("small", "text/plain");
    });
    // Byte i of the answer is i % 251: blocks are cut from a pattern, cheaply.
    std::string pattern(65536 + 251, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
    routes.Get("/big", [&pattern](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kBig, "application/octet-stream",
                                 [&pattern](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(pattern.data() + offset % 251,
                                                       std::min<size_t>(length, 65536));
                                 });
    });
    tellaro::server::FrontLimits limits;
    limits.answerBytesPerConnection = 1u << 20;
    limits.answerBytesInAll = 8u << 20;
    limits.answerSpillBytesInAll = 512u << 20;
    tellaro::server::HttpFront front(routes, limits, "big");
    const int port = front.start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    auto download = [&](const std::string& from) {
        int fd = connectFrom(from, port);
        sendAll(fd, requestText("GET", "/big", ""));
        RawAnswer a = parseAnswer(readUntilClosed(fd, 60s, kBig + 4096));
        ::close(fd);
        if (a.body.size() != kBig) return false;
        for (size_t i = 0; i < kBig; i += 4093)
            if (a.body[i] != static_cast<char>(i % 251)) return false;
        return true;
    };
    EXPECT_TRUE(download("127.0.0.1")) << "a reader gets the whole answer";

    const long before = ownRssKiB();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        int fd = connectFrom("127.0.0." + std::to_string(2 + i / 10), port);
        ASSERT_GE(fd, 0);
        sendAll(fd, requestText("GET", "/big", ""));
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const long during = ownRssKiB();
    const auto start = Clock::now();
    RawAnswer small = exchange("127.0.0.1", port, requestText("GET", "/small", ""), 30s);
    const double smallMs = msSince(start);
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "small");
    const auto bigStart = Clock::now();
    EXPECT_TRUE(download("127.0.0.1")) << "and still gets it while others do not read";
    const double bigMs = msSince(bigStart);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory in quarantine: no figure of this process means much.)
    EXPECT_LT(during - before, 128 * 1024) << "the front's answer budget is 8 MiB";
#endif
    std::printf(
        "    40 peers asking for an 8 MiB answer and reading nothing: memory +%.1f MiB; a "
        "small page in %.0f ms, the 8 MiB answer in %.0f ms meanwhile\n",
        (during - before) / 1024.0, smallMs, bigMs);
    for (int fd : idle) ::close(fd);
    front.stop();
}
