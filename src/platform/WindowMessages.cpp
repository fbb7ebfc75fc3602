#include "platform/WindowMessages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/Thread.h"

namespace tellaro {
namespace {

std::mutex g_mutex;
std::unordered_map<std::uint64_t, MessageTarget*> g_windows;
std::uint64_t g_nextId = 1;
std::atomic<bool> g_shutDown{false};
// Without an application object there is no window thread to hand messages to; deliveries are
// then made on the caller's thread, one at a time.
std::recursive_mutex g_directMutex;

MessageTarget* lookup(WindowHandle handle) {
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(handle.id);
    return it == g_windows.end() ? nullptr : it->second;
}

std::intptr_t deliver(WindowHandle handle, unsigned message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
    MessageTarget* target = lookup(handle);
    return target ? target->handleMessage(message, wParam, lParam) : 0;
}

// Work for the window thread goes through a queue of our own, guarded by a std::mutex, and the
// window thread is only woken through Qt; so the hand-over of every job and its result is an
// ordinary mutex hand-over that thread checkers see (Qt's own queue locks are invisible to them).
class Completion {
  public:
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    // Waits for the job to finish, or for shutDownMessaging to drop it unrun.
    template <typename Cancel>
    void wait(Cancel tryCancel) {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) break;
            if (g_shutDown.load()) {
                lock.unlock();
                if (tryCancel()) return;
                lock.lock();
            }
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

struct Job {
    std::function<void()> fn;
    std::shared_ptr<Completion> completion;  // null for jobs nobody waits for
};

std::mutex g_jobMutex;
std::deque<Job> g_jobs;

// True when the job was still queued and has been taken out (it will never run).
bool cancelQueued(const std::shared_ptr<Completion>& completion) {
    std::lock_guard lock(g_jobMutex);
    for (auto it = g_jobs.begin(); it != g_jobs.end(); ++it) {
        if (it->completion == completion) {
            g_jobs.erase(it);
            return true;
        }
    }
    return false;
}

class UiDispatcher : public QObject {
    Q_OBJECT

  public:
    Q_INVOKABLE void drain() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(g_jobMutex);
                if (g_jobs.empty()) return;
                job = std::move(g_jobs.front());
                g_jobs.pop_front();
            }
            job.fn();
            if (job.completion) job.completion->finish();
        }
    }
};

// Lives on the application's thread for the rest of the process (never destroyed: workers may
// still be handing work over while the process ends). It is made on that thread when the
// application object is constructed, before any worker can use it.
std::atomic<UiDispatcher*> g_dispatcher{nullptr};

void makeDispatcher() {
    UiDispatcher* current = g_dispatcher.load();
    if (current && current->thread() == QThread::currentThread()) return;
    g_dispatcher.store(new UiDispatcher);
}
Q_COREAPP_STARTUP_FUNCTION(makeDispatcher)

UiDispatcher* dispatcher(QCoreApplication* app) {
    UiDispatcher* d = g_dispatcher.load();
    if (d && d->thread() == app->thread()) return d;
    // Only when the application object predates this library's start-up hook.
    static UiDispatcher* late = [app] {
        auto* made = new UiDispatcher;
        if (made->thread() != app->thread()) made->moveToThread(app->thread());
        return made;
    }();
    return late;
}

void enqueue(QCoreApplication* app, Job job) {
    {
        std::lock_guard lock(g_jobMutex);
        g_jobs.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(dispatcher(app), "drain", Qt::QueuedConnection);
}

void callAndWait(QCoreApplication* app, const std::function<void()>& fn) {
    auto completion = std::make_shared<Completion>();
    enqueue(app, Job{[&fn] { fn(); }, completion});
    completion->wait([&] { return cancelQueued(completion); });
}

}  // namespace

WindowHandle registerWindow(MessageTarget* target) {
    std::lock_guard lock(g_mutex);
    WindowHandle handle{g_nextId++};
    g_windows.emplace(handle.id, target);
    return handle;
}

void unregisterWindow(WindowHandle handle) {
    std::lock_guard lock(g_mutex);
    g_windows.erase(handle.id);
}

bool isWindow(WindowHandle handle) {
    return handle && lookup(handle) != nullptr;
}

bool onUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

std::intptr_t sendMessage(WindowHandle handle, unsigned message, std::uintptr_t wParam,
                          std::intptr_t lParam) {
    if (!handle || currentThreadStopRequested()) return 0;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        std::lock_guard lock(g_directMutex);
        return deliver(handle, message, wParam, lParam);
    }
    if (QThread::currentThread() == app->thread()) return deliver(handle, message, wParam, lParam);
    if (g_shutDown.load()) return 0;
    std::intptr_t result = 0;
    callAndWait(app, [&] { result = deliver(handle, message, wParam, lParam); });
    return result;
}

void runOnUiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        std::lock_guard lock(g_directMutex);
        fn();
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    if (g_shutDown.load()) return;
    callAndWait(app, fn);
}

void postToUiThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        std::lock_guard lock(g_directMutex);
        fn();
        return;
    }
    if (g_shutDown.load()) return;
    enqueue(app, Job{std::move(fn), nullptr});
}

void shutDownMessaging() {
    g_shutDown.store(true);
}

}  // namespace tellaro

#include "WindowMessages.moc"
