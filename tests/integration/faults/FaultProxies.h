// Stand-ins for a broken network between the client and a real server: TCP and HTTP proxies on
// loopback that pass traffic to the real thing (the local service, SIPp) until told to fail in a
// given way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::testing {

// Takes a proxy's listening socket down and up again. The socket belongs to the proxy's accept
// thread alone: others ask, and wait until that thread has done it.
class ListenSwitch {
  public:
    // Asks for the state and waits until the accept thread has put it in force.
    void request(bool down, int wakeFd);
    // On the accept thread, at every turn: closes or opens `fd` (on `port`) as asked.
    void apply(int& fd, int port);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned asked_ = 0, done_ = 0;
    bool down_ = false;
    bool failed_ = false;
};

// Passes TCP connections to a backend port, byte for byte, in both directions. Stands between
// the SIP engine and its server: cutting the connections is the server closing them, going down
// is the server's host refusing new ones.
class TcpFaultProxy {
  public:
    explicit TcpFaultProxy(int backendPort);
    ~TcpFaultProxy();
    TcpFaultProxy(const TcpFaultProxy&) = delete;
    TcpFaultProxy& operator=(const TcpFaultProxy&) = delete;

    int port() const { return port_; }
    void setBackend(int backendPort) { backend_ = backendPort; }
    // Closes every connection now open, on both sides.
    void cutAll();
    // Down: nothing listens on the port any more (connections are refused). Up: listens again on
    // the same port.
    void setDown(bool down);
    // Connections accepted so far, and those open now.
    int accepted() const { return accepted_; }
    int open() const;

    // Writes `bytes` to the client of the newest open connection, as if the backend sent them,
    // between whole chunks of what the backend sends. False when no connection is open.
    bool injectToClient(const std::string& bytes);
    // Everything the clients sent through the proxy since the last call, in order.
    std::string takeFromClients();
    // A NAT's idle time-out: a connection that carried no byte either way for this long is
    // forgotten, silently: nothing passes any more and neither end is told. 0: never.
    void setIdleForget(std::chrono::milliseconds idle) { idleForgetMs_ = idle.count(); }
    // Connections forgotten so far.
    int forgotten() const { return forgotten_; }

  private:
    struct Pair;
    void acceptLoop();
    void capture(const char* data, size_t size);

    int port_ = 0;
    std::atomic<int> backend_;
    std::atomic<int> accepted_{0};
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    int listenFd_ = -1;  // the accept thread's own, once it runs
    ListenSwitch switch_;
    std::vector<std::shared_ptr<Pair>> pairs_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<long long> idleForgetMs_{0};
    std::atomic<int> forgotten_{0};
    std::mutex captureMutex_;
    std::string captured_;
};

// An HTTP proxy in front of the local service's web half that answers chosen paths with a fault
// instead of the service's answer. One request per connection (the client opens a new one for
// each exchange).
class HttpFaultProxy {
  public:
    enum class Fault {
        None,       // the service's own answer
        Close,      // read the request, close without a word
        Hang,       // read the request, never answer (until the client gives up)
        Error500,   // 500 with a page of text
        Garbage,    // 200 with the given bytes as the body
        Truncated,  // 200 whose body stops short of its Content-Length, then the connection closes
    };

    explicit HttpFaultProxy(int backendPort);
    ~HttpFaultProxy();
    HttpFaultProxy(const HttpFaultProxy&) = delete;
    HttpFaultProxy& operator=(const HttpFaultProxy&) = delete;

    int port() const { return port_; }
    // Points the client's web-service endpoint here.
    void pointClientHere() const;

    // Requests whose path begins with `pathPrefix` get `fault` (the longest matching prefix
    // wins). `body` is the answer of Garbage.
    void setFault(const std::string& pathPrefix, Fault fault, std::string body = {});
    void clearFaults();
    // Down: nothing listens (the service's host refuses connections); up again on the same port.
    void setDown(bool down);

    // Requests seen whose path begins with `pathPrefix`, faulty or not.
    int seen(const std::string& pathPrefix) const;
    // Connections held by Hang that the client has not closed yet.
    int hanging() const { return hanging_; }

  private:
    struct Rule {
        Fault fault = Fault::None;
        std::string body;
    };
    void acceptLoop();
    void serve(int fd);
    Rule ruleFor(const std::string& path) const;

    int port_ = 0;
    int backend_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    int listenFd_ = -1;  // the accept thread's own, once it runs
    ListenSwitch switch_;
    std::map<std::string, Rule> rules_;
    std::vector<std::string> paths_;
    std::atomic<int> hanging_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
};

}  // namespace tellaro::testing
