/*
 * Keeps the service's accounts, balances, tokens, contacts and call records in one SQLite
 * database. One connection is shared by the threads, so methods take mutex_ before they touch the
 * database, and changes that belong together run in one transaction. Balance changes also leave a
 * row in a ledger, which lets pollTopUps find top-ups made by another process. Listeners are told
 * after the commit and after mutex_ is released, so they may call back into the store. Database
 * failures surface as StoreError, which createAccount turns into false.
 */
#include "store/Store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <type_traits>

#include "store/Log.h"

namespace tellaro::server {

namespace {

constexpr long long kMaxTopUp = 1000000000LL;    // 10 000 000.00 at once
constexpr long long kMaxBalance = 2000000000LL;  // stays an int on the client
constexpr const char* kArea = "store";

// Two lower-case digits per byte, high half first: 0xA7 gives 10 and 7, so "a7". Stored digests
// are compared as text, so the letter case must not change.
std::string hexOf(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The length comes from the digest itself: 32 characters for MD5, 64 for SHA-256.
std::string digestHex(const EVP_MD* md, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1)
        throw StoreError("digest failed");
    return hexOf(out, n);
}

long long nowSeconds() {
    return static_cast<long long>(std::time(nullptr));
}

bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Account numbers are what the client prints with "%d": 1 to 9 digits, no leading zero.
bool validAccountNumber(const std::string& s) {
    // So "0" and "010" are refused, and the largest number, 999999999, fits a 32-bit int.
    return allDigits(s) && s.size() <= 9 && s[0] != '0';
}

// Digits alone are allowed, so a service number can look like an account number or a mobile;
// createAccount checks for such clashes. An '@' is refused, which keeps service numbers apart from
// e-mail addresses.
bool validServiceNumber(const std::string& s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

// Empty means that the account has no mobile; it is stored as NULL.
bool validMobile(const std::string& s) {
    return s.empty() || (allDigits(s) && s.size() <= 20);
}

bool validEmail(const std::string& s) {
    if (s.empty()) return true;
    if (s.size() > 254 || s.find('@') == std::string::npos) return false;
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '/'; });
}

// A prepared statement, finalised when it goes.
class Statement {
  public:
    // When preparing fails, SQLite leaves stmt_ null, so throwing here leaks nothing although the
    // destructor does not run.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("cannot prepare statement: ") + sqlite3_errmsg(db));
    }
    // Statements must be gone before the connection is closed: sqlite3_close refuses while one is
    // still open. Keeping them as locals ensures this.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the result
        // of digestHa1 may be bound. Parameters count from 1, while the columns read by text and
        // integer count from 0.
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, long long n) {
        sqlite3_bind_int64(stmt_, i, n);
        return *this;
    }
    Statement& bindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // A text, or NULL when it is empty.
    Statement& bindOptional(int i, const std::string& text) {
        // NULL matters for the UNIQUE columns: SQLite lets many rows hold NULL, but a second empty
        // string would clash, and only one account could lack a mobile.
        return text.empty() ? bindNull(i) : bind(i, text);
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Constraint violations end here, and so does a lock that another process holds for longer
        // than the busy timeout.
        throw StoreError(std::string("database step failed: ") + sqlite3_errmsg(db_));
    }
    void run() {
        while (step()) {
        }
    }
    std::string text(int col) const {
        // The text is fetched before its length, because the fetch may convert the value and so
        // change the byte count. NULL reads as an empty string.
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    long long integer(int col) const { return sqlite3_column_int64(stmt_, col); }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Run at each start, so the statements must be harmless on an existing database. IF NOT EXISTS
// leaves a table as it is: a column added here does not reach databases already made.
// AUTOINCREMENT keeps ids rising without reuse, which pollTopUps relies on for balance_changes.
// The tables calls, call_statistics and balance_changes do not reference accounts, so they accept
// rows for an unknown number.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  account_number TEXT PRIMARY KEY,
  service_number TEXT NOT NULL UNIQUE,
  mobile TEXT UNIQUE,
  email TEXT UNIQUE COLLATE NOCASE,
  ha1 TEXT NOT NULL,
  balance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS contacts(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL REFERENCES accounts(account_number),
  name TEXT NOT NULL, number TEXT NOT NULL, type TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS contacts_by_account ON contacts(account);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(account_number),
  created INTEGER NOT NULL, last_used INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS client_registrations(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mac TEXT NOT NULL, source TEXT NOT NULL, address TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS call_statistics(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL, dest TEXT NOT NULL, server TEXT NOT NULL, body TEXT NOT NULL,
  at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sip_registrations(
  account TEXT NOT NULL REFERENCES accounts(account_number),
  contact TEXT NOT NULL, expires INTEGER NOT NULL, source TEXT NOT NULL,
  PRIMARY KEY(account, contact));
CREATE TABLE IF NOT EXISTS calls(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL, dialled TEXT NOT NULL, start_time INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL, dtmf TEXT NOT NULL, codec TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS balance_changes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL, amount INTEGER NOT NULL, balance_after INTEGER NOT NULL,
  reason TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS balance_changes_by_account ON balance_changes(account);
CREATE TABLE IF NOT EXISTS page_keys(
  account TEXT PRIMARY KEY REFERENCES accounts(account_number),
  md5 TEXT NOT NULL);
)sql";

// The column order is the one accountFrom reads by index; change both together. The closing space
// lets a WHERE clause be appended.
const char* const kAccountColumns =
    "SELECT account_number, service_number, IFNULL(mobile,''), IFNULL(email,''), ha1, balance "
    "FROM accounts ";

// Makes the folders of `dir` that are missing, each 0700. Existing ones are left as they are,
// unless `makePrivate` says the last one is the service's own.
void prepareFolder(const std::filesystem::path& dir, bool makePrivate) {
    // A bare file name has no parent path, so the current folder is neither made nor changed.
    if (dir.empty()) return;
    std::filesystem::path partial;
    for (const auto& part : dir) {
        // Grows the path part by part, as mkdir makes one level at a time: for /a/b it tries /, /a
        // and /a/b. EEXIST is the normal answer for the levels already there.
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw StoreError("cannot make the folder " + partial.string() + ": " +
                             std::strerror(errno));
    }
    struct stat st {};
    // 077 covers the group and other bits: 0750 goes on to the steps below, 0700 returns here.
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    // When chmod fails, the code falls through to the warning and the service still starts.
    if (makePrivate && ::chmod(dir.c_str(), 0700) == 0) {
        log::info(kArea, "made the folder " + dir.string() + " private (0700)");
        return;
    }
    log::warn(kArea, "the folder " + dir.string() +
                         " is open to other users; the database files in it are 0600");
}

// The database file and its journals, 0600 whatever they were: SQLite gives a new journal the
// mode of the database file, so the file is made before SQLite opens it.
void makeFilesPrivate(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // SQLite reports why it cannot open it
    struct stat st {};
    // Works on the open descriptor, so the mode is changed on the very file that was opened, and
    // only when group or others have some access.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        log::warn(kArea, "cannot make " + path + " private: " + std::strerror(errno));
    ::close(fd);
    // Journals left by an earlier run keep their old mode, so they are narrowed too; a missing one
    // is skipped.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string journal = path + suffix;
        if (::stat(journal.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            ::chmod(journal.c_str(), 0600);
    }
}

Account accountFrom(const Statement& s) {
    return Account{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5)};
}

}  // namespace

struct Store::Impl {
    sqlite3* db = nullptr;
    // Guarded by the store's mutex_, like toldTopUps. The constructor sets it to the newest id, so
    // top-ups from before the start are not announced again.
    long long lastSeenChange = 0;    // balance_changes already looked at by pollTopUps
    // topUp puts the row id in and pollTopUps takes it out when it meets the row, so the set stays
    // small as long as polling goes on.
    std::set<long long> toldTopUps;  // top-ups of this process, already told
    // Separate from mutex_, so that listeners can be added or removed while a database call is
    // running.
    std::mutex listenersMutex;
    std::vector<StoreListener*> listeners;

    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            // The message is SQLite's own allocation, so it is copied and then freed before the
            // throw.
            std::string text = message ? message : "unknown error";
            sqlite3_free(message);
            throw StoreError("database: " + text);
        }
    }

    // Runs `fn` inside one transaction, rolled back when it throws.
    template <class Fn>
    auto transaction(Fn&& fn) {
        // IMMEDIATE takes the write lock before the first read. A balance read inside thus cannot
        // be changed by another process before it is written back. The caller holds mutex_, as
        // other statements on this connection would join the transaction, and calls must not nest:
        // SQLite refuses a second BEGIN.
        exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                exec("COMMIT");
            } else {
                // An empty optional is a result, not a failure, so it is committed as well;
                // functions that refuse must return before they write. The statements local to fn
                // are finalised before COMMIT.
                auto result = fn();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            // Called directly instead of through exec, so a failing rollback cannot replace the
            // exception being passed on. A failed COMMIT gets here too.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<StoreListener*> listenerCopy() {
        // The copy lets callbacks run without this lock, so a listener may add or remove listeners
        // from inside its callback.
        std::lock_guard lock(listenersMutex);
        return listeners;
    }
};

const std::vector<NewAccount>& demoAccounts() {
    // Balances are in hundredths: 5000 is 50.00 and 100 is 1.00. Here the service number equals
    // the account number, which createAccount permits within one account.
    static const std::vector<NewAccount> accounts = {
        {"10001", "10001", "13800000001", "demo@tellaro.example", "demo1234", 5000},
        {"10002", "10002", "13800000002", "second@tellaro.example", "second5678", 100},
    };
    return accounts;
}

Store::Store(const Options& options) : options_(options), impl_(std::make_unique<Impl>()) {
    if (options_.path.empty()) throw StoreError("no database path given");
    prepareFolder(std::filesystem::path(options_.path).parent_path(), options_.privateFolder);
    // Has to stay ahead of sqlite3_open_v2: it closes a descriptor of the database file, and
    // closing one drops the POSIX locks the process holds on that file, SQLite's included.
    makeFilesPrivate(options_.path);

    int rc = sqlite3_open_v2(options_.path.c_str(), &impl_->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the error text,
        // so the message is read first, and it still has to be closed.
        std::string message = impl_->db ? sqlite3_errmsg(impl_->db) : "out of memory";
        sqlite3_close(impl_->db);
        impl_->db = nullptr;
        throw StoreError("cannot open " + options_.path + ": " + message);
    }
    try {
        // Another process (the command-line top-up) may write while the service runs.
        sqlite3_busy_timeout(impl_->db, 5000);
        // Comes after the busy timeout, so that it too waits for another process. In WAL mode
        // readers and a writer do not block each other.
        impl_->exec("PRAGMA journal_mode=WAL");
        // SQLite sets this per connection and ignores it inside a transaction, so it runs at each
        // start and before the first one. Without it the REFERENCES clauses are not enforced.
        impl_->exec("PRAGMA foreign_keys=ON");
        impl_->exec(kSchema);
        // Reading and inserting the realm share one transaction, so two processes starting on a
        // new database cannot both find it missing.
        impl_->transaction([&] {
            Statement get(impl_->db, "SELECT value FROM meta WHERE key='realm'");
            if (get.step()) {
                if (get.text(0) != options_.realm)
                    throw StoreError("the database " + options_.path + " was made for realm \"" +
                                     get.text(0) + "\", not \"" + options_.realm +
                                     "\": its password digests depend on the realm");
            } else {
                Statement put(impl_->db, "INSERT INTO meta(key, value) VALUES('realm', ?)");
                put.bind(1, options_.realm).run();
            }
        });
        // Sets the starting point for pollTopUps; an empty table gives 0, below the first id.
        Statement last(impl_->db, "SELECT IFNULL(MAX(id), 0) FROM balance_changes");
        if (last.step()) impl_->lastSeenChange = last.integer(0);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the connection is
        // closed here.
        sqlite3_close(impl_->db);
        impl_->db = nullptr;
        throw;
    }
}

Store::~Store() {
    if (impl_ && impl_->db) sqlite3_close(impl_->db);
}

// The HA1 value of digest authentication: MD5 of number, realm and password joined by colons. It
// always uses the account number, even for somebody who signs in with an e-mail address, and a
// changed number or realm makes the stored value useless.
std::string Store::digestHa1(const std::string& accountNumber, const std::string& password) const {
    return digestHex(EVP_md5(), accountNumber + ":" + options_.realm + ":" + password);
}

// ---------------------------------------------------------------- accounts

bool Store::createAccount(const NewAccount& a) {
    if (!validAccountNumber(a.accountNumber) || !validServiceNumber(a.serviceNumber) ||
        !validMobile(a.mobile) || !validEmail(a.email) || a.balance < 0 || a.balance > kMaxBalance)
        return false;
    // Every name must lead to one account only, whichever column it is found in.
    if (resolveAccount(a.accountNumber)) return false;
    // UNIQUE works within one column, so clashes across columns are looked for here: with account
    // 10001 present, a new account 10003 with service number 10001 is refused. A name equal to the
    // account's own number is skipped, since that number was just found free. The lookups lock
    // mutex_ themselves and so come before the lock below.
    for (const std::string* name : {&a.serviceNumber, &a.mobile, &a.email}) {
        if (!name->empty() && *name != a.accountNumber && resolveAccount(*name)) return false;
    }
    std::lock_guard lock(mutex_);
    try {
        // Account, page key and opening entry are stored together or not at all. The account row
        // goes first because page_keys refers to it.
        impl_->transaction([&] {
            Statement s(impl_->db,
                        "INSERT INTO accounts(account_number, service_number, mobile, email, ha1, "
                        "balance) VALUES(?,?,?,?,?,?)");
            s.bind(1, a.accountNumber)
                .bind(2, a.serviceNumber)
                .bindOptional(3, a.mobile)
                .bindOptional(4, a.email)
                .bind(5, digestHa1(a.accountNumber, a.password))
                .bind(6, a.balance)
                .run();
            // The signed web pages prove the account with MD5(password), as the client signs them.
            Statement k(impl_->db, "INSERT INTO page_keys(account, md5) VALUES(?,?)");
            k.bind(1, a.accountNumber).bind(2, digestHex(EVP_md5(), a.password)).run();
            // With an opening row for a balance other than zero, the amounts in balance_changes
            // add up to the account's balance: opening 5000, top-up 200 and charge -30 give 5170.
            if (a.balance != 0) {
                Statement c(impl_->db,
                            "INSERT INTO balance_changes(account, amount, balance_after, reason, "
                            "at) VALUES(?,?,?,'opening',?)");
                c.bind(1, a.accountNumber).bind(2, a.balance).bind(3, a.balance);
                c.bind(4, nowSeconds()).run();
            }
        });
    } catch (const StoreError& e) {
        // Turns a failed insert and other database errors alike into false; the log line tells
        // them apart.
        log::warn(kArea, std::string("account not created: ") + e.what());
        return false;
    }
    return true;
}

int Store::seedDemoAccounts() {
    int created = 0;
    for (const NewAccount& a : demoAccounts()) {
        // An existing account is left as it is, so spent balances survive a restart. The result
        // counts the accounts made by this call.
        if (findAccountByNumber(a.accountNumber)) continue;
        if (createAccount(a)) {
            ++created;
            log::info(kArea, "demo account " + a.accountNumber + " created");
        }
    }
    return created;
}

std::optional<Account> Store::findAccountByNumber(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, (std::string(kAccountColumns) + "WHERE account_number=?").c_str());
    s.bind(1, accountNumber);
    if (!s.step()) return std::nullopt;
    return accountFrom(s);
}

