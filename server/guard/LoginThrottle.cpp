/*
 * Counts failed sign-ins by peer, by account and by the pair of both, and turns a count that
 * reaches its threshold into a wait that doubles. A further table remembers pairs that signed in,
 * which lets them past a locked account. check() changes nothing, so a caller asks it first, tests
 * the password, then reports the outcome through failed() or succeeded(). One mutex covers all the
 * tables, and the time is read while it is held.
 */
#include "guard/LoginThrottle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace tellaro::server {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct Counter {
    int failures = 0;
    TimePoint last{};
    TimePoint lockedUntil{};
};

// One table of counters, never larger than `limit` entries.
class Counters {
  public:
    // Returns entries whose lock or trust has run out too, so callers compare the times
    // themselves. Null means the key has no entry.
    Counter* find(const std::string& key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }

    Counter& get(const std::string& key, TimePoint now, const ThrottleConfig& config) {
        auto it = map_.find(key);
        if (it != map_.end()) return it->second;
        // Room is made before inserting, so the new entry, whose times are still zero, cannot be
        // picked as the oldest.
        if (map_.size() >= config.maxTracked) makeRoom(now, config);
        return map_[key];
    }

    void erase(const std::string& key) { map_.erase(key); }
    std::size_t size() const { return map_.size(); }

  private:
    // Forgets what no longer matters; when everything still does, the entry idle longest.
    void makeRoom(TimePoint now, const ThrottleConfig& config) {
        for (auto it = map_.begin(); it != map_.end();) {
            // A lock longer than the window keeps its entry. In the trusted table `last` lies in
            // the future, so those entries go only once the window has passed after the trust
            // lapsed.
            bool stale = now - it->second.last > config.window && it->second.lockedUntil <= now;
            it = stale ? map_.erase(it) : std::next(it);
        }
        // With maxTracked at 0 the table can be empty here, and erasing the end iterator would be
        // undefined.
        if (map_.size() < config.maxTracked || map_.empty()) return;
        auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        map_.erase(oldest);
    }

    std::unordered_map<std::string, Counter> map_;
};

// No entry means no lock, and a lock ending exactly now is over.
bool locked(const Counter* c, TimePoint now) {
    return c && c->lockedUntil > now;
}

// Needs a counter that locked() has just accepted. Rounding up turns 59.2 s left into 60, so a
// peer that waits as told does not come back early.
std::chrono::seconds remaining(const Counter* c, TimePoint now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(c->lockedUntil - now);
    return std::max(left, std::chrono::seconds(1));
}

void countFailure(Counter& c, int threshold, TimePoint now, const ThrottleConfig& config) {
    // A quiet spell longer than the window restarts the count; `lockedUntil` is left alone.
    if (c.failures > 0 && now - c.last > config.window) c.failures = 0;
    ++c.failures;
    c.last = now;
    // A threshold of 0 or less turns the lock off, though failures are still counted.
    if (threshold <= 0 || c.failures < threshold) return;
    // 1, 2, 4... times the first wait; the shift stops long before it could overflow.
    const int doublings = std::min(c.failures - threshold, 20);
    // With the defaults, one pair's 5th failure waits 60 s, the 6th 120, the 7th 240, the 8th 480,
    // and the 9th gets 900 instead of 960.
    auto wait = config.firstLockout * (1LL << doublings);
    c.lockedUntil = now + std::min<std::chrono::seconds>(wait, config.maxLockout);
}

// The newline keeps account 12 with peer 3 apart from account 1 with peer 23.
std::string pairKey(std::string_view account, const std::string& peer) {
    std::string key(account);
    key += '\n';
    key += peer;
    return key;
}

}  // namespace

struct LoginThrottle::Impl {
    ThrottleConfig config;
    Clock clock;
    std::mutex mutex;
    Counters peers;
    Counters accounts;
    Counters pairs;
    // Account-peer pairs that signed in, with the time their trust lapses (in `last`).
    Counters trusted;

    // Runs with the mutex held, so a supplied clock must not call back into the throttle.
    TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

LoginThrottle::LoginThrottle(ThrottleConfig config, Clock clock) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    impl_->clock = std::move(clock);
}

LoginThrottle::~LoginThrottle() = default;

const ThrottleConfig& LoginThrottle::config() const {
    return impl_->config;
}

std::size_t LoginThrottle::tracked() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peers.size() + impl_->accounts.size() + impl_->pairs.size() +
           impl_->trusted.size();
}

LoginThrottle::Verdict LoginThrottle::check(std::string_view account, std::string_view peer) {
    const std::string key = peerKey(peer);
    std::lock_guard lock(impl_->mutex);
    const TimePoint now = impl_->now();
    Verdict v;
    auto refuse = [&](const Counter* c, const char* reason) {
        v.allowed = false;
        v.retryAfter = remaining(c, now);
        v.reason = reason;
        return v;
    };
    // The peer's own lock comes first and trust does not lift it, nor the pair's lock below.
    if (const Counter* c = impl_->peers.find(key); locked(c, now)) return refuse(c, "peer");
    if (account.empty()) return v;
    const std::string pair = pairKey(account, key);
    if (const Counter* c = impl_->pairs.find(pair); locked(c, now))
        return refuse(c, "account from this peer");
    if (const Counter* c = impl_->accounts.find(std::string(account)); locked(c, now)) {
        const Counter* trust = impl_->trusted.find(pair);
        // Lapsed trust stays in its table until room is needed, so its time is checked here.
        if (!trust || trust->last <= now) return refuse(c, "account");
    }
    return v;
}

void LoginThrottle::failed(std::string_view account, std::string_view peer) {
    const std::string key = peerKey(peer);
    std::lock_guard lock(impl_->mutex);
    const TimePoint now = impl_->now();
    const ThrottleConfig& config = impl_->config;
    countFailure(impl_->peers.get(key, now, config), config.failuresPerPeer, now, config);
    if (account.empty()) return;
    countFailure(impl_->pairs.get(pairKey(account, key), now, config),
                 config.failuresPerAccountPeer, now, config);
    countFailure(impl_->accounts.get(std::string(account), now, config), config.failuresPerAccount,
                 now, config);
}

void LoginThrottle::succeeded(std::string_view account, std::string_view peer) {
    if (account.empty()) return;
    const std::string key = peerKey(peer);
    std::lock_guard lock(impl_->mutex);
    const TimePoint now = impl_->now();
    const std::string pair = pairKey(account, key);
    // The peer's own record with this account starts again; what it did to other accounts, and
    // what others did to this one, stays.
    impl_->pairs.erase(pair);
    // Each sign-in renews the trust. The entry's failure count and lock stay unused in this table.
    Counter& trust = impl_->trusted.get(pair, now, impl_->config);
    trust.last = now + impl_->config.trustLifetime;
}

// Text that is no IP address is its own key, so all peers with an empty address share one counter.
std::string LoginThrottle::peerKey(std::string_view address) {
    std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    const unsigned char* b = v6.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char out[INET6_ADDRSTRLEN + 8];
    // A mapped address gets the plain IPv4 key, so a peer has one count whichever way its
    // connection is reported.
    if (std::equal(kMapped, kMapped + 12, b)) {
        std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return out;
    }
    // Printing the first eight bytes with leading zeros gives every spelling of a network the same
    // key.
    std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7]);
    return out;
}

}  // namespace tellaro::server
