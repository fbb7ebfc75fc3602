/*
 * Loopback proxies that stand between a client and a backend and disturb the traffic on demand:
 * one relays raw TCP bytes, the other reads a single HTTP request per connection and answers it by
 * rule. Each runs an accept loop on its own thread and gives an accepted connection a further
 * thread. While that loop runs it alone opens and closes the listening socket; other threads ask
 * through a ListenSwitch and wake it with a byte in a pipe. Teardown keeps an order: stop the
 * loop, join the connection threads, then close the remaining descriptors.
 */
#include "FaultProxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/AppState.h"

namespace tellaro::testing {

namespace {

// Port 0 lets the kernel choose a free port. SO_REUSEADDR matters when a fixed port is opened
// again while old connections on it are still winding down. On failure the result is -1 and no
// descriptor stays open.
int listenSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel which port a bind to port 0 received. The proxies keep the number, so a listener
// that was taken down comes back at the same address.
int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One send may take just part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a peer that has gone into a false result instead of a SIGPIPE that would end
// the process.
bool sendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of a header in a request head ("" when absent).
std::string headerValue(const std::string& head, const std::string& name) {
    // The leading line break ties the name to the start of a line: a search for "Length" does not
    // match inside "Content-Length". Lowering keeps the text's length, so positions found in the
    // lowered copy hold in the original.
    const std::string want = "\r\n" + lower(name) + ":";
    const std::string low = lower(head);
    size_t at = low.find(want);
    if (at == std::string::npos) return {};
    size_t start = at + want.size();
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    // For a value of blanks alone the search gives npos, and the erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// Reads one request (head and Content-Length body) within 10 s.
bool readRequest(int fd, std::string& head, std::string& body) {
    std::string data;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    char buf[8192];
    // One deadline covers the whole request, so a client that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Tested before the poll: a body that came in the same read as the head must not wait for
        // more bytes. With a head of 100 bytes and a Content-Length of 20, reading ends at 120.
        if (headEnd != std::string::npos && data.size() >= headEnd + wanted) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                headEnd = end + 4;
                head = data.substr(0, headEnd);
                const std::string length = headerValue(head, "Content-Length");
                wanted = length.empty() ? 0 : std::stoul(length);
            }
        }
    }
    // Bytes past the announced length are dropped; one request per connection is served.
    body = data.substr(headEnd, wanted);
    return true;
}

