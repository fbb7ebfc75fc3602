// The local service's SQLite store on a temporary file.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "TestUtil.h"
#include "service/Encoding.h"
#include "store/Store.h"

using namespace tellaro::server;
using tellaro::testing::readFile;
using tellaro::testing::TempDir;

namespace {

class StoreTest : public ::testing::Test {
  protected:
    // Stores built from this in one test share one file, which lets a reopened or second store see
    // the first one's data. A lifetime of zero makes tokens lapse at once.
    Store::Options options(std::chrono::seconds lifetime = std::chrono::hours(1)) const {
        return {dir.file("a/b/service.db"), "tellaro", lifetime};
    }
    // Everything SQLite keeps on disk for the file.
    std::string allFileBytes() const {
        // In write-ahead mode fresh rows may sit in the -wal file until a checkpoint, so a search
        // of the main file alone could miss a leaked password or token.
        std::string all;
        for (const char* suffix : {"", "-wal", "-shm"})
            all += readFile(dir.file(std::string("a/b/service.db") + suffix));
        return all;
    }
    TempDir dir;
};

// Keeps the events in the order they arrive, so tests can compare both their content and their
// number.
struct Recorder : StoreListener {
    std::vector<std::pair<std::string, long long>> topUps;
    std::vector<std::pair<std::string, std::vector<SipRegistration>>> sessions;
    void balanceToppedUp(const std::string& a, long long b) override { topUps.emplace_back(a, b); }
    void sessionDeleted(const std::string& a, const std::vector<SipRegistration>& r) override {
        sessions.emplace_back(a, r);
    }
};

}  // namespace

TEST_F(StoreTest, DemoAccountsWithDigestsOnly) {
    Store store(options());
    EXPECT_TRUE(std::filesystem::exists(dir.file("a/b/service.db")));
    EXPECT_EQ(store.seedDemoAccounts(), 2);
    EXPECT_EQ(store.seedDemoAccounts(), 0) << "only missing ones";

    auto demo = store.findAccountByNumber("10001");
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->serviceNumber, "10001");
    EXPECT_EQ(demo->mobile, "13800000001");
    EXPECT_EQ(demo->email, "demo@tellaro.example");
    EXPECT_EQ(demo->balance, 5000);
    // The SIP digest HA1, the same MD5 the client computes.
    EXPECT_EQ(demo->ha1, tellaro::md5Hex("10001:tellaro:demo1234"));
    EXPECT_TRUE(store.checkPassword(*demo, "demo1234"));
    EXPECT_FALSE(store.checkPassword(*demo, "demo12345"));
    EXPECT_EQ(store.balance("10002"), 100);

    EXPECT_EQ(allFileBytes().find("demo1234"), std::string::npos);
    EXPECT_EQ(allFileBytes().find("second5678"), std::string::npos);
}

TEST_F(StoreTest, NamesLeadToTheirAccount) {
    Store store(options());
    store.seedDemoAccounts();
    for (const char* name :
         {"10002", "13800000002", "second@tellaro.example", "SECOND@Tellaro.Example"}) {
        auto a = store.resolveAccount(name);
        ASSERT_TRUE(a) << name;
        EXPECT_EQ(a->accountNumber, "10002") << name;
    }
    // Mobile and e-mail may be blank, as for account 30001 in the next test, so an empty name must
    // not match such a blank.
    EXPECT_FALSE(store.findAccountByName(""));
    EXPECT_FALSE(store.resolveAccount("13800000003"));
    // A quote in a name has to be treated as data, not as part of the SQL.
    EXPECT_FALSE(store.resolveAccount("' OR 1=1 --"));
}

