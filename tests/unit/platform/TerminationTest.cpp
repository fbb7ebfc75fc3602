// The termination signals in a process of their own: the first one reaches the window thread and
// the process ends by it after the orderly way; a second one ends it at once; and a window thread
// that never gets to it does not keep the process alive past the grace period.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "TestUtil.h"

using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

struct Ended {
    int signal = 0;     // the signal that ended it, or 0
    long long ms = -1;  // from the first signal sent
    std::string output;
};

// Runs TermChild in `mode`, sends it SIGTERM (`signals` times, the second after the request was
// seen) and waits up to `bound` for its end.
Ended run(const std::string& mode, int signals, std::chrono::milliseconds bound) {
    TempDir dir;
    const std::string out = dir.file("out");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(TERM_CHILD, TERM_CHILD, mode.c_str(), nullptr);
        ::_exit(127);
    }
    auto waitOutput = [&](const std::string& text) {
        for (int i = 0; i < 400; ++i) {
            if (readFile(out).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    };
    Ended ended;
    EXPECT_TRUE(waitOutput("ready")) << readFile(out);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    if (signals > 1) {
        EXPECT_TRUE(waitOutput("request 15")) << readFile(out);
        ::kill(pid, SIGTERM);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ended.output = readFile(out);
            return ended;
        }
        std::this_thread::sleep_for(10ms);
    }
    ended.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - sent)
                   .count();
    ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ended.output = readFile(out);
    return ended;
}

}  // namespace

TEST(Termination, TheOrderlyWayASecondSignalAndTheGracePeriod) {
    const struct {
        const char* mode;
        int signals;
        bool orderly;  // the event loop ended before the process did
        std::chrono::milliseconds bound;
    } cases[] = {
        {"orderly", 1, true, 10s},
        {"stuck", 2, false, 10s},  // the window thread sleeps for 60 s: the second signal ends it
        {"grace", 1, false, 15s},  // nobody sends a second one: the grace period of 1 s does
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Ended ended = run(c.mode, c.signals, c.bound);
        std::printf("%s: ended by signal %d after %lld ms\n", c.mode, ended.signal, ended.ms);
        EXPECT_EQ(ended.signal, SIGTERM) << ended.output;
        EXPECT_NE(ended.output.find("request 15"), std::string::npos) << ended.output;
        EXPECT_EQ(ended.output.find("orderly") != std::string::npos, c.orderly) << ended.output;
        if (std::string(c.mode) == "grace") {
            EXPECT_GE(ended.ms, 1000);
        }
    }
}
