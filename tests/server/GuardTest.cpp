// The web interface against password guessing and deep JSON, and the service's files on disk.
// Guesses come from 127.0.0.2 and up; the account's owner signs in from 127.0.0.1 alongside and
// gets in every time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "LocalService.h"
#include "RawClient.h"
#include "ServiceProcess.h"
#include "TestUtil.h"

using namespace tellaro::testing;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string owner(int port) {
    RawAnswer a = signInFrom("127.0.0.1", port, "10001", "demo1234");
    return a.status == 200 ? a.json()["result"].asString() : "status " + std::to_string(a.status);
}

}  // namespace

// Bursts of wrong passwords: after a few, the guesser is told to wait (429 with Retry-After)
// before the password is even looked at, while the owner keeps signing in.
TEST(Guessing, BurstsAreThrottledAndTheOwnerStillSignsIn) {
    LocalService service;
    const int port = service.port();
    // The owner has signed in from here before the guessing starts.
    ASSERT_EQ(owner(port).size(), 48u);
    struct Case {
        const char* name;
        int guesses;
        // The guess number i: from which peer, which name, which password.
        std::function<std::string(int)> peer;
        std::function<std::string(int)> user;
        std::function<std::string(int)> password;
        int answeredBeforeWaiting;  // guesses that get a verdict before the throttle answers
    };
    const std::vector<Case> cases = {
        {"500 wrong passwords for one account from one peer", 500, [](int) { return "127.0.0.2"; },
         [](int) { return "10001"; }, [](int i) { return "guess" + std::to_string(i); }, 5},
        {"500 guesses over many names from one peer", 500, [](int) { return "127.0.0.3"; },
         [](int i) { return std::to_string(20000 + i); }, [](int) { return "x"; }, 20},
        {"the right password after guessing, from the guesser's peer", 10,
         [](int) { return "127.0.0.2"; }, [](int) { return "10001"; },
         [](int) { return "demo1234"; }, 0},
        // The account has 5 failures from the first case: 45 more make 50, the account's limit.
        {"one wrong password each from 60 peers", 60,
         [](int i) { return "127.0.1." + std::to_string(i + 1); }, [](int) { return "10001"; },
         [](int) { return "wrong"; }, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        int verdicts = 0, waits = 0, ownerIn = 0;
        std::string retryAfter;
        for (int i = 0; i < c.guesses; ++i) {
            RawAnswer a = signInFrom(c.peer(i), port, c.user(i), c.password(i));
            if (a.status == 200) {
                ++verdicts;
                EXPECT_NE(a.json()["result"].asString().size(), 48u) << "no token for a guess";
            } else {
                EXPECT_EQ(a.status, 429) << a.body;
                EXPECT_TRUE(a.json()["error"].asString().find("try again in") != std::string::npos);
                EXPECT_FALSE(a.json().isMember("result"));
                retryAfter = a.header("Retry-After");
                ++waits;
            }
            if (i % 50 == 0) ownerIn += owner(port).size() == 48u;
        }
        const double ms = msSince(start);
        EXPECT_EQ(verdicts, c.answeredBeforeWaiting);
        EXPECT_EQ(ownerIn, (c.guesses + 49) / 50) << "the owner got in every time";
        EXPECT_EQ(owner(port).size(), 48u);
        std::printf(
            "    %s: %d answered, %d told to wait (Retry-After: %s) in %.0f ms; owner "
            "signed in %d of %d times alongside\n",
            c.name, verdicts, waits, retryAfter.c_str(), ms, ownerIn, (c.guesses + 49) / 50);
    }
    // A peer new to the account, after the guessing from 60 peers: it waits even with the right
    // password (the account's own places do not); another account is not concerned.
    RawAnswer newcomer = signInFrom("127.0.2.1", port, "10001", "demo1234");
    EXPECT_EQ(newcomer.status, 429);
    EXPECT_EQ(
        signInFrom("127.0.2.1", port, "10002", "second5678").json()["result"].asString().size(),
        48u);
}

// JSON nested past what any request needs is a 400 on every route that reads a body, never the
// reader's "internal error", and changes nothing; the owner is served alongside.
TEST(DeepJson, IsRefusedWith400OnEveryRoute) {
    LocalService service;
    const int port = service.port();
    const std::string token = owner(port);
    ASSERT_EQ(token.size(), 48u);
    auto nested = [](int depth, char open, char close, const std::string& inner) {
        return std::string(depth, open) + inner + std::string(depth, close);
    };
    std::string objects;
    for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(1000, '}');
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"1,000 arrays", nested(1000, '[', ']', "1")},
        {"1,000 objects", objects},
        {"10,000 arrays", nested(10000, '[', ']', "")},
        {"33 arrays, just past the limit", nested(33, '[', ']', "")},
        {"arrays opened and never closed", std::string(20000, '[')},
        {"1,000 arrays inside a member", R"({"username":)" + nested(1000, '[', ']', "1") + "}"},
    };
    const std::vector<std::string> routes = {"/security", "/contact", "/client", "/rtpstats",
                                             "/admin/topup"};
    for (const auto& [name, body] : bodies) {
        for (const std::string& route : routes) {
            for (const char* prefix : {"", "_method=PUT&"}) {
                if (*prefix && route != "/contact") continue;
                SCOPED_TRACE(std::string(name) + " to " + route + " " + prefix);
                RawAnswer a =
                    exchange("127.0.0.2", port,
                             requestText("POST", route, prefix + body, "TOKEN: " + token + "\r\n"));
                EXPECT_EQ(a.status, 400) << a.body;
                EXPECT_NE(a.body.find("JSON"), std::string::npos) << a.body;
            }
        }
        EXPECT_EQ(owner(port).size(), 48u);
    }
    // A body nested as deep as the limit still parses, and is refused for what it says.
    RawAnswer atLimit =
        exchange("127.0.0.2", port, requestText("POST", "/security", nested(32, '[', ']', "")));
    EXPECT_EQ(atLimit.status, 400);
    EXPECT_EQ(atLimit.json()["error"].asString(), "the body must be a JSON object");
    EXPECT_TRUE(service.store().contacts("10001").empty());
    EXPECT_TRUE(service.store().clientRegistrations().empty());
    EXPECT_TRUE(service.store().callStatistics("10001").empty());
    EXPECT_EQ(service.store().balance("10001"), 5000);
}

