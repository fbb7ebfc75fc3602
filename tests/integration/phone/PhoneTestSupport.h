// What the SIP engine's tests share: SIPp as the far end (a child process with its message log),
// windows that record the engine's messages, and the main window's part of the sign-in.
#pragma once

#include <sys/types.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Pump.h"
#include "TestUtil.h"
#include "platform/WindowMessages.h"

namespace tellaro::testing {

// A TCP port on `address` that nothing holds right now.
int freeTcpPort(const std::string& address = "127.0.0.1");

// TCP sockets of this process that listen.
int listeningSockets();

// One SIP message from SIPp's log.
struct LoggedMessage {
    bool received = false;  // by SIPp (so: sent by the engine)
    std::string text;       // the whole message, bytes as on the wire
    std::string firstLine() const;
    std::string header(const std::string& name) const;  // first value; "" when absent
    std::string body() const;
    bool isRequest(const std::string& method) const;
    bool isResponse(int status) const;
    std::string cseqMethod() const;
};

// SIPp running one scenario on a loopback port.
class Sipp {
  public:
    struct Options {
        std::string scenario;  // file name inside the scenario folder
        std::string address = "127.0.0.1";
        std::string transport = "t1";  // SIPp's -t: t1 (TCP) or u1 (UDP)
        int port = 0;                  // 0: a free one
        int calls = 0;                 // -m; 0 = not given
        std::string remote;            // "host:port" for client scenarios
        // {{name}} in the scenario file replaced by value before SIPp reads it (SIPp takes no
        // keywords in status lines and time-outs).
        std::vector<std::pair<std::string, std::string>> keys;
        std::vector<std::string> extra;
    };
    // A server scenario with its -key values.
    static Options server(std::string scenario,
                          std::vector<std::pair<std::string, std::string>> values = {});
    explicit Sipp(Options options);
    ~Sipp();  // ends SIPp if it still runs
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;

    bool start();
    int port() const { return options_.port; }
    // Waits for SIPp to end by itself; its exit status (0: every call of the scenario passed),
    // or -1 on time-out.
    int wait(std::chrono::milliseconds timeout);
    bool running();
    void stop();
    std::vector<LoggedMessage> messages() const;
    // Messages SIPp received that are requests with this method.
    std::vector<LoggedMessage> received(const std::string& method) const;
    // Waits until SIPp has received `count` requests of `method`.
    bool waitForReceived(const std::string& method, size_t count,
                         std::chrono::milliseconds timeout);
    // Waits until SIPp has sent `count` requests of `method`.
    bool waitForSent(const std::string& method, size_t count, std::chrono::milliseconds timeout);
    std::string output() const;
    // Every logged message, for failure reports.
    std::string dump() const;

  private:
    Options options_;
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A window that records every message it gets (text parameters copied while handled).
class RecordingWindow : public MessageTarget {
  public:
    struct Entry {
        unsigned message = 0;
        std::uintptr_t wParam = 0;
        std::intptr_t lParam = 0;
        std::string wText, lText;
    };
    RecordingWindow();
    ~RecordingWindow() override;
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam) override;
    WindowHandle handle() const { return handle_; }
    std::vector<Entry> entries() const;
    int count(unsigned message) const;
    void clear();
    // When set, runs on the window thread for each message before it is recorded.
    std::function<void(unsigned, std::uintptr_t, std::intptr_t)> onMessage;
    bool textParams = false;  // copy wParam/lParam as texts

  private:
    WindowHandle handle_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace tellaro::testing
