// The program's own window messages. The codes are fixed: the base of the private range plus an
// offset, and other processes and tests rely on them.
#pragma once

namespace tellaro {

// Base to which the message offsets are added, in blocks from 1000, 2000, 3000 and 4000. The
// trailing comments give the resulting sums, such as 1024 + 1000 = 2024. Changing the base moves
// all the codes together, and the assertion below then stops the build.
constexpr unsigned WM_USER_BASE = 1024;

constexpr unsigned WM_SIP_REGISTERED = WM_USER_BASE + 1000;       // 2024
constexpr unsigned WM_SIP_REGISTER_FAILED = WM_USER_BASE + 1001;  // 2025
constexpr unsigned WM_SIP_LOGOUT = WM_USER_BASE + 1002;           // 2026
constexpr unsigned WM_DIAL_NUMBER = WM_USER_BASE + 2000;          // 3024
constexpr unsigned WM_DIALPAD_CLEAR = WM_USER_BASE + 2001;        // 3025
constexpr unsigned WM_DIALPAD_BACKSPACE = WM_USER_BASE + 2002;    // 3026
constexpr unsigned WM_CONTACT_UPDATED = WM_USER_BASE + 2003;      // 3027
constexpr unsigned WM_TRAY_NOTIFY = WM_USER_BASE + 2004;          // 3028
constexpr unsigned WM_CALL_RINGING = WM_USER_BASE + 3001;         // 4025
constexpr unsigned WM_CALL_ANSWERED = WM_USER_BASE + 3002;        // 4026
// Keeps 4027 taken, so that a new message is not given a code that is still received.
constexpr unsigned WM_CALL_UNUSED_4027 = WM_USER_BASE + 3003;     // 4027, received and ignored
constexpr unsigned WM_DIAL_REQUEST = WM_USER_BASE + 4000;         // 5024
constexpr unsigned WM_CALL_ENDED = WM_USER_BASE + 4003;           // 5027
constexpr unsigned WM_CALL_NOT_FOUND = WM_USER_BASE + 4004;       // 5028
constexpr unsigned WM_KEY_ESCAPE = WM_USER_BASE + 4005;           // 5029
constexpr unsigned WM_KEY_RETURN = WM_USER_BASE + 4006;           // 5030
constexpr unsigned WM_SHOW_LIST_TAB = WM_USER_BASE + 4007;        // 5031
constexpr unsigned WM_KEY_FORWARD = WM_USER_BASE + 4008;          // 5032
constexpr unsigned WM_CONTACT_ADDED = WM_USER_BASE + 4009;        // 5033
constexpr unsigned WM_RECENT_ADD = WM_USER_BASE + 4010;           // 5034
// Offset 4011 (5035) has no constant here; the numbering is not continuous, so don't derive one
// code from its neighbour.
constexpr unsigned WM_CALL_DURATION = WM_USER_BASE + 4012;        // 5036
// SingleInstance spells this number out in its "probe 5037" request, so the two must stay equal.
constexpr unsigned WM_MAIN_PROBE = WM_USER_BASE + 4013;           // 5037
constexpr unsigned WM_BALANCE_LACKING = WM_USER_BASE + 4014;      // 5038
constexpr unsigned WM_RELOAD_BALANCE = WM_USER_BASE + 4015;       // 5039

// Checks one or more codes from three of the blocks; the others are not covered.
static_assert(WM_SIP_REGISTERED == 2024 && WM_TRAY_NOTIFY == 3028 && WM_MAIN_PROBE == 5037 &&
              WM_RELOAD_BALANCE == 5039);

}  // namespace tellaro
