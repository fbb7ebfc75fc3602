// libre's main loop on a thread of its own, and the hand-over of work from other threads to it.
// The client's SIP stack and the local service's SIP server both stand on it.
//
// libre keeps one loop context per thread: sockets, timers and the wake-up queue belong to the
// thread that made them and are touched only there. Other threads post jobs; the loop runs them
// in order between its polls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

struct tmr;

namespace tellaro::sipcore {

// Loads libre and makes it usable in this process (once; any thread; the others wait for it).
// False when the library cannot be loaded: no loop can start then.
bool initLibrary();

class LoopThread {
  public:
    LoopThread();
    ~LoopThread();  // stops
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Starts the thread. `ready` runs on it first and may refuse (false: the thread ends and
    // start returns false); `finished` runs there after the loop ends, while libre still lives.
    // `maxFds` sizes the poll set (0: libre's default of 1024 descriptors).
    bool start(std::function<bool()> ready, std::function<void()> finished, int maxFds = 0);

    // Runs `job` on the thread, after the jobs posted before it. False once stopping.
    bool post(std::function<void()> job);
    // Runs `fn` on the thread and waits for it (directly when called there). False when the
    // thread does not run.
    bool runSync(const std::function<void()>& fn);
    // Lets the jobs already posted run, ends the loop and waits for the thread.
    void stop();

    bool running() const { return running_; }
    bool onThread() const { return std::this_thread::get_id() == threadId_; }
    bool startedOnce() const { return thread_.joinable(); }

  private:
    struct Jobs;
    void threadMain(std::function<bool()> ready, std::function<void()> finished, int maxFds,
                    std::function<void(bool)> started);

    std::shared_ptr<Jobs> jobs_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> running_{false};
};

// A one-shot timer of the loop it is started on; used on that loop's thread only. Destroying or
// cancelling it means its job never runs.
class Timer {
  public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(unsigned ms, std::function<void()> job);
    void cancel();
    bool active() const;

  private:
    static void fire(void* arg);
    std::unique_ptr<struct tmr> tmr_;
    std::function<void()> job_;
};

}  // namespace tellaro::sipcore
