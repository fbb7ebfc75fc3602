// The local service program's hosts besides the web interface: the update files, the web pages
// with the signed addresses the client makes, the banner, and the SIP port it announces.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "E2eSupport.h"
#include "TestUtil.h"
#include "service/Encoding.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Gives each test its own service process and update folder. The service is declared last, so it
// is destroyed first, while the folder it serves still exists.
class ServiceHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(updateDir);
        writeFile(updateDir + "/version.ini", "[version]\nmain=216\nupdate=3\n");
        // Six bytes, one of them NUL, so the length is given explicitly; without it the string
        // would stop after "ELF". The literal is split because E is a hex digit and would be read
        // as part of the \x7f escape.
        writeFile(updateDir + "/PhoneUpdate.exe_", std::string("\x7f"
                                                               "ELF\0\1",
                                                               6));
        service = std::make_unique<ServiceProgram>(TELLARO_SERVICE_BINARY, updateDir);
        ASSERT_TRUE(service->ready()) << service->output();
    }
    // `host` is one of the service's port names, not a network name; the connection itself goes to
    // 127.0.0.1.
    httplib::Result get(const char* host, const std::string& path) {
        httplib::Client client("127.0.0.1", service->port(host));
        client.set_connection_timeout(5);
        return client.Get(path);
    }

    TempDir dir;
    std::string updateDir = dir.file("update");
    std::unique_ptr<ServiceProgram> service;
};

}  // namespace

TEST_F(ServiceHosts, EveryHostAnnouncesItsPort) {
    // port() returns -1 for a name the service did not print, so a missing host fails here under
    // its own name.
    for (const char* name : {"web", "sip", "update", "site", "banner"})
        EXPECT_GT(service->port(name), 0) << name << "\n" << service->output();
}

TEST_F(ServiceHosts, UpdateFilesArePlainNamesOnly) {
    auto version = get("update", "/update/version.ini");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, "[version]\nmain=216\nupdate=3\n");
    auto updater = get("update", "/update/PhoneUpdate.exe_");
    ASSERT_TRUE(updater);
    // The full size shows that the NUL byte did not cut the file short.
    EXPECT_EQ(updater->body.size(), 6u);
    // A name not put in the folder, an encoded slash after "..", and a plain parent step must all
    // be answered with 404.
    for (const char* path : {"/update/tellaro", "/update/..%2Fservice.db", "/update/../update"}) {
        auto missing = get("update", path);
        ASSERT_TRUE(missing) << path;
        EXPECT_EQ(missing->status, 404) << path;
    }
}

TEST_F(ServiceHosts, SignedPagesAcceptTheClientsProofForTheRightPasswordOnly) {
    struct Case {
        const char* account;
        const char* password;
        bool valid;
    } cases[] = {{"10001", "demo1234", true},
                 {"10002", "second5678", true},
                 {"10001", "second5678", false},
                 {"99999", "demo1234", false}};
    // The page comes with status 200 for good and bad proofs alike, so only the verified mark in
    // its text tells them apart. The last two cases are another account's password and an account
    // not expected to verify.
    for (const Case& c : cases) {
        // The address exactly as the client opens it.
        const std::string url = signedUrl("/bill/combo", c.account, c.password);
        auto page = get("site", url);
        ASSERT_TRUE(page) << url;
        EXPECT_EQ(page->status, 200);
        const bool verified = page->body.find(u8s(u8"签名已验证")) != std::string::npos;
        EXPECT_EQ(verified, c.valid) << c.account << "/" << c.password;
    }
    // This page is fetched without a signature and has to show the value of `fr` from the query.
    auto open = get("site", "/user/register?fr=shop");
    ASSERT_TRUE(open);
    EXPECT_NE(open->body.find("shop"), std::string::npos);
}

TEST_F(ServiceHosts, BannerPageAndImage) {
    auto page = get("banner", "/banner.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/banner.png"), std::string::npos);
    auto image = get("banner", "/banner.png");
    ASSERT_TRUE(image);
    // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of
    // 1.
    EXPECT_EQ(image->body.substr(1, 3), "PNG");
}