std::optional<Account> Store::findAccountByName(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The first match wins. The email column is NOCASE, so ASCII letter case is ignored there,
    // while a service number must match exactly.
    for (const char* where : {"WHERE service_number=?", "WHERE mobile=?", "WHERE email=?"}) {
        Statement s(impl_->db, (std::string(kAccountColumns) + where).c_str());
        s.bind(1, name);
        if (s.step()) return accountFrom(s);
    }
    return std::nullopt;
}

std::optional<Account> Store::resolveAccount(const std::string& name) const {
    // The account number has priority over the other names. The two lookups lock separately, so
    // the caller must not hold mutex_.
    if (auto a = findAccountByNumber(name)) return a;
    return findAccountByName(name);
}

bool Store::checkPassword(const Account& account, const std::string& password) const {
    const std::string expected = digestHa1(account.accountNumber, password);
    // CRYPTO_memcmp reads the given length from both sides, so the lengths must agree first. Its
    // running time does not depend on where the texts differ.
    if (expected.size() != account.ha1.size()) return false;
    return CRYPTO_memcmp(expected.data(), account.ha1.data(), expected.size()) == 0;
}

std::optional<std::string> Store::pageKey(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "SELECT md5 FROM page_keys WHERE account=?");
    s.bind(1, accountNumber);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

