// The service's diagnostic log on standard error: one line per event, never a password, a token
// or a request body.
#pragma once

#include <string>
#include <string_view>

namespace tellaro::server::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

void setLevel(Level level);
Level level();
// "error", "warn", "info", "debug"; false for anything else.
bool parseLevel(std::string_view text, Level& level);

void write(Level level, std::string_view area, std::string_view message);
inline void error(std::string_view area, std::string_view m) {
    write(Level::Error, area, m);
}
inline void warn(std::string_view area, std::string_view m) {
    write(Level::Warn, area, m);
}
inline void info(std::string_view area, std::string_view m) {
    write(Level::Info, area, m);
}
inline void debug(std::string_view area, std::string_view m) {
    write(Level::Debug, area, m);
}

// Control characters of outside text replaced, so that a logged name cannot forge log lines.
std::string printable(std::string_view text);

}  // namespace tellaro::server::log
