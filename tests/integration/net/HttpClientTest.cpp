// The HTTP client against a real host on loopback that misbehaves on command: complete answers,
// other statuses, size caps, a refused connection, a stalled and a trickling host, a cancel,
// redirects and a refused body. Times are printed; only generous bounds are asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ScriptedHttpServer.h"
#include "TestUtil.h"
#include "net/HttpClient.h"

using namespace tellaro;
using namespace tellaro::net;
using namespace std::chrono_literals;
using tellaro::testing::readFile;
using tellaro::testing::ScriptedHttpServer;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;
using Mode = ScriptedHttpServer::Mode;
using Answer = ScriptedHttpServer::Answer;

namespace {

// Short limits keep a failing case quick: 2 s to connect, 1 s of silence, 5 s in total, 1 MiB of
// body. Tests that need other bounds change the returned copy, so a change here shifts what the
// remaining cases rely on, such as the 1 s stall.
HttpRequest requestFor(const ScriptedHttpServer& host, const std::string& path) {
    HttpRequest r;
    r.url = HttpClient::url("127.0.0.1", static_cast<std::uint16_t>(host.port()), path);
    r.limits.connect = 2000ms;
    r.limits.stall = 1000ms;
    r.limits.total = 5000ms;
    r.limits.maxBytes = 1 << 20;
    r.limits.retryDelay = 100ms;
    return r;
}

// Files in the folder: nothing but what the test put there or expects.
std::size_t entries(const std::string& dir) {
    // Counts temporary files too, so a download that left a partial file beside its target shows
    // up as one entry too many. Subfolders are not descended into.
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Runs from construction, so declare it just before the call to be timed. The steady clock keeps a
// change of the system time out of the result.
struct Timer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }
};

}  // namespace

TEST(HttpClient, CompleteAnswersWithAndWithoutLengthAndTheirProgress) {
    ScriptedHttpServer host;
    TempDir dir;
    HttpClient client;
    const std::string big(300000, 'b');
    host.serve("/a", big);
    // The second argument `true` sends the body chunked, without a length, so the client has to
    // find the end from the transfer itself.
    host.on("/b", ScriptedHttpServer::Answer::file(std::string(12345, 'c'), true));
    std::uint64_t last = 0;
    bool monotonic = true;
    auto request = requestFor(host, "/a");
    request.progress = [&](std::uint64_t received, std::uint64_t expected) {
        // One bad report makes this false for good. Equal counts in a row are allowed, a falling
        // count is not, and the expected total must be 300000 in each report, including the first.
        monotonic = monotonic && received >= last && expected == big.size();
        last = received;
    };
    HttpResult r = client.download(request, dir.file("a"));
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(readFile(dir.file("a")), big);
    EXPECT_EQ(r.bytes, big.size());
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(monotonic);
    // The last report must cover the whole body, or a progress display would stop short of the
    // end.
    EXPECT_EQ(last, big.size());

    std::string body;
    r = client.get(requestFor(host, "/b"), body);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(body, std::string(12345, 'c'));
    EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left";
}