std::optional<long long> Store::balance(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "SELECT balance FROM accounts WHERE account_number=?");
    s.bind(1, accountNumber);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

// ---------------------------------------------------------------- balance changes

std::optional<long long> Store::topUp(const std::string& accountNumber, long long amount) {
    // Zero and negative amounts are refused, so a top-up cannot be used to take money away.
    if (amount <= 0 || amount > kMaxTopUp) return std::nullopt;
    std::optional<long long> balance;
    {
        std::lock_guard lock(mutex_);
        balance = impl_->transaction([&]() -> std::optional<long long> {
            Statement get(impl_->db, "SELECT balance FROM accounts WHERE account_number=?");
            get.bind(1, accountNumber);
            if (!get.step()) return std::nullopt;
            // Cannot overflow, as both parts are bounded far below the range of long long. At a
            // balance of 1500000000, a top-up of 600000000 would give 2100000000, above the cap:
            // nothing is written and the result is empty.
            long long after = get.integer(0) + amount;
            if (after > kMaxBalance) return std::nullopt;
            Statement set(impl_->db, "UPDATE accounts SET balance=? WHERE account_number=?");
            set.bind(1, after).bind(2, accountNumber).run();
            Statement c(impl_->db,
                        "INSERT INTO balance_changes(account, amount, balance_after, reason, at) "
                        "VALUES(?,?,?,'topup',?)");
            c.bind(1, accountNumber).bind(2, amount).bind(3, after).bind(4, nowSeconds()).run();
            // Marks the row as told, so that pollTopUps does not announce it a second time. The
            // row id belongs to the connection's latest insert, so it must be read before another
            // insert and under mutex_.
            impl_->toldTopUps.insert(sqlite3_last_insert_rowid(impl_->db));
            return after;
        });
    }
    if (balance) {
        log::info(kArea, "account " + accountNumber + " topped up by " + std::to_string(amount));
        // Outside the braces that hold mutex_, so a listener may read the balance from its
        // callback.
        for (StoreListener* l : impl_->listenerCopy()) l->balanceToppedUp(accountNumber, *balance);
    }
    return balance;
}

