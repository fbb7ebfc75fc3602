/*
 * Drives one TCP socket from loop events: an event reaches onFd, then handle, which settles a
 * pending connect, flushes queued output and reads input into the framer. What the framer yields
 * is dispatched by deliver to the handlers, and some items are answered through send. A handler
 * may close the connection in mid-call, so the code tests fd_ again after calling out; fd_ at -1
 * is the shared mark of a closed connection. Failures go through fail, which releases everything
 * before it reports. The keep-alive and deadline timers end in fail as well, holding only weak
 * references.
 */
#include "sipcore/Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include "sipcore/Re.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tellaro::sipcore {

namespace {

// Ids start at 1 and are not reused when a connection ends, unlike descriptor numbers, which the
// kernel hands out again. It is atomic so that connections made on different threads still get
// distinct ids.
std::atomic<std::uint64_t> g_nextId{1};

constexpr size_t kReadChunk = 16384;
constexpr long long kSleepThresholdMs = 2000;

Endpoint endpointOf(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(a.sin_port)};
}

long long clockMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The time asleep is how much further the boot-time clock moved than the monotonic one. With
// monotonic going from 1000 to 16000 and boot time from 5000 to 65000, the result is 60000 - 15000
// = 45000 ms, above the 2000 ms threshold. Small differences from reading the two clocks one after
// the other stay below it.
bool sleptBetween(long long monotonicBefore, long long bootBefore, long long monotonicNow,
                  long long bootNow) {
    long long suspended = (bootNow - bootBefore) - (monotonicNow - monotonicBefore);
    return suspended > kSleepThresholdMs;
}

Connection::Connection(int fd, const Endpoint& peer, Framer::Role role, const MessageLimits& limits,
                       Handlers handlers)
    : fd_(fd),
      peer_(peer),
      framer_(role, limits),
      limits_(limits),
      handlers_(std::move(handlers)),
      id_(g_nextId++) {
    // In open() the connect has already been issued, so the kernel can have chosen the local
    // address by now. If the call fails, local_ stays empty, and for an outgoing connection
    // handle() reads it again once connected.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        local_ = endpointOf(local);
}

std::shared_ptr<Connection> Connection::open(const Endpoint& peer, Framer::Role role,
                                             const MessageLimits& limits, Handlers handlers,
                                             int* err) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(peer.port));
    if (inet_pton(AF_INET, peer.address.c_str(), &to.sin_addr) != 1) {
        if (err) *err = EINVAL;
        return nullptr;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = errno;
        return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket EINPROGRESS means the connect goes on in the background; its
    // outcome is collected in handle(). Other errors are final here, and the descriptor is closed
    // because no Connection owns it yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        if (err) *err = errno;
        ::close(fd);
        return nullptr;
    }
    // The object must belong to a shared_ptr before watch() registers it, since onFd calls
    // shared_from_this(). From here on the Connection owns fd and closes it.
    std::shared_ptr<Connection> c(new Connection(fd, peer, role, limits, std::move(handlers)));
    c->wantWrite_ = true;  // writable once connected
    c->watch();
    return c;
}

std::shared_ptr<Connection> Connection::adopt(int fd, const Endpoint& peer, Framer::Role role,
                                              const MessageLimits& limits, Handlers handlers) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Connection> c(new Connection(fd, peer, role, limits, std::move(handlers)));
    // An accepted socket is already connected, so the first send() may write at once and no write
    // event is awaited. The established handler is not called on this path.
    c->established_ = true;
    c->watch();
    return c;
}

Connection::~Connection() {
    close();
}

// The loop gets a bare pointer, not a reference that keeps the object alive, so close() must
// remove the registration before the object goes. Call this again whenever wantWrite_ changes, as
// the loop does not see the flag itself.
void Connection::watch() {
    if (fd_ < 0) return;
    re().fd_listen(fd_, FD_READ | (wantWrite_ ? FD_WRITE : 0), &Connection::onFd, this);
}

