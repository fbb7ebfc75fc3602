// A bare TCP listener on loopback that plays a web service from a script: it records every
// request byte for byte and answers each with the next scripted action.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::testing {

struct RecordedRequest {
    std::string raw;   // everything that arrived
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;
    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
    // The value of the first header with this name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct ScriptedAction {
    enum Kind { Respond, Hang, Close } kind = Respond;
    std::string bytes;  // the raw answer for Respond
};

class RawHttpListener {
  public:
    RawHttpListener();
    // On another loopback address (e.g. "127.0.0.2") and a given port (0: any free one).
    RawHttpListener(const std::string& address, int port);
    ~RawHttpListener();
    RawHttpListener(const RawHttpListener&) = delete;
    RawHttpListener& operator=(const RawHttpListener&) = delete;

    int port() const { return port_; }

    // The next requests get these, in order; once they are used up, a 404 with an empty body.
    void respond(int status, const std::string& body,
                 const std::string& contentType = "application/json");
    void respondRaw(std::string bytes);
    void hang();   // accept the request and never answer
    void close();  // read the request and close without an answer

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;

    // An HTTP/1.1 answer with Content-Length.
    static std::string answer(int status, const std::string& body,
                              const std::string& contentType = "application/json");

  private:
    void run();
    ScriptedAction nextAction();

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::deque<ScriptedAction> script_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> held_;  // connections that never get an answer
    std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then released).
int unusedPort();

}  // namespace tellaro::testing
