// libre's headers, as the rest of this folder includes them: they predate C++20 (volatile
// parameters), so the compiler takes them as the system headers they are.
#pragma once
#pragma GCC system_header

#include <re.h>
