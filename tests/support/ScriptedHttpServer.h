// An HTTP host on loopback that answers each path as the test tells it: the file, nothing found,
// a body without end, a byte at a time, headers and then silence, a redirect. It can also refuse
// connections (bound, not listening) until told to listen. Raw sockets, so that it can misbehave
// in ways a real server library would not.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tellaro::testing {

class ScriptedHttpServer {
  public:
    enum class Mode {
        Serve,     // 200 and the body, with its length (or chunked, see below)
        NotFound,  // 404
        Endless,   // 200 without a length, then bytes until the client gives up
        Trickle,   // 200 with the body's length, one byte every `interval`
        Silent,    // 200 headers, then nothing
        Mute,      // reads the request and never answers
        Redirect,  // 302 to `location`
    };
    struct Answer {
        Mode mode = Mode::Serve;
        std::string body;
        std::string location;
        bool chunked = false;  // Serve: no length, chunked encoding
        std::chrono::milliseconds interval{1000};

        static Answer file(std::string body, bool chunked = false) {
            Answer a;
            a.body = std::move(body);
            a.chunked = chunked;
            return a;
        }
        static Answer of(Mode mode) {
            Answer a;
            a.mode = mode;
            return a;
        }
        static Answer trickle(std::string body, std::chrono::milliseconds interval) {
            Answer a = file(std::move(body));
            a.mode = Mode::Trickle;
            a.interval = interval;
            return a;
        }
        static Answer redirect(std::string location) {
            Answer a = of(Mode::Redirect);
            a.location = std::move(location);
            return a;
        }
    };

    // Bound to a free loopback port; `listening` false refuses connections until listen().
    explicit ScriptedHttpServer(bool listening = true);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    void listen();

    void on(const std::string& path, Answer answer);
    void serve(const std::string& path, const std::string& body) { on(path, Answer::file(body)); }
    void remove(const std::string& path);
    // Requests seen for a path; connections accepted in all.
    int hits(const std::string& path) const;
    int connections() const { return connections_; }

  private:
    void acceptLoop();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tellaro::testing