TEST(HttpClient, AnotherStatusOrARefusedBodyLeavesTheEarlierFileWhole) {
    ScriptedHttpServer host;
    TempDir dir;
    HttpClient client;
    // The target exists beforehand, so a failed download that truncated or replaced it would be
    // noticed.
    writeFile(dir.file("old"), "previous");
    HttpResult r = client.download(requestFor(host, "/missing"), dir.file("old"));
    EXPECT_EQ(r.error, HttpError::Status);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(readFile(dir.file("old")), "previous");

    host.serve("/new", "replacement");
    std::string seen;
    r = client.download(requestFor(host, "/new"), dir.file("old"),
                        [&](const std::string& path, std::string* why) {
                            // The check runs on a finished file before it takes the target's
                            // place. The content is copied out here because that file is gone once
                            // the check has refused it. The reason written to `why` comes back as
                            // the result's detail.
                            seen = readFile(path);
                            *why = "not the one announced";
                            return false;
                        });
    EXPECT_EQ(r.error, HttpError::Rejected);
    EXPECT_EQ(r.detail, "not the one announced");
    EXPECT_EQ(seen, "replacement") << "the check sees the complete body";
    EXPECT_EQ(readFile(dir.file("old")), "previous");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(HttpClient, TheSizeCapStopsAnnouncedAndEndlessBodies) {
    ScriptedHttpServer host;
    TempDir dir;
    HttpClient client;
    // The cap is inclusive: 1000 bytes pass under a cap of 1000 and 1001 do not. The chunked body
    // announces no length, so it has to be stopped while it arrives. The endless one must reach
    // its 4 MiB before the 5 s total limit, or the error would be a timeout instead.
    struct Case {
        const char* name;
        ScriptedHttpServer::Answer answer;
        std::uint64_t cap;
        HttpError expected;
    } cases[] = {
        {"exactly the cap", Answer::file(std::string(1000, 'x')), 1000, HttpError::None},
        {"length above the cap", Answer::file(std::string(1001, 'x')), 1000, HttpError::TooLarge},
        {"chunked above the cap", Answer::file(std::string(5000, 'x'), true), 1000,
         HttpError::TooLarge},
        {"endless body", Answer::of(Mode::Endless), 4u << 20, HttpError::TooLarge},
    };
    for (const Case& c : cases) {
        host.on("/f", c.answer);
        auto request = requestFor(host, "/f");
        request.limits.maxBytes = c.cap;
        Timer t;
        HttpResult r = client.download(request, dir.file("f"));
        std::printf("%-22s %-40s %lld ms\n", c.name, r.describe().c_str(), t.ms());
        EXPECT_EQ(r.error, c.expected) << c.name << ": " << r.describe();
        // Holds for the refused bodies as well: bytes beyond the cap are not counted as received.
        EXPECT_LE(r.bytes, c.cap) << c.name;
        EXPECT_LT(t.ms(), 30000) << c.name;
        if (c.expected != HttpError::None) {
            EXPECT_FALSE(std::filesystem::exists(dir.file("f"))) << c.name;
        }
        // The first case succeeds and leaves its file. Removing it lets the next line expect an
        // empty folder in all cases; where no file exists, this does nothing.
        std::filesystem::remove(dir.file("f"));
        EXPECT_EQ(entries(dir.path()), 0u) << c.name;
    }
    // A length announced above the cap is refused before any of the body is read.
    host.on("/f", Answer::file(std::string(100000, 'x')));
    auto request = requestFor(host, "/f");
    request.limits.maxBytes = 10;
    EXPECT_EQ(client.download(request, dir.file("f")).bytes, 0u);
}

TEST(HttpClient, ARefusedConnectionIsTriedOnceMoreAndOnlyThat) {
    HttpClient client;
    {
        ScriptedHttpServer host(false);  // refuses until it listens
        host.serve("/v", "version");
        auto request = requestFor(host, "/v");
        int retries = 0;
        // Called between the failed attempt and the next one. Opening the port here makes the
        // first attempt fail and the second succeed, without depending on timing.
        request.onRetry = [&](const HttpResult& failed) {
            EXPECT_EQ(failed.error, HttpError::Connect);
            ++retries;
            host.listen();
        };
        std::string body;
        HttpResult r = client.get(request, body);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(body, "version");
        EXPECT_EQ(retries, 1);
        // Attempts include the first one, so a single retry gives 2.
        EXPECT_EQ(r.attempts, 2);
    }
    {
        ScriptedHttpServer host(false);  // never listens
        TempDir dir;
        HttpResult r = client.download(requestFor(host, "/v"), dir.file("v"));
        EXPECT_EQ(r.error, HttpError::Connect);
        EXPECT_EQ(r.attempts, 2);
        EXPECT_EQ(entries(dir.path()), 0u) << "no file, nothing left behind";
    }
}

TEST(HttpClient, AStalledOrTricklingHostEndsWithinItsLimitsWithoutARetry) {
    ScriptedHttpServer host;
    HttpClient client;
    // The stall limit is 1 s and the total is set to 3 s below. The trickling host never pauses
    // longer than 200 ms, so it does not count as stalled, yet its 100 bytes would take about 20
    // s: the total limit has to end it.
    struct Case {
        const char* name;
        ScriptedHttpServer::Answer answer;
        HttpError expected;
        long long boundMs;
    } cases[] = {
        {"accepted, never answered", Answer::of(Mode::Mute), HttpError::Stall, 1000},
        {"headers, then silence", Answer::of(Mode::Silent), HttpError::Stall, 1000},
        {"one byte every 200 ms", Answer::trickle(std::string(100, 't'), 200ms), HttpError::Timeout,
         3000},
    };
    for (const Case& c : cases) {
        host.on("/slow", c.answer);
        auto request = requestFor(host, "/slow");
        request.limits.total = 3000ms;
        std::string body;
        Timer t;
        HttpResult r = client.get(request, body);
        std::printf("%-22s %-40s %lld ms (limit %lld ms)\n", c.name, r.describe().c_str(), t.ms(),
                    c.boundMs);
        EXPECT_EQ(r.error, c.expected) << c.name << ": " << r.describe();
        EXPECT_EQ(r.attempts, 1) << c.name << ": no second attempt once connected";
        // Ten times the limit leaves room for a slow machine; the error code above tells which
        // limit ended the transfer.
        EXPECT_LT(t.ms(), c.boundMs * 10) << c.name;
        // The trickling host did deliver some bytes, but a failed get hands none of them over.
        EXPECT_TRUE(body.empty());
    }
    // One request per case, counted by the host itself: a hidden retry would raise this above 3.
    EXPECT_EQ(host.hits("/slow"), 3);
}

TEST(HttpClient, TheStopTokenEndsATransferAtOnce) {
    ScriptedHttpServer host;
    HttpClient client;
    // The full body would take about 100 s and both limits below are 60 s, so an end within 20 s
    // can come from the stop token alone.
    host.on("/slow", Answer::trickle(std::string(1000, 't'), 100ms));
    std::stop_source stop;
    auto request = requestFor(host, "/slow");
    request.limits.total = 60000ms;
    request.limits.stall = 60000ms;
    request.stop = stop.get_token();
    request.progress = [&](std::uint64_t received, std::uint64_t) {
        // The stop is requested from inside the transfer's own progress callback, once a few bytes
        // are in, so it hits a running transfer.
        if (received >= 3) stop.request_stop();
    };
    TempDir dir;
    Timer t;
    HttpResult r = client.download(request, dir.file("slow"));
    std::printf("cancelled after %lld ms\n", t.ms());
    EXPECT_EQ(r.error, HttpError::Cancelled);
    EXPECT_LT(t.ms(), 20000);
    EXPECT_EQ(entries(dir.path()), 0u);
    // A token already triggered: nothing is asked for.
    r = client.download(request, dir.file("slow"));
    // The request still holds the same token, and a stop once requested cannot be withdrawn. Zero
    // attempts shows that the token is looked at before connecting.
    EXPECT_EQ(r.error, HttpError::Cancelled);
    EXPECT_EQ(r.attempts, 0);
}

TEST(HttpClient, RedirectsAreFollowedOnTheSameHostAndPortOnly) {
    ScriptedHttpServer host, elsewhere;
    HttpClient client;
    host.serve("/real", "the file");
    host.on("/moved", Answer::redirect("/real"));
    host.on("/loop", Answer::redirect("/loop"));
    host.on("/away",
            Answer::redirect("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/real"));
    host.on("/byname",
            Answer::redirect("http://localhost:" + std::to_string(host.port()) + "/real"));
    elsewhere.serve("/real", "someone else's file");
    std::string body;
    HttpResult r = client.get(requestFor(host, "/moved"), body);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(body, "the file");
    // One redirect leads back to itself, one to another port, and one to the same server under the
    // name localhost. The last is refused too: the host is compared as written, not by the address
    // it resolves to.
    for (const char* path : {"/loop", "/away", "/byname"}) {
        body.clear();
        r = client.get(requestFor(host, path), body);
        EXPECT_EQ(r.error, HttpError::Redirect) << path << ": " << r.describe();
        EXPECT_TRUE(body.empty()) << path;
    }
    // The refusal comes before the other server is asked, not after its answer has been fetched
    // and dropped.
    EXPECT_EQ(elsewhere.hits("/real"), 0);
    HttpRequest bad;
    bad.url = "ftp://127.0.0.1/x";
    EXPECT_EQ(client.get(bad, body).error, HttpError::BadAddress);
}