TEST_F(StoreTest, AccountsMustBeWellFormedAndUnambiguous) {
    Store store(options());
    store.seedDemoAccounts();
    // The rows without a note cover an e-mail taken in other letter case, numbers and a mobile
    // with characters that are not digits, an address without an @ and a negative last field.
    const NewAccount refused[] = {
        {"10001", "20001", "", "", "p", 0},             // number taken
        {"20001", "10001", "", "", "p", 0},             // service number taken
        {"20001", "20001", "13800000001", "", "p", 0},  // mobile taken
        {"20001", "20001", "", "DEMO@tellaro.example", "p", 0},
        {"20001", "10002", "", "", "p", 0},        // another account's number as a name
        {"13800000001", "30001", "", "", "p", 0},  // too long (and another's mobile)
        {"0123", "30001", "", "", "p", 0},         // leading zero
        {"1234567890", "30001", "", "", "p", 0},   // does not fit the client's "%d"
        {"x1", "30001", "", "", "p", 0},
        {"30001", "30/01", "", "", "p", 0},
        {"30001", "30001", "1380000000x", "", "p", 0},
        {"30001", "30001", "", "no-at-sign", "p", 0},
        {"30001", "30001", "", "", "p", -1},
    };
    for (const NewAccount& a : refused)
        EXPECT_FALSE(store.createAccount(a)) << a.accountNumber << " " << a.serviceNumber;
    // Number 30001 also stood in refused rows, so this succeeds only if a refusal leaves nothing
    // behind. It also shows that blank mobile and e-mail are accepted, and that one account may
    // use the same number twice.
    EXPECT_TRUE(store.createAccount({"30001", "30001", "", "", "p", 0}));
    EXPECT_TRUE(store.findAccountByNumber("30001"));
}

TEST_F(StoreTest, TokensAreKeptOnlyAsDigestsAndLapse) {
    std::string token;
    {
        Store store(options());
        store.seedDemoAccounts();
        token = store.issueToken("10001");
        EXPECT_EQ(token.size(), 48u);
        EXPECT_NE(store.issueToken("10001"), token);
        // Checked after a second token was issued: a new token does not end the earlier one.
        EXPECT_EQ(store.tokenAccount(token), "10001");
        EXPECT_FALSE(store.tokenAccount(""));
        EXPECT_FALSE(store.tokenAccount("NO"));
        EXPECT_FALSE(store.tokenAccount(token + "x"));
    }
    EXPECT_EQ(allFileBytes().find(token), std::string::npos);

    // The token was issued moments ago under a one-hour lifetime, yet this store refuses it: what
    // counts is the lifetime of the store that is asked.
    Store lapsed(options(std::chrono::seconds(0)));
    EXPECT_FALSE(lapsed.tokenAccount(token));
}

TEST_F(StoreTest, ContactsBelongToOneAccount) {
    Store store(options());
    store.seedDemoAccounts();
    // The leading 0 is only a placeholder for the id; the store assigns one and returns it.
    long long mine = store.addContact({0, "10001", "张三", "800", "home"});
    long long theirs = store.addContact({0, "10002", "Theirs", "801", "office"});
    EXPECT_NE(mine, theirs);

    // The id exists but belongs to 10002. Changes must match both id and owner, and a foreign id
    // gets the same false as an unknown one.
    EXPECT_FALSE(store.updateContact({theirs, "10001", "stolen", "1", "home"}));
    EXPECT_FALSE(store.deleteContact("10001", theirs));
    EXPECT_FALSE(store.deleteContact("10001", 999999));
    EXPECT_EQ(store.contact(theirs)->name, "Theirs");

    EXPECT_TRUE(store.updateContact({mine, "10001", "李四", "802", "mobile"}));
    auto list = store.contacts("10001");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "李四");
    EXPECT_EQ(list[0].type, "mobile");
    EXPECT_TRUE(store.deleteContact("10001", mine));
    EXPECT_TRUE(store.contacts("10001").empty());
    EXPECT_EQ(store.contacts("10002").size(), 1u);
}

TEST_F(StoreTest, SessionsAndTheirDeletionEvent) {
    Store store(options());
    store.seedDemoAccounts();
    Recorder events;
    // The store is handed a pointer. Recorder is declared after the store and so destroyed first,
    // which is why each test removes it before returning.
    store.addListener(&events);
    const long long now = std::time(nullptr);
    store.saveRegistration({"10001", "sip:a@1.2.3.4", now + 300, "1.2.3.4:5000"});
    store.saveRegistration({"10001", "sip:old@1.2.3.4", now - 10, "1.2.3.4:5001"});
    // Same account and contact as the first row, so it replaces that row's expiry and source
    // instead of adding another. With the second row already expired, one active registration
    // remains.
    store.saveRegistration({"10001", "sip:a@1.2.3.4", now + 600, "1.2.3.4:5002"});  // refresh
    auto active = store.activeRegistrations("10001");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].expires, now + 600);
    EXPECT_EQ(active[0].source, "1.2.3.4:5002");

    // Only the live registration is returned, not the lapsed one. The event carries its contact
    // too, so a listener can still reach the client after the row is gone.
    auto removed = store.deleteSession("10001");
    ASSERT_EQ(removed.size(), 1u);
    ASSERT_EQ(events.sessions.size(), 1u);
    EXPECT_EQ(events.sessions[0].first, "10001");
    EXPECT_EQ(events.sessions[0].second.at(0).contact, "sip:a@1.2.3.4");
    EXPECT_TRUE(store.activeRegistrations("10001").empty());

    store.saveRegistration({"10002", "sip:b@1.2.3.4", now + 300, "1.2.3.4:5003"});
    store.removeRegistration("10002", "sip:b@1.2.3.4");
    EXPECT_TRUE(store.activeRegistrations("10002").empty());
    store.removeListener(&events);
}

