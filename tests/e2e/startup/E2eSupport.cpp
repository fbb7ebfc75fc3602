/*
 * Starts child programs with chosen environments and output files, and observes them from outside.
 * Process spawns, polls and reaps one child; XServer and ServiceProgram each own a Process and a
 * temporary directory holding its output. Their state is read as text, from those files or from X
 * client commands, so readiness is found by polling with waitFor. XServer::start has to succeed
 * before the window and input methods are of use, since they reach the server through the display
 * number it sets.
 */
#include "E2eSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

extern char** environ;

namespace tellaro::testing {

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. The cast comes first so
    // that the multiplication is done in long long.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after the last sleep. A slow predicate can therefore overrun the timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& outFile, const std::string& errFile)
    : outFile_(outFile), errFile_(errFile) {
    // The environment: ours, with the given names replaced or removed.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // A name present in `env` is dropped here whatever its value; the loop below adds it back
        // only when the value is not empty, which is how "" unsets a variable.
        if (!env.count(name)) environment.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (!value.empty()) environment.push_back(name + "=" + value);
    // These arrays only point into the strings of `environment` and `argv`, so neither vector may
    // change between here and the spawn. Both lists must end with a null pointer.
    std::vector<char*> envp, args;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Only these three: whatever the test process has open (sockets of its services, pipes of
    // its X server) is no business of the child, and would count against its handle limit.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Taken just before the spawn, so times measured from it include the creation of the process.
    startedAt_ = monotonicMs();
    // posix_spawn does not search PATH, so argv[0] has to be a path. After a failure the pid of -1
    // makes wait(), running() and terminate() return at once.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    terminate();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Once the child is reaped its pid may be reused and must not be waited for again; later calls
    // skip the loop and answer from the stored status.
    while (!reaped_) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        // Checked after waitpid, so a zero timeout still polls once; running() relies on that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // Death by a signal gives the same empty result as a time-out. Callers that must tell them
    // apart look at reaped_.
    return std::nullopt;
}

bool Process::running() {
    if (pid_ <= 0 || reaped_) return false;
    // The zero wait reaps a child that has just ended. An empty result alone could also mean a
    // signal ended it, hence the second test.
    return !wait(std::chrono::milliseconds(0)).has_value() && !reaped_;
}

void Process::terminate() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    // A child ended by SIGTERM has no exit code but is reaped, so SIGKILL follows only when it is
    // still there after five seconds.
    if (!wait(std::chrono::seconds(5)).has_value() && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

XServer::XServer() = default;

XServer::~XServer() {
    // The server is ended while dir_, where its output files are, still exists.
    xvfb_.reset();
}

bool XServer::start(std::string* why) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        *why = "Xvfb is not installed (Debian package xvfb)";
        return false;
    }
    // A display number nobody uses, never one this process used before (a server just ended can
    // leave its number unusable for a moment). Tests in parallel start from different places.
    static int next = 200 + static_cast<int>(::getpid() % 500) * 4;
    std::string lastError;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The counter is static and moves on even when a number is skipped. With pid 1234 it
        // starts at 200 + 234 * 4 = 1136.
        const int candidate = next++;
        const std::string lock = "/tmp/.X" + std::to_string(candidate) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(candidate);
        // Either file marks the number as taken, perhaps by a server of another process. A skipped
        // number still uses up one attempt.
        if (::access(lock.c_str(), F_OK) == 0 || ::access(socket.c_str(), F_OK) == 0) continue;
        xvfb_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(candidate), "-screen",
                                     "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
            std::map<std::string, std::string>{}, dir_.file("xvfb.out"), dir_.file("xvfb.err"));
        // Set before the wait, because run() builds DISPLAY from it.
        number_ = candidate;
        // Ready means a client can ask it something.
        const bool answers = waitFor(
            [&] {
                // A server that has died ends the wait early instead of using up the 20 seconds;
                // the check after the wait tells this from a real answer.
                if (!xvfb_->running()) return true;
                int status = -1;
                run("xdotool getdisplaygeometry", &status);
                return status == 0;
            },
            std::chrono::seconds(20));
        if (answers && xvfb_->running()) return true;
        lastError = readFile(dir_.file("xvfb.err"));
        xvfb_.reset();
    }
    *why = "Xvfb did not start: " + lastError;
    return false;
}

std::string XServer::report() const {
    int status = -1;
    run("xdotool getdisplaygeometry", &status);
    return "X server " + display() + (xvfb_ && xvfb_->running() ? " running" : " gone") +
           (status == 0 ? ", answering" : ", not answering") +
           "; its log: " + readFile(dir_.file("xvfb.err"));
}

std::string XServer::run(const std::string& command, int* status) const {
    // This is a shell line: the DISPLAY assignment covers only the first command of a pipeline,
    // and error messages are dropped, so failure shows only in the status or in empty output.
    return runCommand("DISPLAY=" + display() + " " + command + " 2>/dev/null", status);
}