// The database and its folder after the program has written them, whatever modes were there
// before: the file holds the digests that are enough to register as any account.
TEST(ServiceFiles, AreKeptFromOtherUsers) {
    struct Case {
        const char* name;
        bool defaultLocation;  // XDG_DATA_HOME/tellaro-service/service.db, else --db
        const char* folder;    // relative to the test's folder
        mode_t folderBefore;   // 0: the folder does not exist yet
        mode_t fileBefore;     // 0: the file does not exist yet
        mode_t folderAfter;
        bool warned;  // the log says the folder is open to others
    };
    const std::vector<Case> cases = {
        {"default location, new", true, "data/tellaro-service", 0, 0, 0700, false},
        {"default location left open by an older version", true, "data/tellaro-service", 0755, 0644,
         0700, false},
        {"--db in new folders", false, "a/b/c", 0, 0, 0700, false},
        {"--db in an open folder of the user's", false, "mine", 0755, 0666, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.file(c.folder);
        const std::string db = folder + "/service.db";
        if (c.folderBefore) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), c.folderBefore);
        }
        if (c.fileBefore) {
            writeFile(db, "");  // an empty file is a new database to SQLite
            writeFile(db + "-wal", "");
            ::chmod(db.c_str(), c.fileBefore);
            ::chmod((db + "-wal").c_str(), c.fileBefore);
        }
        std::vector<std::string> args = {"--seed-demo"};
        if (!c.defaultLocation) args.insert(args.begin(), {"--db", db});
        ServiceProcess program(args);
        program.setEnv("XDG_DATA_HOME=" + dir.file("data"));
        ASSERT_TRUE(program.start(dir.file("service.log")));
        // Written while it runs: a sign-in and a contact (the journal files exist now).
        const std::string token = owner(program.port);
        ASSERT_EQ(token.size(), 48u);
        struct stat st {};
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string file = db + suffix;
            if (::stat(file.c_str(), &st) != 0) continue;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.folderAfter);
        EXPECT_EQ(program.stop(), 0);
        ASSERT_EQ(::stat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string log = readFile(dir.file("service.log"));
        EXPECT_EQ(log.find("is open to other users") != std::string::npos, c.warned) << log;
    }
}