// Takes what the balance can give and returns what is left, not what was taken. Listeners are not
// called. The reason must not be "topup", or pollTopUps would announce the charge as a top-up.
std::optional<long long> Store::charge(const std::string& accountNumber, long long amount,
                                       const std::string& reason) {
    if (amount < 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    return impl_->transaction([&]() -> std::optional<long long> {
        Statement get(impl_->db, "SELECT balance FROM accounts WHERE account_number=?");
        get.bind(1, accountNumber);
        if (!get.step()) return std::nullopt;
        long long before = get.integer(0);
        // Stops at zero: with 30 left, a charge of 50 takes 30 and leaves 0; with 100, a charge of
        // 10 leaves 90. The inner max keeps taken at 0 for a negative balance, which then stays
        // unchanged. A row is written even when nothing is taken.
        long long taken = std::min(amount, std::max(before, 0LL));
        long long after = before - taken;
        Statement set(impl_->db, "UPDATE accounts SET balance=? WHERE account_number=?");
        set.bind(1, after).bind(2, accountNumber).run();
        Statement c(impl_->db,
                    "INSERT INTO balance_changes(account, amount, balance_after, reason, at) "
                    "VALUES(?,?,?,?,?)");
        c.bind(1, accountNumber).bind(2, -taken).bind(3, after).bind(4, reason);
        c.bind(5, nowSeconds()).run();
        return after;
    });
}

std::vector<BalanceChange> Store::balanceChanges(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "SELECT id, account, amount, balance_after, reason, at FROM balance_changes "
                "WHERE account=? ORDER BY id");
    s.bind(1, accountNumber);
    std::vector<BalanceChange> out;
    while (s.step())
        out.push_back(
            {s.integer(0), s.text(1), s.integer(2), s.integer(3), s.text(4), s.integer(5)});
    return out;
}

