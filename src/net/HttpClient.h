// One small HTTP client for everything the program fetches over plain HTTP: connect and stall
// time-outs, a total time limit, a size cap, a stop token, a progress callback, one retry of a
// failed connection and redirects followed on the same host and port only. It knows nothing of
// windows or of the rest of the program, so the update check, the web-service transport and the
// banner can all use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tellaro::net {

// How long and how much one transfer may take. libcurl waits for ever unless told, and a host
// that answers a byte at a time or without end would otherwise hold its caller for ever.
struct HttpLimits {
    std::chrono::milliseconds connect{10000};  // to open one connection
    std::chrono::milliseconds stall{30000};    // without receiving a byte
    std::chrono::milliseconds total{120000};   // the whole transfer: retry and redirects included
    std::uint64_t maxBytes = 8u << 20;         // the body; a larger one is refused
    int connectRetries = 1;                    // further attempts after a failed connection only
    std::chrono::milliseconds retryDelay{250};
    int maxRedirects = 3;
};

enum class HttpError {
    None,
    BadAddress,  // not an http:// address with a host
    Connect,     // no connection (refused, unreachable, no answer to connect), retries spent
    Stall,       // connected, then nothing arrived for limits.stall
    Timeout,     // limits.total passed
    TooLarge,    // the body (or its announced length) is above limits.maxBytes
    Status,      // an answer other than 200 (status holds it)
    Redirect,    // a redirect elsewhere, or too many
    Cancelled,   // the stop token was triggered
    Transfer,    // the connection broke or the answer was not HTTP
    LocalFile,   // the local file could not be written
    Rejected,    // the caller's check of the complete body refused it
};

struct HttpResult {
    HttpError error = HttpError::Transfer;
    long status = 0;          // the last HTTP status seen, 0 when none
    std::uint64_t bytes = 0;  // body bytes received
    int attempts = 0;         // connections tried
    bool connected = false;   // a connection to the host was made
    std::string detail;       // what went wrong, for logs
    std::string contentType;  // the answer's Content-Type, "" when it had none
    bool ok() const { return error == HttpError::None; }
    // One line for logs, e.g. "no connection (Connection refused)".
    std::string describe() const;
};

// Received so far and announced in all (0 when the host did not say).
using HttpProgress = std::function<void(std::uint64_t received, std::uint64_t expected)>;

struct HttpRequest {
    std::string url;  // http://host[:port]/path
    std::string method = "GET";
    // Header lines, each sent as written ("Accept: application/json"); libcurl's "Name;" sends a
    // header with an empty value.
    std::vector<std::string> headers;
    std::string body;  // sent as is with POST and PUT, and with any method when not empty
    HttpLimits limits;
    std::stop_token stop;
    // A second way to stop, asked at least once a second (threads with a stop flag of their own).
    std::function<bool()> stopWhen;
    // An API whose errors are answers too: the body of every final answer is read (within
    // limits.maxBytes) and any complete answer is a success, its code in HttpResult::status.
    bool everyStatus = false;
    // Redirections of requests other than GET are followed as well, with the method and the body
    // (what a balancer in front of a service means by them), except 303, which asks for a GET.
    bool redirectAnyMethod = false;
    HttpProgress progress;
    // Told before the retry of a failed connection (for logs; tests use it to act in between).
    std::function<void(const HttpResult& failed)> onRetry;
};

class HttpClient {
  public:
    explicit HttpClient(std::string userAgent = "Tellaro");

    // The body of a 200 answer (of any answer with everyStatus), in memory.
    HttpResult get(const HttpRequest& request, std::string& body) const;

    // The body of a 200 answer into `file`: written to a temporary file beside it, handed to
    // `accept` (when given) once complete, and renamed over `file` only when accepted. A failed or
    // refused transfer leaves any earlier `file` as it was and nothing else behind.
    HttpResult download(const HttpRequest& request, const std::string& file,
                        const std::function<bool(const std::string& completePath,
                                                 std::string* why)>& accept = {}) const;

    // The body of a 200 answer handed piece by piece to `sink` (false from it stops the transfer
    // as Rejected). Bodies of other answers are never read: no sink sees them.
    HttpResult fetch(const HttpRequest& request,
                     const std::function<bool(const char* data, std::size_t size)>& sink) const;

    static std::string url(const std::string& host, std::uint16_t port, const std::string& path);

  private:
    std::string agent_;
};

}  // namespace tellaro::net
