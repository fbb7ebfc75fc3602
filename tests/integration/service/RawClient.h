// HTTP as an attacker or a plain client writes it, byte for byte, over TCP from a loopback address
// of the caller's choice (127.0.0.2, 127.0.0.3...: every 127.x.y.z is this machine), so that one
// test can play many peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <json/json.h>

namespace tellaro::testing {

// A connection to 127.0.0.1:port from `from`; -1 when it cannot be made.
inline int connectFrom(const std::string& from, int port, const std::string& to = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends everything; false when the peer stops taking it (closed, reset).
inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What arrives until the peer closes, `wait` passes, or `limit` bytes came.
inline std::string readUntilClosed(int fd, std::chrono::milliseconds wait,
                                   size_t limit = 1u << 20) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    while (data.size() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

struct RawAnswer {
    int status = 0;  // 0: no answer at all
    std::string head;
    std::string body;
    Json::Value json() const {
        Json::Value v;
        Json::Reader().parse(body, v);
        return v;
    }
    std::string header(const std::string& name) const {
        std::string lowerHead;
        for (char c : head)
            lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n";
        for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += ":";
        size_t at = lowerHead.find(key);
        if (at == std::string::npos) return {};
        size_t start = at + key.size();
        size_t end = head.find("\r\n", start);
        std::string value = head.substr(start, end - start);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
};

inline RawAnswer parseAnswer(const std::string& data) {
    RawAnswer a;
    // Interim "100 Continue" answers come before the real one.
    size_t start = 0;
    while (data.compare(start, 12, "HTTP/1.1 100") == 0) {
        size_t end = data.find("\r\n\r\n", start);
        if (end == std::string::npos) return a;
        start = end + 4;
    }
    int status = 0;
    if (std::sscanf(data.c_str() + start, "HTTP/1.%*d %d", &status) != 1) return a;
    a.status = status;
    size_t end = data.find("\r\n\r\n", start);
    a.head = data.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
    if (end != std::string::npos) a.body = data.substr(end + 4);
    return a;
}

// One request with a Content-Length body (none when `body` is empty and the method is not POST).
inline std::string requestText(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& headers = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + body;
}

// Sends `request` from `from` and reads the answer (the service closes after each).
inline RawAnswer exchange(const std::string& from, int port, const std::string& request,
                          std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    int fd = connectFrom(from, port);
    if (fd < 0) return {};
    RawAnswer answer;
    if (sendAll(fd, request)) answer = parseAnswer(readUntilClosed(fd, wait));
    ::close(fd);
    return answer;
}

// POST /security from `from`: the answer as it came.
inline RawAnswer signInFrom(const std::string& from, int port, const std::string& user,
                            const std::string& password) {
    Json::Value body;
    body["username"] = user;
    body["password"] = password;
    return exchange(from, port, requestText("POST", "/security", Json::FastWriter().write(body)));
}

}  // namespace tellaro::testing
