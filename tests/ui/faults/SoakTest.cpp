// One hundred sign-in / call / sign-out cycles in one process through the whole program: the
// threads, the open files and the resident memory are the same afterwards, beyond noise. The
// figures are printed; TELLARO_SOAK_CYCLES sets another count (sanitizer builds run 30).
#include <cstdlib>

#include "ProgramFixture.h"
#include "media/AudioEngine.h"
#include "phone/SipStack.h"
#include "platform/Thread.h"
#include "views/FrmDisplay.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class Soak : public ProgramFixture {
  protected:
    void SetUp() override {
        options.answerDelayMs = 0;
        options.proxies = false;  // nothing of the test's own between the program and the service
        ProgramFixture::SetUp();
    }

    void cycle() {
        signIn("10001", "demo1234");
        callAndWaitForAnswer("8800");
        callButton();
        ASSERT_FALSE(AppState::inCall);
        logOut();
        waitForIdleLine();
        // The server has taken the unregistration: the next sign-in finds no session open
        // elsewhere (a user signing in again at once would be asked to push it out).
        ASSERT_TRUE(pumpUntil([&] { return accounts->bindings("10001").empty(); }, 10s));
    }

    // Signed out, nothing under way: only the register thread of the program's own workers runs,
    // and the stack has let go of every call.
    ProcessFigures settled() {
        EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() <= 1; }, 30s))
            << WorkerThread::liveCount() << " workers";
        EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 30s));
        pumpFor(1500ms);
        return processFigures();
    }
};

TEST_F(Soak, SignInCallSignOutCyclesLeaveNoGrowth) {
    // Under the sanitizers each cycle costs several times as much, and their own checks find
    // leaks better than a resident-size figure: fewer cycles there.
    int cycles = sanitizerBuild() ? 30 : 100;
    if (const char* v = std::getenv("TELLARO_SOAK_CYCLES"); v && std::atoi(v) > 0)
        cycles = std::atoi(v);
    // The first rounds load what stays for the life of the process (libraries' caches, fonts,
    // the codec tables, the service's statements).
    for (int i = 0; i < 3; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    const ProcessFigures before = settled();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        cycle();
        if (HasFatalFailure()) {
            ADD_FAILURE() << "in cycle " << i + 1;
            return;
        }
        if ((i + 1) % 25 == 0 && i + 1 < cycles)
            std::printf("soak: after %3d cycles %s\n", i + 1, describe(processFigures()).c_str());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const ProcessFigures after = settled();
    const long growthKb = after.rssKb - before.rssKb;
    std::printf("soak: %d sign-in / call / sign-out cycles in %.1f s (%.2f s each)\n", cycles,
                seconds, seconds / cycles);
    std::printf("soak: before  %s\n", describe(before).c_str());
    std::printf("soak: after   %s\n", describe(after).c_str());
    std::printf("soak: growth  threads %+d, open files %+d, VmRSS %+ld kB (%+.1f kB a cycle)\n",
                after.threads - before.threads, after.fds - before.fds, growthKb,
                static_cast<double>(growthKb) / cycles);
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    EXPECT_EQ(service.store().calls("10001").size(), static_cast<size_t>(cycles + 3));
    EXPECT_LE(after.threads, before.threads);
    // A descriptor or two may be in flight (a connection the service closes as we look).
    EXPECT_LE(after.fds, before.fds + 2);
    if (sanitizerBuild()) {
        std::printf("soak: memory not judged in a sanitizer build\n");
    } else {
        // Noise (allocator pools, Qt's caches) stays far below this; a leak of a call's or a
        // sign-in's worth of objects per cycle does not.
        EXPECT_LT(growthKb, 16 * 1024) << "resident memory grew";
    }
}

}  // namespace
