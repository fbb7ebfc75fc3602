// Every window message of the program in one place: the platform's own codes, the program's
// messages between engines and windows (fixed codes: other processes and tests rely on them), and
// the messages views send themselves. A message that carries something has a typed helper pair
// here: one to send it, one to read it in the handler, so that no payload is cast by hand.
//
// Payloads point into the sender's memory: sendMessage blocks the sender until the handler is
// done, so the handler may read them, never keep them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/WindowHandle.h"
#include "platform/WindowMessages.h"

namespace tellaro {

struct Contact;

// -- The platform's codes ------------------------------------------------------------------------
constexpr unsigned WM_NULL = 0x0000;
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_NOTIFY = 0x004E;         // wParam: control id; lParam: the record (controls)
constexpr unsigned WM_NCLBUTTONDOWN = 0x00A1;  // wParam: hit-test code; lParam: screen x, y
constexpr unsigned WM_COMMAND = 0x0111;        // wParam: code << 16 | control id; lParam: control
// A view's timer went off (wParam: the timer's id). The views' QTimers deliver their ticks as
// this message, so a tick can also be sent to a view like any other message.
constexpr unsigned WM_TIMER = 0x0113;
constexpr unsigned WM_LBUTTONUP = 0x0202;
constexpr unsigned WM_LBUTTONDBLCLK = 0x0203;
constexpr unsigned WM_RBUTTONUP = 0x0205;

// -- The program's messages ----------------------------------------------------------------------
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
constexpr unsigned WM_CALL_DURATION = WM_USER_BASE + 4012;        // 5036
constexpr unsigned WM_MAIN_PROBE = WM_USER_BASE + 4013;           // 5037
constexpr unsigned WM_BALANCE_LACKING = WM_USER_BASE + 4014;      // 5038
constexpr unsigned WM_RELOAD_BALANCE = WM_USER_BASE + 4015;       // 5039

static_assert(WM_SIP_REGISTERED == 2024 && WM_TRAY_NOTIFY == 3028 && WM_MAIN_PROBE == 5037 &&
              WM_RELOAD_BALANCE == 5039);

// -- Messages views send themselves --------------------------------------------------------------
// From their worker threads: the result reaches the window thread through the message layer, so
// a worker that was stopped, or whose window is gone, delivers nothing.
constexpr unsigned WM_VIEW_CONTACTS_LOADED = WM_USER_BASE + 6101;  // the loaded list
constexpr unsigned WM_VIEW_SEND_RATE = WM_USER_BASE + 6102;        // wParam: kilobytes per second
constexpr unsigned WM_VIEW_BALANCE_TEXT = WM_USER_BASE + 6103;     // the balance text
constexpr unsigned WM_BALANCE_ANSWER = 0x8000 + 0x10;  // the settings page's balance answer
constexpr unsigned WM_BANNER_CONTENT = 0x8000 + 0x11;  // the banner's fetched page

// -- Payloads ------------------------------------------------------------------------------------

// An object the message points at, typed at both ends.
template <typename T>
std::intptr_t objectParam(T* object) {
    return reinterpret_cast<std::intptr_t>(object);
}
template <typename T>
T* paramObject(std::intptr_t lParam) {
    return reinterpret_cast<T*>(lParam);
}

// WM_CALL_DURATION: the duration of the last call for the recent calls: the service's billed
// one (with the call's start time) or the call panel's own count (without).
struct CallDuration {
    const char* startTime = nullptr;  // null from the call panel
    const char* text = "";            // "HH:MM:SS"
};
inline std::intptr_t sendCallDuration(WindowHandle to, const std::string& startTime,
                                      const std::string& text) {
    return sendMessage(to, WM_CALL_DURATION, reinterpret_cast<std::uintptr_t>(startTime.c_str()),
                       textParam(text.c_str()));
}
inline std::intptr_t sendCallDuration(WindowHandle to, const std::string& text) {
    return sendMessage(to, WM_CALL_DURATION, 0, textParam(text.c_str()));
}
inline CallDuration callDurationOf(std::uintptr_t wParam, std::intptr_t lParam) {
    return CallDuration{paramText(wParam), paramText(lParam)};
}

// WM_RECENT_ADD: a call placed, for the recent calls.
struct RecentAdd {
    const char* time = "";  // "MM-DD HH:MM"
    const char* number = "";
};
inline std::intptr_t sendRecentAdd(WindowHandle to, const std::string& time,
                                   const std::string& number) {
    return sendMessage(to, WM_RECENT_ADD, reinterpret_cast<std::uintptr_t>(time.c_str()),
                       textParam(number.c_str()));
}
inline RecentAdd recentAddOf(std::uintptr_t wParam, std::intptr_t lParam) {
    return RecentAdd{paramText(wParam), paramText(lParam)};
}

// WM_DIAL_NUMBER (a number into the dial field), WM_DIAL_REQUEST (call this number) and
// WM_VIEW_BALANCE_TEXT: one text.
inline std::intptr_t sendText(WindowHandle to, unsigned message, const std::string& text) {
    return sendMessage(to, message, 0, textParam(text.c_str()));
}
inline const char* textOf(std::intptr_t lParam) {
    return paramText(lParam);
}

// WM_VIEW_CONTACTS_LOADED: the list, which the handler may take over (null: none).
inline std::intptr_t sendContactsLoaded(WindowHandle to, std::vector<Contact>& contacts) {
    return sendMessage(to, WM_VIEW_CONTACTS_LOADED, 0, objectParam(&contacts));
}
inline std::vector<Contact>* contactsLoadedOf(std::intptr_t lParam) {
    return paramObject<std::vector<Contact>>(lParam);
}

// WM_CONTACT_ADDED, WM_CONTACT_UPDATED: the contact as it now is (null: none).
inline std::intptr_t sendContact(WindowHandle to, unsigned message, const Contact& contact) {
    return sendMessage(to, message, 0, objectParam(&contact));
}
inline const Contact* contactOf(std::intptr_t lParam) {
    return paramObject<const Contact>(lParam);
}

}  // namespace tellaro
