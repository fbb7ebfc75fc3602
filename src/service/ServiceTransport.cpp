#include "service/ServiceTransport.h"

#include <array>
#include <atomic>

#include "core/AppState.h"
#include "net/HttpClient.h"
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

// What one exchange brought back. `sent` is false when no HTTP answer arrived in full.
struct Attempt {
    bool sent = false;
    long status = 0;
    std::string answer;
};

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

// A header value must stay on its line: a token from the service that holds control characters
// is not sent (it would let the answer of a sign-in add headers of its own).
bool isHeaderSafe(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// One request to the service: `body` null means no body; `token` null means no TOKEN header
// (sign-in). Redirections are followed as the platform's HTTP stack did, with the method and the
// body (303 asks for a GET), but only to the same host and port: the token and the password never
// go anywhere else. A worker that has been told to stop has no use for the answer, so its exchange
// ends at once instead of at the service's leisure or at the time-out.
Attempt perform(const std::string& verb, const std::string& path, const std::string* body,
                const std::string* token) {
    Attempt attempt;
    if (currentThreadStopRequested()) return attempt;
    net::HttpRequest request;
    request.url = net::HttpClient::url(AppEndpoints::webServiceHost, AppEndpoints::webServicePort,
                                       requestPath(path));
    request.method = verb;
    request.headers = {"Accept: application/json",
                       "Content-Type: application/x-www-form-urlencoded"};
    // "TOKEN;" is libcurl's way of sending a header with an empty value.
    if (token) request.headers.push_back(token->empty() ? "TOKEN;" : "TOKEN:" + *token);
    if (body) request.body = *body;
    request.everyStatus = true;
    request.redirectAnyMethod = true;
    request.stopWhen = [] { return currentThreadStopRequested(); };
    const TransportTimeouts t = ServiceTransport::timeouts();
    request.limits.connect = t.connect;
    request.limits.stall = t.stall;
    request.limits.total = t.total;
    request.limits.maxBytes = ServiceTransport::kMaxAnswerBytes;
    request.limits.maxRedirects = ServiceTransport::kMaxRedirections;
    request.limits.connectRetries = 0;
    static const net::HttpClient client("NOVU");
    const net::HttpResult result = client.get(request, attempt.answer);
    attempt.sent = result.ok();
    attempt.status = result.status;
    if (!attempt.sent) attempt.answer.clear();
    return attempt;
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
