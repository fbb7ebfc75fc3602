// The single-copy guard: one owner per name, answers from the guard's own thread while the window
// thread is busy, requests kept until the window exists, the requests a later copy may send, a
// copy going away, a socket left behind by a copy that ended, and file handles running out on
// either side (in processes of their own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Pump.h"
#include "TestUtil.h"
#include "platform/SingleInstance.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

using Claim = SingleInstance::Claim;
using Answer = SingleInstance::Answer;

// A name of its own per test, so that tests never meet each other's guard.
std::string uniqueName() {
    static int serial = 0;
    return "guard-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// What reached the window thread, in order.
class Window : public QObject {
  public:
    void take(const SingleInstance::Request& request) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        got.push_back(request.kind == SingleInstance::Request::Dial ? "dial " + request.number
                                                                    : "activate");
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return got;
    }
    std::mutex mutex;
    std::vector<std::string> got;
};

}  // namespace

TEST(SingleInstance, OneOwnerPerNameAndAnswersWhileTheWindowThreadIsBusy) {
    const std::string name = uniqueName();
    SingleInstance first(name);
    ASSERT_EQ(first.claim(), Claim::Owner);
    EXPECT_TRUE(first.owner());
    EXPECT_EQ(first.claim(), Claim::Owner) << "claiming again changes nothing";
    SingleInstance second(name);
    EXPECT_EQ(second.claim(), Claim::OtherCopy);
    EXPECT_FALSE(second.owner());
    Window window;
    first.setReceiver(&window, [&](const SingleInstance::Request& r) { window.take(r); });

    // The window thread (this one) is busy for a while; another copy asks meanwhile.
    std::atomic<int> answer{-1};
    std::atomic<size_t> deliveredWhenAnswered{99};
    std::thread asker([&] {
        answer = static_cast<int>(SingleInstance::send("activate", 5000, nullptr, name));
        deliveredWhenAnswered = window.requests().size();
    });
    std::this_thread::sleep_for(1500ms);  // the busy window thread
    asker.join();
    EXPECT_EQ(answer.load(), static_cast<int>(Answer::Done)) << "answered during the busy spell";
    EXPECT_EQ(deliveredWhenAnswered.load(), 0u) << "the window had not seen it yet";
    ASSERT_TRUE(pumpUntil([&] { return window.requests().size() == 1; }));
    EXPECT_EQ(window.requests()[0], "activate");
}

TEST(SingleInstance, RequestsBeforeTheWindowExistsAreKeptForIt) {
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.claim(), Claim::Owner);
    EXPECT_EQ(SingleInstance::send("dial +8613800000000", 2000, nullptr, name), Answer::Done);
    EXPECT_EQ(SingleInstance::send("activate", 2000, nullptr, name), Answer::Done);
    Window window;
    guard.setReceiver(&window, [&](const SingleInstance::Request& r) { window.take(r); });
    ASSERT_TRUE(pumpUntil([&] { return window.requests().size() == 2; }));
    EXPECT_EQ(window.requests(), (std::vector<std::string>{"dial +8613800000000", "activate"}));
}

TEST(SingleInstance, WhatALaterCopyMaySendAndACopyGoingAway) {
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.claim(), Claim::Owner);
    Window window;
    guard.setReceiver(&window, [&](const SingleInstance::Request& r) { window.take(r); });
    const struct {
        std::string line;
        Answer answer;
        const char* reply;
    } cases[] = {
        {"probe 5037", Answer::Done, "2"},
        {"ping", Answer::Done, "pong"},
        {"activate", Answer::Done, "ok"},
        {"dial 10086", Answer::Done, "ok"},
        {"dial *#21#", Answer::Done, "ok"},
        {"dial +8613800000000", Answer::Done, "ok"},
        {"dial ", Answer::Refused, "bad"},
        {"dial 138-0000", Answer::Refused, "bad"},
        {"dial 1+2", Answer::Refused, "bad"},
        {"dial " + std::string(33, '1'), Answer::Refused, "bad"},
        {"dial 1\t2", Answer::Refused, "bad"},
        {"activate now", Answer::Refused, "bad"},
        {std::string(300, 'a'), Answer::Nobody, ""},  // not a line of ours: no answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string reply;
        EXPECT_EQ(SingleInstance::send(c.line, 2000, &reply, name), c.answer);
        EXPECT_EQ(reply, c.reply);
    }
    ASSERT_TRUE(pumpUntil([&] { return window.requests().size() == 4; }));
    EXPECT_EQ(window.requests(), (std::vector<std::string>{"activate", "dial 10086", "dial *#21#",
                                                           "dial +8613800000000"}));

    // Going away: others are told so and wait for the guard; the probe is still answered.
    guard.stopAnswering();
    EXPECT_EQ(SingleInstance::send("activate", 2000, nullptr, name), Answer::Closing);
    EXPECT_EQ(SingleInstance::send("dial 10086", 2000, nullptr, name), Answer::Closing);
    std::string reply;
    EXPECT_EQ(SingleInstance::send("probe 5037", 2000, &reply, name), Answer::Done);
    EXPECT_EQ(reply, "2");
    SingleInstance waiting(name);
    EXPECT_EQ(waiting.claim(), Claim::OtherCopy) << "still held while the copy lives";
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(window.requests().size(), 4u);
}

