/*
 * Passes a box to the window thread and brings the answer back to the caller.
 */
#include "platform/MessageBox.h"

#include <atomic>
#include <cstdio>

#include "platform/Codepage.h"
#include "platform/Thread.h"

namespace tellaro {
namespace {
std::atomic<MessageBoxHandler*> g_handler{nullptr};
}

void setMessageBoxHandler(MessageBoxHandler* handler) {
    g_handler.store(handler);
}
MessageBoxHandler* messageBoxHandler() {
    return g_handler.load();
}

int messageBox(WindowHandle owner, std::string_view text, std::string_view caption,
               unsigned flags) {
    if (currentThreadStopRequested()) return mb::IdCancel;
    // Owned copies, since the handler takes std::string.
    std::string t(text), c(caption);
    int answer = mb::IdOk;
    // The lambda writes to this frame's locals, so runOnUiThread must not return before it has
    // run.
    runOnUiThread([&] {
        MessageBoxHandler* handler = g_handler.load();
        if (handler) {
            answer = handler->show(owner, t, c, flags);
        } else {
            // Without a handler the answer stays IdOk.
            std::fprintf(stderr, "[box] %s: %s\n", gbkToUtf8(c).c_str(), gbkToUtf8(t).c_str());
        }
    });
    return answer;
}

}  // namespace tellaro