// Finds top-ups written by other processes and announces them. With lastSeenChange at 7, an own
// top-up 8, a charge 9 and a foreign top-up 10, only 10 is announced, and the next poll starts
// after 10.
void Store::pollTopUps() {
    std::vector<std::pair<std::string, long long>> news;
    {
        std::lock_guard lock(mutex_);
        Statement s(impl_->db,
                    "SELECT id, account, balance_after, reason FROM balance_changes WHERE id > ? "
                    "ORDER BY id");
        s.bind(1, impl_->lastSeenChange);
        while (s.step()) {
            long long id = s.integer(0);
            // Moves on before the row is filtered, so charges and own top-ups are not read again
            // at the next poll.
            impl_->lastSeenChange = std::max(impl_->lastSeenChange, id);
            if (s.text(3) != "topup") continue;
            // erase returns 1 for a top-up made through this object, whose listeners topUp has
            // told already, and 0 for a foreign one.
            if (impl_->toldTopUps.erase(id)) continue;
            news.emplace_back(s.text(1), s.integer(2));
        }
    }
    for (const auto& [account, balance] : news) {
        log::info(kArea, "account " + account + " was topped up by another process");
        // The balance is the one stored with that row; a later charge may have lowered it since.
        for (StoreListener* l : impl_->listenerCopy()) l->balanceToppedUp(account, balance);
    }
}

