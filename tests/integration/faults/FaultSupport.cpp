/*
 * Reads thread, memory and descriptor counts from /proc/self, times how long the window thread
 * takes to run posted jobs, and builds SIP request text. The timing runs on a thread of its own
 * that posts one job, sleeps until that job has run, records the wait and starts again after a
 * pause. The probing thread, the posted jobs and the readers meet in one shared state, whose
 * fields are read and written under its mutex.
 */
#include "FaultSupport.h"

#include <dirent.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/WindowMessages.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TELLARO_FAULTS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TELLARO_FAULTS_SANITIZED 1
#endif

namespace tellaro::testing {

ProcessFigures processFigures() {
    ProcessFigures f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The offset 8 is the length of "Threads:", and atoi skips the blanks after it, so
        // "Threads: 12" gives 12. A line that never turns up leaves its figure at 0.
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++f.fds;
        ::closedir(dir);
        --f.fds;  // the listing's own descriptor
    }
    return f;
}

std::string describe(const ProcessFigures& f) {
    char text[128];
    std::snprintf(text, sizeof text, "threads %d, VmRSS %ld kB, open files %d", f.threads, f.rssKb,
                  f.fds);
    return text;
}

bool sanitizerBuild() {
#ifdef TELLARO_FAULTS_SANITIZED
    return true;
#else
    return false;
#endif
}

// Held by shared_ptr in the object, the probing thread and each posted job, so a job that runs
// after the object is destroyed still finds a live mutex.
struct UiResponsiveness::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::uint64_t answered = 0;
    std::chrono::steady_clock::time_point pendingSince{};
    bool pending = false;
    std::chrono::milliseconds worst{0};
    int probes = 0;
};

UiResponsiveness::UiResponsiveness() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] {
        using clock = std::chrono::steady_clock;
        for (std::uint64_t n = 1;; ++n) {
            {
                std::unique_lock lock(state->mutex);
                // The pause between probes doubles as the stop check: wait_for returns true only
                // when stop is set, so destruction needn't sit out the 20 ms.
                if (state->cv.wait_for(lock, std::chrono::milliseconds(20),
                                       [&] { return state->stop; }))
                    return;
                state->pending = true;
                state->pendingSince = clock::now();
            }
            postToUiThread([state, n] {
                std::lock_guard lock(state->mutex);
                state->answered = n;
                state->cv.notify_all();
            });
            std::unique_lock lock(state->mutex);
            // There is no time limit here, so a blocked window thread has at most one job
            // outstanding instead of a growing queue. The destructor's stop also ends the wait,
            // which lets join() return even if the job never runs.
            state->cv.wait(lock, [&] { return state->stop || state->answered >= n; });
            if (state->answered < n) return;  // stopped while waiting: worst() counts it
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                clock::now() - state->pendingSince);
            state->pending = false;
            state->worst = std::max(state->worst, took);
            ++state->probes;
        }
    });
}

UiResponsiveness::~UiResponsiveness() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->cv.notify_all();
    }
    thread_.join();
}

std::chrono::milliseconds UiResponsiveness::worst() const {
    std::lock_guard lock(state_->mutex);
    std::chrono::milliseconds w = state_->worst;
    // With a recorded worst of 40 ms and a job pending for 900 ms, this returns 900 ms.
    if (state_->pending)
        w = std::max(w, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - state_->pendingSince));
    return w;
}

int UiResponsiveness::probes() const {
    std::lock_guard lock(state_->mutex);
    return state_->probes;
}

std::string serverRequest(const std::string& method, const std::string& account,
                          const std::string& id, int cseq, const std::vector<std::string>& headers,
                          const std::string& body) {
    std::string text = method + " sip:" + account + "@127.0.0.1;transport=tcp SIP/2.0\r\n" +
                       "Via: SIP/2.0/TCP 127.0.0.1:5566;branch=z9hG4bK" + method + "-" + id +
                       "\r\n" + "From: <sip:service@127.0.0.1>;tag=" + id + "\r\n" +
                       "To: <sip:" + account + "@127.0.0.1>\r\n" + "Call-ID: " + id + "\r\n" +
                       "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                       "Max-Forwards: 70\r\n";
    for (const std::string& line : headers) text += line + "\r\n";
    // Content-Length counts the body's bytes: "abc" gives 3, an empty body 0.
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tellaro::testing
