// A belle-sip stack listening on one TCP address, run on a thread of its own, and the hand-over
// of work from other threads to that thread. The client's SIP stack and the local service's SIP
// server both stand on it.
#pragma once

#include <belle-sip/belle-sip.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tellaro::belle {

template <typename T>
T* keep(T* object) {
    if (object) belle_sip_object_ref(object);
    return object;
}

template <typename T>
void drop(T*& object) {
    if (object) belle_sip_object_unref(object);
    object = nullptr;
}

class LoopThread {
  public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Starts the thread, which makes the stack and listens on address:port over TCP (port 0: any
    // free port). On success `ready` runs on the thread before anything posted, and `finished`
    // runs there after the loop ends, before the stack goes. False when the address cannot be
    // listened on (nothing then runs) or the thread already ran.
    bool start(const std::string& address, int port, std::function<void()> ready,
               std::function<void()> finished);

    // Runs `job` on the thread, after the jobs posted before it. False once stopping.
    bool post(std::function<void()> job);
    // Runs `fn` on the thread and waits for it (directly when called there). False when the
    // thread does not run.
    bool runSync(const std::function<void()>& fn);
    // Runs `job` on the thread after `ms`; call it on the thread. A job still waiting when the
    // loop ends never runs.
    void later(unsigned ms, std::function<void()> job);
    // Lets the jobs already posted run, ends the loop and waits for the thread.
    void stop();

    bool running() const { return running_; }
    bool onThread() const { return std::this_thread::get_id() == threadId_; }
    bool startedOnce() const { return thread_.joinable(); }

    // Valid while running (set before `ready`).
    belle_sip_stack_t* stack() const { return stack_; }
    belle_sip_main_loop_t* loop() const { return loop_; }
    belle_sip_listening_point_t* listeningPoint() const { return lp_; }
    belle_sip_provider_t* provider() const { return provider_; }
    const std::string& boundAddress() const { return boundAddress_; }  // written before running
    int port() const { return port_; }

  private:
    struct Jobs;

    void threadMain(std::string address, int port, std::function<void()> ready,
                    std::function<void()> finished, std::function<void(bool)> started);

    std::shared_ptr<Jobs> jobs_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> running_{false};
    std::atomic<int> port_{0};
    std::string boundAddress_;
    belle_sip_stack_t* stack_ = nullptr;
    belle_sip_main_loop_t* loop_ = nullptr;
    belle_sip_listening_point_t* lp_ = nullptr;
    belle_sip_provider_t* provider_ = nullptr;
};

}  // namespace tellaro::belle
