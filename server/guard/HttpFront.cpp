#include "guard/HttpFront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/Log.h"

namespace tellaro::server {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

// A finished answer is still read from for this long (and this much) before the connection
// closes, so that a peer still sending gets the answer instead of a reset.
constexpr milliseconds kLinger{2000};
constexpr std::size_t kMaxLingerBytes = 1u << 20;
// A chunk-size line (hex digits and extensions).
constexpr std::size_t kMaxChunkLine = 1024;
// What one read takes from a handler's answer.
constexpr std::size_t kAnswerChunk = 64 * 1024;
// A pause of the accept loop when the system has no handle or buffer to give.
constexpr milliseconds kAcceptPause{100};
// Log lines of one kind per period before they are only counted.
constexpr int kLogBurst = 10;
constexpr milliseconds kLogPeriod{10000};

// The connections the started fronts may hold by their own limits, summed. When the sum is over
// the process's budget, each front holds its proportional share of the budget, so that a flood
// at one port never takes another port's handles.
std::mutex g_sharesMutex;
std::size_t g_wantedInAll = 0;
std::atomic<std::size_t> g_processHeld{0};

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Headers that describe one hop only: the front sets its own.
bool isHopHeader(std::string_view name) {
    for (const char* h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                          "content-length", "expect", "te", "trailer", "upgrade", kPeerHeader})
        if (equalsIgnoreCase(name, h)) return true;
    return false;
}

// A refusal: the status and a short reason for the log and the answer.
struct Problem {
    int status = 0;
    std::string reason;
    explicit operator bool() const { return status != 0; }
};

struct Head {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool expectContinue = false;
    // "METHOD /path" for the log (never the query: signed addresses carry proofs there).
    std::string logLine() const {
        std::string path = target.substr(0, target.find('?'));
        return log::printable(method + " " + path);
    }
};

Problem parseHead(std::string_view text, const FrontLimits& limits, Head& head) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // A blank line before the request line is tolerated, as RFC 9112 asks.
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    if (lines.empty()) return {400, "empty request"};

    std::string_view requestLine = lines[0];
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos)
        return {400, "malformed request line"};
    head.method = std::string(requestLine.substr(0, sp1));
    head.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    head.version = std::string(requestLine.substr(sp2 + 1));
    if (head.method.empty() || !std::all_of(head.method.begin(), head.method.end(),
                                            [](unsigned char c) { return isTokenChar(c); }))
        return {400, "malformed method"};
    if (head.target.empty() || head.target[0] != '/' ||
        std::any_of(head.target.begin(), head.target.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
        return {400, "malformed request target"};
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")
        return {505, "only HTTP/1.0 and HTTP/1.1"};

    bool sawTransferEncoding = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) return {400, "blank line inside the head"};
        if (line[0] == ' ' || line[0] == '\t') return {400, "folded header line"};
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return {400, "malformed header line"};
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenChar(c); }))
            return {400, "malformed header name"};
        std::string_view value = trimBlanks(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }))
            return {400, "control character in a header"};
        if (head.headers.size() >= limits.maxHeaders) return {431, "too many header lines"};
        head.headers.emplace_back(std::string(name), std::string(value));

        if (equalsIgnoreCase(name, "Content-Length")) {
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(),
                             [](unsigned char c) { return std::isdigit(c); }))
                return {400, "malformed Content-Length"};
            std::uint64_t n = std::strtoull(std::string(value).c_str(), nullptr, 10);
            if (head.length && *head.length != n) return {400, "conflicting Content-Length"};
            head.length = n;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            if (sawTransferEncoding || !equalsIgnoreCase(value, "chunked"))
                return {501, "only the chunked transfer coding is taken"};
            sawTransferEncoding = true;
            head.chunked = true;
        } else if (equalsIgnoreCase(name, "Expect")) {
            if (!equalsIgnoreCase(value, "100-continue")) return {417, "unknown expectation"};
            head.expectContinue = true;
        }
    }
    // Both framings at once is how requests are smuggled past a front.
    if (head.chunked && head.length) return {400, "both Content-Length and chunked"};
    if (head.chunked && head.version == "HTTP/1.0") return {400, "chunked body in HTTP/1.0"};
    if (!head.chunked && !head.length &&
        (head.method == "POST" || head.method == "PUT" || head.method == "PATCH"))
        return {411, "a body needs a Content-Length or chunked framing"};
    if (head.length && *head.length > limits.maxBodyBytes)
        return {413, "body over " + std::to_string(limits.maxBodyBytes) + " bytes"};
    return {};
}

