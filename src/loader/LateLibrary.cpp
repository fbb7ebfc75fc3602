/*
 * Wraps dlopen and dlsym so that a failure comes back as text beside the null pointer.
 */
#include "loader/LateLibrary.h"

#include <dlfcn.h>

namespace tellaro::loader {

void* openLocal(const char* soname, std::string& why) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message when read, so it is called once and kept.
        const char* error = ::dlerror();
        why = error != nullptr ? error : soname;
    }
    return library;
}

void* symbol(void* library, const char* name, std::string& missing) {
    void* address = ::dlsym(library, name);
    if (address == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
    return address;
}

}  // namespace tellaro::loader
