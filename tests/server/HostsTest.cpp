/*
 * Fetches the web pages, the banner and the update files over real HTTP and checks status and
 * body. A test builds a Running, which registers the routes, starts a host on a loopback port and
 * keeps that port for its requests. The account data comes from two callbacks instead of a
 * database, so the expected answers are fixed in demoAccounts. The update tests fill a temporary
 * directory before the host starts and then ask for its entries by name.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Hosts.h"
#include "TestUtil.h"
#include "service/Encoding.h"

using namespace tellaro;
using tellaro::testing::TempDir;
using tellaro::testing::u8s;
using tellaro::testing::writeFile;

namespace {

struct Running {
    server::HttpHost host;
    // Stays -1 until start has returned; port 0 in the constructor asks the system for a free
    // port, so test runs can't collide on a fixed one.
    int port = -1;
    explicit Running(server::PageAccounts accounts, const std::string& updateDir = {}) {
        server::addPageRoutes(host.routes(), std::move(accounts));
        server::addBannerRoutes(host.routes());
        // Without a directory the update routes are not registered at all, as in the page and
        // banner tests.
        if (!updateDir.empty()) server::addUpdateRoutes(host.routes(), updateDir);
        port = host.start("127.0.0.1", 0);
    }
    // Each request opens its own client, so no connection carries over to the next. The result is
    // empty when no reply came.
    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", port);
        return client.Get(target.c_str());
    }
};

server::PageAccounts demoAccounts() {
    server::PageAccounts accounts;
    // The key of an account is the MD5 of its password, and nullopt marks an unknown account. Only
    // 10001 exists here, so a page signed for 99999 has no key to be checked against.
    accounts.pageKey = [](const std::string& account) -> std::optional<std::string> {
        if (account == "10001") return md5Hex("demo1234");
        return std::nullopt;
    };
    accounts.callLines = [](const std::string&) {
        return std::vector<std::string>{"12-31 23:05 8800 00:01:05"};
    };
    return accounts;
}

}  // namespace

TEST(Pages, SignedAddressesFromTheClientVerify) {
    Running pages(demoAccounts());
    ASSERT_GT(pages.port, 0);
    const std::string verified = u8s(u8"签名已验证");
    const std::string invalid = u8s(u8"签名无效");
    for (const char* path : {"/bill/combo", "/bill/list", "/user/changePassword"}) {
        SCOPED_TRACE(path);
        // Many proofs, so that one with "+" and "/" in it (sent unencoded) is among them.
        for (int i = 0; i < 20; ++i) {
            std::string url = signedUrl(path, "10001", "demo1234");
            auto res = pages.get(url);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_NE(res->body.find(verified), std::string::npos) << url;
        }
        // A wrong password, an unknown account and a missing signature must all lead to the same
        // "invalid" text.
        auto wrongPassword = pages.get(signedUrl(path, "10001", "guess"));
        EXPECT_NE(wrongPassword->body.find(invalid), std::string::npos);
        auto unknown = pages.get(signedUrl(path, "99999", "demo1234"));
        EXPECT_NE(unknown->body.find(invalid), std::string::npos);
        auto unsignedPage = pages.get(path);
        EXPECT_NE(unsignedPage->body.find(invalid), std::string::npos);
    }
    auto list = pages.get(signedUrl("/bill/list", "10001", "demo1234"));
    EXPECT_NE(list->body.find("8800 00:01:05"), std::string::npos);
    EXPECT_EQ(pages.get("/user/register?fr=official")->status, 200);
    EXPECT_NE(pages.get("/user/register?fr=official")->body.find("official"), std::string::npos);
    EXPECT_EQ(pages.get("/help")->status, 200);
    EXPECT_EQ(pages.get("/user/forgotPassword")->status, 200);
    // Text from the address is escaped, never markup.
    EXPECT_EQ(pages.get("/user/register?fr=<script>")->body.find("<script>"), std::string::npos);
}

TEST(Banner, PageAndImage) {
    Running banner(demoAccounts());
    auto page = banner.get("/banner.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("/banner.png"), std::string::npos);
    auto image = banner.get("/banner.png");
    ASSERT_TRUE(image);
    // A PNG file begins with the byte 0x89 and then the letters PNG, hence the comparison from
    // offset 1.
    EXPECT_EQ(image->body.substr(1, 3), "PNG");
}

TEST(UpdateHostRoutes, ServesPlainFileNamesOnly) {
    TempDir dir;
    writeFile(dir.file("version.ini"), "[version]\nmain=215\n");
    writeFile(dir.file("PhoneUpdate.exe_"), "binary");
    Running host(demoAccounts(), dir.path());
    EXPECT_EQ(host.get("/update/version.ini")->body, "[version]\nmain=215\n");
    EXPECT_EQ(host.get("/update/PhoneUpdate.exe_")->body, "binary");
    EXPECT_EQ(host.get("/update/missing")->status, 404);
    // Here the slashes travel as %2F and on the next line as they are; neither form may leave the
    // update directory.
    EXPECT_EQ(host.get("/update/..%2F..%2Fetc%2Fpasswd")->status, 404);
    EXPECT_EQ(host.get("/update/../../etc/passwd")->status, 404);
}

TEST(UpdateHostRoutes, ServesRegularFilesOnlyNeverWhatALinkPointsTo) {
    TempDir outside, dir;
    writeFile(outside.file("service.db"), "secret rows");
    writeFile(dir.file("tellaro"), std::string(200000, 'p'));  // streamed in pieces
    ASSERT_EQ(::symlink(outside.file("service.db").c_str(), dir.file("tellaro.sig").c_str()), 0);
    // This link points to a servable file in the same directory and is refused all the same: being
    // a link is what counts, not its target.
    ASSERT_EQ(::symlink(dir.file("tellaro").c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("version.ini").c_str(), 0644), 0);  // would block a reader
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    Running host(demoAccounts(), dir.path());
    auto program = host.get("/update/tellaro");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->status, 200);
    EXPECT_EQ(program->body, std::string(200000, 'p'));
    EXPECT_EQ(program->get_header_value("Content-Length"), "200000");
    for (const char* path :
         {"/update/tellaro.sig", "/update/linked", "/update/version.ini", "/update/folder"}) {
        auto refused = host.get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
        EXPECT_EQ(refused->body.find("secret"), std::string::npos) << path;
    }
}