// Decodes a chunked body as it arrives, never holding more than the cap.
class ChunkedDecoder {
  public:
    // Consumes what it can of `in` (removing it) into `body`. A problem, or nothing; `done`
    // once the last chunk and the trailers are in.
    Problem feed(std::string& in, std::string& body, const FrontLimits& limits) {
        size_t pos = 0;
        Problem problem;
        while (pos < in.size() && step_ != Step::Done) {
            if (step_ == Step::Data) {
                size_t take =
                    static_cast<size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
                body.append(in, pos, take);
                pos += take;
                remaining_ -= take;
                if (remaining_ == 0) step_ = Step::DataEnd;
                continue;
            }
            size_t nl = in.find('\n', pos);
            if (nl == std::string::npos) {
                line_.append(in, pos, std::string::npos);
                pos = in.size();
                if (line_.size() > kMaxChunkLine) problem = {400, "chunk line too long"};
                break;
            }
            line_.append(in, pos, nl - pos);
            pos = nl + 1;
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            if (line_.size() > kMaxChunkLine) {
                problem = {400, "chunk line too long"};
                break;
            }
            problem = takeLine(body, limits);
            line_.clear();
            if (problem) break;
        }
        in.erase(0, pos);
        return problem;
    }
    bool done() const { return step_ == Step::Done; }

  private:
    enum class Step { Size, Data, DataEnd, Trailer, Done };

    Problem takeLine(const std::string& body, const FrontLimits& limits) {
        switch (step_) {
            case Step::Size: {
                std::string_view size =
                    trimBlanks(std::string_view(line_).substr(0, line_.find(';')));
                if (size.empty() || size.size() > 16 ||
                    !std::all_of(size.begin(), size.end(),
                                 [](unsigned char c) { return std::isxdigit(c); }))
                    return {400, "malformed chunk size"};
                std::uint64_t n = std::strtoull(std::string(size).c_str(), nullptr, 16);
                if (n > limits.maxBodyBytes || body.size() + n > limits.maxBodyBytes)
                    return {413, "body over " + std::to_string(limits.maxBodyBytes) + " bytes"};
                remaining_ = n;
                step_ = n == 0 ? Step::Trailer : Step::Data;
                return {};
            }
            case Step::DataEnd:
                if (!line_.empty()) return {400, "chunk longer than its size"};
                step_ = Step::Size;
                return {};
            case Step::Trailer:
                trailerBytes_ += line_.size() + 2;
                if (trailerBytes_ > limits.maxHeadBytes) return {431, "trailers too large"};
                if (line_.empty()) step_ = Step::Done;
                return {};
            default:
                return {};
        }
    }

    Step step_ = Step::Size;
    std::uint64_t remaining_ = 0;
    std::string line_;
    std::size_t trailerBytes_ = 0;
};

// At most a burst of lines of one kind per period; the rest are counted and summed up.
class LogGate {
  public:
    explicit LogGate(const char* what) : what_(what) {}
    bool allow(TimePoint now) {
        roll(now);
        if (shown_ < kLogBurst) {
            ++shown_;
            return true;
        }
        ++suppressed_;
        return false;
    }
    // The summary of a period that has ended, or "".
    std::string roll(TimePoint now) {
        if (now - periodStart_ < kLogPeriod) return {};
        std::string summary;
        if (suppressed_ > 0)
            summary = std::to_string(suppressed_) + " more " + what_ + " in the last " +
                      std::to_string(kLogPeriod.count() / 1000) + " s";
        periodStart_ = now;
        shown_ = 0;
        suppressed_ = 0;
        return summary;
    }

  private:
    const char* what_;
    TimePoint periodStart_{};
    int shown_ = 0;
    std::uint64_t suppressed_ = 0;
};

std::string addressText(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::size_t HttpFront::processConnectionBudget() {
    static const std::size_t budget = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return std::size_t{4096};
        const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
        // The SIP side, the database, the private sockets behind the fronts and the log need
        // handles of their own whatever the peers do.
        const std::size_t reserve = std::max<std::size_t>(128, soft / 4);
        return soft > reserve + 16 ? soft - reserve : std::size_t{16};
    }();
    return budget;
}

std::string peerAddress(const httplib::Request& req) {
    // Over a network socket httplib knows the peer itself, and a header could be anyone's.
    if (!req.remote_addr.empty()) return req.remote_addr;
    return req.get_header_value(kPeerHeader);
}

struct HttpFront::Impl {
    httplib::Server& backend;
    FrontLimits limits;
    std::string area;
    FrontAnswer answer;

    std::string socketDir, socketPath;
    std::thread backendThread;
    int listenFd = -1;
    int wakeFd = -1;
    int spareFd = -1;
    int port = -1;
    std::thread loopThread;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    bool started = false;

