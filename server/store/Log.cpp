/*
 * Writes log lines to standard error from any thread: a message above the current level is dropped
 * before a timestamp is made, and the rest go out one at a time under a mutex. The level is
 * atomic, so it can change while other threads log.
 */
#include "store/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tellaro::server::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_mutex;
// Indexed by the Level values for printing and parsing, so the order must match the enum.
const char* const kNames[] = {"error", "warn", "info", "debug"};
}  // namespace

void setLevel(Level level) {
    g_level.store(static_cast<int>(level));
}
Level level() {
    return static_cast<Level>(g_level.load());
}

bool parseLevel(std::string_view text, Level& level) {
    for (int i = 0; i < 4; ++i) {
        if (text == kNames[i]) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

void write(Level lvl, std::string_view area, std::string_view message) {
    if (static_cast<int>(lvl) > g_level.load()) return;
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard lock(g_mutex);
    std::fprintf(stderr, "%s.%03d %-5s %.*s: %.*s\n", stamp, static_cast<int>(ms.count()),
                 kNames[static_cast<int>(lvl)], static_cast<int>(area.size()), area.data(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Tested as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass unchanged; as signed chars
    // they would be negative and become '?'.
    for (unsigned char c : text) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return out;
}

}  // namespace tellaro::server::log
