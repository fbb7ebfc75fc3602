/*
 * Runs detached worker threads that are asked to stop and never joined. start() creates one shared
 * state, which the owner's token, the thread's closure and a thread-local pointer all hold, so it
 * outlives whichever side lets go first. stop() raises the flag in that state and wakes a sleeping
 * worker. Apart from that, a process-wide count of live thread functions lets waitForAll() wait
 * for workers their owners have already forgotten.
 */
#include "platform/Thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace tellaro {

struct StopToken::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
};

namespace {

// Set only inside threads begun by WorkerThread::start(); null elsewhere, which makes
// currentStopToken() return an empty token there.
thread_local std::shared_ptr<StopToken::State> t_current;

// The count of live thread functions. Workers are detached and may still be finishing while the
// process exits, so these are never destroyed.
struct LiveThreads {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};
LiveThreads& live() {
    static LiveThreads* threads = new LiveThreads;
    return *threads;
}

}  // namespace

bool StopToken::stopRequested() const {
    return state_ && state_->stop.load();
}

bool StopToken::sleepFor(std::chrono::milliseconds duration) const {
    if (!state_) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::unique_lock lock(state_->mutex);
    // wait_for() yields the predicate's value, so a stop raised before the call returns false at
    // once, without sleeping.
    return !state_->cv.wait_for(lock, duration, [this] { return state_->stop.load(); });
}

bool StopToken::unlessStopped(const std::function<void()>& change) const {
    if (!state_) {
        change();
        return true;
    }
    // `change` runs with this mutex held, so it must not call sleepFor(), unlessStopped() or
    // stop() on the same state: the mutex is not recursive.
    std::lock_guard lock(state_->mutex);
    if (state_->stop.load()) return false;
    change();
    return true;
}

bool unlessCurrentThreadStopped(const std::function<void()>& change) {
    return currentStopToken().unlessStopped(change);
}

bool currentThreadStopRequested() {
    return t_current && t_current->stop.load();
}

StopToken currentStopToken() {
    StopToken token;
    token.state_ = t_current;
    return token;
}

WorkerThread::~WorkerThread() {
    stop();
}

bool WorkerThread::start(std::function<void(const StopToken&)> body, const std::string& name,
                         int* error) {
    stop();
    auto state = std::make_shared<StopToken::State>();
    StopToken token;
    token.state_ = state;
    {
        // Counted before the thread exists, so waitForAll() cannot see zero while a new worker has
        // yet to run. The catch below takes the count back.
        std::lock_guard lock(live().mutex);
        ++live().count;
    }
    try {
        std::thread thread([state, token, body = std::move(body), name]() mutable {
            // Linux limits a thread name to 15 characters plus the terminator and rejects longer
            // ones, hence the cut.
            if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            t_current = state;
            body(token);
            t_current.reset();
            state->finished.store(true);
            std::lock_guard lock(live().mutex);
            --live().count;
            live().cv.notify_all();
        });
        thread.detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(live().mutex);
        --live().count;
        if (error) *error = e.code().value();
        return false;
    }
    token_ = token;
    return true;
}

void WorkerThread::stop() {
    if (!token_.state_) return;
    {
        // Taking the mutex waits out a running unlessStopped() change, and keeps the flag from
        // rising between a sleeper's check and its wait, where the wake-up would be lost.
        std::lock_guard lock(token_.state_->mutex);
        token_.state_->stop.store(true);
    }
    token_.state_->cv.notify_all();
    token_.state_.reset();
}

bool WorkerThread::alive() const {
    return token_.state_ && !token_.state_->finished.load();
}

bool WorkerThread::waitForAll(std::chrono::milliseconds budget) {
    std::unique_lock lock(live().mutex);
    return live().cv.wait_for(lock, budget, [] { return live().count == 0; });
}

int WorkerThread::liveCount() {
    std::lock_guard lock(live().mutex);
    return live().count;
}

}  // namespace tellaro
