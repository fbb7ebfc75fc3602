/*
 * Runs SIPp as a child process and reads back what it logged, and keeps the messages delivered to
 * test windows, so that a test can compare both ends of a run. Starting a scenario fills in its
 * placeholders, picks a port and spawns the child; after that the child is known only by its pid
 * and by the files in a temporary folder. The message queries parse the log afresh, so their
 * results grow while the child runs. The windows record under a mutex and hand out copies. Two
 * socket helpers find a port to use and count what this process listens on.
 */
#include "PhoneTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tellaro::testing {

using namespace std::chrono_literals;

// Joins two views in /proc: the descriptor links give the inodes of this process's sockets, the
// tcp tables give state and inode for the whole network namespace. A socket counts only when it
// appears in both, so listeners of other processes, SIPp's included, are left out.
int listeningSockets() {
    std::set<std::string> ours;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read, such as one closed by another
        // thread; with the error code it is skipped instead of throwing.
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // "socket:[12345]" has 14 characters: 8 are the prefix, and 14 - 9 = 5 are left once the
        // closing bracket is dropped too, which gives "12345".
        if (!error && target.rfind("socket:[", 0) == 0)
            ours.insert(target.substr(8, target.size() - 9));
    }
    int count = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The two queue sizes are joined by a colon into one token, and so are the timer
            // fields, which makes the inode the tenth token.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // The state column is hexadecimal; 0A is 10, the kernel's TCP_LISTEN.
            if (state == "0A" && ours.count(inode)) ++count;
        }
    }
    return count;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released again before the return, so another process can take it first; Sipp::start() retries
