/*
 * Plays an HTTP host on loopback for tests. One acceptor thread waits on the listening socket and
 * a wake pipe and starts a worker per connection; the worker reads one request, counts its path,
 * copies the answer set for it and sends that. Answers, hit counts, open sockets and the worker
 * list are shared under mutex_; the stop flag and the connection count are atomic. The destructor
 * ends the acceptor first, then the workers.
 */
#include "ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tellaro::testing {
namespace {

// send() may take only part of the buffer, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false return; without it SIGPIPE would end the test process.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(bool listening) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left 0, so the kernel picks a free one at bind() and getsockname() tells which.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::perror("pipe2");
    // A bound socket that does not listen answers a connection with a reset: "refused".
    if (listening) listen();
}

void ScriptedHttpServer::listen() {
    std::lock_guard lock(mutex_);
    // Already accepting: assigning over a running std::thread would terminate the program.
    if (acceptor_.joinable()) return;
    ::listen(listenFd_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // Set before the byte is written, so that the acceptor finds the flag when the pipe wakes it.
    stopping_ = true;
    if (::write(wake_[1], "x", 1) < 0) std::perror("write");
    std::thread acceptor;
    {
        // Moved out under the lock but joined without it, because acceptLoop() takes the same
        // mutex for a new connection.
        std::lock_guard lock(mutex_);
        acceptor = std::move(acceptor_);
    }
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> workers;
    {
        // With the acceptor gone no new worker can appear. Shutting the sockets down ends a recv()
        // or send() that a worker is blocked in; the joins again run without the lock, which
        // handle() needs for its last step.
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        workers = std::move(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ScriptedHttpServer::on(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer; a request already being answered keeps its own copy.
    answers_[path] = std::move(answer);
}

void ScriptedHttpServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    answers_.erase(path);
}

int ScriptedHttpServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void ScriptedHttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void ScriptedHttpServer::handle(int fd) {
    std::string request;
    char buffer[4096];
    // The headers may arrive in pieces. The limit is checked before each read of up to 4096 bytes,
    // so a request can reach 20479 bytes at most.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    std::string path;
    // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, which
    // gives two characters from 4. Without both it stays empty.
    if (size_t sp = request.find(' '); sp != std::string::npos) {
        size_t end = request.find(' ', sp + 1);
        if (end != std::string::npos) path = request.substr(sp + 1, end - sp - 1);
    }
    Answer answer = Answer::of(Mode::NotFound);
    {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    // Sleeps in 10 ms slices so that a long interval does not hold up the destructor; an 8 ms wait
    // therefore takes at least 10 ms. False once the server is stopping.
    auto sleepUnlessStopping = [this](std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stopping_;
    };
    switch (answer.mode) {
        case Mode::Serve:
            if (answer.chunked) {
                sendText(fd,
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: close\r\n\r\n");
                // A body of 2500 bytes goes out as 1000, 1000 and 500, with the hexadecimal sizes
                // 3e8, 3e8 and 1f4.
                for (size_t at = 0; at < answer.body.size(); at += 1000) {
                    const size_t n = std::min<size_t>(1000, answer.body.size() - at);
                    char head[32];
                    std::snprintf(head, sizeof head, "%zx\r\n", n);
                    if (!sendText(fd, head) || !sendAll(fd, answer.body.data() + at, n) ||
                        !sendText(fd, "\r\n"))
                        break;
                }
                sendText(fd, "0\r\n\r\n");
            } else {
                sendText(
                    fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.body.size()) +
                            "\r\nConnection: close\r\n\r\n");
                sendAll(fd, answer.body.data(), answer.body.size());
            }
            break;
        case Mode::NotFound:
            sendText(fd,
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
                     "not found\n");
            break;
        case Mode::Endless: {
            sendText(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            std::string block(64 * 1024, 'x');
            while (!stopping_ && sendText(fd, block)) {
            }
            break;
        }
        case Mode::Trickle:
            sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n");
            for (char c : answer.body)
                if (!sleepUnlessStopping(answer.interval) || !sendAll(fd, &c, 1)) break;
            break;
        case Mode::Silent:
        case Mode::Mute:
            if (answer.mode == Mode::Silent)
                sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
            while (sleepUnlessStopping(std::chrono::milliseconds(100))) {
                char probe;
                // The client gave up: its end of the connection is closed.
                if (::recv(fd, &probe, 1, MSG_DONTWAIT) == 0) break;
            }
            break;
        case Mode::Redirect:
            sendText(fd, "HTTP/1.1 302 Found\r\nLocation: " + answer.location +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    // Unlisted and closed under one lock: otherwise the destructor could shut down a descriptor
    // number already given to something else.
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
}

}  // namespace tellaro::testing