TEST_F(StoreTest, TopUpsChargesAndTheirRecord) {
    Store store(options());
    store.seedDemoAccounts();
    Recorder events;
    store.addListener(&events);
    // A refused top-up returns an empty result and raises no event.
    EXPECT_FALSE(store.topUp("10001", 0));
    EXPECT_FALSE(store.topUp("10001", -1));
    EXPECT_FALSE(store.topUp("99999", 100));
    EXPECT_FALSE(store.topUp("10001", 2000000000LL)) << "would leave the client's int";
    EXPECT_TRUE(events.topUps.empty());
    // Both the return value and the event give the new balance, 5000 + 250, not the amount added.
    EXPECT_EQ(store.topUp("10001", 250), 5250);
    EXPECT_EQ(events.topUps, (std::vector<std::pair<std::string, long long>>{{"10001", 5250}}));

    EXPECT_EQ(store.charge("10002", 30, "call"), 70);
    // Only 70 is left after the first charge, so asking for 500 takes 70 and returns 0; the charge
    // is cut down, not refused.
    EXPECT_EQ(store.charge("10002", 500, "call"), 0) << "never below zero";
    auto changes = store.balanceChanges("10002");
    // Changes are listed oldest first, so index 2 is the second call.
    ASSERT_EQ(changes.size(), 3u);  // opening, two calls
    EXPECT_EQ(changes[2].amount, -70) << "what was actually taken";
    EXPECT_EQ(changes[2].reason, "call");

    // The program's regular look finds nothing new: this process told its own top-up already.
    store.pollTopUps();
    // The two charges were recorded before the poll as well, so this also shows that charges are
    // not told as top-ups.
    EXPECT_EQ(events.topUps.size(), 1u);
    store.removeListener(&events);
}

TEST_F(StoreTest, TopUpsOfAnotherProcessAreToldOnce) {
    Store service(options());
    service.seedDemoAccounts();
    Recorder events;
    service.addListener(&events);
    {
        Store commandLine(options());  // another connection to the same file
        // The listener is registered with the other store object, so it hears of this change only
        // when that store polls the file.
        EXPECT_EQ(commandLine.topUp("10002", 900), 1000);
    }
    service.pollTopUps();
    service.pollTopUps();
    // Exactly one event after two polls: the first poll remembers what it told, and the opening
    // balances from seeding are not taken for top-ups.
    EXPECT_EQ(events.topUps, (std::vector<std::pair<std::string, long long>>{{"10002", 1000}}));
    service.removeListener(&events);
}

TEST_F(StoreTest, CallsStatisticsAndClientReports) {
    Store store(options());
    store.seedDemoAccounts();
    store.recordCall({0, "10001", "8800", 1700000000000LL, 65000, "123#", "PCMA"});
    auto calls = store.calls("10001");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].durationMs, 65000);
    EXPECT_EQ(calls[0].dtmf, "123#");
    // The report comes back as the identical string, so it has to be kept as received and not
    // rewritten.
    store.recordCallStatistics("10001", "8800", "127.0.0.1", R"({"packet_sent":1})");
    EXPECT_EQ(store.callStatistics("10001").at(0).body, R"({"packet_sent":1})");
    store.recordClientRegistration("02-FC-00-00-00-01", "official", "127.0.0.1");
    EXPECT_EQ(store.clientRegistrations().at(0).mac, "02-FC-00-00-00-01");
}

TEST_F(StoreTest, RealmIsFixedWhenTheFileIsMade) {
    { Store store(options()); }
    Store::Options other = options();
    // The realm is hashed into each stored HA1, so under another realm the existing digests would
    // no longer match; opening must fail instead.
    other.realm = "elsewhere";
    EXPECT_THROW(Store{other}, StoreError);
    // Nothing can be created under /proc, whatever the user's rights, so this reliably gives a
    // path that cannot be opened.
    EXPECT_THROW(Store(Store::Options{"/proc/no/such/place.db"}), StoreError);
}
