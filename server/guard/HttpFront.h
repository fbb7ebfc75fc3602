// The bounded front of the service's HTTP servers.
//
// httplib 0.11 reads a chunked body, a body without a length and every header line without any
// bound, and keeps one worker of a small fixed pool per connection for as long as the peer
// trickles bytes: a 300 MB body fills the memory, eight slow senders stop the server. So the
// front takes the connections itself. One thread reads every request head and body under size
// limits and deadlines (a slow peer costs a few kilobytes and a file handle, never a thread),
// bounds the connections per peer and in all, and survives running out of file handles. Each
// complete request, framed again with a Content-Length, goes to the httplib server, which now
// listens only on a Unix socket in a private folder; its answer goes back to the peer. Handlers
// keep httplib's API; the peer's address reaches them through peerAddress().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace tellaro::server {

struct FrontLimits {
    // Connections held at once: in all, and from one peer address. A newcomer past the total
    // takes the place of a connection still sending its head (the longest silent one of the
    // address holding the most), or gets 503 when none is; one past its peer's share is refused
    // with 429.
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerPeer = 64;
    // The request line and headers together, and how many header lines.
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxHeaders = 64;
    // The body after decoding, whatever its framing: larger ones get 413 before more is read.
    std::size_t maxBodyBytes = 64 * 1024;
    // From the connection's start to the end of its head, and from there to the end of its
    // body: a peer that has not sent them by then gets 408 and is closed.
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds bodyDeadline{20000};
    // An answer that the peer has not taken a byte of for this long is abandoned.
    std::chrono::milliseconds writeStall{30000};
    // How long a handler may take to begin its answer, or be silent in the middle of it.
    std::chrono::milliseconds handlerDeadline{60000};
    // Answer bytes read from the handlers ahead of what the peer has taken: for one connection,
    // and for all of them. Answers stream through; past these, a handler waits for its peer.
    std::size_t answerBytesPerConnection = 1u << 20;
    std::size_t answerBytesInAll = 16u << 20;
    // Past those, the rest of an answer may go to an unlinked file in the temporary folder
    // (TMPDIR, else /tmp), up to this much for all connections together; 0: never. A handler
    // then finishes at its own pace whatever its peer does, and its place serves the next
    // request.
    std::uint64_t answerSpillBytesInAll = 0;
    // Requests with the handlers at once (the httplib server's pool); whole requests beyond
    // these wait their turn in order.
    int workers = 4;
};

// The front's own answers (a refusal before any handler ran): fills content type and body for a
// status and a short English reason.
using FrontAnswer = std::function<void(int status, const std::string& reason, std::string& type,
                                       std::string& body)>;

// What the front has done since it started; for the log, tests and figures.
struct FrontStats {
    std::uint64_t accepted = 0;      // connections taken
    std::uint64_t open = 0;          // connections held now
    std::uint64_t refusedPeer = 0;   // refused: the peer had its share
    std::uint64_t refusedFull = 0;   // refused: full, and no connection to make room
    std::uint64_t evicted = 0;       // closed to make room for a newcomer
    std::uint64_t outOfHandles = 0;  // accepts that met the process's file-handle limit
    std::uint64_t headTimeouts = 0;  // 408 for a head or a body not sent in time
    std::uint64_t tooLarge = 0;      // 413 and 431
    std::uint64_t malformed = 0;     // 400, 411, 417, 501, 505
    std::uint64_t dispatched = 0;    // requests handed to the handlers
};

class HttpFront {
  public:
    // `backend` holds the routes; the front makes it listen on its private socket. `area` names
    // the front in the log.
    HttpFront(httplib::Server& backend, FrontLimits limits, std::string area,
              FrontAnswer answer = {});
    ~HttpFront();  // stops
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Listens on address:port (0: any free port). The port, or -1 (with a log line) when it
    // cannot.
    int start(const std::string& address, int port);
    void stop();
    int port() const;

    FrontStats stats() const;
    const FrontLimits& limits() const;

    // File handles the fronts of this process may hold together: the soft RLIMIT_NOFILE less a
    // reserve for everything else the process opens. When the started fronts' limits add up to
    // more, each holds its proportional share.
    static std::size_t processConnectionBudget();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The address of the peer that sent a request through a front ("" for a request that came
// otherwise). The header it travels in is set by the front; a peer's own is dropped.
std::string peerAddress(const httplib::Request& req);
inline constexpr const char* kPeerHeader = "X-Tellaro-Peer";

}  // namespace tellaro::server
