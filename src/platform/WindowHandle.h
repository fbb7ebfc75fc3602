// An opaque window handle.
#pragma once

#include <cstdint>

namespace tellaro {

// An opaque handle to a live window; null (0) until a window is registered. Handles are never
// reused, so a handle kept after its window is gone simply finds nothing.
struct WindowHandle {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    bool operator==(const WindowHandle&) const = default;
};

}  // namespace tellaro
