// The local service's data in one SQLite file: accounts, contacts, tokens, client registrations,
// uploaded call statistics, and what the SIP side keeps (registrations, calls, balance changes).
// Every function may be called from any thread; the store serialises them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tellaro::server {

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Account {
    std::string accountNumber;  // decimal digits; the SIP user name
    std::string serviceNumber;  // what the user signs in with
    std::string mobile;         // bound mobile, "" when none
    std::string email;          // bound e-mail, "" when none
    std::string ha1;            // MD5(account number ":" realm ":" password), lowercase hex
    long long balance = 0;      // hundredths
};

struct NewAccount {
    std::string accountNumber;
    std::string serviceNumber;
    std::string mobile;
    std::string email;
    std::string password;  // only its digest is kept
    long long balance = 0;
};

struct ContactRecord {
    long long id = 0;
    std::string account;
    std::string name;  // UTF-8
    std::string number;
    std::string type;
};

// One binding of an account with the SIP side.
struct SipRegistration {
    std::string account;
    std::string contact;    // the Contact URI
    long long expires = 0;  // Unix time (seconds) at which the binding lapses
    std::string source;     // "address:port" the REGISTER came from
};

struct CallRecord {
    long long id = 0;
    std::string account;
    std::string dialled;
    long long startTime = 0;  // Unix time in milliseconds
    long long durationMs = 0;
    std::string dtmf;   // keys received during the call, in order
    std::string codec;  // "PCMA", "PCMU", "G729"
};

struct BalanceChange {
    long long id = 0;
    std::string account;
    long long amount = 0;  // hundredths; negative for charges
    long long balanceAfter = 0;
    std::string reason;  // "topup", "call", "seed"...
    long long at = 0;    // Unix time (seconds)
};

struct ClientRegistration {
    long long id = 0;
    std::string mac;
    std::string source;
    std::string address;  // where the report came from
    long long at = 0;
};

struct CallStatistics {
    long long id = 0;
    std::string account;
    std::string dest;
    std::string server;
    std::string body;  // the uploaded JSON object as received
    long long at = 0;
};

// What the SIP side listens to. Called on the thread that made the change, after the change is
// stored and outside the store's lock.
class StoreListener {
  public:
    virtual ~StoreListener() = default;
    // A forced sign-in deleted the account's session; `removed` are the bindings it had (the SIP
    // side tells them they are signed out).
    virtual void sessionDeleted(const std::string& account,
                                const std::vector<SipRegistration>& removed) {
        (void)account;
        (void)removed;
    }
    // The account was topped up (by the admin endpoint, the command line or another process).
    virtual void balanceToppedUp(const std::string& account, long long balance) {
        (void)account;
        (void)balance;
    }
};

// The demo accounts created by --seed-demo.
const std::vector<NewAccount>& demoAccounts();

class Store {
  public:
    struct Options {
        std::string path;  // created with its folder on first use
        std::string realm = "tellaro";
        std::chrono::seconds tokenLifetime{std::chrono::hours(12)};  // since last use
        // The file holds password digests, which are enough to register as any account: it and
        // its journal files are kept 0600, and folders made for it 0700. With privateFolder the
        // folder is the service's alone and is made 0700 even when it already exists.
        bool privateFolder = false;
    };

    // Opens or creates the file. Throws StoreError when it cannot, or when the file was created
    // for another realm (every stored digest depends on it).
    explicit Store(const Options& options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& realm() const { return options_.realm; }
    const std::string& path() const { return options_.path; }
    // MD5(account number ":" realm ":" password) in lowercase hex.
    std::string digestHa1(const std::string& accountNumber, const std::string& password) const;

    // ---- accounts
    // False when the account number, service number, mobile or e-mail is taken or malformed.
    bool createAccount(const NewAccount& account);
    // Creates the demo accounts that are missing; returns how many were created.
    int seedDemoAccounts();
    std::optional<Account> findAccountByNumber(const std::string& accountNumber) const;
    // By service number, bound mobile or bound e-mail (e-mail ignoring case).
    std::optional<Account> findAccountByName(const std::string& name) const;
    // By account number first, then as findAccountByName.
    std::optional<Account> resolveAccount(const std::string& name) const;
    bool checkPassword(const Account& account, const std::string& password) const;
    std::optional<long long> balance(const std::string& accountNumber) const;
    // MD5(password) in lowercase hex, the key the signed web pages are checked with; nothing for
    // an unknown account (or one created before the pages kept keys).
    std::optional<std::string> pageKey(const std::string& accountNumber) const;

    // ---- balance changes
    // Adds `amount` (> 0) and tells the listeners. The new balance, or nullopt for an unknown
    // account or an amount out of range.
    std::optional<long long> topUp(const std::string& accountNumber, long long amount);
    // Takes `amount` (>= 0), never below a zero balance (what is taken is recorded). The new
    // balance, or nullopt for an unknown account.
    std::optional<long long> charge(const std::string& accountNumber, long long amount,
                                    const std::string& reason);
    std::vector<BalanceChange> balanceChanges(const std::string& accountNumber) const;
    // Top-ups another process wrote into the file since the last look are told to the listeners
    // now. The program calls this regularly.
    void pollTopUps();

    // ---- tokens (only their SHA-256 is stored)
    std::string issueToken(const std::string& accountNumber);
    // The account of a token that exists and has been used within its lifetime; refreshes it.
    std::optional<std::string> tokenAccount(const std::string& token);

    // ---- contacts
    std::vector<ContactRecord> contacts(const std::string& accountNumber) const;
    std::optional<ContactRecord> contact(long long id) const;
    long long addContact(const ContactRecord& contact);
    // Changes name, number and type of the contact `id` when it belongs to `account`.
    bool updateContact(const ContactRecord& contact);
    bool deleteContact(const std::string& accountNumber, long long id);

    // ---- SIP registrations (written by the SIP side)
    void saveRegistration(const SipRegistration& registration);  // replaces the same contact
    void removeRegistration(const std::string& accountNumber, const std::string& contact);
    // Bindings that have not lapsed.
    std::vector<SipRegistration> activeRegistrations(const std::string& accountNumber) const;
    // Removes every binding of the account and tells the listeners; returns what was removed.
    std::vector<SipRegistration> deleteSession(const std::string& accountNumber);

    // ---- calls, statistics, client reports
    long long recordCall(const CallRecord& call);
    std::vector<CallRecord> calls(const std::string& accountNumber) const;
    void recordClientRegistration(const std::string& mac, const std::string& source,
                                  const std::string& address);
    std::vector<ClientRegistration> clientRegistrations() const;
    void recordCallStatistics(const std::string& accountNumber, const std::string& dest,
                              const std::string& server, const std::string& body);
    std::vector<CallStatistics> callStatistics(const std::string& accountNumber) const;

    // ---- events
    void addListener(StoreListener* listener);
    void removeListener(StoreListener* listener);

    struct Impl;

  private:
    Options options_;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
};

}  // namespace tellaro::server
