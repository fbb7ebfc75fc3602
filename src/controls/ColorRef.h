// Colour references as the skin writes them, without any drawing library: the views' state
// models use them too.
#pragma once

#include <cstdint>

namespace tellaro {

// Colour references as the skin writes them: red in the low byte, then green, then blue.
using ColorRef = std::uint32_t;
constexpr ColorRef RGB(int r, int g, int b) {
    return static_cast<ColorRef>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(ColorRef c) {
    return static_cast<int>(c & 0xFF);
}
constexpr int GetGValue(ColorRef c) {
    return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int GetBValue(ColorRef c) {
    return static_cast<int>((c >> 16) & 0xFF);
}

}  // namespace tellaro
