// One SIP connection over TCP, run by the loop thread that made it: bytes go in through the
// framer's limits, whole messages come out parsed; what goes out is queued while the socket is
// busy. Keep-alives after RFC 5626: the client sends CRLF CRLF, the server answers CRLF.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sipcore/Framer.h"
#include "sipcore/Loop.h"
#include "sipcore/Message.h"

namespace tellaro::sipcore {

struct Endpoint {
    std::string address;  // dotted IPv4
    int port = 0;
    std::string text() const { return address + ":" + std::to_string(port); }
    bool operator==(const Endpoint& o) const { return port == o.port && address == o.address; }
    bool operator!=(const Endpoint& o) const { return !(*this == o); }
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    struct Handlers {
        std::function<void(std::unique_ptr<SipMessage>)> message;
        // A message refused by the limits or the parser; a request among them was answered.
        std::function<void(int status, const std::string& reason)> refused;
        std::function<void()> established;
        std::function<void()> pong;  // client role: the server answered a keep-alive
        // The connection failed or the peer closed it (err 0). Never after close().
        std::function<void(int err)> closed;
    };

    // Starts connecting to `peer` (non-blocking). Null with `err` set when no socket can be
    // made or the connect fails at once. The local endpoint is known on return.
    static std::shared_ptr<Connection> open(const Endpoint& peer, Framer::Role role,
                                            const MessageLimits& limits, Handlers handlers,
                                            int* err);
    // Takes an accepted socket.
    static std::shared_ptr<Connection> adopt(int fd, const Endpoint& peer, Framer::Role role,
                                             const MessageLimits& limits, Handlers handlers);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues bytes (sent in order once connected). False when closed or when the peer has
    // stopped reading and the queue outgrew its cap (the connection then fails).
    bool send(const std::string& bytes);
    // Closes without calling `closed`.
    void close();
    // Closes and reports `err` through `closed`.
    void fail(int err);

    bool isOpen() const { return fd_ >= 0; }
    bool established() const { return established_; }
    const Endpoint& local() const { return local_; }
    const Endpoint& peer() const { return peer_; }
    std::uint64_t id() const { return id_; }

    // Written into the refusals this connection sends.
    void setUserAgent(std::string userAgent) { userAgent_ = std::move(userAgent); }

    // Client: CRLF CRLF every `intervalMs` (0: none); no answer within `pongTimeoutMs` fails
    // the connection (ETIMEDOUT). The interval runs on the boot-time clock, so the first tick after
    // a suspend comes at once; `slept` is told when the machine slept since the last tick.
    bool startKeepAlive(unsigned intervalMs, unsigned pongTimeoutMs, std::function<void()> slept);
    // Server: a message must be whole within `headMs` of its first byte, and a connection with
    // nothing for `idleMs` is closed (0: no limit).
    void setDeadlines(unsigned headMs, unsigned idleMs);

    static constexpr size_t kSendQueueCap = 1 << 20;

  private:
    Connection(int fd, const Endpoint& peer, Framer::Role role, const MessageLimits& limits,
               Handlers handlers);
    static void onFd(int flags, void* arg);
    static void onKeepAliveFd(int flags, void* arg);
    void handle(int flags);
    void readSome();
    void deliver();
    void flush();
    void watch();
    void keepAliveTick();
    void armDeadlines();

    int fd_ = -1;
    Endpoint local_, peer_;
    Framer framer_;
    MessageLimits limits_;
    Handlers handlers_;
    std::string userAgent_;
    std::string out_;
    bool established_ = false;
    bool wantWrite_ = false;
    std::uint64_t id_ = 0;

    int keepAliveFd_ = -1;
    unsigned pongTimeoutMs_ = 0;
    std::function<void()> slept_;
    long long lastMonotonicMs_ = 0, lastBootMs_ = 0;
    Timer pongTimer_;

    unsigned headMs_ = 0, idleMs_ = 0;
    Timer headTimer_, idleTimer_;
};

// Whether the machine slept between two readings of the monotonic and the boot-time clocks (the
// boot-time clock goes on during a suspend; the monotonic one does not).
bool sleptBetween(long long monotonicBefore, long long bootBefore, long long monotonicNow,
                  long long bootNow);

}  // namespace tellaro::sipcore
