// Libraries the program loads when it first needs them instead of with itself (libcurl at the
// first transfer, libre when the SIP engine starts), each in a scope of its own, so that later
// symbol look-ups never walk through them, and never unloaded, as a library once loaded may have
// started threads of its own. Shared by the client and the local service.
#pragma once

#include <string>

namespace tellaro::loader {

// Opens `soname` with its symbols bound now and kept out of the global scope. Null when it cannot
// be loaded, with the loader's reason in `why`.
void* openLocal(const char* soname, std::string& why);

// The address of `name` in `library`; null when it lacks it, and then `name` is added to
// `missing` ("a, b, c").
void* symbol(void* library, const char* name, std::string& missing);

// The same, typed as the library's header declares the function.
template <typename Function>
void bind(void* library, const char* name, Function& out, std::string& missing) {
    out = reinterpret_cast<Function>(symbol(library, name, missing));
}

// What loading a library gave: its functions, or why there are none.
template <typename Functions>
struct Loaded {
    Functions functions;
    bool ok = false;
    std::string why;

    // The functions; null when the library could not be loaded, with the reason in *reason.
    const Functions* get(std::string* reason) const {
        if (ok) return &functions;
        if (reason != nullptr) *reason = why;
        return nullptr;
    }
};

}  // namespace tellaro::loader
