#include "platform/WindowMessages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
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

// Runs `fn` on the application's thread and waits until it has run, or until the application
// dropped it unrun (it is being destroyed). The wait is our own mutex and condition variable, not
// Qt's blocking connection, so that the hand-over is visible to thread checkers.
class Completion {
  public:
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Finishes the completion when the queued call is destroyed, whether it ran or not.
struct CompletionGuard {
    std::shared_ptr<Completion> completion;
    explicit CompletionGuard(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;
    ~CompletionGuard() { completion->finish(); }
};

void callAndWait(QCoreApplication* app, const std::function<void()>& fn) {
    auto completion = std::make_shared<Completion>();
    auto guard = std::make_shared<CompletionGuard>(completion);
    QMetaObject::invokeMethod(
        app,
        [guard, &fn]() mutable {
            fn();
            guard.reset();
        },
        Qt::QueuedConnection);
    guard.reset();
    completion->wait();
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
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void shutDownMessaging() {
    g_shutDown.store(true);
}

}  // namespace tellaro
