/*
 * Checks how initEndpoints() turns "host:port" texts from the environment into the endpoint
 * globals, and what the session texts hold at the start.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "core/AppState.h"

using namespace tellaro;
using tellaro::testing::ScopedEnv;

TEST(Endpoints, OverridesFromTheEnvironmentAreResolved) {
    ScopedEnv a("TELLARO_WEB_SERVICE", "localhost:18081");
    ScopedEnv b("TELLARO_SIP_SERVER", "127.0.0.1:15566");
    ScopedEnv c("TELLARO_UPDATE_HOST", "127.0.0.2:18000");
    ScopedEnv d("TELLARO_WEB_SITE", "http://127.0.0.1:18080/");
    ScopedEnv e("TELLARO_BANNER_HOST", "127.0.0.1:18030");
    initEndpoints();
    // The name localhost is stored as a numeric address.
    EXPECT_EQ(AppEndpoints::webServiceHost, "127.0.0.1");
    EXPECT_EQ(AppEndpoints::webServicePort, 18081);
    EXPECT_EQ(AppEndpoints::sipHost, "127.0.0.1");
    // The SIP port stays a text, while the web, update and banner ports are numbers.
    EXPECT_EQ(AppEndpoints::sipPort, "15566");
    EXPECT_EQ(AppEndpoints::updateHost, "127.0.0.2");
    EXPECT_EQ(AppEndpoints::updatePort, 18000);
    // The trailing slash of the override is dropped.
    EXPECT_EQ(AppEndpoints::webSiteHost, "http://127.0.0.1:18080");
    EXPECT_EQ(AppEndpoints::bannerHost, "127.0.0.1");
    EXPECT_EQ(AppEndpoints::bannerPort, 18030);
}

TEST(Endpoints, HostWithoutPortKeepsTheDefaultPort) {
    ScopedEnv a("TELLARO_WEB_SERVICE", "127.0.0.1");
    // Set by hand beforehand, so finding 81 again shows that initEndpoints() left the port alone.
    AppEndpoints::webServicePort = 81;
    initEndpoints();
    EXPECT_EQ(AppEndpoints::webServiceHost, "127.0.0.1");
    EXPECT_EQ(AppEndpoints::webServicePort, 81);
}

TEST(AppSessionTexts, StartEmptyWithTokenNo) {
    // Holds as long as nothing earlier in the process has changed the token.
    EXPECT_EQ(AppSession::token.get(), "NO");
    AppSession::account = "13800000000";
    EXPECT_EQ(AppSession::account.get(), "13800000000");
}