// The head with "Connection: close" in place of any Connection header of its own.
std::string closingHead(const std::string& head) {
    std::string out;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        // The blank line ends the head, and the return below puts it back after the new header.
        // Closing matters to the relay in serve, which takes the backend's close as the end of the
        // reply.
        if (line.empty()) break;
        if (lower(line).rfind("connection:", 0) == 0) continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

std::string answer(int status, const char* reason, const std::string& type,
                   const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Empties the pipe, so several wake-ups count as one and the next poll does not return at once for
// old bytes. The read end must be non-blocking, or the last read would hang.
void drainPipe(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// Waits up to 50 ms for a connection on `fd` (none while it is -1) or a wake-up on `wakeFd`.
// The accepted socket blocks; -1 when nothing was accepted.
int acceptOrWake(int wakeFd, int fd) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, 50) <= 0) return -1;
    if (fds[0].revents) drainPipe(wakeFd);
    if (fd < 0 || !(fds[1].revents & POLLIN)) return -1;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return -1;
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
    return client;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ListenSwitch

void ListenSwitch::request(bool down, int wakeFd) {
    std::unique_lock lock(mutex_);
    down_ = down;
    // The ticket numbers this request, and the wait ends once the loop has caught up with it. If
    // tickets 4 and 5 are both asked before the loop looks, one pass sets done_ to 5 and releases
    // both callers, with the later down_ in force.
    const unsigned ticket = ++asked_;
    char c = 's';
    (void)!::write(wakeFd, &c, 1);
    // Waiting gives up the mutex, which apply needs. The accept loop's own thread must not call
    // this: it would wait for itself.
    cv_.wait(lock, [&] { return done_ >= ticket; });
    if (failed_) throw std::runtime_error("cannot listen again on the proxy's port");
}

// Called by the accept loop at the top of each round, so the descriptor is never closed while that
// loop polls it.
void ListenSwitch::apply(int& fd, int port) {
    std::lock_guard lock(mutex_);
    if (done_ == asked_) return;
    failed_ = false;
    if (down_ && fd >= 0) {
        ::close(fd);
        fd = -1;
    } else if (!down_ && fd < 0) {
        // The port was ours a moment ago; connections closed on it may linger a little.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            // Up to 100 tries with 20 ms between them, about two seconds in all. The requester
            // stays blocked meanwhile and gets an exception if the last try fails too.
            fd = listenSocket(port);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        failed_ = fd < 0;
    }
    done_ = asked_;
    cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// TcpFaultProxy

struct TcpFaultProxy::Pair {
    // A plain pointer is enough because the proxy joins this thread before it is destroyed.
    TcpFaultProxy* proxy = nullptr;
    int client = -1;
    int server = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex toClient;  // one writer at a time toward the client
    // Once set it stays set: both connections remain open, but nothing more is relayed, and
    // injectToClient passes the pair over.
    std::atomic<bool> forgotten{false};

    void run() {
        char buf[16384];
        auto lastActivity = std::chrono::steady_clock::now();
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // The 100 ms limit lets the idle check below run when no traffic arrives.
            if (::poll(fds, 2, 100) < 0) break;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                // Hang-ups and errors count as readable, so that recv reports them as the end of
                // the connection.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                lastActivity = std::chrono::steady_clock::now();
                // The bytes are still read, so the sender sees neither an error nor a full buffer,
                // just silence.
                if (forgotten) continue;  // a forgotten mapping passes nothing
                const std::string bytes(buf, static_cast<size_t>(n));
                if (i == 0) {
                    // Captured before it is forwarded, so the text is already there when the
                    // backend reacts to it.
                    proxy->capture(buf, static_cast<size_t>(n));
                    closed = !sendAll(server, bytes);
                } else {
                    // injectToClient writes to the same socket from another thread; the lock keeps
                    // the two byte runs from mixing.
                    std::lock_guard lock(toClient);
                    closed = !sendAll(client, bytes);
                }
            }
            if (closed) break;
            // Zero or less turns forgetting off. With 500, a silent pair is forgotten at the first
            // check after 500 ms, usually within another 100 ms.
            const long long idle = proxy->idleForgetMs_;
            if (idle > 0 && !forgotten &&
                std::chrono::steady_clock::now() - lastActivity > std::chrono::milliseconds(idle)) {
                forgotten = true;
                ++proxy->forgotten_;
            }
        }
        // Whichever side went, the other learns it at once.
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        // The last act of the thread, so whoever sees it can join without a real wait. The
        // descriptors stay open until the join, which keeps their numbers from being reused while
        // cutAll may still shut them down.
        done = true;
    }
};

void TcpFaultProxy::capture(const char* data, size_t size) {
    std::lock_guard lock(captureMutex_);
    captured_.append(data, size);
}

// The swap empties the store under the lock, so a captured byte is handed out once.
std::string TcpFaultProxy::takeFromClients() {
    std::lock_guard lock(captureMutex_);
    std::string out;
    out.swap(captured_);
    return out;
}

bool TcpFaultProxy::injectToClient(const std::string& bytes) {
    std::shared_ptr<Pair> newest;
    {
        std::lock_guard lock(mutex_);
        // New pairs go to the end of the list, so the last match is the newest. The shared pointer
        // keeps the pair and its mutex alive if the accept loop drops it after this lock is
        // released.
        for (auto& p : pairs_)
            if (!p->done && !p->forgotten) newest = p;
    }
    if (!newest) return false;
    std::lock_guard lock(newest->toClient);
    // The accept loop may have reaped the pair meanwhile (under this same lock).
    return newest->client >= 0 && sendAll(newest->client, bytes);
}

