/*
 * Waits for a condition while delivering Qt events on the calling thread, so results posted to it
 * can arrive; the fixed-time wait is the same loop with a condition that stays false.
 */
#include "Pump.h"

#include <QCoreApplication>
#include <thread>

namespace tellaro::testing {

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

}  // namespace tellaro::testing
