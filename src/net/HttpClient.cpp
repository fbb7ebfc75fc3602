/*
 * Performs plain HTTP requests through the late-loaded libcurl, with limits on size, silence and
 * total time. fetch() makes one connection per pass of its loop and goes round again for a
 * permitted redirect or a failed connect. While a pass runs, libcurl calls onHeader, onBody and
 * onTick, which share an Attempt and note in its flags why they broke off; fetch() turns these
 * into an HttpError. get() and download() are built on fetch() and differ in where the sink puts
 * the body: a string, or a temporary file that replaces the target at the end.
 */
#include "net/HttpClient.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "net/CurlLibrary.h"

namespace tellaro::net {
namespace {

using Clock = std::chrono::steady_clock;

// Identifies a server when fetch() decides on a redirect: host and port must both match.
struct Address {
    std::string host;  // lower case
    long port = 0;
};

std::optional<Address> parseAddress(const CurlLibrary& c, const std::string& url) {
    CURLU* handle = c.url();
    if (!handle) return std::nullopt;
    std::optional<Address> out;
    // All four start as null because the chain below can stop at any step, and curl_free accepts
    // null.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* user = nullptr;
    // An address that names a user is no address of ours, whatever host follows.
    if (c.urlSet(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        c.urlGet(handle, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
        c.urlGet(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        c.urlGet(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        c.urlGet(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        std::strcmp(scheme, "http") == 0 && *host != '\0') {
        Address a;
        a.host = host;
        // Makes the comparison of hosts independent of case. The unsigned parameter matters, as
        // tolower is undefined for negative char values.
        std::transform(a.host.begin(), a.host.end(), a.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        a.port = std::strtol(port, nullptr, 10);
        out = a;
    }
    c.free(scheme);
    c.free(host);
    c.free(port);
    c.free(user);
    c.urlCleanup(handle);
    return out;
}

// Rounds towards zero, so less than a full millisecond counts as no time left; past the deadline
// the result is negative.
long long msLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// What one connection brought back, as the callbacks saw it.
struct Attempt {
    const CurlLibrary* lib = nullptr;
    const HttpRequest* request = nullptr;
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
    CURL* curl = nullptr;
    // Counts only bytes the sink accepted.
    std::uint64_t received = 0;
    // The announced length of a wanted body; 0 means that none was announced.
    std::uint64_t expected = 0;
    bool connected = false;
    Clock::time_point lastByte;
    // Set by a callback just before it aborts. libcurl's own code cannot tell these cases apart:
    // it reports a write error for several of them.
    bool cancelled = false, stalled = false, tooLarge = false, rejected = false, notOk = false;
};

bool isRedirection(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the body of an answer with `status` is read: 200's, and with everyStatus every final
// answer's but a redirection's (which is followed or refused, never read).
bool bodyWanted(const HttpRequest& request, long status) {
    // A 404 is thus read with everyStatus and refused without it, while a 302 is refused either
    // way.
    return status == 200 || (request.everyStatus && status >= 200 && !isRedirection(status));
}

bool stopAsked(const HttpRequest& request) {
    // The token and the callback are equal ways to cancel. The callback is only polled, between
    // passes and from onTick.
    return request.stop.stop_requested() || (request.stopWhen && request.stopWhen());
}

// libcurl passes one header line per call, without a terminating zero. Returning anything but the
// full size aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Attempt*>(user);
    const size_t n = size * count;
    a->lastByte = Clock::now();
    // The announced length is checked before any of the body is read.
    static constexpr char kLength[] = "content-length:";
    constexpr size_t kLengthSize = sizeof kLength - 1;
    if (n > kLengthSize && strncasecmp(data, kLength, kLengthSize) == 0) {
        // The copy supplies the terminating zero that strtoull needs.
        std::string value(data + kLengthSize, n - kLengthSize);
        char* end = nullptr;
        // strtoull reports an overflow only through errno and does not clear an older value.
        errno = 0;
        unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        long status = 0;
        a->lib->easyGetinfo(a->curl, CURLINFO_RESPONSE_CODE, &status);
        // A length announced for a body that will not be read, such as a redirect's, must not fail
        // the request. A value without digits is ignored, and onBody still enforces the limit.
        if (bodyWanted(*a->request, status) && end != value.c_str()) {
            if (errno == ERANGE || length > a->request->limits.maxBytes) {
                a->tooLarge = true;
                return 0;
            }
            a->expected = length;
        }
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Attempt*>(user);
    const size_t n = size * count;
    long status = 0;
    a->lib->easyGetinfo(a->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!bodyWanted(*a->request, status)) {
        // Bodies of other answers are of no use and could be endless: stop reading.
        a->notOk = true;
        return 0;
    }
    // Counts what really arrives, which also covers answers that announce no length. It comes
    // before the sink: with a limit of 1000 and 900 received, a block of 101 ends the transfer and
    // the sink keeps 900.
    if (a->received + n > a->request->limits.maxBytes) {
        a->tooLarge = true;
        return 0;
    }
    if (!(*a->sink)(data, n)) {
        a->rejected = true;
        return 0;
    }
    a->received += n;
    a->lastByte = Clock::now();
    if (a->request->progress) a->request->progress(a->received, a->expected);
    return n;
}

// libcurl calls this at least once a second, also while nothing arrives.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* a = static_cast<Attempt*>(user);
    if (stopAsked(*a->request)) {
        a->cancelled = true;
        return 1;
    }
    if (!a->connected) {
        // Until the connection stands this time is 0, and the connect limit applies instead of the
        // stall limit.
        curl_off_t connectTime = 0;
        a->lib->easyGetinfo(a->curl, CURLINFO_CONNECT_TIME_T, &connectTime);
        if (connectTime > 0) {
            a->connected = true;
            a->lastByte = Clock::now();  // the stall counts from the connection
        }
    } else if (Clock::now() - a->lastByte > a->request->limits.stall) {
        // Only received headers and body bytes renew lastByte, so a server that accepts the
        // connection and then says nothing ends up here.
        a->stalled = true;
        return 1;
    }
    return 0;
}

// Waits `delay` unless the stop token is triggered first; false when it was.
bool pause(std::chrono::milliseconds delay, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    return !cv.wait_for(lock, stop, delay, [] { return false; });
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A write may take only part of the data. If 6 of 10 bytes go out, the next round writes
        // the other 4; an interrupted call is simply repeated.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string HttpResult::describe() const {
    auto with = [this](const char* what) {
        return detail.empty() ? std::string(what) : std::string(what) + " (" + detail + ")";
    };
    switch (error) {
        case HttpError::None:
            return "complete, " + std::to_string(bytes) + " bytes";
        case HttpError::BadAddress:
            return with("not an http address");
        case HttpError::Connect:
            return with("no connection");
        case HttpError::Stall:
            return with("nothing received for too long");
        case HttpError::Timeout:
            return with("time limit reached");
        case HttpError::TooLarge:
            return with("larger than allowed");
        case HttpError::Status:
            // The temporary string lives until the whole expression is done, so the pointer stays
            // valid inside the lambda.
            return with(("answer " + std::to_string(status)).c_str());
        case HttpError::Redirect:
            return with("redirected elsewhere");
        case HttpError::Cancelled:
            return with("cancelled");
        case HttpError::Transfer:
            return with("transfer failed");
        case HttpError::LocalFile:
            return with("local file not written");
        case HttpError::Rejected:
            return with("refused");
    }
    return "unknown";
}

HttpClient::HttpClient(std::string userAgent) : agent_(std::move(userAgent)) {}

std::string HttpClient::url(const std::string& host, std::uint16_t port, const std::string& path) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(port) +
           (path.empty() || path[0] != '/' ? "/" : "") + path;
}

// The sink sees the body of a single pass only: redirect bodies are not read, and a pass is
// repeated after a failure only if no connection was made. On an error it may already have
// received part of the body.
HttpResult HttpClient::fetch(const HttpRequest& request,
                             const std::function<bool(const char*, std::size_t)>& sink) const {
    HttpResult result;
    std::string why;
    const CurlLibrary* lib = curlLibrary(&why);
    if (lib == nullptr) {
        result.error = HttpError::Transfer;
        result.detail = "no HTTP library: " + why;
        return result;
    }
    const CurlLibrary& c = *lib;
    // Redirects are compared with this first address, not with the previous hop.
    const auto origin = parseAddress(c, request.url);
    if (!origin) {
        result.error = HttpError::BadAddress;
        result.detail = request.url;
        return result;
    }
    // One deadline covers all passes, redirects and waits together; each pass gets only what is
    // left.
    const Clock::time_point deadline = Clock::now() + request.limits.total;
    std::string url = request.url;
    std::string method = request.method;
    // A POST or PUT with an empty body still goes out as a request with a body, of length 0.
    bool withBody = !request.body.empty() || method == "POST" || method == "PUT";
    int connectFailures = 0, redirects = 0;
    for (;;) {
        if (stopAsked(request)) {
            result.error = HttpError::Cancelled;
            return result;
        }
        const long long left = msLeft(deadline);
        // This also keeps 0 away from the time-out option below, where libcurl takes it to mean no
        // limit.
        if (left <= 0) {
            result.error = HttpError::Timeout;
            return result;
        }
        CURL* curl = c.easyInit();
        if (!curl) {
            result.error = HttpError::Transfer;
            result.detail = "no transfer handle";
            return result;
        }
        // Fresh for each pass, so no flag, count or stall time carries over from an earlier
        // connection.
        Attempt a;
        a.lib = lib;
        a.request = &request;
        a.sink = &sink;
        a.curl = curl;
        a.lastByte = Clock::now();
        char errors[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        for (const std::string& line : request.headers)
            headers = c.slistAppend(headers, line.c_str());
        // No "100-continue" round trip before a larger body.
        headers = c.slistAppend(headers, "Expect:");
        c.easySetopt(curl, CURLOPT_URL, url.c_str());
        c.easySetopt(curl, CURLOPT_USERAGENT, agent_.c_str());
        // Keeps libcurl from using signals for its time-outs, which would not suit a program with
        // several threads.
        c.easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
        c.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        c.easySetopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // Services on this machine are never reached through a proxy.
        c.easySetopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        // The loop follows redirects itself, so that each target passes the host and port check
        // first.
        c.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        c.easySetopt(curl, CURLOPT_ERRORBUFFER, errors);
        c.easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(request.limits.connect.count(), left)));
        c.easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        c.easySetopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        c.easySetopt(curl, CURLOPT_HEADERDATA, &a);
        c.easySetopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        c.easySetopt(curl, CURLOPT_WRITEDATA, &a);
        c.easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onTick);
        c.easySetopt(curl, CURLOPT_XFERINFODATA, &a);
        // Progress calls are off by default; without this onTick would not run, and neither stalls
        // nor cancelling would be noticed during a transfer.
        c.easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
        c.easySetopt(curl, CURLOPT_HTTPHEADER, headers);
        if (withBody) {
            // libcurl keeps the pointer and does not copy, so the request must stay unchanged
            // during the transfer. The explicit size lets the body contain zero bytes.
            c.easySetopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            c.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
            // Setting the fields makes it a POST; for other methods only the name in the request
            // line is replaced.
            if (method != "POST") c.easySetopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            c.easySetopt(curl, CURLOPT_HTTPGET, 1L);
        } else {
            c.easySetopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        const CURLcode rc = c.easyPerform(curl);
        ++result.attempts;
        c.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        // A quick transfer can finish before onTick has seen the connection, so this is settled
        // here. An answer with any status also proves that there was one.
        if (!a.connected) {
            curl_off_t connectTime = 0;
            c.easyGetinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
            a.connected = connectTime > 0 || result.status != 0;
        }
        result.connected = a.connected;
        std::string location;
        // libcurl gives the target as an absolute URL even for a relative Location. The string
        // belongs to the handle and must be copied before the clean-up.
        if (char* redirect = nullptr;
            c.easyGetinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            location = redirect;
        if (char* type = nullptr;
            c.easyGetinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            result.contentType = type;
        result.bytes = a.received;
        result.detail = errors[0] ? errors : c.easyStrerror(rc);
        // The transfer uses the list without copying it, so it is freed only once the transfer is
        // over.
        c.slistFreeAll(headers);
        c.easyCleanup(curl);

        // The flags come before rc, because an abort from a callback would otherwise look like a
        // failed transfer.
        if (a.cancelled) {
            result.error = HttpError::Cancelled;
            result.detail.clear();
            return result;
        }
        if (a.stalled) {
            result.error = HttpError::Stall;
            result.detail = "no byte for " + std::to_string(request.limits.stall.count()) + " ms";
            return result;
        }
        if (a.tooLarge) {
            result.error = HttpError::TooLarge;
            result.detail = "more than " + std::to_string(request.limits.maxBytes) + " bytes";
            return result;
        }
        if (a.rejected) {
            result.error = HttpError::Rejected;
            return result;
        }
        // With notOk the transfer was cut short on purpose after the status was known, so it is
        // handled as an answer despite the error code.
        if (rc == CURLE_OK || a.notOk) {
            const long s = result.status;
            if (isRedirection(s)) {
                const auto target = parseAddress(c, location);
                if ((method != "GET" && !request.redirectAnyMethod) || !target ||
                    target->host != origin->host || target->port != origin->port ||
                    redirects >= request.limits.maxRedirects) {
                    result.error = HttpError::Redirect;
                    result.detail = location.empty() ? "no Location" : location;
                    return result;
                }
                ++redirects;
                url = location;
                // A 303 asks for the result to be fetched with GET. The other codes repeat the
                // method and body as they were.
                if (s == 303 && method != "GET") {
                    method = "GET";
                    withBody = false;
                }
                continue;
            }
            if (!bodyWanted(request, s)) {
                result.error = HttpError::Status;
                result.detail.clear();
                return result;
            }
            // Clears the Connect error that an earlier failed pass may have left in the same
            // result.
            result.error = HttpError::None;
            result.detail.clear();
            return result;
        }
        // libcurl uses one time-out code for both limits. With 2 s to connect and 10 s in total, a
        // time-out after 2 s without a connection is a connect failure; once the 10 s are used up
        // it is a Timeout.
        const bool connectFailed =
            rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
            (rc == CURLE_OPERATION_TIMEDOUT && !a.connected && msLeft(deadline) > 0);
        if (connectFailed) {
            result.error = HttpError::Connect;
            // Only a connection that could not be made is tried again: once connected, a second
            // attempt would only double the wait.
            if (connectFailures++ < request.limits.connectRetries &&
                msLeft(deadline) > request.limits.retryDelay.count()) {
                // Called before the wait, with the error and number of attempts so far. A
                // connectRetries of 2 allows three attempts, provided more time is left than the
                // delay takes.
                if (request.onRetry) request.onRetry(result);
                if (!pause(request.limits.retryDelay, request.stop) || stopAsked(request)) {
                    result.error = HttpError::Cancelled;
                    result.detail.clear();
                    return result;
                }
                continue;
            }
            return result;
        }
        result.error = rc == CURLE_OPERATION_TIMEDOUT ? HttpError::Timeout : HttpError::Transfer;
        return result;
    }
}

HttpResult HttpClient::get(const HttpRequest& request, std::string& body) const {
    std::string received;
    HttpResult result = fetch(request, [&](const char* data, std::size_t size) {
        received.append(data, size);
        return true;
    });
    // On failure the caller's string keeps its old content; a partial body is dropped.
    if (result.ok()) body = std::move(received);
    return result;
}

HttpResult HttpClient::download(
    const HttpRequest& request, const std::string& file,
    const std::function<bool(const std::string&, std::string*)>& accept) const {
    // The temporary file lies beside the target, hence on the same file system, so the rename can
    // replace the target in one step.
    std::string pattern = file + ".partXXXXXX";
    // mkstemp writes the chosen name over the six X characters, so it needs a writable,
    // zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        HttpResult failed;
        failed.error = HttpError::LocalFile;
        failed.detail = std::strerror(errno);
        return failed;
    }
    const std::string temp = name.data();
    bool writeFailed = false;
    HttpResult result = fetch(request, [&](const char* data, std::size_t size) {
        // Returning false makes fetch() stop with Rejected, which is changed to LocalFile below.
        if (!writeAll(fd, data, size)) writeFailed = true;
        return !writeFailed;
    });
    if (writeFailed) {
        result.error = HttpError::LocalFile;
        result.detail = std::strerror(errno);
    }
    // A file is whole on the disk before it takes the place of the old one.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // Checked only after a successful transfer, so an earlier error is not overwritten.
    if (result.ok() && (!synced || !closed)) {
        result.error = HttpError::LocalFile;
        result.detail = std::strerror(errno);
    }
    if (result.ok() && accept) {
        std::string why;
        // Runs on the closed, complete file under its temporary name, so a refused file never
        // takes the target's place.
        if (!accept(temp, &why)) {
            result.error = HttpError::Rejected;
            result.detail = why;
        }
    }
    if (result.ok() && ::rename(temp.c_str(), file.c_str()) != 0) {
        result.error = HttpError::LocalFile;
        result.detail = std::strerror(errno);
    }
    // Every failure after the file was created ends here, leaving the old target as it was. After
    // a successful rename the temporary name is already gone.
    if (!result.ok()) ::unlink(temp.c_str());
    return result;
}

}  // namespace tellaro::net
