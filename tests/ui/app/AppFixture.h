// The signed-out program: the login view and the main window, made by the test when it wants them
// (after preparing files), on an audio engine that never meets a device.
#pragma once

#include <mutex>
#include <vector>

#include "ProgramHarness.h"
#include "controls/Controls.h"
#include "core/ConfigStore.h"
#include "views/FrmLogin.h"

namespace tellaro::testing {

// A child view of the main window that records the messages it gets (a stand-in for the call
// panel or the dial manager of the signed-in layout).
class RecordingView : public SkinWindow {
  public:
    explicit RecordingView(QWidget* parent) : SkinWindow(parent) {}
    struct Entry {
        unsigned message;
        std::uintptr_t wParam;
    };
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    int count(unsigned message) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const Entry& e : entries_) n += e.message == message ? 1 : 0;
        return n;
    }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({message, wParam});
        return 0;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class AppFixture : public ProgramHarness {
  protected:
    AppFixture() {
        options.window = false;
        options.testCard = false;
        options.name = "app-ui";
    }
};

}  // namespace tellaro::testing
