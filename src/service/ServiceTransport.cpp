#include "service/ServiceTransport.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/AppState.h"
#include "platform/Thread.h"
#include "service/Encoding.h"
#include "service/JsonText.h"

namespace tellaro {

namespace {

// The answers of an automatic sign-in that refuse it; the caller gets them as {"result": code}.
constexpr std::array<const char*, 4> kRefusalCodes = {"NO_MOBILEUSER", "NO_EMAILUSER", "ERROR_PWD",
                                                      "NOUSER"};

std::atomic<long long> g_connectMs{TransportTimeouts{}.connect.count()};
std::atomic<long long> g_stallS{TransportTimeouts{}.stall.count()};
std::atomic<long long> g_totalMs{TransportTimeouts{}.total.count()};

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one attempt brought back. `sent` is false when no HTTP answer arrived in full.
struct Attempt {
    bool sent = false;
    long status = 0;
    std::string answer;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<std::string*>(user);
    size_t n = size * count;
    if (answer->size() + n > ServiceTransport::kMaxAnswerBytes) return 0;  // aborts the transfer
    answer->append(data, n);
    return n;
}

// The path as given, with the bytes a request line cannot carry (controls, blanks, bytes of 0x80
// and above) percent-encoded.
std::string requestPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    if (path.empty() || path[0] != '/') out += '/';
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string serviceUrl(const std::string& path) {
    std::string host = AppEndpoints::webServiceHost;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(AppEndpoints::webServicePort) +
           requestPath(path);
}

// A header value must stay on its line: a token from the service that holds control characters
// is not sent (it would let the answer of a sign-in add headers of its own).
bool isHeaderSafe(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// A worker that has been told to stop has no use for the answer (it may show nothing and send
// nothing any more): its exchange ends at once instead of at the service's leisure or at the
// time-out, so that the thread, its connection and what the service holds for it go now.
int abortWhenStopped(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return currentThreadStopRequested() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One HTTP exchange with `url`: `body` null means no body; `token` null means no TOKEN header
// (sign-in). `location` receives where a redirection points ("" when none).
Attempt performOnce(const std::string& verb, const std::string& url, const std::string* body,
                    const std::string* token, std::string& location) {
    Attempt attempt;
    location.clear();
    if (currentThreadStopRequested()) return attempt;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return attempt;
    CURL* c = curl.get();

    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) {
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (next) raw = next;
    };
    add("Accept: application/json");
    add("Content-Type: application/x-www-form-urlencoded");
    if (token) {
        // "TOKEN;" is libcurl's way of sending a header with an empty value.
        add(token->empty() ? std::string("TOKEN;") : "TOKEN:" + *token);
    }
    add("Expect:");  // no "100-continue" round trip for larger bodies
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "NOVU");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // The local service and test services live on loopback: never through a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_connectMs.load()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(g_stallS.load()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(g_totalMs.load()));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abortWhenStopped);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt.answer);

    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        if (verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (verb == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        attempt.answer.clear();
        return attempt;
    }
    attempt.sent = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &attempt.status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        location = redirect;
    return attempt;
}

// Host and port of an http URL, the port spelled out; false when it is not one, or carries a user
// name (whatever a redirection names that way is not the service).
bool httpOrigin(const std::string& url, std::string& host, std::string& port) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* h = nullptr;
    char* p = nullptr;
    char* user = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_NO_USER;
    if (ok) {
        ok = std::string(scheme) == "http";
        host = h;
        for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        port = p;
    }
    curl_free(scheme);
    curl_free(h);
    curl_free(p);
    curl_free(user);
    curl_url_cleanup(u);
    return ok;
}

bool isRedirection(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request to the service, following its redirections as the platform's HTTP stack did, but
// only to the same host and port: the token and the password never go anywhere else, and a
// redirection elsewhere is handed back as the answer it is. The method and body go along (what a
// load balancer in front of the service means by 301 and 302 for these requests), except after
// 303, which asks for a GET.
Attempt perform(const std::string& verb, const std::string& path, const std::string* body,
                const std::string* token) {
    std::string url = serviceUrl(path);
    std::string method = verb;
    std::string home, homePort;
    httpOrigin(url, home, homePort);
    for (int hop = 0;; ++hop) {
        std::string location;
        Attempt attempt = performOnce(method, url, body, token, location);
        if (!attempt.sent || !isRedirection(attempt.status) || location.empty()) return attempt;
        std::string host, port;
        if (hop >= ServiceTransport::kMaxRedirections || !httpOrigin(location, host, port) ||
            host != home || port != homePort)
            return attempt;
        url = location;
        if (attempt.status == 303 && method != "GET") {
            method = "GET";
            body = nullptr;
        }
    }
}

// The value with every text (and member name) converted from GBK to UTF-8.
Json::Value utf8Texts(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue: {
            std::string text = value.asString();
            AnsiToUtf8(text);
            return Json::Value(text);
        }
        case Json::arrayValue: {
            Json::Value out(Json::arrayValue);
            for (const Json::Value& item : value) out.append(utf8Texts(item));
            return out;
        }
        case Json::objectValue: {
            Json::Value out(Json::objectValue);
            for (auto it = value.begin(); it != value.end(); ++it) {
                std::string name = it.name();
                AnsiToUtf8(name);
                out[name] = utf8Texts(*it);
            }
            return out;
        }
        default:
            return value;
    }
}

bool isVerbSafe(const std::string& verb) {
    if (verb.empty()) return false;
    for (unsigned char c : verb)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

}  // namespace

ServiceTransport::ServiceTransport() {
    initCurlOnce();
    resetToken();
}

ServiceTransport::~ServiceTransport() = default;

void ServiceTransport::resetToken() {
    AppSession::token.set("NO");
}

void ServiceTransport::setTimeouts(const TransportTimeouts& timeouts) {
    g_connectMs.store(timeouts.connect.count());
    g_stallS.store(timeouts.stall.count() > 0 ? timeouts.stall.count() : 1);
    g_totalMs.store(timeouts.total.count());
}

TransportTimeouts ServiceTransport::timeouts() {
    TransportTimeouts t;
    t.connect = std::chrono::milliseconds(g_connectMs.load());
    t.stall = std::chrono::seconds(g_stallS.load());
    t.total = std::chrono::milliseconds(g_totalMs.load());
    return t;
}

Json::Value ServiceTransport::request(const std::string& path, const std::string& verb,
                                      const Json::Value& body) {
    initCurlOnce();
    if (!isVerbSafe(verb)) return Json::Value();

    // The integer 0 (not null, not 0u) stands for "no body".
    const bool hasBody = !(body.type() == Json::intValue && body.asInt() == 0);
    std::string sendVerb = verb;
    // The texts are converted to UTF-8 before the JSON is written, not after: the second byte of
    // a GBK character may be 0x5C, which the writer would escape as a backslash, and the escape
    // would then swallow the closing quote once the text was converted.
    std::string text = writeCompactJson(utf8Texts(body));
    if (verb == "PUT") {
        sendVerb = "POST";
        text = "_method=PUT&" + text;
    }
    if (!text.empty()) text.pop_back();  // the writer's final newline
    const std::string* sent = hasBody ? &text : nullptr;

    std::string token = AppSession::token.get();
    Attempt last = perform(sendVerb, path, sent, &token);
    if (last.sent && last.status == 403) {
        std::string result = signIn(AppSession::account.get(), AppSession::password.get());
        switch (judgeAutoSignIn(result)) {
            case AutoSignIn::Failed:
                return Json::Value();
            case AutoSignIn::Refused: {
                Json::Value refusal(Json::objectValue);
                refusal["result"] = result;
                return refusal;
            }
            case AutoSignIn::Token:
                break;
        }
        AppSession::token.set(result);
        // The second attempt is the last: its answer is parsed whatever its status.
        last = perform(sendVerb, path, sent, &result);
    }
    if (!last.sent) return Json::Value();

    Json::Value answer;
    parseJson(last.answer, answer);
    return answer;
}

std::string ServiceTransport::signIn(const std::string& account, const std::string& password) {
    initCurlOnce();
    Json::Value body(Json::objectValue);
    body["username"] = account;
    body["password"] = password;
    // Sent as built: the service expects the credentials exactly as the user typed them.
    std::string text = writeCompactJson(body);
    text.pop_back();

    Attempt attempt = perform("POST", "/security", &text, nullptr);
    if (!attempt.sent) return {};
    return signInResultFromAnswer(attempt.answer);
}

std::string signInResultFromAnswer(std::string_view answerText) {
    Json::Value answer;
    if (!parseJson(answerText, answer)) return {};
    const Json::Value* result = findMember(answer, "result");
    if (!result || !result->isString()) return {};
    return result->asString();
}

AutoSignIn judgeAutoSignIn(const std::string& result) {
    if (result.empty()) return AutoSignIn::Failed;
    for (const char* code : kRefusalCodes)
        if (result == code) return AutoSignIn::Refused;
    return isHeaderSafe(result) ? AutoSignIn::Token : AutoSignIn::Failed;
}

}  // namespace tellaro
