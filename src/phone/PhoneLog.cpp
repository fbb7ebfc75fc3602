/*
 * Formats a printf-style message and writes it, prefixed, to standard error.
 */
#include "phone/PhoneLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tellaro {

void phoneLog(const char* format, ...) {
    // Evaluated once, at the first call; later changes to the variable go unnoticed.
    static const bool enabled = [] {
        const char* v = std::getenv("TELLARO_SIP_LOG");
        return !(v && std::strcmp(v, "0") == 0);
    }();
    if (!enabled) return;
    char line[512];
    va_list args;
    va_start(args, format);
    // Cuts text beyond 511 characters.
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::fprintf(stderr, "[sip] %s\n", line);
}

}  // namespace tellaro