// May be called repeatedly, and the destructor relies on that. Each descriptor leaves the loop
// before it is closed; otherwise the kernel could reuse the number while the loop still tied it to
// this object. Unsent output is dropped.
void Connection::close() {
    headTimer_.cancel();
    idleTimer_.cancel();
    pongTimer_.cancel();
    if (keepAliveFd_ >= 0) {
        re().fd_close(keepAliveFd_);
        ::close(keepAliveFd_);
        keepAliveFd_ = -1;
    }
    if (fd_ >= 0) {
        re().fd_close(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    out_.clear();
}

// Closing comes first, so the handler finds isOpen() false and a nested fail() returns at the top.
// That also keeps one failure from being reported twice.
void Connection::fail(int err) {
    if (fd_ < 0) return;
    close();
    if (handlers_.closed) handlers_.closed(err);
}

bool Connection::send(const std::string& bytes) {
    if (fd_ < 0) return false;
    out_ += bytes;
    // The cap of 1048576 bytes is tested before any write and covers bytes queued while still
    // connecting. Reaching it exactly is allowed; one byte more ends the connection with ENOBUFS.
    if (out_.size() > kSendQueueCap) {
        fail(ENOBUFS);
        return false;
    }
    if (established_) flush();
    // flush() may have failed the connection, so success is judged by whether the socket is still
    // open, not by whether the bytes have left.
    return fd_ >= 0;
}

void Connection::flush() {
    while (fd_ >= 0 && !out_.empty()) {
        // The kernel may take only part of the queue; the part taken is erased and the loop tries
        // the rest. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail(errno);
            return;
        }
        out_.erase(0, static_cast<size_t>(n));
    }
    if (fd_ < 0) return;
    // Write events are wanted only while output is left over. Keeping them on with an empty queue
    // would wake the loop over and over, as an idle socket is nearly always writable.
    bool want = !out_.empty();
    if (want != wantWrite_) {
        wantWrite_ = want;
        watch();
    }
}

void Connection::onFd(int flags, void* arg) {
    auto* c = static_cast<Connection*>(arg);
    // A handler may drop the owner's last reference; keep the object for this call.
    std::shared_ptr<Connection> self = c->shared_from_this();
    c->handle(flags);
}

void Connection::handle(int flags) {
    // The first write or error event ends the connect attempt, and SO_ERROR tells how: 0 means
    // connected, otherwise it is the errno of the failed connect.
    if (!established_ && (flags & (FD_WRITE | FD_EXCEPT))) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            fail(error);
            return;
        }
        established_ = true;
        sockaddr_in local{};
        socklen_t localLen = sizeof local;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
            local_ = endpointOf(local);
        // The handler may send, which now writes directly, or close the connection; hence the test
        // of fd_ before the output queued during the connect is flushed.
        if (handlers_.established) handlers_.established();
        if (fd_ < 0) return;
        flush();
        if (fd_ < 0) return;
        if (out_.empty() && wantWrite_) {
            wantWrite_ = false;
            watch();
        }
    }
    if (fd_ >= 0 && (flags & FD_WRITE) && established_) flush();
    if (fd_ >= 0 && (flags & (FD_READ | FD_EXCEPT)) && established_) readSome();
}

void Connection::readSome() {
    char buffer[kReadChunk];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero bytes mean the peer ended its side in order, reported as err 0 to set it apart from a
    // socket error.
    if (n == 0) {
        fail(0);
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail(errno);
        return;
    }
    framer_.feed(buffer, static_cast<size_t>(n));
    deliver();
    // Deadlines are set after delivery, when the framer's leftover shows whether a message is
    // still unfinished. A handler may have closed the connection meanwhile, and then no timer may
    // be started.
    if (fd_ >= 0) armDeadlines();
}

// One read can hold several messages, so this runs until the framer has nothing whole left. Inside
// the switch, continue goes on with the outer loop, where fd_ is tested before the next item.
void Connection::deliver() {
    for (;;) {
        if (fd_ < 0) return;
        Framer::Item item = framer_.next();
        switch (item.kind) {
            case Framer::Item::Kind::None:
                return;
            case Framer::Item::Kind::Ping:
                send("\r\n");
                continue;
            case Framer::Item::Kind::Pong:
                pongTimer_.cancel();
                if (handlers_.pong) handlers_.pong();
                continue;
            case Framer::Item::Kind::Refused: {
                int status = item.check.status;
                std::string reason = item.check.reason;
                std::string answer = refusalText(item.check, status, reason, userAgent_);
                if (!answer.empty()) send(answer);
                if (handlers_.refused) handlers_.refused(status, reason);
                if (item.fatal) {
                    // What follows cannot be told apart from the rest of this message.
                    if (fd_ >= 0) fail(EBADMSG);
                    return;
                }
                continue;
            }
            case Framer::Item::Kind::Message: {
                std::unique_ptr<SipMessage> message = SipMessage::decode(item.bytes);
                if (!message) {
                    // The framer accepted the head but the parser did not, so the head is checked
                    // again just to collect the header values that the 400 answer has to repeat.
                    // The stream stays in step, as the whole message was already taken out, and
                    // reading goes on.
                    HeadCheck check = checkHead(item.bytes, true, limits_);
                    std::string answer = refusalText(check, 400, "Bad Request", userAgent_);
                    if (!answer.empty()) send(answer);
                    if (handlers_.refused) handlers_.refused(400, "Bad Request");
                    continue;
                }
                if (handlers_.message) handlers_.message(std::move(message));
                continue;
            }
        }
    }
}

