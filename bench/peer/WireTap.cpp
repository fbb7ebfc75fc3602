/*
 * Stands between a SIP client and a service on loopback, passes their traffic on, and records SIP
 * messages and RTP packets with their arrival times. One thread polls every socket: it pairs each
 * client connection with one to the service, cuts whole messages from the byte streams, and
 * rewrites SDP so that a call's media comes through a UDP relay of its own. Connections and relays
 * belong to that thread while it runs. The two record lists are shared with callers under a mutex
 * and only grow, so a count taken before an action is a valid index to wait from afterwards.
 */
#include "WireTap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace tellaro::bench {

// Monotonic, so a change of the system time cannot distort a difference between two stamps. The
// value has no calendar meaning: 3 s and 250000999 ns give 3250000.
long long nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// G.711 A-law to 16-bit scale. The XOR undoes the inversion of every other bit; then the top bit
// is the sign (set means positive), three bits are the segment and four the step. 0xD5 becomes
// 0x80 and gives 8, 0xAA becomes 0xFF and gives (240 + 264) << 6 = 32256. There is no zero in
// A-law: the quietest values are 8 and -8.
int16_t alawToLinear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0f) << 4;
    const int segment = (a & 0x70) >> 4;
    // Segment 0 is linear and only needs half a step, 8, to land in the middle. The others also
    // have an implied leading bit, 0x100, and double their step with each segment.
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// G.711 µ-law to 16-bit scale: all bits come inverted, and a bias of 0x84 (132) is inside the
// shifted value and has to come off at the end. 0xFF gives 132 - 132 = 0; 0x80 gives (252 << 7) -
// 132 = 32124.
int16_t ulawToLinear(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

namespace {

// Port 0 asks the kernel for a free port; boundPort() then tells which one it was.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// -1 on failure, which the callers' range and parity tests reject as a port.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

// send() may take only part of the data, so it goes on until all is out. MSG_NOSIGNAL turns a
// closed peer into a false result; without it SIGPIPE would end the whole process. The sockets
// block, so the tap's thread waits here while the receiver is not reading.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    // Through unsigned char, because tolower() is undefined for negative values other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Header lines of a message head (without the start line), as name (lower case) and value.
std::vector<std::pair<std::string, std::string>> headerLines(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = head.find("\r\n");
    // Starts at the end of the start line, which is thus skipped. The head must end in a line end,
    // as pump() passes it, or the last header would be lost at the break below.
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t next = head.find("\r\n", at + 2);
        if (next == std::string::npos) break;
        std::string line = head.substr(at + 2, next - at - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            out.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        at = next;
    }
    return out;
}

// The first match wins. Both names must be given in lower case, as headerLines() stores them;
// compact is null where no short form is wanted. A missing header and an empty one look alike to
// the caller.
std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        const char* name, const char* compact) {
    for (const auto& [n, v] : headers)
        if (n == name || (compact && n == compact)) return v;
    return {};
}

}  // namespace

struct WireTap::Impl {
    // One client connection and its counterpart to the service. A descriptor of -1 marks the pair
    // as closed, to be removed at the end of the round.
    struct Connection {
        int client = -1;
        int service = -1;
        // Bytes read from each side that do not yet make up a whole message.
        std::string fromClient, fromService;
    };
    // One per call, both directions through one socket pair: the client sends to it (the
    // answer says so) and the service sends to it (the offer says so), so a client that answers
    // to where its packets come from stays on it too.
    struct Relay {
        // Counts up from 1 in the order the relays were made; the RTP records carry it to tell
        // calls apart.
        int id = 0;
        int rtp = -1, rtcp = -1;
        int localPort = 0;
        sockaddr_in client{};  // from the offer, then from the client's packets
        int clientPort = -1;   // the port the offer named: packets from it are the client's
        sockaddr_in service{};
        // As long as a side is not known, packets meant for it are recorded but not sent on.
        bool knowsClient = false, knowsService = false;
    };

    int servicePort;
    // A decoded sample is loud when its absolute value is above this.
    int threshold;
    int listener = -1;
    // Set before the thread starts and not changed after, so ok() and port() read it without the
    // lock. -1 means that set-up failed.
    int listenPort = -1;
    // A byte written to the second end gets the thread out of its endless poll.
    int wake[2] = {-1, -1};
    std::thread thread;

