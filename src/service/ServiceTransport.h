// One JSON exchange with the service's web interface (plain HTTP), carrying the service token and
// signing in by itself when the service answers 403.
#pragma once

#include <json/json.h>

#include <string>

namespace tellaro {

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
};

}  // namespace tellaro