TcpFaultProxy::TcpFaultProxy(int backendPort) : backend_(backendPort) {
    // The write end is non-blocking too, so a wake-up never stalls on a full pipe.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    listenFd_ = listenSocket(0);
    if (listenFd_ < 0) throw std::runtime_error("cannot listen on loopback");
    port_ = boundPort(listenFd_);
    // Started last: the loop uses the pipe, the listener and the port from its first round.
    thread_ = std::thread([this] { acceptLoop(); });
}

TcpFaultProxy::~TcpFaultProxy() {
    quit_ = true;
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    // With the accept loop gone no pair is added or reaped, so the list can be walked below
    // without the lock.
    thread_.join();
    cutAll();
    for (auto& p : pairs_) {
        p->thread.join();
        ::close(p->client);
        ::close(p->server);
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Shuts the sockets down but leaves them open, since the relay threads still use them. Those
// threads then see the end and finish by themselves, so open() may count them a moment longer.
void TcpFaultProxy::cutAll() {
    std::lock_guard lock(mutex_);
    for (auto& p : pairs_) {
        ::shutdown(p->client, SHUT_RDWR);
        ::shutdown(p->server, SHUT_RDWR);
    }
}

int TcpFaultProxy::open() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& p : pairs_) n += p->done ? 0 : 1;
    return n;
}

// Touches just the listener; connections already relayed go on. It returns once the loop has
// carried out the change.
void TcpFaultProxy::setDown(bool down) {
    switch_.request(down, wake_[1]);
}

void TcpFaultProxy::acceptLoop() {
    while (!quit_) {
        switch_.apply(listenFd_, port_);
        const int fd = listenFd_;
        {
            std::lock_guard lock(mutex_);
            // Finished pairs go.
            for (auto it = pairs_.begin(); it != pairs_.end();) {
                if ((*it)->done) {
                    Pair& pair = **it;
                    // Joining under mutex_ cannot deadlock, because run never takes that mutex.
                    pair.thread.join();
                    {
                        // An injection may hold the pair: its descriptors go once it is done.
                        std::lock_guard send(pair.toClient);
                        ::close(pair.client);
                        ::close(pair.server);
                        // Tells an injection that picked this pair earlier that its socket is
                        // gone, before the number can be mistaken for a newer connection.
                        pair.client = pair.server = -1;
                    }
                    it = pairs_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        const int client = acceptOrWake(wake_[0], fd);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        int server = connectLoopback(backend_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        // Counts connections that reached the backend; one refused above is closed and left out.
        ++accepted_;
        auto pair = std::make_shared<Pair>();
        pair->proxy = this;
        pair->client = client;
        pair->server = server;
        // The pair's address stays the same when its shared pointer moves into the list, so the
        // thread can hold it plainly.
        Pair* raw = pair.get();
        pair->thread = std::thread([raw] { raw->run(); });
        pairs_.push_back(std::move(pair));
    }
}

// ---------------------------------------------------------------------------------------------
// HttpFaultProxy

HttpFaultProxy::HttpFaultProxy(int backendPort) : backend_(backendPort) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    listenFd_ = listenSocket(0);
    if (listenFd_ < 0) throw std::runtime_error("cannot listen on loopback");
    port_ = boundPort(listenFd_);
    thread_ = std::thread([this] { acceptLoop(); });
}

HttpFaultProxy::~HttpFaultProxy() {
    quit_ = true;
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    // quit_ is already set, which is what lets a held request leave its loop. A forwarded one may
    // wait up to 30 s for a silent backend first.
    for (auto& w : workers_) w.thread.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// These settings belong to the whole process and stay in force after the proxy goes.
void HttpFaultProxy::pointClientHere() const {
    AppEndpoints::webServiceHost = "127.0.0.1";
    AppEndpoints::webServicePort = static_cast<std::uint16_t>(port_);
}

// A second rule for the same prefix replaces the first. Requests that have already looked up their
// rule keep their own copy.
void HttpFaultProxy::setFault(const std::string& pathPrefix, Fault fault, std::string body) {
    std::lock_guard lock(mutex_);
    rules_[pathPrefix] = Rule{fault, std::move(body)};
}

void HttpFaultProxy::clearFaults() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

void HttpFaultProxy::setDown(bool down) {
    switch_.request(down, wake_[1]);
}

// Counts requests since the proxy started, disturbed ones included; clearFaults does not reset it.
// An empty prefix counts them all.
int HttpFaultProxy::seen(const std::string& pathPrefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(paths_.begin(), paths_.end(), [&](const std::string& p) {
        return p.rfind(pathPrefix, 0) == 0;
    }));
}

// The longest matching prefix wins: with rules for "/a" and "/a/b", the path "/a/b/c" takes the
// second. The rule is returned as a copy because the map may change once the lock is gone.
HttpFaultProxy::Rule HttpFaultProxy::ruleFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Rule* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [prefix, rule] : rules_) {
        // The null test lets a rule with an empty prefix match, whose length of 0 would never beat
        // the starting length.
        if (path.rfind(prefix, 0) == 0 && (best == nullptr || prefix.size() > bestLength)) {
            best = &rule;
            bestLength = prefix.size();
        }
    }
    return best ? *best : Rule{};
}

void HttpFaultProxy::acceptLoop() {
    while (!quit_) {
        switch_.apply(listenFd_, port_);
        const int fd = listenFd_;
        {
            std::lock_guard lock(mutex_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (*it->done) {
                    // A worker sets its flag after serve has returned, so it no longer needs
                    // mutex_ and this join cannot deadlock.
                    it->thread.join();
                    it = workers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        const int client = acceptOrWake(wake_[0], fd);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        // The flag is shared by the thread and its list entry, so it stays put when entries move.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, client, done] {
                                serve(client);
                                *done = true;
                            }),
                            done});
    }
}

