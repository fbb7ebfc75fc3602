/*
 * Takes over message-box handling for as long as one object lives, storing what each box showed
 * and returning a prepared answer at once. Boxes may arrive on one thread while a test queues
 * answers or reads the list on another, so mutex_ guards the boxes, the queued answers and the
 * default answer. waitForCount lets a test wait for boxes raised elsewhere.
 */
#include "platform/testing/MessageBoxRecorder.h"

#include <QCoreApplication>
#include <QThread>

namespace tellaro::testing {

MessageBoxRecorder::MessageBoxRecorder() : defaultAnswer_(mb::IdOk) {
    setMessageBoxHandler(this);
}

MessageBoxRecorder::~MessageBoxRecorder() {
    // A handler installed after this one stays in place; only this object's own registration is
    // undone.
    if (messageBoxHandler() == this) setMessageBoxHandler(nullptr);
}

int MessageBoxRecorder::show(WindowHandle owner, const std::string& text,
                             const std::string& caption, unsigned flags) {
    std::lock_guard lock(mutex_);
    boxes_.push_back({owner, text, caption, flags});
    int answer = defaultAnswer_;
    // Each queued answer serves one box. clear() drops the recorded boxes but leaves this queue as
    // it is.
    if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    cv_.notify_all();
    return answer;
}

void MessageBoxRecorder::queueAnswer(int answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

void MessageBoxRecorder::setDefaultAnswer(int answer) {
    std::lock_guard lock(mutex_);
    defaultAnswer_ = answer;
}

std::vector<RecordedBox> MessageBoxRecorder::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

size_t MessageBoxRecorder::count() const {
    std::lock_guard lock(mutex_);
    return boxes_.size();
}

void MessageBoxRecorder::clear() {
    std::lock_guard lock(mutex_);
    boxes_.clear();
}

bool MessageBoxRecorder::waitForCount(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    QCoreApplication* app = QCoreApplication::instance();
    bool pump = app && QThread::currentThread() == app->thread();
    std::unique_lock lock(mutex_);
    while (boxes_.size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pump) {
            // An event handled here may call show() on this same thread, which locks mutex_
            // itself; keeping the lock would deadlock.
            lock.unlock();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
            lock.lock();
        } else {
            cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    return true;
}

}  // namespace tellaro::testing
