// Waiting in tests on the thread that owns the window messages: events keep running while the
// test waits, so that messages posted by the engines arrive.
#pragma once

#include <chrono>
#include <functional>

namespace tellaro::testing {

// Runs the window thread's events (when there is an application) until `pred` holds or the
// time-out passes; false on the time-out.
bool pumpUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs them for `duration`.
void pumpFor(std::chrono::milliseconds duration);

}  // namespace tellaro::testing