    // ---- the loop's own state (only the loop thread touches it)
    // Head, Body: reading the request. Waiting: whole, waiting for a handler. Writing: the answer
    // goes out, read from the handler as the peer takes it (or the front's own). Lingering: the
    // answer is out, the peer's last bytes are read before closing.
    enum class State { Head, Body, Waiting, Writing, Lingering };
    struct Conn {
        std::uint64_t id = 0;
        int fd = -1;
        std::string peer;
        State state = State::Head;
        TimePoint deadline{};  // of Head, Body and Lingering
        std::string in;
        size_t scanned = 0;  // bytes of `in` already searched for the end of the head
        Head head;
        std::string body;
        ChunkedDecoder chunked;
        std::string request;  // as the handlers get it, while Waiting
        // The answer: chunks not yet sent, and how much of the first one went.
        std::deque<std::string> out;
        size_t outOff = 0;
        size_t pending = 0;      // bytes in `out` not yet sent
        int backendFd = -1;      // the handler's answer, while it comes
        bool holdsSlot = false;  // counted in inFlight: its handler has not finished
        // The part of the answer beyond what memory may hold, in a file of its own: written up
        // to spillEnd, sent up to spillPos.
        int spillFd = -1;
        std::uint64_t spillEnd = 0;
        std::uint64_t spillPos = 0;
        bool anyReceived = false;  // a byte of the answer has come from the handler
        TimePoint lastWrite{};     // the peer last took a byte
        TimePoint lastReceived{};  // the handler last gave a byte
        size_t lingered = 0;
    };
    std::map<std::uint64_t, Conn> conns;  // by id, so in order of arrival
    std::unordered_map<std::string, size_t> perPeer;
    std::uint64_t nextId = 1;
    std::deque<std::uint64_t> waiting;  // whole requests in order, for the handlers
    size_t inFlight = 0;                // requests with the handlers now
    size_t buffered = 0;                // answer bytes held in memory for all connections
    std::uint64_t spilled = 0;          // answer bytes in the files of all connections
    std::string spillDir;               // where those files are made (and at once unlinked)
    TimePoint acceptPausedUntil{};
    bool outOfHandles = false;
    LogGate refusalLog{"refused requests"};
    LogGate peerLog{"connections refused for their peer's share"};
    LogGate fullLog{"connections refused as the front was full"};
    LogGate evictionLog{"connections closed to make room"};

    // ---- shared with the workers (who connect to the handlers and hand them the request)
    struct Connected {
        std::uint64_t id;
        int fd;               // the answer comes on this, or
        std::string failure;  // the front's own answer when the handlers cannot be reached
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::uint64_t, std::string>> jobs;
    std::deque<Connected> results;

    mutable std::mutex statsMutex;
    FrontStats counters;

    Impl(httplib::Server& b, FrontLimits l, std::string a, FrontAnswer ans)
        : backend(b), limits(l), area(std::move(a)), answer(std::move(ans)) {}

    void count(std::uint64_t FrontStats::*field, std::int64_t delta = 1) {
        std::lock_guard lock(statsMutex);
        counters.*field += static_cast<std::uint64_t>(delta);
    }

    // ---------------------------------------------------------------- answers

    std::string answerText(int status, const std::string& reason,
                           const std::string& extraHeaders = {}) const {
        std::string type = "text/plain; charset=utf-8", body = reason + "\n";
        if (answer) answer(status, reason, type, body);
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                           "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
        text += body;
        return text;
    }

    void wake() {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }

    // ---------------------------------------------------------------- start and stop