// for that reason.
int freeTcpPort(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// ---- LoggedMessage -------------------------------------------------------------------------

namespace {

bool startsWithNoCase(const std::string& line, const std::string& prefix) {
    if (line.size() < prefix.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

std::string LoggedMessage::firstLine() const {
    return text.substr(0, text.find("\r\n"));
}

// Here pos stays on the line break before the line being examined, so the request or status line
// is skipped, and the walk ends at the empty line, so body text cannot match. Names match in any
// case, but a compact form such as "f" for From does not.
std::string LoggedMessage::header(const std::string& name) const {
    size_t end = text.find("\r\n\r\n");
    size_t pos = text.find("\r\n");
    while (pos != std::string::npos && pos < end) {
        size_t next = text.find("\r\n", pos + 2);
        // For a last line without a line break next is npos; the length is then huge and substr
        // cuts it at the end of the text.
        std::string line = text.substr(pos + 2, next - pos - 2);
        // The colon makes the whole name match: "Call" does not find "Call-ID:".
        if (startsWithNoCase(line, name + ":")) {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        }
        pos = next;
    }
    return {};
}

std::string LoggedMessage::body() const {
    size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
}

// The space ends the method, so "INFO" does not match a longer word that begins with it. A text
// shorter than the prefix simply compares unequal.
bool LoggedMessage::isRequest(const std::string& method) const {
    return text.compare(0, method.size() + 1, method + " ") == 0;
}

bool LoggedMessage::isResponse(int status) const {
    std::string prefix = "SIP/2.0 " + std::to_string(status) + " ";
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "2 REGISTER" gives "REGISTER". Responses repeat the CSeq of their request, so this also tells
// which method an answer belongs to.
std::string LoggedMessage::cseqMethod() const {
    std::string c = header("CSeq");
    size_t sp = c.find(' ');
    return sp == std::string::npos ? std::string() : c.substr(sp + 1);
}

// ---- Sipp ------------------------------------------------------------------------------------

Sipp::Options Sipp::server(std::string scenario,
                           std::vector<std::pair<std::string, std::string>> keys) {
    Options o;
    o.scenario = std::move(scenario);
    o.keys = std::move(keys);
    return o;
}

Sipp::Sipp(Options options) : options_(std::move(options)) {}

Sipp::~Sipp() {
    stop();
}

// Returns false when the scenario is missing or empty, when the spawn fails, or when five attempts
// bring no running SIPp.
bool Sipp::start() {
    std::string scenario = readFile(std::string(TELLARO_SIPP_DIR) + "/" + options_.scenario);
    if (scenario.empty()) return false;
    for (auto& [k, v] : options_.keys) {
        std::string placeholder = "{{" + k + "}}";
        for (size_t pos; (pos = scenario.find(placeholder)) != std::string::npos;)
            scenario.replace(pos, placeholder.size(), v);
    }
    std::string scenarioFile = dir_.file("scenario.xml");
    writeFile(scenarioFile, scenario);
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A port given by the caller is used for the first attempt only; later ones move to a
        // fresh port. Read port() after start() has returned.
        if (options_.port == 0 || attempt > 0) options_.port = freeTcpPort(options_.address);
        std::vector<std::string> args = {"sipp",
                                         "-sf",
                                         scenarioFile,
                                         "-t",
                                         options_.transport,
                                         "-i",
                                         options_.address,
                                         "-p",
                                         std::to_string(options_.port),
                                         "-nostdin",
                                         "-trace_msg",
                                         "-message_file",
                                         dir_.file("messages.log"),
                                         "-trace_err",
                                         "-error_file",
                                         dir_.file("errors.log"),
                                         "-deadcall_wait",
                                         "0"};
        if (options_.calls > 0) {
            args.push_back("-m");
            args.push_back(std::to_string(options_.calls));
        }
        for (auto& e : options_.extra) args.push_back(e);
        if (!options_.remote.empty()) args.push_back(options_.remote);

        // The pointers refer to the strings inside args, so args must not change from here until
        // the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string out = dir_.file("output.txt");
        // Output is opened before descriptor 2 is duplicated from it; the other way round, errors
        // would go to the test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int rc = posix_spawnp(&pid_, "sipp", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        if (!options_.remote.empty()) {
            // A client: nothing to wait for, unless its port was taken between our probe and its
            // bind (a connection of an earlier run may still hold it), which ends it at once.
            for (int i = 0; i < 10 && running(); ++i) std::this_thread::sleep_for(10ms);
            // A client that has already ended for another reason, such as a short scenario that is
            // complete, also counts as started; wait() then returns its stored status.
            if (running() || readFile(out).find("Unable to bind main socket") == std::string::npos)
                return true;
            continue;
        }
        // A server scenario listens once SIPp is up; a port taken in between makes it exit.
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (!running()) break;
            if (options_.transport == "u1") {
                // Over UDP: up once the port is taken.
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
                a.sin_port = htons(static_cast<uint16_t>(options_.port));
                // A failed bind means the port is held. The probe closes its socket at once so
                // that it does not keep the port from SIPp.
                bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
                ::close(fd);
                if (taken) return true;
                std::this_thread::sleep_for(20ms);
                continue;
            }
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
            a.sin_port = htons(static_cast<uint16_t>(options_.port));
            bool listening = false;
            // Probe with a connection SIPp accepts and then sees closed; it ignores it.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) listening = true;
            ::close(fd);
            if (listening) return true;
            std::this_thread::sleep_for(20ms);
        }
        // Ends a child that did not come up within the 5 s, because the next attempt reuses the
        // same file names.
        stop();
    }
    return false;
}

// Asking also reaps: the first call after the exit stores the status and clears pid_, so a pid the
// system reuses is never signalled. A death by signal is stored as 128 plus its number, so SIGTERM
// (15) gives 143.
bool Sipp::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int Sipp::wait(std::chrono::milliseconds timeout) {
    if (!pumpUntil([this] { return !running(); }, timeout)) return -1;
    return status_;
}

// The polling through running() reaps a child that obeys SIGTERM and stores its status. After 3 s
// SIGKILL follows with a blocking waitpid, so no zombie stays; status_ is then left as it was.
void Sipp::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + 3s;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// An entry is a line with dashes, a heading with direction and length, an empty line, then that
// many bytes. SIPp may still be writing, so an incomplete last entry ends the loop and turns up in
// a later call.
std::vector<LoggedMessage> Sipp::messages() const {
    std::string log = readFile(dir_.file("messages.log"));
    std::vector<LoggedMessage> out;
    size_t pos = 0;
    const std::string marker = "-----------------------------------------------";
    while ((pos = log.find(marker, pos)) != std::string::npos) {
        size_t lineEnd = log.find('\n', pos);
        if (lineEnd == std::string::npos) break;
        size_t headEnd = log.find('\n', lineEnd + 1);
        if (headEnd == std::string::npos) break;
        std::string head = log.substr(lineEnd + 1, headEnd - lineEnd - 1);
        // Moved on before the checks below, so an entry that is skipped cannot be found again.
        pos = headEnd;
        bool received = head.find("message received") != std::string::npos;
        bool sent = head.find("message sent") != std::string::npos;
        if (!received && !sent) continue;
        // The length follows the first bracket of either kind: from "[412]" strtoul reads 412 and
        // stops at the bracket.
        size_t open = head.find_first_of("[(");
        if (open == std::string::npos) continue;
        size_t length = std::strtoul(head.c_str() + open + 1, nullptr, 10);
        // With the heading's line break at 100, the empty line's is at 101 and the message starts
        // at 102.
        size_t start = headEnd + 2;  // the empty line after the heading
        if (start + length > log.size()) break;
        LoggedMessage m;
        m.received = received;
        m.text = log.substr(start, length);
        out.push_back(std::move(m));
        // Jumps over the text by its length, so dashes inside a message are not taken for a new
        // entry.
        pos = start + length;
    }
    return out;
}

std::vector<LoggedMessage> Sipp::received(const std::string& method) const {
    std::vector<LoggedMessage> out;
    for (auto& m : messages())
        if (m.received && m.isRequest(method)) out.push_back(m);
    return out;
}

bool Sipp::waitForReceived(const std::string& method, size_t count,
                           std::chrono::milliseconds timeout) {
    // The count is a total over the whole log, not the number of new requests since the call.
    return pumpUntil([&] { return received(method).size() >= count; }, timeout);
}

bool Sipp::waitForSent(const std::string& method, size_t count, std::chrono::milliseconds timeout) {
    return pumpUntil(
        [&] {
            size_t n = 0;
            for (auto& m : messages()) n += !m.received && m.isRequest(method);
            return n >= count;
        },
        timeout);
}

std::string Sipp::dump() const {
    std::string out;
    // The arrows are SIPp's view: "<<<" came from the engine, ">>>" went to it.
    for (auto& m : messages()) out += (m.received ? "<<< " : ">>> ") + m.text + "\n";
    return out + output();
}

std::string Sipp::output() const {
    return readFile(dir_.file("output.txt")) + readFile(dir_.file("errors.log"));
}

// ---- RecordingWindow ---------------------------------------------------------------------

RecordingWindow::RecordingWindow() : handle_(registerWindow(this)) {}

// The body runs before the members are destroyed, so the window is unregistered while its mutex
// and entries still exist.
RecordingWindow::~RecordingWindow() {
    unregisterWindow(handle_);
}

// The callback runs without the lock, so it may call count() or entries() itself. Recording comes
// last: once count() shows a message, its callback has finished, which signIn() relies on for the
// thread swap.
std::intptr_t RecordingWindow::handleMessage(unsigned message, std::uintptr_t wParam,
                                             std::intptr_t lParam) {
    Entry e{message, wParam, lParam, {}, {}};
    // With textParams set, each non-zero parameter is read as a text, so the flag suits only
    // windows whose messages carry texts.
    if (textParams) {
        if (wParam) e.wText = paramText(wParam);
        if (lParam) e.lText = paramText(lParam);
    }
    if (onMessage) onMessage(message, wParam, lParam);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    return 0;
}

// A copy, so a test can loop over it while further messages arrive.
std::vector<RecordingWindow::Entry> RecordingWindow::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

int RecordingWindow::count(unsigned message) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& e : entries_) n += e.message == message;
    return n;
}

void RecordingWindow::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace tellaro::testing
