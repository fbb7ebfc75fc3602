// One JSON exchange with the service's web interface (plain HTTP), carrying the service token and
// signing in by itself when the service answers 403.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tellaro {

// How long an exchange may wait. The platform's HTTP stack had time-outs of its own and libcurl
// has none, so without these a service that accepts and never answers would hold a sign-in or a
// worker thread forever.
struct TransportTimeouts {
    std::chrono::milliseconds connect{10000};  // to open the connection
    std::chrono::seconds stall{30};            // less than one byte per second for this long
    std::chrono::milliseconds total{120000};   // one attempt, from start to the last byte
};

class ServiceTransport {
  public:
    // Resets AppSession::token to "NO" (so the next request of any transport signs in again).
    ServiceTransport();
    ~ServiceTransport();
    ServiceTransport(const ServiceTransport&) = delete;
    ServiceTransport& operator=(const ServiceTransport&) = delete;

    static void resetToken();

    // One exchange. `verb` is "GET", "POST", "DELETE" or "PUT" (sent as POST with "_method=PUT&"
    // before the JSON). A body equal to the integer 0 means no body. Returns the parsed answer,
    // the null value when nothing usable came back, or {"result": code} when the automatic
    // sign-in was refused with one of the four refusal codes.
    Json::Value request(const std::string& path, const std::string& verb, const Json::Value& body);

    // POST "/security": the member `result` of the answer as text, "" on any failure.
    std::string signIn(const std::string& account, const std::string& password);

    // Process-wide; tests shorten them.
    static void setTimeouts(const TransportTimeouts& timeouts);
    static TransportTimeouts timeouts();

    // An answer longer than this is abandoned (the exchange gives the null value): no answer of
    // the service comes near it, and reading without a bound would let a broken service exhaust
    // the client's memory.
    static constexpr std::size_t kMaxAnswerBytes = 8u << 20;
    // Redirections followed for one request (to the same host and port only).
    static constexpr int kMaxRedirections = 5;
};

// How the exchanges read what the service sent, apart from the network (the fuzzing harnesses
// drive these).
// The member `result` of a sign-in answer when it is a text; "" when the answer is not JSON or
// has no such text.
std::string signInResultFromAnswer(std::string_view answer);
// What a request that met 403 makes of its automatic sign-in's result: Failed for "" and for a
// text that cannot go into a header line, Refused for the four refusal codes (the request answers
// {"result": code}), otherwise Token (the result is the new token).
enum class AutoSignIn { Failed, Refused, Token };
AutoSignIn judgeAutoSignIn(const std::string& result);

}  // namespace tellaro