    bool startBackend() {
        std::string base = "/tmp";
        if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
            struct stat st {};
            if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && ::access(run, W_OK) == 0)
                base = run;
        }
        std::string tmpl = base + "/tellaro-http-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) {  // 0700: only this user reaches the handlers directly
            log::error(area, std::string("cannot make a private folder: ") + std::strerror(errno));
            return false;
        }
        socketDir = name.data();
        socketPath = socketDir + "/http.sock";
        // Answers kept on disk go to the temporary folder (a disk, where /run is memory).
        const char* tmp = std::getenv("TMPDIR");
        spillDir = tmp && *tmp == '/' ? tmp : "/tmp";
        if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
            log::error(area, "private socket path too long: " + socketPath);
            return false;
        }
        const size_t poolSize = static_cast<size_t>(std::max(1, limits.workers));
        backend.new_task_queue = [poolSize] { return new httplib::ThreadPool(poolSize); };
        backend.set_address_family(AF_UNIX);
        backend.set_payload_max_length(limits.maxBodyBytes);
        // Its one peer is the front, which sends whole requests and one per connection.
        backend.set_keep_alive_max_count(1);
        if (!backend.bind_to_port(socketPath, 1)) {
            log::error(area, "cannot listen on the private socket " + socketPath);
            return false;
        }
        backendThread = std::thread([this] { backend.listen_after_bind(); });
        // A stop before the listening loop runs would be lost.
        while (!backend.is_running()) std::this_thread::sleep_for(milliseconds(1));
        return true;
    }

    void stopBackend() {
        if (backendThread.joinable()) {
            backend.stop();
            backendThread.join();
        }
        if (!socketPath.empty()) ::unlink(socketPath.c_str());
        if (!socketDir.empty()) ::rmdir(socketDir.c_str());
        socketPath.clear();
        socketDir.clear();
    }

    int bindListener(const std::string& address, int wanted) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(wanted);
        if (getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints,
                        &found) != 0)
            return -1;
        int fd = -1;
        for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
            fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
            if (fd < 0) continue;
            // SO_REUSEADDR only: SO_REUSEPORT would let a second service share a port that is
            // already taken instead of failing to start.
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        if (fd < 0) return -1;
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        return fd;
    }

    int start(const std::string& address, int wanted) {
        if (started) return port;
        if (!startBackend()) {
            stopBackend();
            return -1;
        }
        listenFd = bindListener(address, wanted);
        if (listenFd < 0) {
            log::error(area, "cannot listen on " + address + ":" + std::to_string(wanted) + ": " +
                                 std::strerror(errno));
            stopBackend();
            return -1;
        }
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        stopping = false;
        started = true;
        {
            std::lock_guard lock(g_sharesMutex);
            g_wantedInAll += limits.maxConnections;
        }
        log::info(area, "taking at most " + std::to_string(connectionLimit()) +
                            " connections (now; " + std::to_string(limits.maxConnections) +
                            " when handles allow), " +
                            std::to_string(limits.maxConnectionsPerPeer) +
                            " from one address; heads within " +
                            std::to_string(limits.headDeadline.count()) + " ms, bodies within " +
                            std::to_string(limits.bodyDeadline.count()) + " ms and " +
                            std::to_string(limits.maxBodyBytes) + " bytes");
        for (int i = 0; i < std::max(1, limits.workers); ++i)
            workers.emplace_back([this] { work(); });
        loopThread = std::thread([this] { loop(); });
        return port;
    }

    // How many connections this front holds at most now: its own limit, or its share of the
    // process's budget when the started fronts together would want more.
    std::size_t connectionLimit() const {
        std::size_t wanted;
        {
            std::lock_guard lock(g_sharesMutex);
            wanted = g_wantedInAll;
        }
        const std::size_t budget = processConnectionBudget();
        if (wanted <= budget) return limits.maxConnections;
        return std::max<std::size_t>(4, budget * limits.maxConnections / wanted);
    }

    void stop() {
        if (!started) return;
        {
            std::lock_guard lock(g_sharesMutex);
            g_wantedInAll -= limits.maxConnections;
        }
        {
            // Under the workers' lock, so that none can miss it between its look at the queue
            // and its wait.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        cv.notify_all();
        loopThread.join();
        for (auto& w : workers) w.join();
        workers.clear();
        stopBackend();
        ::close(listenFd);
        ::close(wakeFd);
        if (spareFd >= 0) ::close(spareFd);
        listenFd = wakeFd = spareFd = -1;
        jobs.clear();
        for (const Connected& r : results)
            if (r.fd >= 0) ::close(r.fd);
        results.clear();
        waiting.clear();
        inFlight = 0;
        buffered = 0;
        spilled = 0;
        started = false;
    }

    // ---------------------------------------------------------------- workers

    void work() {
        while (true) {
            std::pair<std::uint64_t, std::string> job;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (stopping) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Connected connected{job.first, -1, {}};
            connected.fd = handOver(job.second, connected.failure);
            {
                std::lock_guard lock(mutex);
                results.push_back(std::move(connected));
            }
            wake();
        }
    }

    // Connects to the handlers and sends them the request; the socket their answer comes on
    // (non-blocking from here), or -1 with the front's own answer in `failure`.
    int handOver(const std::string& request, std::string& failure) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            failure = answerText(503, "the service is out of resources");
            return -1;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limits.handlerDeadline.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(limits.handlerDeadline.count() % 1000 * 1000);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            !sendAll(s, request)) {
            ::close(s);
            failure = answerText(503, "the service is not answering");
            return -1;
        }
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
        return s;
    }

    // ---------------------------------------------------------------- the loop

    void loop() {
        std::vector<pollfd> fds;
        // What each entry after the first two stands for: a connection, or its handler's answer.
        std::vector<std::pair<std::uint64_t, bool>> entries;
        while (!stopping) {
            TimePoint now = Clock::now();
            fds.clear();
            entries.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            const bool accepting = now >= acceptPausedUntil;
            fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
            TimePoint next = now + milliseconds(1000);
            if (!accepting) next = std::min(next, acceptPausedUntil);
            for (auto& [id, c] : conns) {
                switch (c.state) {
                    case State::Head:
                    case State::Body:
                    case State::Lingering:
                        fds.push_back({c.fd, POLLIN, 0});
                        entries.emplace_back(id, false);
                        break;
                    case State::Writing:
                        if (unsent(c)) {
                            fds.push_back({c.fd, POLLOUT, 0});
                            entries.emplace_back(id, false);
                        }
                        // Watched even when nothing more may be read: a handler that gives up
                        // frees its place at once.
                        if (c.backendFd >= 0 && (c.holdsSlot || canHoldMore(c))) {
                            fds.push_back(
                                {c.backendFd, static_cast<short>(canHoldMore(c) ? POLLIN : 0), 0});
                            entries.emplace_back(id, true);
                        }
                        break;
                    case State::Waiting:
                        continue;
                }
                next = std::min(next, deadlineOf(c));
            }
            auto wait = std::chrono::duration_cast<milliseconds>(next - now).count();
            int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
            if (n < 0 && errno != EINTR) {
                log::error(area, std::string("poll: ") + std::strerror(errno));
                std::this_thread::sleep_for(milliseconds(10));
                continue;
            }
            now = Clock::now();
            if (n > 0 && fds[0].revents) {
                std::uint64_t value;
                while (::read(wakeFd, &value, sizeof value) > 0) {
                }
            }
            // What the connections held have sent comes first: a request that has arrived is
            // taken before newcomers could push its connection out.
            for (size_t i = 0; n > 0 && i < entries.size(); ++i) {
                const short revents = fds[i + 2].revents;
                if (revents) onEvent(entries[i].first, entries[i].second, revents, now);
            }
            takeResults(now);
            if (n > 0 && (fds[1].revents & POLLIN)) acceptAll(now);
            expire(now);
            flushLogs(now);
        }
        std::vector<std::uint64_t> all;
        for (auto& [id, c] : conns) all.push_back(id);
        for (std::uint64_t id : all) closeConn(id);
        perPeer.clear();
    }

    // Whether more of the handler's answer may be read for `c` now: a peer that does not take
    // its answer holds a bounded part of it, and all of them together a bounded amount; the
    // handler waits meanwhile.
    bool canHoldMore(const Conn& c) const { return inMemory(c) || spillable(); }
    bool inMemory(const Conn& c) const {
        return c.spillFd < 0 && c.pending < limits.answerBytesPerConnection &&
               buffered < limits.answerBytesInAll;
    }
    bool spillable() const {
        return limits.answerSpillBytesInAll > 0 && spilled < limits.answerSpillBytesInAll;
    }
    static bool unsent(const Conn& c) { return c.pending > 0 || c.spillPos < c.spillEnd; }

    TimePoint deadlineOf(const Conn& c) const {
        if (c.state != State::Writing) return c.deadline;
        // The peer must take what is there; otherwise the handler must give more.
        if (unsent(c)) return c.lastWrite + limits.writeStall;
        return c.lastReceived + limits.handlerDeadline;
    }

    // The handler has finished (its answer may still be in the socket): its place goes to the
    // next request.
    void releaseSlot(Conn& c) {
        if (!c.holdsSlot) return;
        c.holdsSlot = false;
        --inFlight;
        startHandlers();
    }

    void flushLogs(TimePoint now) {
        for (LogGate* gate : {&refusalLog, &peerLog, &fullLog, &evictionLog})
            if (std::string summary = gate->roll(now); !summary.empty()) log::warn(area, summary);
    }

    void takeResults(TimePoint now) {
        std::deque<Connected> done;
        {
            std::lock_guard lock(mutex);
            done.swap(results);
        }
        for (Connected& r : done) {
            --inFlight;
            auto it = conns.find(r.id);
            if (it == conns.end() || it->second.state != State::Waiting) {
                if (r.fd >= 0) ::close(r.fd);
                continue;
            }
            Conn& c = it->second;
            if (r.fd < 0) {
                startWriting(c, std::move(r.failure), now);
                continue;
            }
            // With the handler until its answer has come whole.
            ++inFlight;
            c.holdsSlot = true;
            c.state = State::Writing;
            c.backendFd = r.fd;
            c.lastReceived = c.lastWrite = now;
        }
        startHandlers();
    }

    // Hands waiting requests to the workers while fewer than `workers` are with the handlers.
    void startHandlers() {
        const size_t most = static_cast<size_t>(std::max(1, limits.workers));
        bool handed = false;
        while (inFlight < most && !waiting.empty()) {
            const std::uint64_t id = waiting.front();
            waiting.pop_front();
            auto it = conns.find(id);
            if (it == conns.end() || it->second.state != State::Waiting) continue;
            ++inFlight;
            handed = true;
            std::lock_guard lock(mutex);
            jobs.emplace_back(id, std::move(it->second.request));
            it->second.request.clear();
        }
        if (handed) cv.notify_all();
    }

    // The front's own answer.
    void startWriting(Conn& c, std::string bytes, TimePoint now) {
        c.in.clear();
        c.body.clear();
        c.state = State::Writing;
        c.lastWrite = c.lastReceived = now;
        queueOut(c, std::move(bytes));
    }

    void queueOut(Conn& c, std::string bytes) {
        c.pending += bytes.size();
        buffered += bytes.size();
        c.out.push_back(std::move(bytes));
    }

    // The handler's answer has ended (or broken off); the connection ends once all is sent.
    void endBackend(Conn& c, TimePoint now) {
        ::close(c.backendFd);
        c.backendFd = -1;
        releaseSlot(c);
        if (!c.anyReceived) {
            log::error(area, c.head.logLine() + ": the handler gave no answer");
            queueOut(c, answerText(502, "the handler gave no answer"));
            c.lastWrite = now;
        }
        if (!unsent(c)) finish(c, now);
    }

    void finish(Conn& c, TimePoint now) {
        ::shutdown(c.fd, SHUT_WR);
        c.state = State::Lingering;
        c.deadline = now + kLinger;
    }

    void closeFd(Conn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        if (c.backendFd >= 0) {
            ::close(c.backendFd);
            c.backendFd = -1;
        }
        releaseSlot(c);
        if (c.spillFd >= 0) {
            ::close(c.spillFd);
            c.spillFd = -1;
            spilled -= c.spillEnd;
            c.spillEnd = c.spillPos = 0;
        }
        buffered -= c.pending;
        c.pending = 0;
        c.out.clear();
        --g_processHeld;
        auto p = perPeer.find(c.peer);
        if (p != perPeer.end() && --p->second == 0) perPeer.erase(p);
        count(&FrontStats::open, -1);
    }

    void closeConn(std::uint64_t id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        closeFd(it->second);
        conns.erase(it);
    }

    // An answer to a connection that is not taken: sent if the socket takes it now, then closed.
    void refuseAtDoor(int fd, int status, const std::string& reason) {
        // What the peer already sent is read first, so that closing sends an end, not a reset
        // that could swallow the answer.
        char scratch[4096];
        for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
        }
        std::string text =
            answerText(status, reason, status == 503 || status == 429 ? "Retry-After: 1\r\n" : "");
        ssize_t sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    void acceptAll(TimePoint now) {
        // A few at a time, and never as many as the front holds: between two rounds the loop
        // reads what the connections it took have sent, so a flood of newcomers pushes out the
        // connections that stay silent, not one whose request is waiting to be read.
        const std::size_t batch =
            std::min<std::size_t>(32, std::max<std::size_t>(1, connectionLimit() / 2));
        for (std::size_t round = 0; round < batch; ++round) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    if (!onOutOfHandles(now)) return;
                    continue;
                }
                // No memory or buffers for now: try again shortly rather than spin.
                log::warn(area, std::string("accept: ") + std::strerror(errno));
                acceptPausedUntil = now + kAcceptPause;
                return;
            }
            if (outOfHandles) {
                outOfHandles = false;
                log::warn(area, "file handles available again; accepting connections");
            }
            admit(fd, addressText(addr), now);
        }
    }

    // The process has no file handle left. The spare one makes room to take the waiting
    // connection and refuse it, so that the peer learns at once and the queue does not fill;
    // false when the loop must pause.
    bool onOutOfHandles(TimePoint now) {
        count(&FrontStats::outOfHandles);
        if (!outOfHandles) {
            outOfHandles = true;
            log::warn(area, std::string("out of file handles (") + std::strerror(errno) +
                                "): refusing connections until some are free; " +
                                std::to_string(g_processHeld.load()) + " held by the HTTP fronts");
        }
        if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spareFd < 0) {
            acceptPausedUntil = now + kAcceptPause;
            return false;
        }
        ::close(spareFd);
        spareFd = -1;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) refuseAtDoor(fd, 503, "the service is out of file handles");
        spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || spareFd < 0) {
            acceptPausedUntil = now + kAcceptPause;
            return false;
        }
        return true;
    }

    void admit(int fd, const std::string& peer, TimePoint now) {
        count(&FrontStats::accepted);
        auto held = perPeer.find(peer);
        if (held != perPeer.end() && held->second >= limits.maxConnectionsPerPeer) {
            count(&FrontStats::refusedPeer);
            if (peerLog.allow(now))
                log::warn(area, "connection from " + peer + " refused: it holds " +
                                    std::to_string(limits.maxConnectionsPerPeer) +
                                    " already (the limit per peer)");
            refuseAtDoor(fd, 429, "too many connections from your address");
            return;
        }
        if (conns.size() >= connectionLimit()) {
            // A connection still sending its head makes room, never a client waiting for its
            // answer: of those, one from the address holding the most connections, and of its
            // connections the one silent longest. A flood from a few addresses thus pushes out
            // its own, not a lone client's that is a moment late with its request.
            auto victim = conns.end();
            std::size_t victimPeerHolds = 0;
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (it->second.state != State::Head) continue;
                const auto p = perPeer.find(it->second.peer);
                const std::size_t holds = p == perPeer.end() ? 0 : p->second;
                if (victim == conns.end() || holds > victimPeerHolds) {
                    victim = it;
                    victimPeerHolds = holds;
                }
            }
            if (victim == conns.end()) {
                count(&FrontStats::refusedFull);
                if (fullLog.allow(now))
                    log::warn(area, "connection from " + peer +
                                        " refused: " + std::to_string(conns.size()) +
                                        " connections busy (the limit in all)");
                refuseAtDoor(fd, 503, "the service is busy");
                return;
            }
            count(&FrontStats::evicted);
            if (evictionLog.allow(now))
                log::warn(area, "connection from " + victim->second.peer +
                                    " closed to make room: it had not sent its request (" +
                                    std::to_string(conns.size()) + " connections held)");
            const int victimFd = victim->second.fd;
            victim->second.fd = -1;
            closeFd(victim->second);
            conns.erase(victim);
            refuseAtDoor(victimFd, 503, "the service is busy");
        }
        ++perPeer[peer];
        ++g_processHeld;
        count(&FrontStats::open);
        const std::uint64_t id = nextId++;
        Conn& c = conns[id];
        c.id = id;
        c.fd = fd;
        c.peer = peer;
        c.deadline = now + limits.headDeadline;
    }

    void onEvent(std::uint64_t id, bool fromBackend, short revents, TimePoint now) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = it->second;
        switch (c.state) {
            case State::Head:
            case State::Body:
                if (revents & (POLLIN | POLLHUP | POLLERR)) readRequest(id, c, now);
                break;
            case State::Writing:
                if (fromBackend) {
                    if (c.backendFd < 0) break;
                    if (canHoldMore(c))
                        readAnswer(c, now);
                    else if (revents & (POLLHUP | POLLERR))
                        releaseSlot(c);
                } else if (revents & (POLLERR | POLLHUP)) {
                    closeConn(id);
                } else if (revents & POLLOUT) {
                    writeAnswer(id, c, now);
                }
                break;
            case State::Lingering:
                linger(id, c);
                break;
            case State::Waiting:
                break;
        }
    }

    // Takes what the handler has given, as far as the connection may hold it.
    void readAnswer(Conn& c, TimePoint now) {
        while (c.backendFd >= 0 && canHoldMore(c)) {
            std::string chunk(kAnswerChunk, '\0');
            ssize_t n = ::recv(c.backendFd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                chunk.resize(static_cast<size_t>(n));
                c.anyReceived = true;
                c.lastReceived = now;
                if (inMemory(c)) {
                    queueOut(c, std::move(chunk));
                } else if (!spill(c, chunk)) {
                    // No room on disk either: the answer cannot be kept, so it ends here.
                    ::close(c.backendFd);
                    c.backendFd = -1;
                    releaseSlot(c);
                    return;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            return endBackend(c, now);
        }
    }

    void readRequest(std::uint64_t id, Conn& c, TimePoint now) {
        char buf[16384];
        // A few reads per turn, so that one fast peer cannot starve the others.
        for (int i = 0; i < 4; ++i) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0) return closeConn(id);  // gone before its request was whole
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                return closeConn(id);
            }
            c.in.append(buf, static_cast<size_t>(n));
            if (!advance(c, now)) return;
            if (c.state != State::Head && c.state != State::Body) return;
            if (static_cast<size_t>(n) < sizeof buf) break;
        }
    }

    // Moves the request on with what has arrived; false once it has been answered or handed on.
    bool advance(Conn& c, TimePoint now) {
        if (c.state == State::Head) {
            size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
            size_t end = std::string::npos;
            for (size_t i = c.in.find('\n', from); i != std::string::npos;
                 i = c.in.find('\n', i + 1)) {
                if (i + 1 < c.in.size() && c.in[i + 1] == '\n') {
                    end = i + 2;
                    break;
                }
                if (i + 2 < c.in.size() && c.in[i + 1] == '\r' && c.in[i + 2] == '\n') {
                    end = i + 3;
                    break;
                }
            }
            c.scanned = c.in.size();
            if (end == std::string::npos) {
                if (c.in.size() > limits.maxHeadBytes) {
                    refuse(c, 431,
                           "request head over " + std::to_string(limits.maxHeadBytes) + " bytes",
                           now);
                    return false;
                }
                return true;
            }
            if (end > limits.maxHeadBytes) {
                refuse(c, 431,
                       "request head over " + std::to_string(limits.maxHeadBytes) + " bytes", now);
                return false;
            }
            Problem problem = parseHead(std::string_view(c.in).substr(0, end), limits, c.head);
            if (problem) {
                refuse(c, problem.status, problem.reason, now);
                return false;
            }
            c.in.erase(0, end);
            const bool hasBody = c.head.chunked || (c.head.length && *c.head.length > 0);
            if (!hasBody) {
                dispatch(c);
                return false;
            }
            c.state = State::Body;
            c.deadline = now + limits.bodyDeadline;
            if (c.head.expectContinue && c.in.empty()) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                ssize_t sent =
                    ::send(c.fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent != static_cast<ssize_t>(kContinue.size())) {
                    closeConn(c.id);
                    return false;
                }
            }
        }
        if (c.head.chunked) {
            Problem problem = c.chunked.feed(c.in, c.body, limits);
            if (problem) {
                refuse(c, problem.status, problem.reason, now);
                return false;
            }
            if (!c.chunked.done()) return true;
        } else {
            const size_t need = static_cast<size_t>(*c.head.length) - c.body.size();
            c.body.append(c.in, 0, std::min(need, c.in.size()));
            c.in.clear();
            if (c.body.size() < *c.head.length) return true;
        }
        dispatch(c);
        return false;
    }

    void refuse(Conn& c, int status, const std::string& reason, TimePoint now) {
        if (status == 408)
            count(&FrontStats::headTimeouts);
        else if (status == 413 || status == 431)
            count(&FrontStats::tooLarge);
        else
            count(&FrontStats::malformed);
        if (refusalLog.allow(now)) {
            std::string what = c.head.method.empty() ? std::string("request") : c.head.logLine();
            log::warn(area,
                      what + " -> " + std::to_string(status) + " (" + c.peer + "): " + reason);
        }
        startWriting(c, answerText(status, reason), now);
    }

    // Appends to the connection's answer file, made on first use: once an answer goes to a file,
    // all the rest of it does, so its bytes stay in order.
    bool spill(Conn& c, const std::string& chunk) {
        if (c.spillFd < 0) {
            c.spillFd = ::open(spillDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (c.spillFd < 0) {
                log::warn(area, "cannot keep an answer on disk in " + spillDir + ": " +
                                    std::strerror(errno));
                return false;
            }
        }
        size_t off = 0;
        while (off < chunk.size()) {
            ssize_t n = ::pwrite(c.spillFd, chunk.data() + off, chunk.size() - off,
                                 static_cast<off_t>(c.spillEnd));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                log::warn(area,
                          std::string("cannot keep an answer on disk: ") + std::strerror(errno));
                return false;
            }
            off += static_cast<size_t>(n);
            c.spillEnd += static_cast<std::uint64_t>(n);
            spilled += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    // Brings the next part of the answer file into memory once memory has been sent.
    bool refill(Conn& c) {
        if (c.spillPos >= c.spillEnd) return false;
        std::string chunk(
            static_cast<size_t>(std::min<std::uint64_t>(4 * kAnswerChunk, c.spillEnd - c.spillPos)),
            '\0');
        ssize_t n = ::pread(c.spillFd, chunk.data(), chunk.size(), static_cast<off_t>(c.spillPos));
        if (n <= 0) return false;
        chunk.resize(static_cast<size_t>(n));
        c.spillPos += static_cast<std::uint64_t>(n);
        queueOut(c, std::move(chunk));
        return true;
    }

    void dispatch(Conn& c) {
        std::string& request = c.request;
        request = c.head.method + " " + c.head.target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : c.head.headers) {
            if (isHopHeader(name)) continue;
            request += name + ": " + value + "\r\n";
        }
        request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        request += "Connection: close\r\n";
        request += std::string(kPeerHeader) + ": " + c.peer + "\r\n\r\n";
        request += c.body;
        c.body.clear();
        c.body.shrink_to_fit();
        c.in.clear();
        c.state = State::Waiting;
        count(&FrontStats::dispatched);
        waiting.push_back(c.id);
        startHandlers();
    }

    void writeAnswer(std::uint64_t id, Conn& c, TimePoint now) {
        while (!c.out.empty() || refill(c)) {
            const std::string& chunk = c.out.front();
            ssize_t n = ::send(c.fd, chunk.data() + c.outOff, chunk.size() - c.outOff,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                return closeConn(id);
            }
            c.outOff += static_cast<size_t>(n);
            c.pending -= static_cast<size_t>(n);
            buffered -= static_cast<size_t>(n);
            c.lastWrite = now;
            if (c.outOff == chunk.size()) {
                c.out.pop_front();
                c.outOff = 0;
            }
        }
        // With room again, the next turn reads more of the handler's answer.
        if (!unsent(c) && c.backendFd < 0) finish(c, now);
    }

    void linger(std::uint64_t id, Conn& c) {
        char buf[16384];
        while (true) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c.lingered += static_cast<size_t>(n);
                if (c.lingered > kMaxLingerBytes) return closeConn(id);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            return closeConn(id);
        }
    }

    void expire(TimePoint now) {
        std::vector<std::uint64_t> gone;
        for (auto& [id, c] : conns) {
            if (c.state == State::Waiting || now < deadlineOf(c)) continue;
            switch (c.state) {
                case State::Head:
                    refuse(c, 408,
                           c.in.empty() ? "no request in time" : "request head not sent in time",
                           now);
                    break;
                case State::Body:
                    refuse(c, 408, "request body not sent in time", now);
                    break;
                case State::Writing:
                    if (!unsent(c) && c.backendFd >= 0 && !c.anyReceived) {
                        // The handler has not begun to answer in time: say so and let it go.
                        log::error(area, c.head.logLine() + ": the handler did not answer in time");
                        ::close(c.backendFd);
                        c.backendFd = -1;
                        releaseSlot(c);
                        queueOut(c, answerText(504, "the handler did not answer in time"));
                        c.lastWrite = now;
                        break;
                    }
                    // A peer that takes nothing, or a handler that stops half-way.
                    gone.push_back(id);
                    break;
                default:
                    gone.push_back(id);
                    break;
            }
        }
        for (std::uint64_t id : gone) closeConn(id);
    }
};

HttpFront::HttpFront(httplib::Server& backend, FrontLimits limits, std::string area,
                     FrontAnswer answer)
    : impl_(std::make_unique<Impl>(backend, limits, std::move(area), std::move(answer))) {}

HttpFront::~HttpFront() {
    stop();
}

int HttpFront::start(const std::string& address, int port) {
    return impl_->start(address, port);
}

void HttpFront::stop() {
    impl_->stop();
}

int HttpFront::port() const {
    return impl_->port;
}

FrontStats HttpFront::stats() const {
    std::lock_guard lock(impl_->statsMutex);
    return impl_->counters;
}

const FrontLimits& HttpFront::limits() const {
    return impl_->limits;
}

}  // namespace tellaro::server
