// Window handles and the program's blocking message delivery, standing in for the platform's
// window messages: every message goes to one window's handler, on the window thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/WindowHandle.h"

namespace tellaro {

// The receiving side: one handler per window, like a message map.
class MessageTarget {
  public:
    virtual ~MessageTarget() = default;
    virtual std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam,
                                        std::intptr_t lParam) = 0;
};

// Registers a window (on the window thread) and returns its new handle.
WindowHandle registerWindow(MessageTarget* target);
// Forgets a window; later messages to its handle are lost and answer 0.
void unregisterWindow(WindowHandle handle);
bool isWindow(WindowHandle handle);

// Delivers a message and returns the handler's result. On the window thread the handler runs
// directly; from any other thread the message is handed to the window thread and the caller
// blocks until it has been handled. A null or dead handle answers 0 without effect. A worker
// thread that has been told to stop sends nothing and gets 0 (see Thread.h).
std::intptr_t sendMessage(WindowHandle handle, unsigned message, std::uintptr_t wParam = 0,
                          std::intptr_t lParam = 0);

// Runs a function on the window thread and waits for it (directly when already there).
void runOnUiThread(const std::function<void()>& fn);
// Queues a function for the window thread without waiting.
void postToUiThread(std::function<void()> fn);
// True on the thread that owns the windows (the Qt application's thread; with no application,
// every thread counts as the window thread).
bool onUiThread();

// After this, messages from other threads are refused (answer 0): the window thread is going away
// and would never handle them. Used at the end of the process.
void shutDownMessaging();

// Texts passed in wParam/lParam point into the sender's buffers; these make that explicit.
inline std::intptr_t textParam(const char* text) {
    return reinterpret_cast<std::intptr_t>(text);
}
inline const char* paramText(std::intptr_t p) {
    return reinterpret_cast<const char*>(p);
}
inline const char* paramText(std::uintptr_t p) {
    return reinterpret_cast<const char*>(p);
}

}  // namespace tellaro
