// How long the program's periodic timers and waits last. The periods are the program's own
// (the registration's 2 s retries and 100 s refresh, the call panel's clock and idle return);
// tests scale them down so that a time-out takes a fraction of a second, with the same order of
// events. Outside tests the scale is 1.
#pragma once

#include <chrono>

namespace tellaro::timing {

// `period` times the scale, at least one millisecond.
std::chrono::milliseconds scaled(std::chrono::milliseconds period);
// For tests, before the timers start: 0.05 makes 2 s last 100 ms.
void setScale(double factor);
double scale();

}  // namespace tellaro::timing
