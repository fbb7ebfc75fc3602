// One running copy per user and desktop.
//
// The guard is a lock file and a local socket beside it, in a folder only the user can enter. The
// running copy holds the file locked for as long as it lives (the kernel lets go when the process
// ends, however it ends), so a name is never taken over from a copy that is alive. The socket is
// answered by a thread of the guard's own: a second copy gets its answer at once even while the
// window thread of the first is busy (the update check at start, an unregistration wait), and the
// request itself reaches the window thread when that thread is free again. Both, with a spare
// handle for answering when the process has run out of them, are taken first thing at start: a
// copy that cannot check for another does not start. A later copy that reaches the first one asks
// it to show its window (or to put a number into its dial field) and ends; the same socket
// answers the window probe 5037 with 2.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tellaro {

class SingleInstance {
  public:
    // What another copy asked for.
    struct Request {
        enum Kind { Activate, Dial };
        Kind kind = Activate;
        std::string number;  // Dial: digits, "*", "#", a leading "+"
    };
    enum class Claim {
        Owner,      // this copy holds the guard and answers others
        OtherCopy,  // a live copy holds it
        Unchecked,  // it could not be checked (no file handles, no private folder)
    };
    enum class Answer { Done, Closing, Refused, Nobody };

    // `name` defaults to socketName(): product, user and desktop.
    explicit SingleInstance(std::string name = socketName());
    ~SingleInstance();  // stops answering and lets the guard go
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // One copy per user and desktop; TELLARO_INSTANCE_ID lets tests run side by side.
    static std::string socketName();
    // The folder the guard lives in ($XDG_RUNTIME_DIR/tellaro, else /tmp/tellaro-<uid>), made
    // private to the user; "" when no such folder can be had.
    static std::string folder();

    // Takes the guard and starts answering. Requests that arrive before a receiver is set are
    // answered and kept for it.
    Claim claim(std::string* why = nullptr);
    bool owner() const { return lockFd_ >= 0; }

    // Where requests go: `receiver` runs on `context`'s thread. Null, or stopAnswering(): the copy
    // is going away, and others are told so ("closing") until the guard is let go.
    void setReceiver(QObject* context, std::function<void(const Request&)> receiver);
    void stopAnswering();

    // The guard the program claimed at start (null in tests that make their own).
    static SingleInstance* process();
    static void setProcess(SingleInstance* guard);

    // The asking side, for a later copy: sends one request to the copy of `name`.
    static Answer send(const std::string& line, int timeoutMs, std::string* reply = nullptr,
                       const std::string& name = socketName());
    static Answer activate(int timeoutMs = 2000) { return send("activate", timeoutMs); }
    static Answer dial(const std::string& number, int timeoutMs = 2000) {
        return send("dial " + number, timeoutMs);
    }
    // True when a running copy took the activation (this copy then ends).
    static bool activateRunningCopy(int timeoutMs = 2000) {
        return activate(timeoutMs) == Answer::Done;
    }
    // Sends the probe 5037 to a running copy; its answer (2), or -1 when nobody answered.
    static int probeRunningCopy(int timeoutMs = 2000);

    // Paths of the guard's two files for `name`.
    static std::string lockPath(const std::string& name);
    static std::string socketPath(const std::string& name);

  private:
    enum class State { Collecting, Receiving, Closing };
    void run();
    void serve(int fd);
    std::string answer(const std::string& line);
    void deliver(const Request& request);
    void release();

    const std::string name_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int spareFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;

    std::mutex mutex_;
    State state_ = State::Collecting;
    QPointer<QObject> context_;
    std::function<void(const Request&)> receiver_;
    std::vector<Request> pending_;
};

}  // namespace tellaro
