// A message-box handler for tests: records every box and answers as told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageBox.h"

namespace tellaro::testing {

struct RecordedBox {
    WindowHandle owner;
    std::string text;     // GBK, as shown
    std::string caption;  // GBK
    unsigned flags = 0;
};

class MessageBoxRecorder : public MessageBoxHandler {
  public:
    MessageBoxRecorder();   // installs itself
    ~MessageBoxRecorder();  // uninstalls itself

    int show(WindowHandle owner, const std::string& text, const std::string& caption,
             unsigned flags) override;

    // The next boxes are answered with these, in order; then with the default answer.
    void queueAnswer(int answer);
    void setDefaultAnswer(int answer);

    std::vector<RecordedBox> boxes() const;
    size_t count() const;
    void clear();
    // Waits (processing the window thread's events when called on it) until at least `n` boxes
    // were shown, or the time-out passes. Returns whether they were.
    bool waitForCount(size_t n, std::chrono::milliseconds timeout);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedBox> boxes_;
    std::deque<int> answers_;
    int defaultAnswer_;
};

}  // namespace tellaro::testing
