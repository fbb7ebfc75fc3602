// The usual termination signals (SIGTERM from a desktop logging out or a service manager, SIGHUP
// when the session or terminal goes, SIGINT from Ctrl-C) as a request to leave the orderly way
// instead of an end on the spot. The first signal is handed to the window thread; a second one
// ends the process at once, and so does the first when the orderly way has not finished within
// the grace period.
#pragma once

#include <chrono>
#include <functional>

class QObject;

namespace tellaro::termination {

// Installs the handlers. `onRequest` runs on `context`'s thread with the signal number.
void install(QObject* context, std::function<void(int)> onRequest, std::chrono::milliseconds grace);

// The signal that asked the process to end, or 0.
int requestedBy();
inline bool requested() {
    return requestedBy() != 0;
}

// Ends the process as the signal would have: the default action, so that whoever started the
// program sees it ended by that signal.
[[noreturn]] void endBySignal(int signal);

}  // namespace tellaro::termination
