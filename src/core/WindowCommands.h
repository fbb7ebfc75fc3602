// The command numbers the main window and its views use among themselves, and the shape of the
// mouse messages' parameters (the message codes themselves are in core/Messages.h).
#pragma once

#include <cstdint>

#include "core/Messages.h"

namespace tellaro {

constexpr int HTCAPTION = 2;

// Commands of the main window: the dialog's own, the task menu's and its buttons.
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_TASK_ABOUT = 32778;
constexpr int ID_TASK_LOGOUT = 32779;
constexpr int ID_TASK_EXIT = 32780;
constexpr int IDC_MIN = 1039;
constexpr int IDC_CLOSE = 1038;
constexpr int kTrayIconId = 245;

// Virtual-key codes the key filter routes.
constexpr int VK_BACK = 0x08;
constexpr int VK_TAB = 0x09;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_ESCAPE = 0x1B;

// A screen position packed as the mouse messages carry it (signed 16-bit x and y).
constexpr std::intptr_t MakePointParam(int x, int y) {
    return static_cast<std::intptr_t>(static_cast<std::uint16_t>(x)) |
           (static_cast<std::intptr_t>(static_cast<std::uint16_t>(y)) << 16);
}
constexpr int PointParamX(std::intptr_t l) {
    return static_cast<std::int16_t>(l & 0xFFFF);
}
constexpr int PointParamY(std::intptr_t l) {
    return static_cast<std::int16_t>((l >> 16) & 0xFFFF);
}

}  // namespace tellaro
