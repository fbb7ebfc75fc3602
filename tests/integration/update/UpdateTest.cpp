#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "TestUtil.h"
#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "platform/VersionStamp.h"
#include "update/HttpDownloader.h"
#include "update/Signature.h"
#include "update/UpdateCheck.h"

using namespace tellaro;
using namespace std::chrono_literals;
using tellaro::testing::readFile;
using tellaro::testing::ScopedEnv;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;

TELLARO_VERSION_STAMP(0, 0, 0, 215)

namespace {

// An update host on loopback serving files from memory.
class UpdateHost {
  public:
    UpdateHost() {
        server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++hits_[req.path];
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            if (chunked_) {
                std::string body = it->second;
                res.set_chunked_content_provider(
                    "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                        if (offset < body.size())
                            sink.write(body.data() + offset,
                                       std::min<size_t>(1000, body.size() - offset));
                        else
                            sink.done();
                        return true;
                    });
            } else {
                res.set_content(it->second, "application/octet-stream");
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~UpdateHost() {
        server_.stop();
        thread_.join();
    }
    void put(const std::string& path, const std::string& body) {
        std::lock_guard lock(mutex_);
        files_[path] = body;
    }
    void setChunked(bool on) { chunked_ = on; }
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }
    int port() const { return port_; }

  private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> hits_;
    bool chunked_ = false;
    int port_ = 0;
};

struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string publicHex() const {
        char out[65];
        sodium_bin2hex(out, sizeof out, pk, sizeof pk);
        return out;
    }
    std::string sign(const std::string& content) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                             content.size(), sk);
        return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    }
};

// An "updater" that records how it was started.
std::string fakeUpdater(const std::string& marker) {
    return "#!/bin/sh\necho \"$@\" > '" + marker + "'\n";
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);  // let the writer finish its line
    return true;
}

class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::dataDir = data.path();
        AppPaths::exePath = "/proc/self/exe";  // this test carries version 0.0.0.215
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        AppPaths::exePath.assign(buf, static_cast<size_t>(n));
        AppEndpoints::updateHost = "127.0.0.1";
        AppEndpoints::updatePort = static_cast<std::uint16_t>(host.port());
        updaterLaunched = false;
    }
    void announce(int main, int update) {
        host.put("/update/version.ini", "[version]\nmain=" + std::to_string(main) +
                                            "\nupdate=" + std::to_string(update) + "\n");
    }
    void serveUpdater(const std::string& body, const std::string& signature) {
        host.put("/update/PhoneUpdate.exe_", body);
        host.put("/update/PhoneUpdate.exe_.sig", signature);
    }
    TempDir data;
    UpdateHost host;
    KeyPair key;
    ScopedEnv pub{"TELLARO_UPDATE_PUBKEY", key.publicHex()};
    ScopedEnv noFailFlag{"TELLARO_UPDATE_FAILED", ""};
};

}  // namespace

TEST(Downloader, WritesOnlyCompleteAnswersOf200) {
    UpdateHost host;
    TempDir dir;
    std::string big(300000, 'b');
    host.put("/a", big);
    EXPECT_TRUE(HttpDownloader::fetch("127.0.0.1", static_cast<std::uint16_t>(host.port()), "/a",
                                      dir.file("a")));
    EXPECT_EQ(readFile(dir.file("a")), big);
    host.setChunked(true);  // no Content-Length
    host.put("/b", std::string(12345, 'c'));
    EXPECT_TRUE(HttpDownloader::fetch("127.0.0.1", static_cast<std::uint16_t>(host.port()), "/b",
                                      dir.file("b")));
    EXPECT_EQ(readFile(dir.file("b")), std::string(12345, 'c'));
    // A 404 leaves the earlier file untouched.
    writeFile(dir.file("old"), "previous");
    EXPECT_FALSE(HttpDownloader::fetch("127.0.0.1", static_cast<std::uint16_t>(host.port()),
                                       "/missing", dir.file("old")));
    EXPECT_EQ(readFile(dir.file("old")), "previous");
    // Nothing listening: no file, no leftovers.
    EXPECT_FALSE(HttpDownloader::fetch("127.0.0.1", 1, "/a", dir.file("c")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("c")));
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);  // a, b, old
}

TEST(Downloader, AHostThatNeverAnswersTimesOut) {
    // Accepts connections and never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    TempDir dir;
    HttpDownloader::setTimeouts(2000, 1);
    EXPECT_FALSE(HttpDownloader::fetch("127.0.0.1", ntohs(addr.sin_port), "/x", dir.file("x")));
    HttpDownloader::setTimeouts(10000, 30);
    ::close(fd);
}

TEST(Signatures, VerifyOnlyTheSignedContentUnderTheConfiguredKey) {
    KeyPair key, other;
    TempDir dir;
    writeFile(dir.file("f"), "program");
    writeFile(dir.file("f.sig"), key.sign("program"));
    PublicKey pk{};
    std::copy(std::begin(key.pk), std::end(key.pk), pk.begin());
    PublicKey otherPk{};
    std::copy(std::begin(other.pk), std::end(other.pk), otherPk.begin());
    EXPECT_TRUE(verifyFileSignature(dir.file("f"), dir.file("f.sig"), pk));
    EXPECT_FALSE(verifyFileSignature(dir.file("f"), dir.file("f.sig"), otherPk));
    writeFile(dir.file("f"), "programX");
    EXPECT_FALSE(verifyFileSignature(dir.file("f"), dir.file("f.sig"), pk));
    EXPECT_FALSE(verifyFileSignature(dir.file("f"), dir.file("missing.sig"), pk));
    writeFile(dir.file("short.sig"), "abc");
    EXPECT_FALSE(verifyFileSignature(dir.file("f"), dir.file("short.sig"), pk));
    {
        ScopedEnv env("TELLARO_UPDATE_PUBKEY", key.publicHex());
        EXPECT_EQ(updatePublicKey(), pk);
    }
    {
        ScopedEnv env("TELLARO_UPDATE_PUBKEY", "not hex");
        EXPECT_NE(updatePublicKey(), pk);  // falls back to the built-in release key
    }
}

