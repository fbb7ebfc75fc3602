// The local service under hostile load for minutes: the attacks of the hostile-load tests in
// rounds (300 MB bodies, a crowd of slow senders, a flood of idle connections, a burst of
// password guesses), with a legitimate client signing in and adding a contact alongside. Prints
// per round the service's memory, open files and threads and the legitimate client's latency, so
// that a leak or a slowdown shows as a trend.
//   service_soak PATH/TO/tellaro-service [minutes, default 3]
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "ServiceProcess.h"
#include "TestUtil.h"

using namespace tellaro::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Counts the entries of /proc/PID/task, where Linux keeps one directory per thread. Skipping names
// that begin with a dot drops "." and "..". A process that is gone has no such folder, so the
// answer is then 0.
int threadsOf(pid_t pid) {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Sign-in and addition rounds on a thread of their own; latencies and failures.
class Legit {
  public:
    // thread_ is the last member declared, so the port, the flag, the mutex and the figures are
    // all constructed before run() can touch them. Moving it up would start the thread on members
    // that do not exist yet.
    explicit Legit(int port) : port_(port), thread_([this] { run(); }) {}
    // run() looks at stop_ between rounds, so the join can last as long as one round's requests
    // and its pause.
    ~Legit() {
        stop_ = true;
        thread_.join();
    }
    // Figures since the last call.
    void take(int& rounds, int& failures, double& median, double& worst) {
        std::lock_guard lock(m_);
        // A round counts here whether it succeeded or not, while the latencies come from the
        // successful ones alone.
        rounds = static_cast<int>(latencies_.size()) + failures_;
        failures = failures_;
        std::sort(latencies_.begin(), latencies_.end());
        // With an even number of values this takes the upper of the middle two: of 4 sorted
        // latencies, the one at index 2.
        median = latencies_.empty() ? 0 : latencies_[latencies_.size() / 2];
        worst = latencies_.empty() ? 0 : latencies_.back();
        // Emptied under the same lock that read them, so that no round is lost or counted in two
        // table rows.
        latencies_.clear();
        failures_ = 0;
    }

  private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const auto start = Clock::now();
            RawAnswer s = signInFrom("127.0.0.1", port_, "10001", "demo1234");
            const std::string token = s.json()["result"].asString();
            bool ok = s.status == 200 && token.size() == 48;
            if (ok) {
                Json::Value c;
                c["belongs"] = "10001";
                c["name"] = "soak-" + std::to_string(i);
                c["number"] = "800";
                c["type"] = "home";
                RawAnswer a = exchange("127.0.0.1", port_,
                                       requestText("POST", "/contact", Json::FastWriter().write(c),
                                                   "TOKEN: " + token + "\r\n"));
                ok = a.status == 200;
                // The list stays short: each addition is removed again.
                if (ok)
                    exchange("127.0.0.1", port_,
                             requestText("DELETE", "/contact/" + a.json()["result"].asString(), "",
                                         "TOKEN: " + token + "\r\n"));
            }
            {
                // The lock is taken after the round's requests are done, so take() does not wait
                // for the network. The latency covers sign-in, addition and removal together.
                std::lock_guard lock(m_);
                if (ok)
                    latencies_.push_back(msSince(start));
                else
                    ++failures_;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    int port_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<double> latencies_;
    int failures_ = 0;
    std::thread thread_;
};

void hugeBodies(int port) {
    // One HTTP chunk: its size in hexadecimal (10000 is 65,536 bytes), the data and a line end,
    // 65,545 bytes in all. The body needs 4,800 of them to pass 300 MiB.
    const std::string block = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    for (int i = 0; i < 5; ++i) {
        int fd = connectFrom("127.0.0.2", port);
        if (fd < 0) continue;
        sendAll(fd, "POST /contact HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The zero-size chunk that would end the body is never sent, so the request stays
        // unfinished. The loop also ends as soon as a send fails.
        for (size_t sent = 0; sent < (300u << 20) && sendAll(fd, block); sent += block.size()) {
        }
        readUntilClosed(fd, 5s);
        ::close(fd);
    }
}

// `count` peers dripping a header line a second, replaced as they are cut off, for `duration`.
void slowSenders(int port, int count, std::chrono::seconds duration) {
    std::vector<int> fds;
    auto open = [&](int i) {
        // The last part of the source address runs from 2 to 51, so 300 senders come to six per
        // address.
        int fd = connectFrom("127.0.0." + std::to_string(2 + i % 50), port);
        // The blank line that would end the headers is left out, so each later line only prolongs
        // the same request.
        if (fd >= 0) sendAll(fd, "POST /security HTTP/1.1\r\nHost: t\r\n");
        return fd;
    };
    for (int i = 0; i < count; ++i) fds.push_back(open(i));
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        for (int i = 0; i < count; ++i) {
            // A negative entry is a connection that could not be opened; its slot is tried again
            // on every pass, about once a second.
            if (fds[i] < 0 || !sendAll(fds[i], "X-Slow: 1\r\n")) {
                if (fds[i] >= 0) ::close(fds[i]);
                fds[i] = open(i);
            }
        }
        std::this_thread::sleep_for(1s);
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// Opens connections that send nothing and holds them for two seconds. They come from 20 addresses,
// so 1,100 of them make 55 for each address.
void flood(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connectFrom("127.0.0." + std::to_string(2 + i % 20), port);
        if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    for (int fd : fds) ::close(fd);
}

// A round's guesses all come from one address, which changes with the round: 101 in round 1, 102
// in round 2, and the same ones again after 100 rounds. These addresses are apart from those of
// the other attacks and of the legitimate client, but the account is the one that client signs in
// to.
void guesses(int port, int round) {
    for (int i = 0; i < 500; ++i)
        signInFrom("127.0.0." + std::to_string(100 + round % 100), port, "10001",
                   "guess" + std::to_string(i));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH/TO/tellaro-service [minutes]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, which the lower bound turns into one minute.
    const int minutes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // This process holds the client end of every connection, so it needs room for more than 1,100
    // descriptors. The soft limit cannot go above the hard one.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);

    TempDir dir;
    ServiceProcess service({"--db", dir.file("data/service.db"), "--seed-demo"}, argv[1]);
    // The usual desktop limit, which 1,100 connections would exceed.
    service.limitOpenFiles(1024);
    if (!service.start(dir.file("service.log"))) {
        std::fprintf(stderr, "service_soak: the service did not start\n");
        return 1;
    }
    const int web = service.ports["web"];
    std::printf(
        "| round | minute | attack | memory (MiB) | open files | threads | legitimate "
        "rounds (failed) | latency median / max (ms) |\n|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    Legit legit(web);
    const auto start = Clock::now();
    int failuresInAll = 0;
    // The time is checked between rounds, so a round that has begun runs through all four attacks.
    for (int round = 1; msSince(start) < minutes * 60000.0; ++round) {
        // The order must match the cases of the switch below; another attack needs a name, a case
        // and a higher loop bound.
        const char* names[] = {"5 chunked bodies of 300 MB", "300 slow senders for 15 s",
                               "1,100 idle connections", "500 password guesses"};
        for (int attack = 0; attack < 4; ++attack) {
            switch (attack) {
                case 0:
                    hugeBodies(web);
                    break;
                case 1:
                    slowSenders(web, 300, 15s);
                    break;
                case 2:
                    flood(web, 1100);
                    break;
                default:
                    guesses(web, round);
                    break;
            }
            int rounds = 0, failures = 0;
            double median = 0, worst = 0;
            // Taken after each attack, so the figures cover the rounds that ended since the
            // previous row.
            legit.take(rounds, failures, median, worst);
            failuresInAll += failures;
            std::printf("| %d | %.1f | %s | %.1f | %d | %d | %d (%d) | %.1f / %.1f |\n", round,
                        msSince(start) / 60000.0, names[attack], service.rssKiB() / 1024.0,
                        service.openFiles(), threadsOf(service.pid()), rounds, failures, median,
                        worst);
            std::fflush(stdout);
        }
    }
    const bool alive = service.running();
    std::printf("\nservice %s; %d legitimate rounds failed in all\n",
                alive ? "still running" : "GONE", failuresInAll);
    // The exit status tells whether the service survived; failed legitimate rounds show in the
    // output alone.
    return alive ? 0 : 1;
}
