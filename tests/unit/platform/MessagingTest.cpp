/*
 * Checks how work from other threads reaches the window thread: messages, worker stops, message
 * boxes and requests from a second copy. The test's own thread plays the window thread. A worker
 * sends and blocks, and pumpUntil on the test thread lets the call be handled until an atomic flag
 * says the worker is through. Pumping has to come before join, because a joining test thread would
 * handle nothing and the worker would wait on it.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>

#include "Pump.h"
#include "platform/MessageBox.h"
#include "platform/Thread.h"
#include "platform/WindowMessages.h"
#include "platform/testing/MessageBoxRecorder.h"

using namespace tellaro;
using namespace std::chrono_literals;
using tellaro::testing::pumpUntil;

namespace {

// The handler runs on the test thread, which also reads lastText, so that string needs no lock.
// The atomics are the fields a worker may look at as well.
class RecordingWindow : public MessageTarget {
  public:
    RecordingWindow() : handle(registerWindow(this)) {}
    ~RecordingWindow() override { unregisterWindow(handle); }
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam) override {
        handlerThread = QThread::currentThread();
        lastMessage = message;
        // A std::string must not be assigned a null pointer, so a message without text is recorded
        // as empty.
        lastText = paramText(lParam) ? paramText(lParam) : "";
        ++calls;
        std::this_thread::sleep_for(20ms);  // the sender must still be waiting afterwards
        // Set only after the sleep, so a sender that came back too early would still read false.
        done = true;
        // Shows that wParam went in and the result came back: 41 gives 42. With the values sent
        // here it is not 0, which leaves 0 to mean "not handled".
        return static_cast<std::intptr_t>(wParam) + 1;
    }
    WindowHandle handle;
    std::atomic<QThread*> handlerThread{nullptr};
    std::atomic<unsigned> lastMessage{0};
    std::string lastText;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
};

}  // namespace

TEST(Messaging, DirectOnTheWindowThread) {
    RecordingWindow w;
    // Nothing pumps here, so the call has to run the handler directly; queueing it and waiting
    // would hang.
    EXPECT_EQ(sendMessage(w.handle, 3024, 41, textParam("13*")), 42);
    EXPECT_EQ(w.handlerThread.load(), QThread::currentThread());
    EXPECT_EQ(w.lastText, "13*");
}

TEST(Messaging, FromAWorkerBlocksUntilHandledOnTheWindowThread) {
    RecordingWindow w;
    std::atomic<bool> returned{false};
    std::atomic<bool> handledBeforeReturn{false};
    std::intptr_t result = 0;
    std::string text = "from worker";
    std::thread worker([&] {
        result = sendMessage(w.handle, 2024, 7, textParam(text.c_str()));
        // Read on the worker straight after the send returns, before the test thread can change
        // anything else.
        handledBeforeReturn = w.done.load();
        returned = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(result, 8);
    EXPECT_TRUE(handledBeforeReturn);
    EXPECT_EQ(w.handlerThread.load(), QThread::currentThread());
    EXPECT_EQ(w.lastText, "from worker");
}

TEST(Messaging, DestroyedOrNullWindowAnswersZeroWithoutEffect) {
    WindowHandle dead;
    {
        RecordingWindow w;
        // The copied handle outlives its window, which unregisters itself at the end of this
        // block.
        dead = w.handle;
        EXPECT_TRUE(isWindow(dead));
    }
    EXPECT_FALSE(isWindow(dead));
    EXPECT_EQ(sendMessage(dead, 2024, 1), 0);
    EXPECT_EQ(sendMessage(WindowHandle{}, 2024, 1), 0);
    // Starts at -1, so the 0 expected below must have come from sendMessage.
    std::intptr_t fromWorker = -1;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        fromWorker = sendMessage(dead, 2024, 1);
        returned = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(fromWorker, 0);
}

TEST(Messaging, WindowDestroyedWhileAMessageWaitsFindsNothing) {
    auto* w = new RecordingWindow;
    WindowHandle h = w->handle;
    std::atomic<bool> returned{false};
    std::intptr_t result = -1;
    std::thread worker([&] {
        result = sendMessage(h, 2024, 5);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);  // the message is queued, not yet delivered
    // This thread has not pumped since the worker started, so the message is still undelivered. A
    // handled message would have answered 5 + 1 = 6; the 0 below means the waiting sender was
    // released without a handler.
    delete w;
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(result, 0);
}

TEST(Threads, StoppedWorkerSendsNothingAndWakesFromItsWait) {
    RecordingWindow w;
    WorkerThread t;
    std::atomic<int> sentAfterStop{-1};
    std::atomic<bool> finished{false};
    ASSERT_TRUE(t.start([&](const StopToken& token) {
        while (token.sleepFor(10s)) {
        }
        // The window is still registered and would answer 2, so a 0 here comes from the stop.
        sentAfterStop = static_cast<int>(sendMessage(w.handle, 2024, 1));
        finished = true;
    }));
    EXPECT_TRUE(t.running());
    t.stop();  // never waits
    EXPECT_FALSE(t.running());
    // The 2 s limit is well under the 10 s sleep, so finishing in time shows that stop() cut the
    // sleep short.
    ASSERT_TRUE(pumpUntil([&] { return finished.load(); }, 2s));
    EXPECT_EQ(sentAfterStop.load(), 0);
    EXPECT_EQ(w.calls.load(), 0);
    EXPECT_TRUE(WorkerThread::waitForAll(2s));
}

TEST(Threads, StoppingFromTheHandlerTheThreadIsBlockedInDoesNotHang) {
    // The main window stops the very thread that sent it the message it is handling.
    struct StoppingWindow : MessageTarget {
        WorkerThread* thread = nullptr;
        std::intptr_t handleMessage(unsigned, std::uintptr_t, std::intptr_t) override {
            thread->stop();
            return 1;
        }
    } window;
    WindowHandle h = registerWindow(&window);
    WorkerThread t;
    window.thread = &t;
    std::atomic<int> sends{0};
    std::atomic<bool> finished{false};
    ASSERT_TRUE(t.start([&](const StopToken& token) {
        while (!token.stopRequested()) {
            if (sendMessage(h, 2024) != 0) ++sends;
        }
        finished = true;
    }));
    ASSERT_TRUE(pumpUntil([&] { return finished.load(); }));
    // The send during which stop() was called still gets its 1, and the loop then ends before a
    // second one.
    EXPECT_EQ(sends.load(), 1);
    // Unlike RecordingWindow, this struct does not unregister itself.
    unregisterWindow(h);
}

TEST(MessageBoxes, FromAWorkerAreShownOnTheWindowThreadAndAnswered) {
    tellaro::testing::MessageBoxRecorder boxes;
    boxes.queueAnswer(mb::IdCancel);
    std::atomic<int> answer{0};
    std::thread worker([&] {
        answer = messageBox(WindowHandle{}, "您的账号在其他地方已登录，是否强制登陆?", "Tellaro",
                            mb::OkCancel | mb::IconWarning);
    });
    // 0 stands for "no answer yet", so the queued answer has to be nonzero.
    ASSERT_TRUE(pumpUntil([&] { return answer.load() != 0; }));
    worker.join();
    EXPECT_EQ(answer.load(), mb::IdCancel);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "您的账号在其他地方已登录，是否强制登陆?");
    EXPECT_EQ(boxes.boxes()[0].caption, "Tellaro");
    EXPECT_EQ(boxes.boxes()[0].flags, mb::OkCancel | mb::IconWarning);
}

#include "TestUtil.h"
#include "platform/SingleInstance.h"

TEST(SingleInstanceSocket, ASecondCopyReachesTheFirstAndTheProbeAnswersTwo) {
    tellaro::testing::ScopedEnv id("TELLARO_INSTANCE_ID", "unit-" + std::to_string(::getpid()));
    std::atomic<int> activations{0};
    // Nobody holds the guard yet: a second copy reaches nobody and starts normally.
    EXPECT_FALSE(SingleInstance::activateRunningCopy(300));

    SingleInstance first;
    ASSERT_EQ(first.claim(), SingleInstance::Claim::Owner);
    QObject window;
    first.setReceiver(&window, [&](const SingleInstance::Request&) { ++activations; });
    std::atomic<int> activated{-1}, probe{0};
    std::thread second([&] {
        activated = SingleInstance::activateRunningCopy() ? 1 : 0;
        probe = SingleInstance::probeRunningCopy();
    });
    // The worker stores probe last, so a nonzero value means activated is set too. The activation
    // is counted on this thread and may arrive after the worker has its answer, hence the second
    // condition.
    ASSERT_TRUE(pumpUntil([&] { return probe.load() != 0 && activations.load() == 1; }));
    second.join();
    EXPECT_EQ(activated.load(), 1);
    EXPECT_EQ(activations.load(), 1);
    EXPECT_EQ(probe.load(), 2);
    // window is declared after first and so destroyed before it; answering ends while the receiver
    // still exists.
    first.stopAnswering();
}
