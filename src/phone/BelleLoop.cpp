#include "phone/BelleLoop.h"

#include <deque>
#include <future>
#include <mutex>

namespace tellaro::belle {

// Shared with the callbacks queued on the loop, which hold it weakly: a callback that outlives
// its owner finds nothing to run.
struct LoopThread::Jobs : std::enable_shared_from_this<Jobs> {
    belle_sip_main_loop_t* loop = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool drainScheduled = false;
    bool closed = true;

    // One wake-up of the loop per batch, however many jobs arrive before it runs.
    bool push(std::function<void()> job, bool closing) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            queue.push_back(std::move(job));
            if (closing) closed = true;
            if (!drainScheduled) drainScheduled = schedule = true;
        }
        if (schedule) {
            std::weak_ptr<Jobs> weak = weak_from_this();
            belle_sip_main_loop_cpp_do_later(loop, [weak] {
                if (auto jobs = weak.lock()) jobs->drain();
            });
        }
        return true;
    }

    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(queue);
            drainScheduled = false;
        }
        for (auto& job : batch) job();
    }
};

LoopThread::LoopThread() : jobs_(std::make_shared<Jobs>()) {}

LoopThread::~LoopThread() {
    stop();
}

bool LoopThread::start(const std::string& address, int port, std::function<void()> ready,
                       std::function<void()> finished) {
    if (thread_.joinable()) return false;
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> result = started->get_future();
    thread_ = std::thread([this, address, port, ready = std::move(ready),
                           finished = std::move(finished), started]() mutable {
        threadMain(address, port, std::move(ready), std::move(finished),
                   [started](bool ok) { started->set_value(ok); });
    });
    if (result.get()) return true;
    thread_.join();
    return false;
}

void LoopThread::threadMain(std::string address, int port, std::function<void()> ready,
                            std::function<void()> finished, std::function<void(bool)> started) {
    threadId_ = std::this_thread::get_id();
    belle_sip_set_log_level(BELLE_SIP_LOG_ERROR);
    stack_ = belle_sip_stack_new(nullptr);
    loop_ = stack_ ? belle_sip_stack_get_main_loop(stack_) : nullptr;
    if (stack_)
        lp_ = belle_sip_stack_create_listening_point(
            stack_, address.c_str(), port > 0 ? port : BELLE_SIP_LISTENING_POINT_RANDOM_PORT,
            "TCP");
    if (!lp_) {
        drop(stack_);
        loop_ = nullptr;
        started(false);
        return;
    }
    // The TCP listening point comes floating, the provider owned by us.
    keep(lp_);
    provider_ = belle_sip_stack_create_provider(stack_, lp_);
    boundAddress_ = belle_sip_listening_point_get_ip_address(lp_);
    port_ = belle_sip_listening_point_get_port(lp_);
    ready();
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->loop = loop_;
        jobs_->closed = false;
    }
    running_ = true;
    started(true);

    belle_sip_main_loop_run(loop_);

    // Quit was the last job; nothing can be posted any more.
    running_ = false;
    finished();
    belle_sip_listening_point_clean_channels(lp_);
    // belle-sip tells of a channel's failure through a deferred call that holds a reference to
    // the channel (a connection refused just before the stop, say); one still waiting when the
    // stack goes would keep the channel for ever. With our listener gone and `later` jobs
    // disabled, let the calls that are due run.
    for (int i = 0; i < 3; ++i) belle_sip_main_loop_sleep(loop_, 0);
    drop(provider_);
    drop(lp_);
    drop(stack_);
    loop_ = nullptr;
}

bool LoopThread::post(std::function<void()> job) {
    return jobs_->push(std::move(job), false);
}

bool LoopThread::runSync(const std::function<void()>& fn) {
    if (onThread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    if (!post([&fn, done] {
            fn();
            done->set_value();
        }))
        return false;
    future.wait();
    return true;
}

void LoopThread::later(unsigned ms, std::function<void()> job) {
    belle_sip_source_t* source = belle_sip_main_loop_create_cpp_timeout_2(
        loop_,
        [this, job = std::move(job)] {
            if (running_) job();
            return false;
        },
        ms, "later");
    belle_sip_object_unref(source);
}

void LoopThread::stop() {
    if (!thread_.joinable()) return;
    jobs_->push([this] { belle_sip_main_loop_quit(loop_); }, true);
    thread_.join();
}

}  // namespace tellaro::belle
