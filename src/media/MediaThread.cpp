/*
 * Runs queued functions one at a time on a single worker thread, in order of arrival, and a
 * periodic tick when the queue is empty. run() and post() append a Task under the state mutex and
 * wake the worker; run() then waits on the task's own mutex and condition variable. Those two
 * mutexes are never held together. A caller that times out on a started task records its number,
 * which stuckFor() compares with the task in progress. shutDown() comes last, since work queued
 * after it is refused.
 */
#include "media/MediaThread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tellaro::media {

namespace {

// Held through shared_ptr by both waiter and worker, so a waiter that times out can leave while
// the worker still uses it. The mutex guards the three flags.
struct Task {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;  // the waiter gave up before the task started
    std::uint64_t seq = 0;
};

}  // namespace

struct MediaThread::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Task>> queue;
    std::function<bool()> tick;
    std::chrono::milliseconds tickPeriod{50};
    bool quit = false;
    std::thread thread;
    std::thread::id id;
    // Start of the task in progress (steady clock ticks), 0 when idle.
    std::atomic<std::int64_t> busySince{0};
    // Sequence number of the task in progress, and of the last one a waiter gave up on: while
    // they match, later window-thread callers do not wait for it.
    std::uint64_t nextSeq = 1;
    std::atomic<std::uint64_t> currentSeq{0};
    std::atomic<std::uint64_t> overdueSeq{0};
};

MediaThread& MediaThread::instance() {
    // Never destroyed: the thread may still be inside a hung device call when the process ends.
    static MediaThread* thread = new MediaThread;
    return *thread;
}

MediaThread::MediaThread() : state_(new State) {
    State* s = state_;
    s->thread = std::thread([s] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            if (s->queue.empty()) {
                if (s->quit) return;
                if (s->tick) {
                    s->cv.wait_for(lock, s->tickPeriod);
                    // The wait may have ended because of new work, which goes first, or before the
                    // period was over, in which case the tick runs early.
                    if (s->queue.empty() && s->tick) {
                        // Called through a copy and with the mutex released, so tick() can itself
                        // queue work or call setTicker().
                        auto tick = s->tick;
                        s->busySince.store(
                            std::chrono::steady_clock::now().time_since_epoch().count());
                        lock.unlock();
                        const bool again = tick();
                        lock.lock();
                        s->busySince.store(0);
                        if (!again) s->tick = nullptr;
                    }
                } else {
                    s->cv.wait(lock);
                }
                continue;
            }
            std::shared_ptr<Task> task = s->queue.front();
            s->queue.pop_front();
            s->currentSeq.store(task->seq);
            s->busySince.store(std::chrono::steady_clock::now().time_since_epoch().count());
            lock.unlock();
            bool run = true;
            {
                // Checking and marking under one lock settles the race with run(): either the
                // waiter abandoned the task in time and it is skipped, or it runs.
                std::lock_guard tl(task->mutex);
                if (task->abandoned) run = false;
                task->started = true;
            }
            if (run) task->fn();
            // Frees what the function captured on this thread, before the waiter learns that the
            // task is done.
            task->fn = nullptr;
            {
                std::lock_guard tl(task->mutex);
                task->done = true;
            }
            task->cv.notify_all();
            lock.lock();
            s->busySince.store(0);
            s->currentSeq.store(0);
        }
    });
    // Written before instance() can first return, so no task is queued while it is still unset.
    s->id = s->thread.get_id();
}

bool MediaThread::onMediaThread() const {
    return std::this_thread::get_id() == state_->id;
}

bool MediaThread::stuckFor(std::chrono::milliseconds limit) const {
    const std::int64_t since = state_->busySince.load();
    if (since == 0) return false;
    const std::uint64_t current = state_->currentSeq.load();
    // A caller has already given up on this very task, so the limit no longer matters. If task 7
    // overran, this holds until 7 ends; task 8 is judged by its own running time. A tick leaves
    // the number at 0 and is judged by time alone.
    if (current != 0 && state_->overdueSeq.load() == current) return true;
    const auto start =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
    return std::chrono::steady_clock::now() - start > limit;
}

bool MediaThread::run(std::function<void()> fn, std::chrono::milliseconds budget, bool skipIfLate) {
    // If queued from the media thread itself, the task could not start until this call returned,
    // and the wait would use up the whole budget.
    if (onMediaThread()) {
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->quit) return false;
        task->seq = state_->nextSeq++;
        state_->queue.push_back(task);
    }
    state_->cv.notify_all();
    std::unique_lock tl(task->mutex);
    if (task->cv.wait_for(tl, budget, [&] { return task->done; })) return true;
    // Without skipIfLate an unstarted task stays queued and runs later. Only a started one is
    // marked overdue, because a task still waiting its turn is not what holds up the thread.
    if (skipIfLate && !task->started) task->abandoned = true;
    if (task->started && !task->done) state_->overdueSeq.store(task->seq);
    return false;
}

void MediaThread::post(std::function<void()> fn) {
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->quit) return;
        task->seq = state_->nextSeq++;
        state_->queue.push_back(std::move(task));
    }
    state_->cv.notify_all();
}

void MediaThread::setTicker(std::function<bool()> tick, std::chrono::milliseconds period) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tick = std::move(tick);
        state_->tickPeriod = period;
    }
    state_->cv.notify_all();
}

void MediaThread::shutDown(std::function<void()> last, std::chrono::milliseconds budget) {
    // The thread cannot join itself.
    if (onMediaThread()) return;
    run(std::move(last), budget, true);
    bool finished;
    std::deque<std::shared_ptr<Task>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->tick = nullptr;
        // Emptied under the same lock that sets quit, so nothing can be added afterwards. Marking
        // these tasks done below wakes their waiters at once.
        dropped.swap(state_->queue);
        // The worker sets busySince while holding this mutex, so zero means it is between jobs and
        // will see quit next, which keeps join() short.
        finished = state_->busySince.load() == 0;
    }
    for (auto& task : dropped) {
        {
            std::lock_guard tl(task->mutex);
            task->abandoned = true;
            task->done = true;
        }
        task->cv.notify_all();
    }
    state_->cv.notify_all();
    if (!state_->thread.joinable()) return;
    if (finished) {
        state_->thread.join();
    } else {
        // Stuck in a device: the process ends around it.
        state_->thread.detach();
    }
}

std::chrono::milliseconds MediaThread::callerBudget() {
    using namespace std::chrono_literals;
    // The window thread as the platform layer knows it, asked of Qt directly: this library
    // links nothing of the program's own.
    QCoreApplication* app = QCoreApplication::instance();
    // Without a Qt application there is no window thread to compare with, and the short wait
    // applies.
    const bool uiThread = app == nullptr || QThread::currentThread() == app->thread();
    return uiThread ? 3000ms : 15000ms;
}

}  // namespace tellaro::media
