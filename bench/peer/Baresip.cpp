/*
 * Sets up a baresip process's configuration folder and drives the process over its TCP control
 * socket. connect() has to succeed before command() and waitEvent() are of use, because it opens
 * the socket and starts the thread that runs readLoop(). That thread turns incoming messages into
 * timed entries in events_, guarded by mutex_, and wakes waitEvent(), which searches them on the
 * caller's thread. Both sides take their times from nowUs(), so the time command() returns can
 * serve as the lower bound for the event it causes.
 */
#include "Baresip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "TestUtil.h"
#include "WireTap.h"

namespace tellaro::bench {

// The folder must exist already: the streams create files in it but no directories.
void writeBaresipConfig(const BaresipSetup& s) {
    // "ausine,440" gives "ausine", loaded below as ausine.so. Without a comma find() returns npos
    // and the whole string is the module name.
    const std::string module = s.source.substr(0, s.source.find(','));
    // Only what the figures need is loaded: G.711, the source, the bridge as a player (it takes
    // the audio in real time and plays it nowhere), accounts, the commands and their socket.
    // The status line is off: it would print ten times a second during calls.
    std::ofstream config(s.folder + "/config");
    config << "poll_method\t\tepoll\n"
           << "sip_listen\t\t127.0.0.1:0\n"
           << "call_local_timeout\t120\n"
           << "call_max_calls\t\t4\n"
           << "audio_player\t\taubridge,nowhere\n"
           << "audio_alert\t\taubridge,nowhere\n"
           << "audio_source\t\t" << s.source << "\n"
           << "ausrc_srate\t\t8000\n"
           << "auplay_srate\t\t8000\n"
           << "ausrc_channels\t\t1\n"
           << "auplay_channels\t\t1\n"
           << "audio_level\t\tno\n"
           << "rtp_ports\t\t" << s.rtpLow << "-" << s.rtpHigh << "\n"
           << "rtcp_mux\t\tno\n"
           << "rtp_stats\t\tno\n"
           << "statmode_default\toff\n"
           << "module_path\t\t/usr/lib/baresip/modules\n"
           << "module\t\t\tg711.so\n"
           << "module\t\t\t" << module << ".so\n"
           << "module\t\t\taubridge.so\n"
           << "module_app\t\taccount.so\n"
           << "module_app\t\tmenu.so\n"
           << "module_app\t\tctrl_tcp.so\n"
           << "ctrl_tcp_listen\t\t127.0.0.1:" << s.controlPort << "\n";
    // PCMA as the account's one codec keeps its calls on G.711 A-law, the codec module loaded
    // above.
    std::ofstream accounts(s.folder + "/accounts");
    accounts << "<sip:" << s.account << "@127.0.0.1:" << s.sipPort
             << ";transport=tcp>;auth_pass=" << s.password << ";regint=3600;audio_codecs=PCMA\n";
    // Opening the stream is enough: it leaves an empty contacts file in the folder.
    std::ofstream contacts(s.folder + "/contacts");
}

std::string baresipVersion() {
    std::string out = testing::runCommand("baresip -h 2>&1 | head -1");
    // In "baresip v1.0.0 ..." the " v" is at 7, so the version starts at 9 and runs to the next
    // space, giving "1.0.0". With no later space the count is huge and substr() stops at the end
    // of the text.
    size_t v = out.find(" v");
    if (out.rfind("baresip", 0) != 0 || v == std::string::npos) return "";
    return out.substr(v + 2, out.find(' ', v + 2) - v - 2);
}

BaresipControl::~BaresipControl() {
    // The reader has to be joined before the descriptors are closed, since it polls them until it
    // returns. An object that never connected has no thread to join, and its descriptors are still
    // -1.
    if (reader_.joinable()) {
        // One byte in the pipe ends the reader's endless poll even when baresip sends nothing.
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
        reader_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

bool BaresipControl::connect(int port, std::chrono::milliseconds timeout) {
    const long long deadline = nowUs() + timeout.count() * 1000;
    // A refused connection is tried again every 10 ms, as baresip may not be listening yet. Each
    // try takes a new socket.
    while (nowUs() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            // Without this a short command could be held back until earlier data is acknowledged,
            // and would leave later than the time command() returns.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            // The pipe and fd_ must both be in place before the thread starts, because readLoop()
            // polls them at once.
            if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
            reader_ = std::thread([this] { readLoop(); });
            return true;
        }
        ::close(fd);
        usleep(10000);
    }
    return false;
}

long long BaresipControl::command(const std::string& name, const std::string& params) {
    Json::Value message;
    message["command"] = name;
    message["params"] = params;
    message["token"] = "bench";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string json = Json::writeString(writer, message);
    // The length counts the JSON's bytes alone, without the colon and the closing comma: {"a":1}
    // is sent as 7:{"a":1},
    const std::string framed = std::to_string(json.size()) + ":" + json + ",";
    // Taken before the send, so that no event caused by this command can carry an earlier time.
    const long long at = nowUs();
    (void)!::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL);
    return at;
}

std::optional<BaresipEvent> BaresipControl::waitEvent(const std::string& type, long long sinceUs,
                                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<BaresipEvent> found;
    // The condition is tested before the first wait, so an event that came in before this call is
    // found at once. Events stay in the list after a match, which is why sinceUs is needed to pass
    // over those of an earlier call. A timeout returns an empty optional.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (e.type == type && e.us >= sinceUs) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

void BaresipControl::readLoop() {
    std::string pending;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before the socket, so the destructor is obeyed even while data is still coming
        // in.
        if (fds[1].revents) return;
        char buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        // One time serves every message completed by this read.
        const long long at = nowUs();
        pending.append(buffer, static_cast<size_t>(n));
        // Netstrings: "<length>:<json>,".
        for (;;) {
            size_t colon = pending.find(':');
            if (colon == std::string::npos) break;
            const size_t length = std::stoul(pending.substr(0, colon));
            // The message is complete only with its closing comma: "5:hello," has its colon at 1
            // and needs 1 + 1 + 5 + 1 = 8 bytes. A shorter rest stays in pending until the next
            // read adds to it.
            if (pending.size() < colon + 1 + length + 1) break;
            const std::string json = pending.substr(colon + 1, length);
            // Removed before parsing, so that a message that fails to parse is skipped and not met
            // again.
            pending.erase(0, colon + 1 + length + 1);
            Json::Value value;
            std::string errors;
            if (!reader->parse(json.data(), json.data() + json.size(), &value, &errors)) continue;
            // Messages not marked as events, such as replies to commands, are dropped here.
            if (!value.get("event", false).asBool()) continue;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(
                    {at, value.get("type", "").asString(), value.get("param", "").asString()});
            }
            changed_.notify_all();
        }
    }
}

}  // namespace tellaro::bench
