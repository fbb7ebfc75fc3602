#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tellaro {

namespace {

std::atomic<SingleInstance*> g_process{nullptr};

// A request line is short; anything longer is not one of ours.
constexpr size_t kMaxLine = 256;
// A number handed over for the dial field: E.164 has 15 digits, extensions and codes a few more.
constexpr size_t kMaxNumber = 32;
// How long one asking copy may take to say what it wants.
constexpr int kServeMs = 1000;
// Requests kept for a window that does not exist yet.
constexpr size_t kMaxPending = 16;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A folder only this user can enter: made when missing; an existing one must be a real folder of
// this user's (not a link someone put there), and is closed to others.
bool privateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// The name as the guard's files carry it: short enough for a socket address.
std::string fileBase(const std::string& dir, const std::string& name) {
    constexpr size_t kSocketRoom = sizeof(sockaddr_un::sun_path) - 1;
    if (dir.size() + 1 + name.size() + 5 <= kSocketRoom) return name;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char text[24];
    std::snprintf(text, sizeof text, "h%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool dialable(const std::string& number) {
    if (number.empty() || number.size() > kMaxNumber) return false;
    for (size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        const bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && i == 0);
        if (!ok) return false;
    }
    return true;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, long long deadline) {
    for (;;) {
        const long long left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// One line (without its end), read before the deadline; false when none came whole.
bool readLine(int fd, long long deadline, std::string* line) {
    line->clear();
    char buffer[kMaxLine];
    while (line->size() < kMaxLine) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        line->append(buffer, static_cast<size_t>(n));
        const size_t end = line->find('\n');
        if (end != std::string::npos) {
            line->resize(end);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
    }
    return false;
}

bool writeAll(int fd, const std::string& text, long long deadline) {
    size_t done = 0;
    while (done < text.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        const ssize_t n =
            ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

SingleInstance::SingleInstance(std::string name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (g_process.load() == this) g_process = nullptr;
    release();
}

std::string SingleInstance::socketName() {
    std::string name = "Tellaro-" + std::to_string(::getuid());
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY", "TELLARO_INSTANCE_ID"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        name += '-';
        for (const char* c = value; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

std::string SingleInstance::folder() {
    // The session's runtime folder is private and never cleaned while the session lasts.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            const std::string dir = std::string(runtime) + "/tellaro";
            if (privateFolder(dir)) return dir;
        }
    }
    const std::string dir = "/tmp/tellaro-" + std::to_string(::getuid());
    if (privateFolder(dir)) return dir;
    return {};
}

std::string SingleInstance::lockPath(const std::string& name) {
    const std::string dir = folder();
    return dir.empty() ? std::string() : dir + "/" + fileBase(dir, name) + ".lock";
}

std::string SingleInstance::socketPath(const std::string& name) {
    const std::string dir = folder();
    return dir.empty() ? std::string() : dir + "/" + fileBase(dir, name) + ".sock";
}

SingleInstance::Claim SingleInstance::claim(std::string* why) {
    if (owner()) return Claim::Owner;
    auto fail = [&](const std::string& what, int error) {
        if (why) *why = what + (error ? std::string(": ") + std::strerror(error) : std::string());
        return Claim::Unchecked;
    };
    const std::string lock = lockPath(name_);
    const std::string address = socketPath(name_);
    if (lock.empty()) return fail("no private folder for the single-copy guard", 0);

    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot open " + lock, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Claim::OtherCopy;
        return fail("cannot lock " + lock, error);
    }
    // This copy owns the name. Everything the guard needs is taken now or the guard is let go.
    auto giveUp = [&](const std::string& what, int error) {
        closeFd(listenFd_);
        closeFd(spareFd_);
        closeFd(wakeFds_[0]);
        closeFd(wakeFds_[1]);
        ::close(fd);
        return fail(what, error);
    };
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spareFd_ < 0) return giveUp("no spare file handle", errno);
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return giveUp("no pipe", errno);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return giveUp("no socket", errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.c_str(), address.size() + 1);
    // A socket left by a copy that ended without removing it: the lock says nobody owns it.
    ::unlink(address.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return giveUp("cannot bind " + address, errno);
    if (::listen(listenFd_, 16) != 0) return giveUp("cannot listen on " + address, errno);
    // The owner's process id, for people looking.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // informational only
    }
    {
        std::lock_guard lockState(mutex_);
        state_ = State::Collecting;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        ::unlink(address.c_str());
        return giveUp(std::string("no thread: ") + e.what(), 0);
    }
    lockFd_ = fd;
    return Claim::Owner;
}

void SingleInstance::setReceiver(QObject* context, std::function<void(const Request&)> receiver) {
    std::vector<Request> waiting;
    {
        std::lock_guard lock(mutex_);
        if (!context || !receiver) {
            state_ = State::Closing;
            context_ = nullptr;
            receiver_ = nullptr;
            pending_.clear();
            return;
        }
        state_ = State::Receiving;
        context_ = context;
        receiver_ = std::move(receiver);
        waiting.swap(pending_);
    }
    for (const Request& request : waiting) deliver(request);
}

void SingleInstance::stopAnswering() {
    setReceiver(nullptr, nullptr);
}

SingleInstance* SingleInstance::process() {
    return g_process.load();
}

void SingleInstance::setProcess(SingleInstance* guard) {
    g_process = guard;
}

void SingleInstance::deliver(const Request& request) {
    std::lock_guard lock(mutex_);
    if (state_ == State::Collecting) {
        if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
        pending_.push_back(request);
        return;
    }
    if (state_ != State::Receiving || !context_) return;
    // The receiver runs on the window thread once it is free; this thread answers at once.
    auto receiver = receiver_;
    QMetaObject::invokeMethod(
        context_.data(), [receiver, request] { receiver(request); }, Qt::QueuedConnection);
}

std::string SingleInstance::answer(const std::string& line) {
    if (line == "probe 5037") return "2";
    if (line == "ping") return "pong";
    Request request;
    if (line == "activate") {
        request.kind = Request::Activate;
    } else if (line.rfind("dial ", 0) == 0 && dialable(line.substr(5))) {
        request.kind = Request::Dial;
        request.number = line.substr(5);
    } else {
        return "bad";
    }
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Closing) return "closing";
    }
    deliver(request);
    return "ok";
}

void SingleInstance::serve(int fd) {
    const long long deadline = nowMs() + kServeMs;
    std::string line;
    if (!readLine(fd, deadline, &line)) return;
    writeAll(fd, answer(line) + "\n", deadline);
}

void SingleInstance::run() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
            // Out of file handles: the spare one makes room to answer this copy all the same.
            closeFd(spareFd_);
            client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client >= 0) {
            serve(client);
            ::close(client);
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            // Still no handle: try again shortly rather than spin on the waiting connection.
            ::poll(nullptr, 0, 50);
        }
        if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