TEST(SingleInstance, ASocketLeftByACopyThatEndedIsTakenOverALiveOnesNever) {
    const std::string name = uniqueName();
    {
        // A copy that ended without cleaning up: its socket file is still there, nobody listens.
        const std::string path = SingleInstance::socketPath(name);
        ASSERT_FALSE(path.empty());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ::unlink(path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
        EXPECT_EQ(SingleInstance::send("probe 5037", 300, nullptr, name), Answer::Nobody);
    }
    auto first = std::make_unique<SingleInstance>(name);
    ASSERT_EQ(first->claim(), Claim::Owner) << "the lock is free: the old socket is replaced";
    std::string reply;
    EXPECT_EQ(SingleInstance::send("probe 5037", 2000, &reply, name), Answer::Done);
    EXPECT_EQ(reply, "2");
    // A live owner keeps its name, whatever a later copy tries.
    SingleInstance later(name);
    EXPECT_EQ(later.claim(), Claim::OtherCopy);
    EXPECT_EQ(SingleInstance::send("probe 5037", 2000, &reply, name), Answer::Done);
    // Once the owner is gone the name is free at once.
    first.reset();
    EXPECT_EQ(SingleInstance::send("probe 5037", 300, nullptr, name), Answer::Nobody);
    EXPECT_EQ(later.claim(), Claim::Owner);
}

TEST(SingleInstance, GuardFilesArePrivate) {
    const std::string dir = SingleInstance::folder();
    ASSERT_FALSE(dir.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.claim(), Claim::Owner);
    ASSERT_EQ(::stat(SingleInstance::lockPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(readFile(SingleInstance::lockPath(name)), std::to_string(::getpid()) + "\n");
}

// ---------------------------------------------------------------- without file handles

namespace {

// The sanitizers' runtimes need file handles of their own (the thread list, the type checks),
// which these children take away: there the tests would only measure the runtime.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// GuardChild in a process of its own; its output goes to a file the test reads as it goes.
class Child {
  public:
    Child(const std::string& mode, const std::string& name) {
        out_ = dir_.file("out");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(GUARD_CHILD, GUARD_CHILD, mode.c_str(), name.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const { return readFile(out_); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    TempDir dir_;
    std::string out_;
    pid_t pid_ = -1;
    bool done_ = false;
};

}  // namespace

TEST(SingleInstanceWithoutFileHandles, AnOwnerThatRanOutStillAnswersAndTakesTheRequests) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs the handles this test takes";
    const std::string name = uniqueName();
    Child owner("own", name);
    ASSERT_TRUE(pumpUntil([&] { return owner.output().find("ready") != std::string::npos; }, 20s))
        << owner.output();
    // The owner has no free handle left, yet a later copy is answered and never takes over.
    std::string reply;
    EXPECT_EQ(SingleInstance::send("activate", 5000, nullptr, name), Answer::Done);
    EXPECT_EQ(SingleInstance::send("probe 5037", 5000, &reply, name), Answer::Done);
    EXPECT_EQ(reply, "2");
    SingleInstance later(name);
    EXPECT_EQ(later.claim(), Claim::OtherCopy);
    EXPECT_EQ(SingleInstance::send("dial 10086", 5000, nullptr, name), Answer::Done);
    EXPECT_EQ(owner.wait(), 0);
    EXPECT_NE(owner.output().find("received=2"), std::string::npos) << owner.output();
}

TEST(SingleInstanceWithoutFileHandles, ACopyThatCannotCheckSaysSo) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs the handles this test takes";
    // Nobody owns the name: a copy short of handles must still not believe it is alone.
    const std::string name = uniqueName();
    Child copy("claim", name);
    EXPECT_EQ(copy.wait(), 0);
    EXPECT_NE(copy.output().find("claim=unchecked"), std::string::npos) << copy.output();
    EXPECT_NE(copy.output().find("Too many open files"), std::string::npos) << copy.output();
    // The name stays free for a copy that can check.
    SingleInstance guard(name);
    EXPECT_EQ(guard.claim(), Claim::Owner);
}