// ---------------------------------------------------------------- tokens

std::string Store::issueToken(const std::string& accountNumber) {
    // 24 random bytes make a token of 48 hex characters. It is returned once: the table holds its
    // SHA-256 hash, from which it cannot be read back.
    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1) throw StoreError("no random bytes for a token");
    const std::string token = hexOf(random, sizeof random);
    const long long now = nowSeconds();
    std::lock_guard lock(mutex_);
    impl_->transaction([&] {
        // Expired tokens are cleared out whenever a new one is issued. If the insert then fails,
        // for instance because the account does not exist, the clearing is rolled back too.
        Statement prune(impl_->db, "DELETE FROM tokens WHERE last_used < ?");
        prune.bind(1, now - static_cast<long long>(options_.tokenLifetime.count())).run();
        Statement s(impl_->db,
                    "INSERT INTO tokens(hash, account, created, last_used) VALUES(?,?,?,?)");
        s.bind(1, digestHex(EVP_sha256(), token)).bind(2, accountNumber).bind(3, now);
        s.bind(4, now).run();
    });
    return token;
}

std::optional<std::string> Store::tokenAccount(const std::string& token) {
    // Bounds the work before hashing; issued tokens are well below the limit.
    if (token.empty() || token.size() > 256) return std::nullopt;
    const std::string hash = digestHex(EVP_sha256(), token);
    const long long now = nowSeconds();
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "SELECT account, last_used FROM tokens WHERE hash=?");
    s.bind(1, hash);
    if (!s.step()) return std::nullopt;
    std::string account = s.text(0);
    // Expiry counts from the last use. With a lifetime of 3600 and a last use at 1000, a lookup at
    // 4599 succeeds and one at 4600 is refused. The expired row stays until issueToken removes it.
    if (s.integer(1) + static_cast<long long>(options_.tokenLifetime.count()) <= now)
        return std::nullopt;
    // Each successful lookup restarts the lifetime, so a token in regular use does not expire.
    Statement touch(impl_->db, "UPDATE tokens SET last_used=? WHERE hash=?");
    touch.bind(1, now).bind(2, hash).run();
    return account;
}

