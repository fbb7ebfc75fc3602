// Diagnostic lines of the SIP engine (standard error; TELLARO_SIP_LOG=0 silences them). Never
// passwords, digest answers or tokens.
#pragma once

namespace tellaro {

void phoneLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tellaro