    // Poll entries refer to these by index, so within a round entries may be added at the end but
    // not removed.
    std::vector<Connection> connections;
    std::map<std::string, Relay> relays;  // by Call-ID
    std::vector<std::string> ended;       // calls whose relay goes at the end of this round
    int relayCount = 0;

    // Guards the two lists below and nothing else; mutable, so that the const readers can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<SipRecord> sip;
    std::vector<RtpRecord> rtp;

    Impl(int port, int loud) : servicePort(port), threshold(loud) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 16) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
            ::close(listener);
            // The destructor must not close it again. No thread runs then, and listenPort stays
            // -1, which is what ok() looks at.
            listener = -1;
            return;
        }
        // Before the thread starts, since the thread writes this port into Contact headers.
        listenPort = boundPort(listener);
        thread = std::thread([this] { run(); });
    }

    // The thread has to be gone before any descriptor is closed, as it uses them all without a
    // lock. Nobody may still be waiting for a record at this point.
    ~Impl() {
        if (thread.joinable()) {
            char c = 0;
            (void)!::write(wake[1], &c, 1);
            thread.join();
        }
        for (auto& c : connections) {
            if (c.client >= 0) ::close(c.client);
            if (c.service >= 0) ::close(c.service);
        }
        for (auto& [key, r] : relays) {
            ::close(r.rtp);
            ::close(r.rtcp);
        }
        if (listener >= 0) ::close(listener);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void run() {
        std::vector<pollfd> fds;
        // What each poll entry stands for: 0 wake, 1 listener, 2 client, 3 service, 4 rtp, 5 rtcp.
        std::vector<std::pair<int, std::string>> roles;
        // The poll set is built anew each round, because connections and relays come and go. fds
        // and roles must be filled in step: the same index in both means the same socket. The text
        // in roles is a connection's index or a relay's Call-ID.
        for (;;) {
            fds.clear();
            roles.clear();
            fds.push_back({wake[0], POLLIN, 0});
            roles.emplace_back(0, "");
            fds.push_back({listener, POLLIN, 0});
            roles.emplace_back(1, "");
            for (size_t i = 0; i < connections.size(); ++i) {
                fds.push_back({connections[i].client, POLLIN, 0});
                roles.emplace_back(2, std::to_string(i));
                fds.push_back({connections[i].service, POLLIN, 0});
                roles.emplace_back(3, std::to_string(i));
            }
            for (auto& [key, r] : relays) {
                fds.push_back({r.rtp, POLLIN, 0});
                roles.emplace_back(4, key);
                fds.push_back({r.rtcp, POLLIN, 0});
                roles.emplace_back(5, key);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                // Hang-ups and errors are treated as readable too: the read then returns nothing
                // or fails, and that is where a TCP pair gets closed.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto& [role, key] = roles[i];
                switch (role) {
                    case 0:
                        return;
                    case 1:
                        accept();
                        break;
                    case 2:
                    case 3:
                        // An entry earlier in the round may have closed this pair already;
                        // readTcp() tests for that.
                        readTcp(std::stoul(key), role == 2);
                        break;
                    case 4:
                    case 5:
                        if (auto it = relays.find(key); it != relays.end())
                            readUdp(it->second, role == 4);
                        break;
                }
            }
            // Only now, after all entries: a descriptor closed in mid-round could be given out
            // again at once, and a pending entry would then read from the wrong socket. A Call-ID
            // can be listed twice when the answer is repeated, so the second lookup may find
            // nothing.
            for (const auto& callId : ended) {
                if (auto it = relays.find(callId); it != relays.end()) {
                    ::close(it->second.rtp);
                    ::close(it->second.rtcp);
                    relays.erase(it);
                }
            }
            ended.clear();
            // Connections either side closed go, both halves together.
            connections.erase(
                std::remove_if(connections.begin(), connections.end(),
                               [](const Connection& c) { return c.client < 0 || c.service < 0; }),
                connections.end());
        }
    }

    // The service is reached first; if it refuses, the client's connection is closed too, so the
    // client sees the same as without the tap: nobody to talk to.
    void accept() {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(servicePort);
        if (::connect(service, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(service);
            ::close(client);
            return;
        }
        // Without this, a small message could be held back until the previous one is acknowledged,
        // and that wait would end up in the measured times.
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections.push_back({client, service, {}, {}});
    }

    void closeConnection(Connection& c) {
        if (c.client >= 0) ::close(c.client);
        if (c.service >= 0) ::close(c.service);
        c.client = c.service = -1;
    }

    void readTcp(size_t index, bool fromClient) {
        Connection& c = connections[index];
        if (c.client < 0 || c.service < 0) return;
        char buffer[16384];
        ssize_t n = ::recv(fromClient ? c.client : c.service, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closeConnection(c);
            return;
        }
        // Taken right after the read, so the tap's own work on the message does not count.
        // Messages completed by one read share its time; one split over several reads gets the
        // time of its last piece.
        const long long at = nowUs();
        std::string& pending = fromClient ? c.fromClient : c.fromService;
        pending.append(buffer, static_cast<size_t>(n));
        if (!pump(pending, fromClient, fromClient ? c.service : c.client, at)) closeConnection(c);
    }

    // Passes on every whole message in `pending`; false when the other side is gone.
    bool pump(std::string& pending, bool fromClient, int out, long long at) {
        for (;;) {
            // Keep-alive line ends go on as they are.
            size_t lead = 0;
            while (lead < pending.size() && (pending[lead] == '\r' || pending[lead] == '\n'))
                ++lead;
            // Taken off before parsing, or they would stand in front of the next message and leave
            // it with an empty start line.
            if (lead > 0) {
                if (!sendAll(out, pending.data(), lead)) return false;
                pending.erase(0, lead);
            }
            const size_t headEnd = pending.find("\r\n\r\n");
            if (headEnd == std::string::npos) return true;
            // With the line end of the last header but without the blank line. If the blank line's
            // search hits at 300, the head is 302 bytes long and the body starts at 304.
            const std::string head = pending.substr(0, headEnd + 2);
            const auto headers = headerLines(head);
            const std::string lengthText = headerValue(headers, "content-length", "l");
            const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
            // Nothing is taken out until head and body are both complete; the next read appends to
            // the same buffer and the parsing starts over.
            if (pending.size() < headEnd + 4 + length) return true;
            std::string body = pending.substr(headEnd + 4, length);
            pending.erase(0, headEnd + 4 + length);

            // The body is changed before the head, whose Content-Length must match the new size:
            // port 4000 replaced by 40000 makes it one byte longer.
            const std::string callId = headerValue(headers, "call-id", "i");
            if (body.find("m=audio ") != std::string::npos)
                body = withRelayedMedia(body, callId, fromClient);
            const std::string message =
                rewrittenHead(head, body.size(), fromClient) + "\r\n" + body;
            // Recorded before it is sent, so whoever sees the receiver react will find the message
            // in the list. The SDP kept is the one that goes out, with the relay's address.
            note(head, headers, fromClient, at,
                 body.find("m=audio ") != std::string::npos ? body : std::string());
            // The call's media relay goes with the answer to its BYE.
            const std::string start = head.substr(0, head.find("\r\n"));
            // The relay is only marked here; run() closes it at the end of the round.
            if (start.rfind("SIP/2.0 200", 0) == 0 &&
                headerValue(headers, "cseq", nullptr).find("BYE") != std::string::npos)
                ended.push_back(callId);
            if (!sendAll(out, message.data(), message.size())) return false;
        }
    }

    void note(const std::string& head,
              const std::vector<std::pair<std::string, std::string>>& headers, bool fromClient,
              long long at, std::string sdp) {
        SipRecord r;
        r.us = at;
        r.fromClient = fromClient;
        const std::string start = head.substr(0, head.find("\r\n"));
        if (start.rfind("SIP/2.0 ", 0) == 0) {
            // "SIP/2.0 " has 8 characters and the status follows. A response does not name its
            // method in the start line, so that comes from CSeq: "2 INVITE" gives "INVITE", and a
            // missing CSeq an empty method.
            r.status = std::atoi(start.c_str() + 8);
            const std::string cseq = headerValue(headers, "cseq", nullptr);
            r.method = cseq.substr(cseq.find(' ') + 1);
        } else {
            r.method = start.substr(0, start.find(' '));
        }
        r.callId = headerValue(headers, "call-id", "i");
        r.sdp = std::move(sdp);
        {
            // Held just for the insertion and released before the notification, so that a woken
            // waiter does not run straight into a locked mutex.
            std::lock_guard lock(mutex);
            sip.push_back(std::move(r));
        }
        changed.notify_all();
    }

    // SDP with its media address replaced by the call's relay; the address it named is where
    // that side's packets go.
    std::string withRelayedMedia(const std::string& body, const std::string& callId,
                                 bool fromClient) {
        std::string address = "127.0.0.1";
        size_t at = body.find("c=IN IP4 ");
        if (at != std::string::npos)
            address = trim(body.substr(at + 9, body.find_first_of("\r\n", at) - at - 9));
        if (address == "0.0.0.0") address = "127.0.0.1";
        // pump() calls this only when the line is there, so the search succeeds. atoi() stops at
        // the blank: "m=audio 4000 RTP/AVP 8" gives 4000.
        const int port = std::atoi(body.c_str() + body.find("m=audio ") + 8);
        sockaddr_in named{};
        named.sin_family = AF_INET;
        named.sin_port = htons(static_cast<uint16_t>(port));
        // With anything but a dotted IPv4 address, or when no relay can be had, the SDP goes on
        // unchanged and the media does not pass the tap.
        if (inet_pton(AF_INET, address.c_str(), &named.sin_addr) != 1) return body;
        Relay* relay = relayFor(callId);
        if (relay == nullptr) return body;
        // Set again by every SDP of the call, so a later offer with another port redirects the
        // packets. clientPort is what readUdp() tells the two sides apart by.
        if (fromClient) {
            relay->client = named;
            relay->clientPort = port;
            relay->knowsClient = true;
        } else {
            relay->service = named;
            relay->knowsService = true;
        }
        std::string rewritten;
        size_t from = 0;
        while (from < body.size()) {
            size_t end = body.find('\n', from);
            end = end == std::string::npos ? body.size() : end + 1;
            std::string line = body.substr(from, end - from);
            if (line.rfind("c=IN IP4 ", 0) == 0) {
                line = "c=IN IP4 127.0.0.1\r\n";
            } else if (line.rfind("m=audio ", 0) == 0) {
                // Only the port changes; from the blank after it the line stays as it was: "
                // RTP/AVP 8 101".
                line =
                    "m=audio " + std::to_string(relay->localPort) + line.substr(line.find(' ', 8));
            }
            rewritten += line;
            from = end;
        }
        return rewritten;
    }

    // The head with Content-Length for the body as it goes on; from the service, its own
    // Contact (where requests within the dialog go) points at the relay.
    std::string rewrittenHead(const std::string& head, size_t bodyLength, bool fromClient) {
        // If the service's own address stayed in Contact, the client would send its ACK and BYE
        // there directly and they would never be recorded.
        const std::string service = "127.0.0.1:" + std::to_string(servicePort);
        const std::string relay = "127.0.0.1:" + std::to_string(listenPort);
        std::string out;
        size_t lineStart = 0;
        while (lineStart < head.size()) {
            size_t lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) break;
            std::string line = head.substr(lineStart, lineEnd - lineStart);
            const size_t colon = line.find(':');
            // The start line goes through here as well: "INVITE sip:..." yields the name "invite
            // sip", which matches no header, so it is copied unchanged.
            const std::string name =
                colon == std::string::npos ? std::string() : lower(trim(line.substr(0, colon)));
            if (name == "content-length" || name == "l") {
                // The name is kept as written, so a compact "l" stays compact.
                line = line.substr(0, colon) + ": " + std::to_string(bodyLength);
            } else if (!fromClient && (name == "contact" || name == "m")) {
                for (size_t p = line.find(service); p != std::string::npos;
                     p = line.find(service, p + 1)) {
                    const size_t end = p + service.size();
                    if (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
                        continue;  // another port that starts the same
                    line.replace(p, service.size(), relay);
                }
            }
            out += line + "\r\n";
            lineStart = lineEnd + 2;
        }
        return out;
    }

    // Offer and answer carry the same Call-ID, so the answer finds the relay its offer made. The
    // pointer stays good while other relays are added, since a std::map does not move its entries;
    // it ends with the erase in run().
    Relay* relayFor(const std::string& callId) {
        auto it = relays.find(callId);
        if (it != relays.end()) return &it->second;
        Relay r;
        r.id = ++relayCount;
        // An even port and the next one, as RTP and RTCP expect.
        for (int attempt = 0; attempt < 200 && r.rtcp < 0; ++attempt) {
            int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any = loopback(0);
            if (::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                ::close(a);
                continue;
            }
            const int p = boundPort(a);
            // The kernel picks the port, so about half the tries may fall on an odd one and be
            // dropped. A failed lookup, -1, also fails the parity test.
            if (p % 2 != 0 || p >= 65535) {
                ::close(a);
                continue;
            }
            int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in next = loopback(p + 1);
            if (::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) != 0) {
                ::close(a);
                ::close(b);
                continue;
            }
            r.rtp = a;
            r.rtcp = b;
            r.localPort = p;
        }
        // No pair of ports in 200 tries: no entry is made, so the next SDP of this call tries
        // again.
        if (r.rtcp < 0) return nullptr;
        return &relays.emplace(callId, r).first->second;
    }

    void readUdp(Relay& r, bool isRtp) {
        unsigned char packet[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const int fd = isRtp ? r.rtp : r.rtcp;
        ssize_t n = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n <= 0) return;
        const long long at = nowUs();
        // RTCP uses the port above RTP's, so the 1 maps it back: RTCP from 4001 counts as 4000 and
        // is matched against the same clientPort. A packet from any port but the client's is taken
        // as the service's.
        const int offset = isRtp ? 0 : 1;
        const int sourcePort = ntohs(from.sin_port) - offset;
        const bool fromClient = r.clientPort >= 0 && sourcePort == r.clientPort;
        if (fromClient) {
            // Where it really sends from (the offer may name another of its addresses).
            r.client.sin_addr = from.sin_addr;
        } else if (!r.knowsService) {
            // Learned from the first packet only as long as no SDP has named the service's
            // address. The port is stored as the RTP one, even if the packet was RTCP.
            r.service = from;
            r.service.sin_port = htons(static_cast<uint16_t>(sourcePort));
            r.knowsService = true;
        }
        // Before the test below, so packets with nowhere to go yet are still in the list. RTCP is
        // passed on but not recorded.
        if (isRtp) note(r, packet, static_cast<size_t>(n), fromClient, at);
        const bool knows = fromClient ? r.knowsService : r.knowsClient;
        if (!knows) return;
        sockaddr_in to = fromClient ? r.service : r.client;
        // The reverse of the step above: RTCP goes to the port after the stored one.
        to.sin_port = htons(static_cast<uint16_t>(ntohs(to.sin_port) + offset));
        ::sendto(fd, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

    void note(const Relay& relay, const unsigned char* p, size_t n, bool fromClient, long long at) {
        // The fixed RTP header is 12 bytes and has version 2 in its top two bits, as in 0x80.
        // Anything else is left out of the list, though readUdp() still passes it on.
        if (n < 12 || (p[0] >> 6) != 2) return;
        RtpRecord r;
        r.us = at;
        r.fromClient = fromClient;
        r.relay = relay.id;
        // The top bit of this byte is the marker flag, not part of the type.
        r.payloadType = p[1] & 0x7f;
        r.sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
        r.timestamp = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                      static_cast<uint32_t>(p[6]) << 8 | p[7];
        r.ssrc = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
                 static_cast<uint32_t>(p[10]) << 8 | p[11];
        // The low four bits count the contributing sources, 4 bytes each. An extension adds 4
        // bytes and the number of 32-bit words it states: one source and two words put the payload
        // at 12 + 4 + 4 + 8 = 28.
        size_t offset = 12 + 4 * static_cast<size_t>(p[0] & 0x0f);
        if ((p[0] & 0x10) && offset + 4 <= n)
            offset += 4 + 4 * static_cast<size_t>(p[offset + 2] << 8 | p[offset + 3]);
        size_t end = n;
        // The last byte says how much padding there is, itself included: 180 bytes with a last
        // byte of 8 end at 172. The minimum keeps the end from going below zero.
        if ((p[0] & 0x20) && n > 12) end -= std::min<size_t>(p[n - 1], n);
        // Types 0 (µ-law) and 8 (A-law) have one byte per sample, so 160 bytes are 160 samples, 20
        // ms at 8 kHz. Header lengths that point past the end fail the second test.
        if ((r.payloadType == 0 || r.payloadType == 8) && offset <= end) {
            r.samples = static_cast<int>(end - offset);
            for (size_t i = offset; i < end; ++i) {
                int v = r.payloadType == 8 ? alawToLinear(p[i]) : ulawToLinear(p[i]);
                if (std::abs(v) > threshold) {
                    // The position of the first loud sample in the packet, which places a burst
                    // more finely than the packet's own time: sample 80 is 10 ms in.
                    r.loudAt = static_cast<int>(i - offset);
                    break;
                }
            }
        }
        {
            std::lock_guard lock(mutex);
            rtp.push_back(r);
        }
        changed.notify_all();
    }
};

WireTap::WireTap(int servicePort, int loudThreshold)
    : impl_(std::make_unique<Impl>(servicePort, loudThreshold)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
WireTap::~WireTap() = default;

bool WireTap::ok() const {
    return impl_->listenPort > 0;
}

int WireTap::port() const {
    return impl_->listenPort;
}

// Doubles as the index of the next record to come, for use as `from` in sipSince() and waitSip().
size_t WireTap::sipCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sip.size();
}

size_t WireTap::rtpCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->rtp.size();
}

std::vector<SipRecord> WireTap::sipSince(size_t from) const {
    std::lock_guard lock(impl_->mutex);
    // Keeps the iterator below within the list; an index at or past the end just means nothing
    // new.
    if (from >= impl_->sip.size()) return {};
    return {impl_->sip.begin() + static_cast<long>(from), impl_->sip.end()};
}

std::vector<RtpRecord> WireTap::rtpSince(size_t from) const {
    std::lock_guard lock(impl_->mutex);
    if (from >= impl_->rtp.size()) return {};
    return {impl_->rtp.begin() + static_cast<long>(from), impl_->rtp.end()};
}

namespace {

template <typename Record>
std::optional<Record> waitIn(std::mutex& mutex, std::condition_variable& changed,
                             const std::vector<Record>& records, size_t from,
                             const std::function<bool(const Record&)>& match,
                             std::chrono::milliseconds timeout) {
    // Fixed once, so records that do not match cannot stretch the wait by waking it again and
    // again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // match runs with this lock held, so it must be quick and must not call back into the tap,
    // whose methods lock the same mutex.
    std::unique_lock lock(mutex);
    // Carries on over wake-ups, so each record is tested once. Records that were there before the
    // call are tested too, from `from` on.
    size_t next = from;
    for (;;) {
        for (; next < records.size(); ++next)
            if (match(records[next])) return records[next];
        if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A record may have been added between the timeout and getting the lock back, so the
            // rest is looked at once more before giving up.
            for (; next < records.size(); ++next)
                if (match(records[next])) return records[next];
            return std::nullopt;
        }
    }
}

}  // namespace

std::optional<SipRecord> WireTap::waitSip(size_t from,
                                          const std::function<bool(const SipRecord&)>& match,
                                          std::chrono::milliseconds timeout) const {
    return waitIn(impl_->mutex, impl_->changed, impl_->sip, from, match, timeout);
}

std::optional<RtpRecord> WireTap::waitRtp(size_t from,
                                          const std::function<bool(const RtpRecord&)>& match,
                                          std::chrono::milliseconds timeout) const {
    // Both lists share one condition variable, so a SIP message wakes this wait as well; it then
    // finds no new packet and sleeps on until the same deadline.
    return waitIn(impl_->mutex, impl_->changed, impl_->rtp, from, match, timeout);
}

}  // namespace tellaro::bench
