// Failed-login throttling for every part of the service that checks a password (the web sign-in,
// the SIP digest). Guessing is slowed per account and per peer, and a peer that has signed in to
// an account before keeps its way in while others guess that account's password.
//
//   LoginThrottle::Verdict v = throttle.check(accountNumber, peer);  // before the password check
//   if (!v.allowed) -> refuse without looking at the password ("try again in v.retryAfter")
//   password right -> throttle.succeeded(accountNumber, peer); wrong -> throttle.failed(...)
//
// `account` is the account number the name resolved to, or "" when it named no account (unknown
// names count against the peer only). `peer` is the remote address as text; IPv6 addresses count
// per /64, since one host usually holds a whole /64. Thread-safe; memory stays bounded by
// ThrottleConfig::maxTracked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tellaro::server {

struct ThrottleConfig {
    // Failures before a wait begins: of one account from one peer; from one peer over all
    // accounts; of one account from all peers (then only peers that signed in to it before get
    // through: a distributed guess locks out newcomers, never the account's known places).
    int failuresPerAccountPeer = 5;
    int failuresPerPeer = 20;
    int failuresPerAccount = 50;
    // Failures are forgotten this long after the last one.
    std::chrono::seconds window{15 * 60};
    // The first wait, doubled with each further failure, up to maxLockout.
    std::chrono::seconds firstLockout{60};
    std::chrono::seconds maxLockout{15 * 60};
    // How long a successful sign-in keeps its peer trusted for that account.
    std::chrono::seconds trustLifetime{30 * 24 * 3600};
    // Entries per table (peers, accounts, account-peer pairs); the oldest go first.
    std::size_t maxTracked = 10000;
};

class LoginThrottle {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LoginThrottle(ThrottleConfig config = {}, Clock clock = {});
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    struct Verdict {
        bool allowed = true;
        std::chrono::seconds retryAfter{0};  // when refused: how long until the next try counts
        const char* reason = "";             // when refused: "peer", "account from this peer" or
                                             // "account"
    };
    Verdict check(std::string_view account, std::string_view peer);
    void failed(std::string_view account, std::string_view peer);
    void succeeded(std::string_view account, std::string_view peer);

    const ThrottleConfig& config() const;
    // Entries remembered in all (peers, accounts, pairs, trusted pairs): at most 4 × maxTracked.
    std::size_t tracked() const;

    // The key a peer address counts under: IPv4 (also IPv4-mapped IPv6) as it is, IPv6 by its /64.
    static std::string peerKey(std::string_view address);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tellaro::server
