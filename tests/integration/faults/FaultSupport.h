// What the fault tests measure besides the program's own state: the process's threads, memory and
// open files, and how quickly the window thread handles work handed to it while a fault lasts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::testing {

// Figures of this process from /proc/self.
struct ProcessFigures {
    int threads = 0;
    long rssKb = 0;
    int fds = 0;
};
ProcessFigures processFigures();
std::string describe(const ProcessFigures& figures);

// True in a build with AddressSanitizer or ThreadSanitizer (their own memory bookkeeping grows
// the resident size by design, so memory figures there are printed, not judged).
bool sanitizerBuild();

// Hands a small job to the window thread every 20 ms from a thread of its own and keeps the
// longest time one took to run. A window thread that stops handling events (blocked in a network
// exchange, say) shows up as a long wait. The window thread must keep running its events while
// this measures (the tests wait by pumping them).
class UiResponsiveness {
  public:
    UiResponsiveness();
    ~UiResponsiveness();
    UiResponsiveness(const UiResponsiveness&) = delete;
    UiResponsiveness& operator=(const UiResponsiveness&) = delete;

    // The longest wait so far (a job still waiting counts with its wait up to now).
    std::chrono::milliseconds worst() const;
    int probes() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A bound on the window thread's waits that no correct program comes near on a loaded machine,
// and that a window thread blocked in a network exchange (seconds) goes past.
constexpr std::chrono::milliseconds kResponsiveBound{2500};

// A request as the server sends it over the client's connection (sent by a proxy's
// injectToClient): `method` to `account`, with Call-ID and tag `id` (the branch from both), the
// given header lines (each without its CRLF) and `body`.
std::string serverRequest(const std::string& method, const std::string& account,
                          const std::string& id, int cseq, const std::vector<std::string>& headers,
                          const std::string& body = {});

// A SIPp scenario of this folder, named as the phone tests' SIPp runner takes it (relative to
// their own scenario folder, which sits beside this one).
inline std::string faultScenario(const std::string& name) {
    return "../../faults/sipp/" + name;
}

}  // namespace tellaro::testing
