// Running the real programs for end-to-end tests: child processes with their own environment and
// output files, a private X server (Xvfb) with xdotool for input, and the local service program.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScreenPoints.h"
#include "TestUtil.h"

namespace tellaro::testing {

// CLOCK_MONOTONIC in milliseconds (the same clock the program reports its first paint on).
long long monotonicMs();

// A child process; ended (SIGTERM, then SIGKILL) when the object goes.
class Process {
  public:
    // Starts `argv` with the current environment plus `env` (a value of "" unsets), standard
    // output and error going to these files.
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::string& outFile, const std::string& errFile);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    long long startedAtMs() const { return startedAt_; }
    // The exit code (-1 exits read as 255, as the shell shows them), or nothing on time-out or
    // when the process was ended by a signal.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The signal that ended the process (after wait() saw it end), or 0.
    int endedBySignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
    bool running();
    void terminate();
    std::string out() const { return readFile(outFile_); }
    std::string err() const { return readFile(errFile_); }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    long long startedAt_ = 0;
    std::string outFile_, errFile_;
};

// Waits until `pred` holds, polling.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A window's place and size on the screen.
struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
    ScreenPoint centre() const { return {x + width / 2, y + height / 2}; }
};

// A private X server on a free display number of its own choosing.
class XServer {
  public:
    XServer();
    ~XServer();
    // False (with a reason) when Xvfb is not installed or did not start.
    bool start(std::string* why);
    std::string display() const { return ":" + std::to_string(number_); }
    // Runs an X client command on this display; its standard output.
    std::string run(const std::string& command, int* status = nullptr) const;

    // The program's main window of this process (xdotool window id), or "" when none yet.
    std::string mainWindowOf(pid_t pid) const;
    // Top-left corner of a window on the screen.
    std::optional<std::pair<int, int>> positionOf(const std::string& window) const;
    // A window's place and size, or nothing when it is gone.
    std::optional<WindowRect> geometry(const std::string& window) const;
    // The visible windows of process `pid` (xdotool ids), those whose name matches `nameRegex`
    // when one is given.
    std::vector<std::string> visibleWindows(pid_t pid, const std::string& nameRegex = "") const;
    // Window ids of the root's children, top-most first.
    std::vector<std::string> stackingTopFirst() const;
    void click(int x, int y, int button = 1) const;
    // The server's own messages and whether it still runs, for failure reports.
    std::string report() const;

  private:
    TempDir dir_;
    std::unique_ptr<Process> xvfb_;
    int number_ = -1;
};

// The local service program with its ports.
class ServiceProgram {
  public:
    // Starts tellaro-service on a fresh database with the demo accounts; `updateDir` is served
    // under /update/. `logLevel` "info" logs every request and call (what tests read in log()).
    ServiceProgram(const std::string& binary, const std::string& updateDir,
                   const std::string& logLevel = "warn");
    bool ready() const { return ready_; }
    int port(const std::string& name) const;  // "web", "sip", "update", "site", "banner"
    std::string hostPort(const std::string& name) const {  // "127.0.0.1:PORT"
        return "127.0.0.1:" + std::to_string(port(name));
    }
    // The client's endpoint settings (TELLARO_WEB_SERVICE, _SIP_SERVER, _UPDATE_HOST, _WEB_SITE,
    // _BANNER_HOST) pointing at this service.
    std::map<std::string, std::string> clientEndpoints() const;
    std::string database() const { return dir_.file("service.db"); }
    std::string log() const;  // what it wrote to its standard error
    std::string output() const;

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    std::map<std::string, int> ports_;
    bool ready_ = false;
};

}  // namespace tellaro::testing
