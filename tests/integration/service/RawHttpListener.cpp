/*
 * Plays scripted HTTP answers on a listening socket from one background thread that serves one
 * connection at a time. The loop accepts a connection, reads one request, records it, takes the
 * next scripted action, then answers, closes or holds the socket. Callers queue actions and copy
 * out recorded requests under the same mutex the loop uses. A request is recorded before its
 * action runs, so a client that has its answer can count on finding the request in the record. A
 * byte on a pipe ends the loop, and the destructor joins the thread before it closes the
 * descriptors.
 */
#include "RawHttpListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tellaro::testing {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Reads until `fd` has sent a whole request (head and Content-Length body), or 10 s pass.
bool readRequest(int fd, RecordedRequest& request) {
    std::string data;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    char buf[4096];
    for (;;) {
        // headEnd includes the blank line, so an 80-byte head with Content-Length 20 is complete
        // at 100 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + wanted) break;
        pollfd p{fd, POLLIN, 0};
        // Each wait for more bytes gets its own 10 s.
        if (::poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            // The whole buffer is searched again, so a blank line split between two receives is
            // still found.
            size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                headEnd = end + 4;
                request.head = data.substr(0, headEnd);
                // header() searches request.head, which therefore has to be filled first. Without
                // a Content-Length the body counts as empty.
                std::string length = request.header("Content-Length");
                wanted = length.empty() ? 0 : std::stoul(length);
            }
        }
    }
    request.raw = data;
    request.body = data.substr(headEnd, wanted);
    return true;
}

void sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test process. A partial send resumes at off.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    const std::string want = lower(name) + ":";
    // Starting at the first line break skips the request line, so only header lines are compared.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        if (next == std::string::npos) break;
        std::string line = head.substr(pos + 2, next - pos - 2);
        if (lower(line.substr(0, want.size())) == want) {
            std::string value = line.substr(want.size());
            size_t start = value.find_first_not_of(' ');
            return start == std::string::npos ? std::string() : value.substr(start);
        }
        pos = next;
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    // The line break in front and the colon behind anchor the whole name: "Type" does not match
    // inside "Content-Type:".
    return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
}

RawHttpListener::RawHttpListener() : RawHttpListener("127.0.0.1", 0) {}

RawHttpListener::RawHttpListener(const std::string& address, int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("cannot listen on loopback");
    // With port 0 the kernel picks the port at bind, so the real number has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Started last, because run() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

RawHttpListener::~RawHttpListener() {
    // Wakes the poll in run(), which has no timeout. The loop looks at the pipe only between
    // connections.
    char c = 'x';
    (void)!::write(wakeFds_[1], &c, 1);
    thread_.join();
    // Only the loop's thread adds to held_, so after the join no lock is needed.
    for (int fd : held_) ::close(fd);
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

std::string RawHttpListener::answer(int status, const std::string& body,
                                    const std::string& contentType) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

void RawHttpListener::respond(int status, const std::string& body, const std::string& type) {
    respondRaw(answer(status, body, type));
}

void RawHttpListener::respondRaw(std::string bytes) {
    std::lock_guard lock(mutex_);
    script_.push_back({ScriptedAction::Respond, std::move(bytes)});
}

void RawHttpListener::hang() {
    std::lock_guard lock(mutex_);
    script_.push_back({ScriptedAction::Hang, {}});
}

void RawHttpListener::close() {
    std::lock_guard lock(mutex_);
    script_.push_back({ScriptedAction::Close, {}});
}

std::vector<RecordedRequest> RawHttpListener::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t RawHttpListener::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

ScriptedAction RawHttpListener::nextAction() {
    std::lock_guard lock(mutex_);
    // Takes the mutex itself, so run() must have released it after recording the request.
    if (script_.empty()) return {ScriptedAction::Respond, answer(404, "")};
    ScriptedAction a = std::move(script_.front());
    script_.pop_front();
    return a;
}

void RawHttpListener::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before accepting, so a waiting connection does not delay the stop.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        RecordedRequest request;
        if (!readRequest(fd, request)) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        ScriptedAction action = nextAction();
        if (action.kind == ScriptedAction::Hang) {
            // Kept open until destruction, so the client meets silence and not a closed
            // connection.
            held_.push_back(fd);
            continue;
        }
        if (action.kind == ScriptedAction::Respond) sendAll(fd, action.bytes);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

int unusedPort() {
    // The socket is bound to port 0 but never listens, and its number is read before the close
    // releases it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tellaro::testing