TEST_F(UpdateCheck, FirstStartFetchesTheUpdaterButDoesNotRunIt) {
    std::string marker = data.file("ran");
    std::string updater = fakeUpdater(marker);
    announce(216, 215);
    serveUpdater(updater, key.sign(updater));
    EXPECT_EQ(updateCheckThread(), 0);
    EXPECT_FALSE(updaterLaunched);
    EXPECT_EQ(readFile(updaterPath()), updater);
    EXPECT_TRUE(std::filesystem::exists(updaterPath() + ".sig"));
    EXPECT_EQ(announcedMainVersion(), 216);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(UpdateCheck, NewerMainVersionRunsTheSignedUpdaterWithPidAndPath) {
    std::string marker = data.file("ran");
    std::string updater = fakeUpdater(marker);
    announce(216, 0);
    serveUpdater(updater, key.sign(updater));
    updateCheckThread();  // first start: fetch only
    EXPECT_FALSE(updaterLaunched);
    updateCheckThread();
    EXPECT_TRUE(updaterLaunched);
    ASSERT_TRUE(waitForFile(marker, 5s));
    EXPECT_EQ(readFile(marker), std::to_string(::getpid()) + "+" + AppPaths::exePath + "\n");
}

TEST_F(UpdateCheck, EqualVersionStartsNothing) {
    std::string marker = data.file("ran");
    std::string updater = fakeUpdater(marker);
    announce(215, 0);
    serveUpdater(updater, key.sign(updater));
    updateCheckThread();
    updateCheckThread();
    EXPECT_FALSE(updaterLaunched);
    EXPECT_EQ(host.hits("/update/PhoneUpdate.exe_"), 1);  // the updater is current
}

TEST_F(UpdateCheck, AnUnsignedOrBadlySignedUpdaterIsDeletedAndNeverRun) {
    std::string marker = data.file("ran");
    std::string updater = fakeUpdater(marker);
    announce(216, 0);
    KeyPair stranger;
    serveUpdater(updater, stranger.sign(updater));
    updateCheckThread();
    EXPECT_FALSE(std::filesystem::exists(updaterPath()));
    // Even one placed in the data folder by someone else is not run.
    writeFile(updaterPath(), updater);
    ::chmod(updaterPath().c_str(), 0755);
    updateCheckThread();
    EXPECT_FALSE(updaterLaunched);
    EXPECT_FALSE(std::filesystem::exists(updaterPath()));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(UpdateCheck, A404KeepsTheOlderVersionFile) {
    writeFile(versionFilePath(), "[version]\nmain=300\n");
    updateCheckThread();  // nothing served at all
    EXPECT_EQ(readFile(versionFilePath()), "[version]\nmain=300\n");
    EXPECT_FALSE(updaterLaunched);
}

TEST(PhoneUpdateProgram, ReplacesTheProgramOnlyWithAVerifiedOneAndStartsIt) {
    UpdateHost host;
    KeyPair key;
    TempDir dir;
    std::string exe = dir.file("tellaro");
    std::string marker = dir.file("started");
    auto program = [&](const std::string& tag) {
        return "#!/bin/sh\necho " + tag + " \"$TELLARO_UPDATE_FAILED\" > '" + marker + "'\n";
    };
    writeFile(exe, program("old"));
    ::chmod(exe.c_str(), 0755);
    ScopedEnv hostEnv("TELLARO_UPDATE_HOST", "127.0.0.1:" + std::to_string(host.port()));
    ScopedEnv keyEnv("TELLARO_UPDATE_PUBKEY", key.publicHex());

    auto runUpdater = [&](const std::string& arg) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(PHONEUPDATE_PATH, PHONEUPDATE_PATH, arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    // A process that has already ended: its id is free.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    std::string arg = std::to_string(gone) + "+" + exe;

    // Badly signed: the old program stays and is started with the failure flag.
    KeyPair stranger;
    host.put("/update/tellaro", program("new"));
    host.put("/update/tellaro.sig", stranger.sign(program("new")));
    EXPECT_EQ(runUpdater(arg), 0);
    ASSERT_TRUE(waitForFile(marker, 5s));
    EXPECT_EQ(readFile(marker), "old 1\n");
    EXPECT_EQ(readFile(exe), program("old"));

    // Correctly signed: replaced and started.
    std::filesystem::remove(marker);
    host.put("/update/tellaro.sig", key.sign(program("new")));
    EXPECT_EQ(runUpdater(arg), 0);
    ASSERT_TRUE(waitForFile(marker, 5s));
    EXPECT_EQ(readFile(marker), "new \n");  // started without the failure flag
    EXPECT_EQ(readFile(exe), program("new"));
    EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);

    EXPECT_EQ(runUpdater("garbage"), 2);
    EXPECT_EQ(runUpdater("12+relative/path"), 2);
}