std::string XServer::mainWindowOf(pid_t pid) const {
    // With --all a window must match both the pid and the exact title. Only the first id is used;
    // no match leaves the string empty.
    std::string out = run("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                          " --name '^Tellaro$'");
    std::istringstream lines(out);
    std::string first;
    std::getline(lines, first);
    return first;
}

std::optional<std::pair<int, int>> XServer::positionOf(const std::string& window) const {
    std::string out = run("xdotool getwindowgeometry " + window);
    size_t at = out.find("Position: ");
    if (at == std::string::npos) return std::nullopt;
    int x = 0, y = 0;
    // "Position: 386,121 (screen: 0)" gives 386 and 121; the text after the second number is
    // ignored.
    if (std::sscanf(out.c_str() + at, "Position: %d,%d", &x, &y) != 2) return std::nullopt;
    return std::make_pair(x, y);
}

std::vector<std::string> XServer::stackingTopFirst() const {
    std::vector<std::string> ids;
    std::istringstream lines(run("xwininfo -root -children"));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("0x");
        if (at == std::string::npos || line.find("children") != std::string::npos) continue;
        if (line.find("Root window") != std::string::npos ||
            line.find("Parent window") != std::string::npos ||
            line.find("Window id") != std::string::npos)
            continue;
        // xwininfo lists the children top-most first, with hexadecimal ids. They become decimal to
        // compare equal to xdotool's: 0x400007 becomes "4194311".
        ids.push_back(std::to_string(std::stoul(line.substr(at), nullptr, 16)));
    }
    return ids;
}

void XServer::click(int x, int y, int button) const {
    // xdotool's --sync waits for the pointer to move, which it never does when it is already at
    // the place (the same point clicked twice): then only click.
    const std::string here = run("xdotool getmouselocation --shell");
    // The closing newline keeps Y=12 from matching a pointer at Y=120.
    const std::string target = "X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n";
    if (here.rfind(target, 0) == 0)
        run("xdotool click " + std::to_string(button));
    else
        run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click " +
            std::to_string(button));
}

std::optional<WindowRect> XServer::geometry(const std::string& window) const {
    std::istringstream lines(run("xdotool getwindowgeometry --shell " + window));
    WindowRect r;
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (name == "X") r.x = value, ++found;
        if (name == "Y") r.y = value, ++found;
        if (name == "WIDTH") r.width = value, ++found;
        if (name == "HEIGHT") r.height = value, ++found;
    }
    // All four values are needed; a window that is gone prints none of them, and a partly filled
    // rectangle is not returned.
    if (found != 4) return std::nullopt;
    return r;
}

std::vector<std::string> XServer::visibleWindows(pid_t pid, const std::string& nameRegex) const {
    std::string command = "xdotool search --all --onlyvisible --pid " + std::to_string(pid);
    // The expression stands in single quotes on a shell line, so it must not contain one itself.
    if (!nameRegex.empty()) command += " --name '" + nameRegex + "'";
    std::istringstream lines(run(command));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

ServiceProgram::ServiceProgram(const std::string& binary, const std::string& updateDir,
                               const std::string& logLevel) {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{binary, "--db", database(), "--seed-demo", "--update-dir",
                                 updateDir, "--log-level", logLevel},
        std::map<std::string, std::string>{}, dir_.file("out"), dir_.file("err"));
    ready_ =
        waitFor(
            [&] {
                // Also true when the program has ended, so that a failed start does not wait the
                // full time; the search after the wait decides whether it was really ready.
                return process_->out().find("ready\n") != std::string::npos || !process_->running();
            },
            std::chrono::seconds(20)) &&
        process_->out().find("ready\n") != std::string::npos;
    std::istringstream lines(process_->out());
    for (std::string line; std::getline(lines, line);) {
        // For "web-port=8080" the dash is at 3: the name is "web", and the number starts at 3 + 6
        // = 9, past "-port=".
        size_t dash = line.find("-port=");
        if (dash != std::string::npos)
            ports_[line.substr(0, dash)] = std::stoi(line.substr(dash + 6));
    }
}

int ServiceProgram::port(const std::string& name) const {
    auto it = ports_.find(name);
    // An unknown or unannounced name gives -1, which no real port can be.
    return it == ports_.end() ? -1 : it->second;
}

std::map<std::string, std::string> ServiceProgram::clientEndpoints() const {
    // The web site entry carries its scheme; the others are bare host and port.
    return {{"TELLARO_WEB_SERVICE", hostPort("web")},
            {"TELLARO_SIP_SERVER", hostPort("sip")},
            {"TELLARO_UPDATE_HOST", hostPort("update")},
            {"TELLARO_WEB_SITE", "http://" + hostPort("site")},
            {"TELLARO_BANNER_HOST", hostPort("banner")}};
}

std::string ServiceProgram::log() const {
    return process_->err();
}

std::string ServiceProgram::output() const {
    // All of standard output comes first, then standard error, so the order of lines across the
    // two is not their order in time.
    return process_->out() + process_->err();
}

}  // namespace tellaro::testing
