// libcurl, and the twenty-odd libraries it brings, load at the first transfer and in a scope of
// their own, not with the program. Its own program, so that no earlier test has loaded them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ScriptedHttpServer.h"
#include "TestUtil.h"
#include "net/HttpClient.h"

using namespace tellaro;
using namespace tellaro::net;
using namespace std::chrono_literals;

namespace {

bool curlMapped() {
    return tellaro::testing::readFile("/proc/self/maps").find("/libcurl.so") != std::string::npos;
}

}  // namespace

TEST(HttpLibrary, LoadsAtTheFirstTransferInAScopeOfItsOwn) {
    EXPECT_FALSE(curlMapped()) << "libcurl came with the program";
    HttpClient client;
    EXPECT_FALSE(curlMapped()) << "a client that has fetched nothing loaded libcurl";

    tellaro::testing::ScriptedHttpServer host;
    host.serve("/a", "hello");
    HttpRequest request;
    request.url = HttpClient::url("127.0.0.1", static_cast<std::uint16_t>(host.port()), "/a");
    request.limits.total = 5000ms;
    std::string body;
    const HttpResult r = client.get(request, body);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(body, "hello");
    EXPECT_TRUE(curlMapped());
    // Not in the program's global scope: later look-ups never walk through its libraries.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "curl_easy_init"), nullptr);
}
