// What the SIP half of the local service needs from the service's account store, as an interface
// of its own: the SIP side runs against the SQLite store in the service program (StoreAccounts)
// and against memory in tests (MemoryAccounts).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tellaro::server::sip {

struct SipAccount {
    std::string number;     // the account number: the SIP user name
    std::string ha1;        // MD5(number ":" realm ":" password), lowercase hex
    long long balance = 0;  // hundredths
};

// One binding of an account: where its client can be reached.
struct Binding {
    std::string account;
    std::string contact;    // the Contact URI
    long long expires = 0;  // Unix time (seconds) at which it lapses
    std::string source;     // "address:port" the REGISTER came from
};

struct CallEntry {
    std::string account;
    std::string dialled;
    long long startMs = 0;  // Unix time in milliseconds
    long long durationMs = 0;
    std::string dtmf;   // keys received, in order
    std::string codec;  // "PCMA", "PCMU", "G729"
};

// Changes made elsewhere that the SIP side acts on. Called on any thread.
class AccountEvents {
  public:
    virtual ~AccountEvents() = default;
    // A forced sign-in ended the account's session; these bindings were removed.
    virtual void sessionDeleted(const std::string& account,
                                const std::vector<Binding>& removed) = 0;
    // The account was topped up.
    virtual void toppedUp(const std::string& account, long long balance) = 0;
};

class SipAccounts {
  public:
    virtual ~SipAccounts() = default;

    virtual std::string realm() const = 0;
    virtual std::optional<SipAccount> findAccount(const std::string& number) = 0;
    virtual std::optional<long long> balance(const std::string& number) = 0;
    // Takes `amount` (>= 0) hundredths, never below zero; the new balance.
    virtual std::optional<long long> charge(const std::string& number, long long amount) = 0;

    // Replaces the binding with the same account and contact.
    virtual void saveBinding(const Binding& binding) = 0;
    virtual void removeBinding(const std::string& account, const std::string& contact) = 0;
    // Bindings that have not lapsed.
    virtual std::vector<Binding> bindings(const std::string& account) = 0;

    virtual void recordCall(const CallEntry& call) = 0;

    // One listener (the SIP server); null to stop listening.
    virtual void setEvents(AccountEvents* events) = 0;
};

}  // namespace tellaro::server::sip