// ---------------------------------------------------------------- contacts

std::vector<ContactRecord> Store::contacts(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "SELECT id, account, name, number, type FROM contacts WHERE account=? ORDER BY id");
    s.bind(1, accountNumber);
    std::vector<ContactRecord> out;
    while (s.step()) out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4)});
    return out;
}

// Searches by id alone, whoever owns the contact; the account field of the result tells whose it
// is.
std::optional<ContactRecord> Store::contact(long long id) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "SELECT id, account, name, number, type FROM contacts WHERE id=?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return ContactRecord{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4)};
}

// The id in the argument is ignored and the new one is returned. An unknown account breaks the
// foreign key and throws.
long long Store::addContact(const ContactRecord& c) {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "INSERT INTO contacts(account, name, number, type) VALUES(?,?,?,?)");
    s.bind(1, c.account).bind(2, c.name).bind(3, c.number).bind(4, c.type).run();
    return sqlite3_last_insert_rowid(impl_->db);
}

bool Store::updateContact(const ContactRecord& c) {
    std::lock_guard lock(mutex_);
    // The account is part of the condition, not of the change: a contact of another account is
    // left alone and the result is false, as for an unknown id.
    Statement s(impl_->db, "UPDATE contacts SET name=?, number=?, type=? WHERE id=? AND account=?");
    s.bind(1, c.name).bind(2, c.number).bind(3, c.type).bind(4, c.id).bind(5, c.account).run();
    // Counts matching rows, even when the new values equal the old. The count belongs to the
    // connection's latest change, so it is read while mutex_ is held.
    return sqlite3_changes(impl_->db) > 0;
}

bool Store::deleteContact(const std::string& accountNumber, long long id) {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "DELETE FROM contacts WHERE id=? AND account=?");
    s.bind(1, id).bind(2, accountNumber).run();
    return sqlite3_changes(impl_->db) > 0;
}

// ---------------------------------------------------------------- SIP registrations

void Store::saveRegistration(const SipRegistration& r) {
    std::lock_guard lock(mutex_);
    // Account and contact form the key, so registering the same contact again replaces its expiry
    // and source, while another contact adds a second binding.
    Statement s(impl_->db,
                "INSERT OR REPLACE INTO sip_registrations(account, contact, expires, source) "
                "VALUES(?,?,?,?)");
    s.bind(1, r.account).bind(2, r.contact).bind(3, r.expires).bind(4, r.source).run();
}

// Removing a binding that does not exist is not an error. The contact must match the stored text
// exactly.
void Store::removeRegistration(const std::string& accountNumber, const std::string& contact) {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db, "DELETE FROM sip_registrations WHERE account=? AND contact=?");
    s.bind(1, accountNumber).bind(2, contact).run();
}

std::vector<SipRegistration> Store::activeRegistrations(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    // The expiry is an absolute time in seconds since the epoch, and a binding that expires this
    // very second no longer counts. Expired rows are skipped here, not deleted.
    Statement s(impl_->db,
                "SELECT account, contact, expires, source FROM sip_registrations "
                "WHERE account=? AND expires > ? ORDER BY contact");
    s.bind(1, accountNumber).bind(2, nowSeconds());
    std::vector<SipRegistration> out;
    while (s.step()) out.push_back({s.text(0), s.text(1), s.integer(2), s.text(3)});
    return out;
}

