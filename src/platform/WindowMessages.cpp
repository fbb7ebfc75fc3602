#include "platform/WindowMessages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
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
    QMetaObject::invokeMethod(
        app, [&] { result = deliver(handle, message, wParam, lParam); },
        Qt::BlockingQueuedConnection);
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
    QMetaObject::invokeMethod(
        app, [&] { fn(); }, Qt::BlockingQueuedConnection);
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
