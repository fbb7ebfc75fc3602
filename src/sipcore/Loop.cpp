/*
 * Runs libre's loop on its own thread and feeds it work through a locked queue. start() waits
 * until the new thread reports that its libre context, wake-up queue and `ready` have succeeded;
 * only then does the queue accept jobs. post() appends a job and wakes the loop, which takes the
 * queue as one batch and runs it outside the lock. stop() queues the quit job last, shuts the
 * queue and joins. Timer wraps a libre timer and holds its job until it fires.
 */
#include "sipcore/Loop.h"

#include "sipcore/Re.h"

#include <deque>
#include <future>
#include <mutex>

namespace tellaro::sipcore {

bool initLibrary() {
    // A failed load is remembered too: later calls return false without another try.
    static const bool ready = [] {
        const ReFunctions* library = reLibrary();
        if (library == nullptr) return false;
        library->libre_init();
        // libre's own diagnostics are not ours to print.
        library->dbg_init(DBG_ERR, DBG_NONE);
        return true;
    }();
    return ready;
}

// Shared with the thread, which outlives nothing: jobs left when the loop ends are dropped.
struct LoopThread::Jobs {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    struct mqueue* wake = nullptr;  // the loop's; pushed to from any thread while open
    bool drainScheduled = false;
    bool closed = true;

    // One wake-up of the loop per batch, however many jobs arrive before it runs.
    bool push(std::function<void()> job, bool closing) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        queue.push_back(std::move(job));
        if (closing) closed = true;
        if (!drainScheduled) {
            drainScheduled = true;
            re().mqueue_push(wake, 0, nullptr);
        }
        return true;
    }

    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            // The swap and the cleared flag share one lock, so a job posted while the batch runs
            // schedules a wake-up of its own. Running outside the lock lets jobs post further
            // jobs.
            batch.swap(queue);
            drainScheduled = false;
        }
        for (auto& job : batch) job();
    }

    static void onWake(int, void*, void* arg) { static_cast<Jobs*>(arg)->drain(); }
};

LoopThread::LoopThread() : jobs_(std::make_shared<Jobs>()) {}

LoopThread::~LoopThread() {
    stop();
}

bool LoopThread::start(std::function<bool()> ready, std::function<void()> finished, int maxFds) {
    if (thread_.joinable()) return false;
    if (!initLibrary()) return false;
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer.
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> result = started->get_future();
    thread_ = std::thread([this, ready = std::move(ready), finished = std::move(finished), maxFds,
                           started]() mutable {
        threadMain(std::move(ready), std::move(finished), maxFds,
                   [started](bool ok) { started->set_value(ok); });
    });
    if (result.get()) return true;
    // Joining makes thread_ unjoinable again, so a refused start can be followed by another.
    thread_.join();
    return false;
}

void LoopThread::threadMain(std::function<bool()> ready, std::function<void()> finished, int maxFds,
                            std::function<void(bool)> started) {
    threadId_ = std::this_thread::get_id();
    if (re().re_thread_init() != 0) {
        started(false);
        return;
    }
    if (maxFds > 0) re().fd_setsize(maxFds);
    struct mqueue* wake = nullptr;
    // `ready` runs only once the wake-up queue exists, but before jobs are accepted: a post() from
    // inside it returns false. After a refusal `finished` is not called.
    if (re().mqueue_alloc(&wake, &Jobs::onWake, jobs_.get()) != 0 || !ready()) {
        re().mem_deref(wake);
        re().re_thread_close();
        started(false);
        return;
    }
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->wake = wake;
        // Opened before start() is released, so its caller can post at once.
        jobs_->closed = false;
    }
    running_ = true;
    started(true);

    re().re_main(nullptr);

    // Quit was the last job; nothing can be posted any more.
    running_ = false;
    finished();
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->queue.clear();
        jobs_->wake = nullptr;
    }
    re().mem_deref(wake);
    re().re_thread_close();
}

bool LoopThread::post(std::function<void()> job) {
    return jobs_->push(std::move(job), false);
}

bool LoopThread::runSync(const std::function<void()>& fn) {
    // Waiting here for the loop would block the very thread that has to run the job.
    if (onThread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    // Capturing `fn` by reference holds because this call does not return before the job has run.
    if (!post([&fn, done] {
            fn();
            done->set_value();
        }))
        return false;
    future.wait();
    return true;
}

void LoopThread::stop() {
    if (!thread_.joinable()) return;
    if (onThread()) return;  // never from its own jobs
    // Queueing the quit job and closing happen under one lock: with A and B waiting, the loop runs
    // A, B, then quit, and a later post() gets false.
    jobs_->push([] { re().re_cancel(); }, true);
    thread_.join();
}

// ---------------------------------------------------------------------------------------------

Timer::Timer() : tmr_(std::make_unique<struct tmr>()) {
    re().tmr_init(tmr_.get());
}

Timer::~Timer() {
    re().tmr_cancel(tmr_.get());
}

void Timer::start(unsigned ms, std::function<void()> job) {
    // Starting a running timer replaces its job and its delay; the earlier job is dropped.
    job_ = std::move(job);
    re().tmr_start(tmr_.get(), ms, &Timer::fire, this);
}

void Timer::cancel() {
    re().tmr_cancel(tmr_.get());
    job_ = nullptr;
}

bool Timer::active() const {
    return tmr_isrunning(tmr_.get());
}

void Timer::fire(void* arg) {
    auto* self = static_cast<Timer*>(arg);
    // The job may restart or destroy this timer: run a copy.
    std::function<void()> job = std::move(self->job_);
    self->job_ = nullptr;
    // `self` may be gone once the job has run, so nothing touches it afterwards.
    if (job) job();
}

}  // namespace tellaro::sipcore