void Connection::setDeadlines(unsigned headMs, unsigned idleMs) {
    headMs_ = headMs;
    idleMs_ = idleMs;
    armDeadlines();
}

void Connection::armDeadlines() {
    if (idleMs_) {
        // Each arming restarts the idle time from zero. The timer holds a weak reference so that a
        // pending deadline does not keep a dropped connection alive.
        std::weak_ptr<Connection> weak = weak_from_this();
        idleTimer_.start(idleMs_, [weak] {
            if (auto c = weak.lock()) c->fail(ETIMEDOUT);
        });
    }
    if (!headMs_) return;
    if (!framer_.partial()) {
        headTimer_.cancel();
    } else if (!headTimer_.active()) {
        // Counted from the first byte of the message, not the last: a slow sender gains nothing.
        std::weak_ptr<Connection> weak = weak_from_this();
        headTimer_.start(headMs_, [weak] {
            if (auto c = weak.lock()) c->fail(ETIMEDOUT);
        });
    }
}

bool Connection::startKeepAlive(unsigned intervalMs, unsigned pongTimeoutMs,
                                std::function<void()> slept) {
    if (fd_ < 0) return false;
    if (intervalMs == 0) {
        if (keepAliveFd_ >= 0) {
            // An all-zero timer value disarms the timerfd. The descriptor stays open and
            // registered, so a later call can set a new interval on it.
            itimerspec off{};
            ::timerfd_settime(keepAliveFd_, 0, &off, nullptr);
        }
        pongTimer_.cancel();
        return true;
    }
    if (keepAliveFd_ < 0) {
        keepAliveFd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (keepAliveFd_ < 0) return false;
        re().fd_listen(keepAliveFd_, FD_READ, &Connection::onKeepAliveFd, this);
    }
    itimerspec spec{};
    // The interval is split into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000
    // ns. The first tick comes after one full interval.
    spec.it_value.tv_sec = intervalMs / 1000;
    spec.it_value.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000;
    spec.it_interval = spec.it_value;
    ::timerfd_settime(keepAliveFd_, 0, &spec, nullptr);
    pongTimeoutMs_ = pongTimeoutMs;
    slept_ = std::move(slept);
    lastMonotonicMs_ = clockMs(CLOCK_MONOTONIC);
    lastBootMs_ = clockMs(CLOCK_BOOTTIME);
    return true;
}

void Connection::onKeepAliveFd(int, void* arg) {
    auto* c = static_cast<Connection*>(arg);
    std::shared_ptr<Connection> self = c->shared_from_this();
    c->keepAliveTick();
}

void Connection::keepAliveTick() {
    uint64_t expirations = 0;
    // Reading resets the expiry count; without it the descriptor would stay readable and the loop
    // would keep calling.
    if (::read(keepAliveFd_, &expirations, sizeof expirations) < 0) return;
    long long mono = clockMs(CLOCK_MONOTONIC);
    long long boot = clockMs(CLOCK_BOOTTIME);
    bool slept = sleptBetween(lastMonotonicMs_, lastBootMs_, mono, boot);
    // The readings are stored before slept_ is called, so one suspend is reported once. After that
    // call nothing of this tick follows, since the callback may have closed the connection.
    lastMonotonicMs_ = mono;
    lastBootMs_ = boot;
    if (slept && slept_) {
        slept_();
        return;
    }
    // While a pong is awaited no second ping goes out, so the running timeout is not pushed back
    // by later ticks.
    if (!established_ || pongTimer_.active()) return;
    send("\r\n\r\n");
    if (fd_ < 0 || pongTimeoutMs_ == 0) return;
    std::weak_ptr<Connection> weak = weak_from_this();
    pongTimer_.start(pongTimeoutMs_, [weak] {
        if (auto c = weak.lock()) c->fail(ETIMEDOUT);
    });
}

}  // namespace tellaro::sipcore
