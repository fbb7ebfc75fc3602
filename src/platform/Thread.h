// Worker threads with a cooperative stop. The program ends its engine threads "from outside
// without waiting": stop() only raises a flag; the thread notices it at its next wait, and from
// that moment it sends no window message and shows no message box (sendMessage and messageBox
// refuse them), so a stopped thread has no further effect even if it is still winding down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tellaro {

class StopToken;
StopToken currentStopToken();

class StopToken {
  public:
    StopToken() = default;
    bool stopRequested() const;
    // Sleeps up to `duration`, returning early (false) when a stop is requested.
    bool sleepFor(std::chrono::milliseconds duration) const;
    // Runs `change` unless a stop has been requested, and returns whether it ran. A stop waits
    // for a change that is running, so once WorkerThread::stop() has returned, no change of the
    // stopped thread can still land: a check of stopRequested() followed by the change could be
    // overtaken by the stop and by whatever the stopper does next. Keep `change` short (a few
    // stores); it must not wait for anything.
    bool unlessStopped(const std::function<void()>& change) const;

    struct State;

  private:
    friend class WorkerThread;
    friend StopToken currentStopToken();
    std::shared_ptr<State> state_;
};

// True when the calling thread is a WorkerThread that has been asked to stop.
bool currentThreadStopRequested();
// The calling worker's token (an empty token, never stopped, on other threads).
StopToken currentStopToken();
// currentStopToken().unlessStopped(change).
bool unlessCurrentThreadStopped(const std::function<void()>& change);

class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread();  // stops the thread if it still runs (without waiting)
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts `body` on a new thread. Returns false (and sets `error` to the system error code)
    // when the thread cannot be created.
    bool start(std::function<void(const StopToken&)> body, const std::string& name = {},
               int* error = nullptr);
    // Requests the stop and forgets the thread; never waits.
    void stop();
    bool running() const { return static_cast<bool>(token_.state_); }
    // True while the thread function has not returned yet.
    bool alive() const;

    // Waits up to `budget` for every thread ever started to finish (used at process end, after
    // all of them were stopped). Returns true when all have finished.
    static bool waitForAll(std::chrono::milliseconds budget);
    // Number of thread functions that have not returned yet.
    static int liveCount();

  private:
    StopToken token_;
};

}  // namespace tellaro
