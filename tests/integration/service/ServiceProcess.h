// tellaro-service started as a developer or a script runs it, in a process of its own: its
// standard output read for the ports and "ready", its log in a file, optionally with a lowered
// file-handle limit (as `ulimit -n` would set it) and extra environment variables.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tellaro::testing {

class ServiceProcess {
  public:
#ifdef TELLARO_SERVICE_BINARY
    explicit ServiceProcess(std::vector<std::string> args,
                            std::string binary = TELLARO_SERVICE_BINARY)
#else
    ServiceProcess(std::vector<std::string> args, std::string binary)
#endif
        : args_(std::move(args)), binary_(std::move(binary)) {
    }
    ~ServiceProcess() {
        stop();
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Before start: the soft and hard limit of open files in the service's process.
    void limitOpenFiles(rlim_t limit) {
        openFiles_ = limit;
    }
    // Before start: NAME=VALUE added to its environment.
    void setEnv(const std::string& assignment) {
        env_.push_back(assignment);
    }

    // Starts it and waits for "ready"; false when it exits or says nothing in time.
    bool start(const std::string& errFile) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<char*> argv;
        argv.push_back(binary_.data());
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
        for (const auto& e : env_) envStrings.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        const rlim_t files = openFiles_;
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        if (pid_ == 0) {
            // Only what is safe between fork and exec in a process with threads.
            ::dup2(out[1], 1);
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            if (files != 0) {
                rlimit limit{files, files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        outFd_ = out[0];
        // Lines until "ready"; a program that exits or stays silent for 60 s has failed.
        std::string pending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{outFd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(outFd_, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                size_t eq = line.find("-port=");
                if (eq != std::string::npos)
                    ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 6));
                if (line == "ready") {
                    port = ports["web"];
                    return port > 0;
                }
            }
        }
        return false;
    }

    // SIGTERM and the exit status (-1 when it did not exit within the budget).
    int stop() {
        if (!running()) return exitStatus_;
        ::kill(pid_, SIGTERM);
        exitStatus_ = waitFor(std::chrono::seconds(30));
        if (exitStatus_ == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
        return exitStatus_;
    }

    // True while the process has not exited (one that has is reaped, its status kept).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
        return false;
    }
    pid_t pid() const {
        return pid_;
    }

    // Resident memory in KiB (from /proc), 0 when it cannot be read.
    long rssKiB() const {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
        if (!f) return 0;
        char line[256];
        long kib = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
        std::fclose(f);
        return kib;
    }

    // Open file handles of the process (entries of /proc/PID/fd).
    int openFiles() const {
        std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        int n = 0;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ++n;
            ::closedir(d);
        }
        return n;
    }

    int port = 0;                      // the web interface
    std::map<std::string, int> ports;  // "web", "sip", "update", "site", "banner"

  private:
    int waitFor(std::chrono::seconds budget) {
        auto deadline = std::chrono::steady_clock::now() + budget;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::vector<std::string> args_;
    std::string binary_;
    std::vector<std::string> env_;
    rlim_t openFiles_ = 0;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int exitStatus_ = -1;
};

}  // namespace tellaro::testing
