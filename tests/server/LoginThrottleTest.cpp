// The failed-login throttle on its own, with a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "guard/LoginThrottle.h"

using tellaro::server::LoginThrottle;
using tellaro::server::ThrottleConfig;
using namespace std::chrono_literals;

namespace {

// The throttle reads its time from now through the lambda, so tests pass hours by adding to now
// instead of sleeping. The lambda holds this, so a Fixture must not be copied or moved: the copy's
// throttle would still read the clock of the original.
struct Fixture {
    std::chrono::steady_clock::time_point now{};
    ThrottleConfig config;
    LoginThrottle throttle;
    explicit Fixture(ThrottleConfig c = {}) : config(c), throttle(c, [this] { return now; }) {}
    // Asking is not meant to count as an attempt. The tests call this freely between failures, and
    // only failed and succeeded are expected to change the outcome.
    bool allowed(const char* account, const char* peer) {
        return throttle.check(account, peer).allowed;
    }
};

}  // namespace

TEST(LoginThrottle, WaitsStartAtTheThresholdAndDoubleUpToTheLongest) {
    Fixture f;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(f.allowed("10001", "192.0.2.1")) << i;
        f.throttle.failed("10001", "192.0.2.1");
    }
    ASSERT_TRUE(f.allowed("10001", "192.0.2.1"));
    f.throttle.failed("10001", "192.0.2.1");  // the fifth
    LoginThrottle::Verdict v = f.throttle.check("10001", "192.0.2.1");
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.retryAfter, 60s);
    EXPECT_STREQ(v.reason, "account from this peer");
    // Waits: 60 s, then 120, 240, 480, and never more than 900.
    const std::chrono::seconds expected[] = {120s, 240s, 480s, 900s, 900s};
    for (std::chrono::seconds wait : expected) {
        // Moves the clock by exactly the remaining wait, so the pair must be allowed at the very
        // moment the wait ends. One more failure then sets the next wait; after 480 s, doubling
        // would give 960, which is cut to 900.
        f.now += f.throttle.check("10001", "192.0.2.1").retryAfter;
        ASSERT_TRUE(f.allowed("10001", "192.0.2.1"));
        f.throttle.failed("10001", "192.0.2.1");
        EXPECT_EQ(f.throttle.check("10001", "192.0.2.1").retryAfter, wait);
    }
    // Others are not held up by this pair.
    EXPECT_TRUE(f.allowed("10001", "192.0.2.2"));
    EXPECT_TRUE(f.allowed("10002", "192.0.2.1"));
}

TEST(LoginThrottle, FailuresAreForgottenAfterTheWindowAndSuccessClearsThePair) {
    Fixture f;
    for (int i = 0; i < 4; ++i) f.throttle.failed("10001", "192.0.2.1");
    // One second past the window, the first four failures no longer count. Otherwise the next four
    // would make eight, well over the threshold of five.
    f.now += f.config.window + 1s;
    for (int i = 0; i < 4; ++i) f.throttle.failed("10001", "192.0.2.1");
    EXPECT_TRUE(f.allowed("10001", "192.0.2.1")) << "four, not eight, within the window";
    f.throttle.succeeded("10001", "192.0.2.1");
    for (int i = 0; i < 4; ++i) f.throttle.failed("10001", "192.0.2.1");
    EXPECT_TRUE(f.allowed("10001", "192.0.2.1")) << "a success starts the pair again";
}

TEST(LoginThrottle, APeerGuessingAcrossAccountsWaitsForAll) {
    Fixture f;
    // Even rounds name ten different accounts, 10000 to 10018, and odd rounds give an empty name.
    // The peer collects 20 failures, but none of them is on 10001, so its refusal below can only
    // come from the peer's own count.
    for (int i = 0; i < 20; ++i)
        f.throttle.failed(i % 2 ? "" : std::to_string(10000 + i), "192.0.2.9");
    LoginThrottle::Verdict v = f.throttle.check("10001", "192.0.2.9");
    EXPECT_FALSE(v.allowed);
    EXPECT_STREQ(v.reason, "peer");
    EXPECT_FALSE(f.allowed("", "192.0.2.9")) << "unknown names as well";
    // A success on one account does not clear what the peer did to the others.
    f.throttle.succeeded("10001", "192.0.2.9");
    EXPECT_FALSE(f.allowed("10001", "192.0.2.9"));
    EXPECT_TRUE(f.allowed("10001", "192.0.2.10"));
}

