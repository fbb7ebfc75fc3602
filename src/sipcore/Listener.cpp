/*
 * Binds a non-blocking IPv4 socket, has the loop call back when it is readable, and hands each
 * accepted descriptor with its peer's address to the owner's callback. When accept runs short of
 * handles or memory, the reserve is spent to take and drop one connection, the socket leaves the
 * poll set, and a timer puts it back. open() and close() belong on the loop's thread, as the poll
 * registration and the timer do.
 */
#include "sipcore/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "sipcore/Re.h"

#include <cerrno>
#include <cstring>

namespace tellaro::sipcore {

namespace {

int openReserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Listener::~Listener() {
    close();
}

bool Listener::open(const std::string& address, int port, Accepted accepted, Log log) {
    close();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return false;
    }
    // With port 0 the kernel has chosen the port by now, so the address is read back: asking for 0
    // may leave 40123 in local_.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    local_ = Endpoint{text, ntohs(a.sin_port)};
    fd_ = fd;
    reserve_ = openReserve();
    accepted_ = std::move(accepted);
    log_ = std::move(log);
    re().fd_listen(fd_, FD_READ, &Listener::onFd, this);
    return true;
}

void Listener::close() {
    resume_.cancel();
    if (fd_ >= 0) {
        // Leave the poll set before closing: the kernel may reuse the number for another
        // descriptor, which the loop would then watch in its place.
        re().fd_close(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    if (reserve_ >= 0) {
        ::close(reserve_);
        reserve_ = -1;
    }
}

void Listener::onFd(int, void* arg) {
    static_cast<Listener*>(arg)->acceptSome();
}

// The callback may close this listener, so fd_ is tested again before each accept.
void Listener::acceptSome() {
    // A bounded batch per wake-up keeps one busy listener from starving the rest of the loop.
    for (int i = 0; i < 64 && fd_ >= 0; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd =
            ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These spoil one attempt, not the socket; EAGAIN, from an empty backlog, ends the
            // batch below.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                outOfHandles(errno);
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        accepted_(fd, Endpoint{text, ntohs(peer.sin_port)});
    }
}

void Listener::outOfHandles(int error) {
    // Take the waiting connection with the reserve and close it, so it does not sit in the
    // backlog; then stop listening for a moment, until connections have gone.
    if (reserve_ >= 0) {
        ::close(reserve_);
        reserve_ = -1;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        reserve_ = openReserve();
    }
    if (log_)
        log_(std::string("out of file handles (") + std::strerror(error) +
             "): refusing connections for " + std::to_string(kPauseMs) + " ms");
    // This stops the polling alone: fd_ stays open, and the kernel goes on queueing connections
    // until the timer registers it again.
    re().fd_close(fd_);
    resume_.start(kPauseMs, [this] {
        if (reserve_ < 0) reserve_ = openReserve();
        if (fd_ >= 0) re().fd_listen(fd_, FD_READ, &Listener::onFd, this);
    });
}

}  // namespace tellaro::sipcore