std::vector<SipRegistration> Store::deleteSession(const std::string& accountNumber) {
    std::vector<SipRegistration> removed;
    {
        std::lock_guard lock(mutex_);
        // Read and delete share a transaction, so the list matches what was stored at that moment.
        // The list holds live bindings while the delete takes expired ones too: with one expiring
        // in 60 seconds and one 5 seconds ago, both rows go and one is returned.
        impl_->transaction([&] {
            Statement s(impl_->db,
                        "SELECT account, contact, expires, source FROM sip_registrations "
                        "WHERE account=? AND expires > ? ORDER BY contact");
            s.bind(1, accountNumber).bind(2, nowSeconds());
            while (s.step()) removed.push_back({s.text(0), s.text(1), s.integer(2), s.text(3)});
            Statement d(impl_->db, "DELETE FROM sip_registrations WHERE account=?");
            d.bind(1, accountNumber).run();
        });
    }
    log::info(kArea, "session of account " + accountNumber + " deleted (" +
                         std::to_string(removed.size()) + " binding(s))");
    // Called even when the list is empty, so listeners must cope with a session without bindings.
    // A failed transaction throws before this point.
    for (StoreListener* l : impl_->listenerCopy()) l->sessionDeleted(accountNumber, removed);
    return removed;
}

// ---------------------------------------------------------------- calls, statistics, clients

long long Store::recordCall(const CallRecord& c) {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "INSERT INTO calls(account, dialled, start_time, duration_ms, dtmf, codec) "
                "VALUES(?,?,?,?,?,?)");
    // The start time is the caller's; the SIP side passes milliseconds, unlike the seconds from
    // nowSeconds used in other tables.
    s.bind(1, c.account).bind(2, c.dialled).bind(3, c.startTime).bind(4, c.durationMs);
    s.bind(5, c.dtmf).bind(6, c.codec).run();
    return sqlite3_last_insert_rowid(impl_->db);
}

std::vector<CallRecord> Store::calls(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "SELECT id, account, dialled, start_time, duration_ms, dtmf, codec FROM calls "
                "WHERE account=? ORDER BY id");
    s.bind(1, accountNumber);
    std::vector<CallRecord> out;
    while (s.step())
        out.push_back(
            {s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.text(5), s.text(6)});
    return out;
}

void Store::recordClientRegistration(const std::string& mac, const std::string& source,
                                     const std::string& address) {
    std::lock_guard lock(mutex_);
    // Adds a row at each call, so the same mac may appear many times; the order of ids shows the
    // sequence.
    Statement s(impl_->db,
                "INSERT INTO client_registrations(mac, source, address, at) VALUES(?,?,?,?)");
    s.bind(1, mac).bind(2, source).bind(3, address).bind(4, nowSeconds()).run();
}

std::vector<ClientRegistration> Store::clientRegistrations() const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "SELECT id, mac, source, address, at FROM client_registrations ORDER BY id");
    std::vector<ClientRegistration> out;
    while (s.step()) out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4)});
    return out;
}

void Store::recordCallStatistics(const std::string& accountNumber, const std::string& dest,
                                 const std::string& server, const std::string& body) {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "INSERT INTO call_statistics(account, dest, server, body, at) VALUES(?,?,?,?,?)");
    // The body is stored as received, without being parsed.
    s.bind(1, accountNumber).bind(2, dest).bind(3, server).bind(4, body).bind(5, nowSeconds());
    s.run();
}

std::vector<CallStatistics> Store::callStatistics(const std::string& accountNumber) const {
    std::lock_guard lock(mutex_);
    Statement s(impl_->db,
                "SELECT id, account, dest, server, body, at FROM call_statistics WHERE account=? "
                "ORDER BY id");
    s.bind(1, accountNumber);
    std::vector<CallStatistics> out;
    while (s.step())
        out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5)});
    return out;
}

// ---------------------------------------------------------------- events

void Store::addListener(StoreListener* listener) {
    std::lock_guard lock(impl_->listenersMutex);
    // The pointer is not owned, so a listener must remove itself before it is destroyed. One added
    // twice is told twice.
    impl_->listeners.push_back(listener);
}

void Store::removeListener(StoreListener* listener) {
    std::lock_guard lock(impl_->listenersMutex);
    auto& l = impl_->listeners;
    // Drops every entry for this listener, however often it was added; an unknown one changes
    // nothing.
    l.erase(std::remove(l.begin(), l.end(), listener), l.end());
}

}  // namespace tellaro::server
