// The one thread that makes every mediastreamer2 call of the program. Other threads hand it
// work and wait a bounded time: a sound device that hangs while opening or closing holds up this
// thread, never the window.
#pragma once

#include <chrono>
#include <functional>

namespace tellaro::media {

class MediaThread {
  public:
    static MediaThread& instance();

    // Runs `fn` on the media thread (directly when already there) and waits up to `budget`.
    // Returns false when it did not finish in time; with `skipIfLate` a task that had not started
    // by then is dropped instead of running later. `fn` must own what it touches: after a
    // time-out it may still run while the caller has moved on.
    bool run(std::function<void()> fn, std::chrono::milliseconds budget, bool skipIfLate);
    // Queues `fn` without waiting.
    void post(std::function<void()> fn);
    // Calls `tick` on the media thread about every `period` while `tick` returns true.
    void setTicker(std::function<bool()> tick, std::chrono::milliseconds period);

    bool onMediaThread() const;
    // True when the task in progress has been running longer than `limit` (a hung device):
    // callers from the window thread then give up at once instead of waiting again.
    bool stuckFor(std::chrono::milliseconds limit) const;

    // At process end: runs `last` (the clean-up), waits up to `budget`, then lets the thread go.
    void shutDown(std::function<void()> last, std::chrono::milliseconds budget);

    // How long a caller waits: short on the window thread, longer elsewhere.
    static std::chrono::milliseconds callerBudget();

  private:
    MediaThread();
    struct State;
    State* state_;
};

}  // namespace tellaro::media