void HttpFaultProxy::serve(int fd) {
    std::string head, body;
    if (!readRequest(fd, head, body)) {
        ::close(fd);
        return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    // In "GET /a/b HTTP/1.1" the blanks stand at 3 and 8, which gives 4 characters from position
    // 4. A query string stays part of the path.
    const std::string path =
        sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
        std::lock_guard lock(mutex_);
        // Noted before the rule is applied, so seen() counts a request even while it is being
        // held.
        paths_.push_back(path);
    }
    const Rule rule = ruleFor(path);
    switch (rule.fault) {
        // The client sees the connection end without a status line.
        case Fault::Close:
            break;
        case Fault::Hang: {
            ++hanging_;
            // Held until the client gives up (its end closes) or the proxy goes.
            char buf[512];
            while (!quit_) {
                pollfd p{fd, POLLIN, 0};
                int n = ::poll(&p, 1, 100);
                // Whatever else the client sends is read and dropped; just its close or an error
                // ends the hold.
                if (n > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            --hanging_;
            break;
        }
        case Fault::Error500:
            sendAll(fd, answer(500, "Internal Server Error", "text/html",
                               "<html><body><h1>500 Internal Server Error</h1></body></html>"));
            break;
        case Fault::Garbage:
            sendAll(fd, answer(200, "OK", "application/json", rule.body));
            break;
        case Fault::Truncated:
            // Promises 400 bytes but stops inside a JSON string, so both the length and the text
            // are cut short.
            sendAll(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                    "400\r\nConnection: close\r\n\r\n{\"result\":[{\"name\":\"");
            break;
        case Fault::None: {
            int server = connectLoopback(backend_);
            // An unreachable backend looks to the client the same as Fault::Close.
            if (server < 0) break;
            if (sendAll(server, closingHead(head) + body)) {
                char buf[16384];
                for (;;) {
                    pollfd p{server, POLLIN, 0};
                    // The reply is passed on unparsed until the backend closes, the client goes,
                    // or 30 s pass without a byte.
                    if (::poll(&p, 1, 30000) <= 0) break;
                    ssize_t n = ::recv(server, buf, sizeof buf, 0);
                    if (n <= 0 || !sendAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
                }
            }
            ::close(server);
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace tellaro::testing