TEST(LoginThrottle, ADistributedGuessKeepsNewPeersOutButNotTheAccountsOwnPlaces) {
    Fixture f;
    // A success makes this peer a known place for the account, which exempts it from the
    // account-wide limit for trustLifetime.
    f.throttle.succeeded("10001", "198.51.100.7");  // where the owner signs in
    // Fifty peers fail once each, far below the limits for a pair or a peer. Only the count for
    // the account itself can add up to a refusal, as the reason "account" confirms.
    for (int i = 0; i < 50; ++i)
        f.throttle.failed("10001", ("203.0.113." + std::to_string(i)).c_str());
    EXPECT_TRUE(f.allowed("10001", "198.51.100.7")) << "the owner's place stays open";
    LoginThrottle::Verdict v = f.throttle.check("10001", "203.0.113.200");
    EXPECT_FALSE(v.allowed);
    EXPECT_STREQ(v.reason, "account");
    EXPECT_TRUE(f.allowed("10002", "203.0.113.200")) << "other accounts are not concerned";
    // Trust lapses.
    f.now += f.config.trustLifetime + 1s;
    // The clock has moved on, so the account's failures are built up afresh; the refusal then
    // shows that the trust is gone.
    for (int i = 0; i < 50; ++i)
        f.throttle.failed("10001", ("203.0.113." + std::to_string(i)).c_str());
    EXPECT_FALSE(f.allowed("10001", "198.51.100.7"));
}

// An IPv4 address is its own key, also when it comes wrapped as ::ffff:192.0.2.1. An IPv6 address
// is cut to its first four groups, written out in full, and text that is no address is kept
// unchanged.
TEST(LoginThrottle, PeerKeys) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2::99", "2001:0db8:0001:0002::/64"},
        {"::1", "0000:0000:0000:0000::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginThrottle::peerKey(c.address), c.key) << c.address;
    // One IPv6 host (its /64) counts as one peer, whatever address it takes next.
    Fixture f;
    // The suffixes 1 to 20 are all different addresses within one /64, so their failures add up to
    // the peer limit. The neighbouring network 2001:db8:1:3 must stay unaffected.
    for (int i = 0; i < 20; ++i)
        f.throttle.failed("", ("2001:db8:1:2::" + std::to_string(i + 1)).c_str());
    EXPECT_FALSE(f.allowed("", "2001:db8:1:2::ffff"));
    EXPECT_TRUE(f.allowed("", "2001:db8:1:3::1"));
}

TEST(LoginThrottle, MemoryStaysBoundedUnderAFloodOfNewPeersAndNames) {
    ThrottleConfig config;
    // The limit applies to each table, so the total checked at the end is 4 x 100 = 400 entries.
    config.maxTracked = 100;
    Fixture f(config);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) {
        f.now += 1ms;
        // Spreads i over three octets so that every peer is new: 65793 = 65536 + 256 + 1 gives
        // 10.1.1.1.
        const std::string peer = "10." + std::to_string(i / 65536) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        f.throttle.failed(std::to_string(i % 5000), peer);
        if (i % 7 == 0) f.throttle.succeeded(std::to_string(i % 5000), peer);
    }
    // Measured with the real clock and only printed, so a slow machine can't fail the test.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "    100,000 failures from 100,000 peers on 5,000 accounts: %.0f ms, %zu entries "
        "kept (4 tables of at most 100)\n",
        ms, f.throttle.tracked());
    EXPECT_LE(f.throttle.tracked(), 4u * config.maxTracked);
    // A peer failing now is throttled now.
    for (int i = 0; i < 20; ++i) f.throttle.failed("", "192.0.2.2");
    EXPECT_FALSE(f.allowed("", "192.0.2.2"));
}
