/*
 * Multiplies timer periods by one process-wide atomic factor.
 */
#include "core/Timing.h"

#include <algorithm>
#include <atomic>

namespace tellaro::timing {

namespace {
std::atomic<double> g_scale{1.0};
}

std::chrono::milliseconds scaled(std::chrono::milliseconds period) {
    const double ms = static_cast<double>(period.count()) * g_scale.load();
    // The cast drops fractions: 10 ms at 0.05 is 0.5, cut to 0, then raised to 1.
    return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(ms)));
}

void setScale(double factor) {
    g_scale.store(factor > 0 ? factor : 1.0);
}

double scale() {
    return g_scale.load();
}

}  // namespace tellaro::timing
