// Values many parts of the program read and write directly: who is signed in, where the service
// lives, which phase the user interface is in, and the windows that receive messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/WindowHandle.h"

namespace tellaro {

// A text written and read by several threads at once. Each read gets a whole value.
class SharedText {
  public:
    explicit SharedText(std::string initial = {}) : value_(std::move(initial)) {}
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return value_.empty();
    }
    operator std::string() const { return get(); }
    SharedText& operator=(std::string value) {
        set(std::move(value));
        return *this;
    }

  private:
    mutable std::mutex mutex_;
    std::string value_;
};

// The signed-in identity (GBK texts).
namespace AppSession {
// First the account as typed; after the session check, the decimal account number.
extern SharedText account;
// The password in plain text (memory only; never logged).
extern SharedText password;
// The service token sent in every TOKEN header; "NO" when there is none.
extern SharedText token;
}  // namespace AppSession

// Where the service lives; filled once by initEndpoints before any other thread runs. A host
// whose resolution did not end within kResolveAtStart keeps its name.
namespace AppEndpoints {
extern std::string webServiceHost;  // resolved, or the name
extern std::uint16_t webServicePort;
extern std::string sipHost;  // resolved, or the name
extern std::string sipPort;
extern std::string updateHost;  // resolved, or the name
extern std::uint16_t updatePort;
extern std::string webSiteHost;  // base address of the web pages, e.g. "http://www.example"
extern std::string bannerHost;
extern std::uint16_t bannerPort;
}  // namespace AppEndpoints

// Build-time hosts, then the TELLARO_* overrides from the environment, then name resolution: the
// names are resolved at once on threads of their own, and the start waits for them no longer
// than kResolveAtStart. A name server that does not answer costs glibc 10 s per name; the window
// must not wait for that.
constexpr std::chrono::milliseconds kResolveAtStart{1000};
void initEndpoints();

// The host's resolution as ResolveHost gives it (the first IPv4 address as text, or the name
// itself when it cannot be resolved), from the one under way since start-up or a new one, waiting
// at most `wait`; nothing while it is still under way. With `retryFailed`, a name that could not
// be resolved before is tried again (the network may have come up since).
std::optional<std::string> resolveInTime(const std::string& host, std::chrono::milliseconds wait,
                                         bool retryFailed);

// Phase flags of the user interface and the engine.
namespace AppState {
extern std::atomic<int> loggedIn;
extern std::atomic<bool> online;
extern std::atomic<bool> signingIn;
extern std::atomic<bool> inCall;
}  // namespace AppState

// Windows that receive the program's messages; null until the window exists.
namespace AppWindows {
extern std::atomic<WindowHandle> mainWindow;
extern std::atomic<WindowHandle> callPanel;
extern std::atomic<WindowHandle> dialManager;
extern std::atomic<WindowHandle> dialPad;
extern std::atomic<WindowHandle> contactsView;
extern std::atomic<WindowHandle> recentView;
}  // namespace AppWindows

// Back to the state of a process that has just started: no identity (the token "NO"), every phase
// flag off, no window registered. The endpoints stay. For whoever runs the program more than once
// in one process (the tests); never while a worker runs.
void resetProcessState();

}  // namespace tellaro