void SingleInstance::release() {
    if (thread_.joinable()) {
        const char stop = 1;
        if (::write(wakeFds_[1], &stop, 1) < 0) {
            // the pipe is never full: one byte ends the thread
        }
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::unlink(socketPath(name_).c_str());
        closeFd(listenFd_);
    }
    closeFd(spareFd_);
    closeFd(wakeFds_[0]);
    closeFd(wakeFds_[1]);
    // The lock file stays: a copy waiting for it must lock the same file, not a new one.
    closeFd(lockFd_);
    std::lock_guard lock(mutex_);
    state_ = State::Closing;
    context_ = nullptr;
    receiver_ = nullptr;
    pending_.clear();
}

SingleInstance::Answer SingleInstance::send(const std::string& line, int timeoutMs,
                                            std::string* reply, const std::string& name) {
    if (reply) reply->clear();
    const std::string address = socketPath(name);
    if (address.empty() || address.size() >= sizeof(sockaddr_un::sun_path)) return Answer::Nobody;
    const long long deadline = nowMs() + std::max(timeoutMs, 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Answer::Nobody;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.c_str(), address.size() + 1);
    // A full backlog refuses for the moment (EAGAIN): ask again until the deadline.
    bool connected = false;
    while (!connected) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            connected = true;
        } else if ((errno == EAGAIN || errno == EINTR) && nowMs() < deadline) {
            ::poll(nullptr, 0, 10);
        } else if (errno == EINPROGRESS) {
            connected = waitFor(fd, POLLOUT, deadline);
            if (!connected) break;
        } else {
            break;
        }
    }
    std::string answer;
    const bool answered =
        connected && writeAll(fd, line + "\n", deadline) && readLine(fd, deadline, &answer);
    ::close(fd);
    if (!answered) return Answer::Nobody;
    if (reply) *reply = answer;
    if (answer == "closing") return Answer::Closing;
    if (answer == "bad") return Answer::Refused;
    return Answer::Done;
}

int SingleInstance::probeRunningCopy(int timeoutMs) {
    std::string reply;
    if (send("probe 5037", timeoutMs, &reply) != Answer::Done) return -1;
    char* end = nullptr;
    const long value = std::strtol(reply.c_str(), &end, 10);
    return end && *end == '\0' && !reply.empty() ? static_cast<int>(value) : -1;
}

}  // namespace tellaro
