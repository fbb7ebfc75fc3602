// The in-memory contact lists with their lookups, and the call history's entries, limit and file
// section (GBK, "|" fields, newest = recent1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "TestUtil.h"
#include "core/ConfigStore.h"
#include "views/ContactLists.h"
#include "views/NetworkLoad.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Runs each lookup test on the same three records. The lists are globals shared by the whole
// process, so they are emptied before and after each test to keep one test's records out of the
// next.
class ContactListsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The assignment below replaces only contactList; further numbers left in extraNumbers
        // have to go separately.
        clearContactLists();
        // The service's order: Wang/100, Li/200, Wang/101.
        contactList = {{"Wang", "100", "mobile", "11"},
                       {"Li", "200", "home", "12"},
                       {"Wang", "101", "office", "13"}};
        // Splits the flat list: Wang/100 and Li/200 stay in contactList, while Wang/101 moves to
        // extraNumbers because Wang already has an entry. The tests below start from this split.
        regroupContacts();
    }
    void TearDown() override { clearContactLists(); }
};

TEST_F(ContactListsTest, RegroupingKeepsOnePersonPerNameAndTheFurtherNumbersApart) {
    ASSERT_EQ(contactList.size(), 2u);
    EXPECT_EQ(contactList[0], (Contact{"Wang", "100", "mobile", "11"}));
    EXPECT_EQ(contactList[1], (Contact{"Li", "200", "home", "12"}));
    ASSERT_EQ(extraNumbers.size(), 1u);
    EXPECT_EQ(extraNumbers[0], (Contact{"Wang", "101", "office", "13"}));
    // Counts only the numbers beyond the first: Wang has 100 and 101, which gives 1.
    EXPECT_EQ(extraNumberCount("Wang"), 1);
    EXPECT_EQ(extraNumberCount("Li"), 0);
    EXPECT_TRUE(nameInContactList("Li"));
    EXPECT_FALSE(nameInContactList("Zhao"));
}

TEST_F(ContactListsTest, LookupsSearchTheListsInTheirOrder) {
    // The person's first number comes before the further ones.
    EXPECT_EQ(numbersForName("Wang"), (std::vector<std::string>{"100", "101"}));
    EXPECT_EQ(contactNameForNumber("101"), "Wang");
    EXPECT_EQ(contactNameForNumber("999"), "");
    EXPECT_EQ(contactTypeForNumber("200"), "home");
    EXPECT_EQ(contactIdForNumber("101"), "13");
    // The same number in both lists: the id comes from the further numbers first, the name and
    // type from the persons first.
    extraNumbers.push_back({"Li", "100", "office", "14"});
    // Number 100 now belongs to Wang (id 11) in contactList and to Li (id 14) in extraNumbers, so
    // the id and the name found for one number can belong to different people.
    EXPECT_EQ(contactIdForNumber("100"), "14");
    EXPECT_EQ(contactNameForNumber("100"), "Wang");
    EXPECT_EQ(contactTypeForNumber("100"), "mobile");
}

TEST_F(ContactListsTest, SearchFindsFirstNumbersContainingTheText) {
    // The result is a reference to the global contactSearchResults, not a copy, so everything
    // about it is checked before the next search.
    const std::vector<Contact>& found = searchContactsByNumber("10");
    ASSERT_EQ(found.size(), 1u);  // 101 is a further number and is not searched
    EXPECT_EQ(found[0].name, "Wang");
    EXPECT_EQ(found[0].number, "100");
    EXPECT_EQ(&found, &contactSearchResults);
    // Matches 100 and 200; a match anywhere in the number counts, not just at its start.
    EXPECT_EQ(searchContactsByNumber("0").size(), 2u);
    EXPECT_TRUE(searchContactsByNumber("7").empty());
    clearContactLists();
    EXPECT_TRUE(searchContactsByNumber("1").empty());
    EXPECT_EQ(contactNameForNumber("100"), "");
    EXPECT_TRUE(numbersForName("Wang").empty());
}

TEST_F(ContactListsTest, RemovingAndReplacingRecords) {
    removeExtraNumbers("Wang");
    EXPECT_TRUE(extraNumbers.empty());
    // Number and type both differ from the stored Li/200/home, so the record cannot be found by
    // them; the id 12 ties the two together.
    EXPECT_TRUE(replaceContactRecord({"Li", "201", "office", "12"}));
    EXPECT_EQ(contactList[1].number, "201");
    EXPECT_FALSE(replaceContactRecord({"Li", "201", "office", ""}));  // no id, nothing to match
    EXPECT_TRUE(removeContactRecord({"Li", "201", "office", "12"}));
    EXPECT_FALSE(removeContactRecord({"Li", "201", "office", "12"}));
    ASSERT_EQ(contactList.size(), 1u);
    // A rename into another person's name sorts the records again.
    contactList.push_back({"Li", "300", "home", "20"});
    contactList.push_back({"Zhao", "400", "home", "21"});
    contactList[1].name = "Wang";
    // At this point contactList holds Wang/100, Wang/300 and Zhao/400. Regrouping leaves Wang/100
    // and Zhao/400 there and makes 300 a further number of Wang.
    regroupAllContacts();
    EXPECT_EQ(contactList.size(), 2u);
    EXPECT_EQ(numbersForName("Wang"), (std::vector<std::string>{"100", "300"}));
}

TEST(ContactTypes, ChoicesMapBothWays) {
    const struct {
        int index;
        const char* label;
        const char* type;
    } table[] = {{0, "手机", "mobile"}, {1, "家庭电话", "home"}, {2, "工作电话", "office"}};
    for (const auto& row : table) {
        EXPECT_EQ(contactTypeLabel(row.index), row.label);
        EXPECT_EQ(contactTypeText(row.index), row.type);
        EXPECT_EQ(contactTypeIndex(row.type), row.index);
    }
    // An unknown or empty type gives -1, which contactTypeText in turn maps to an empty text, so
    // the pair needs no special case for it.
    EXPECT_EQ(contactTypeIndex("fax"), -1);
    EXPECT_EQ(contactTypeIndex(""), -1);
    EXPECT_EQ(contactTypeText(-1), "");
    // One past the last choice, as the indexes run from 0 to 2.
    EXPECT_EQ(contactTypeText(3), "");
}

TEST(ContactIds, OnlyPositiveNumbersNameStoredRecords) {
    EXPECT_TRUE(isStoredContactId("17"));
    // Refused are empty text, a sign, zero in either spelling, trailing letters, path pieces and a
    // twenty-digit number that is too large for a signed 64-bit integer.
    for (const char* id : {"", "-1", "0", "00", "1a", "../1", "12345678901234567890"})
        EXPECT_FALSE(isStoredContactId(id)) << id;
}

TEST(RecentLimit, SettingChoosesTheEntryCount) {
    // Values other than 0, 1 and 2 fall back to 50, the same limit as setting 1.
    const std::pair<std::uint32_t, int> table[] = {{0, 20}, {1, 50}, {2, 100}, {3, 50}, {99, 50}};
    for (auto [setting, limit] : table) EXPECT_EQ(recentLimitFor(setting), limit) << setting;
}

TEST(RecentEntry, FieldsSplitAtBars) {
    struct Case {
        std::string text;
        bool ok;
        const char* name;
        const char* number;
        const char* time;
        const char* duration;
    };
    // An entry needs four fields with something other than blanks in the last. A fifth field is
    // ignored, an empty name becomes the placeholder text, and an empty number is accepted as it
    // is.
    const Case cases[] = {
        {"张三|800|01-02 10:00|00:30", true, "张三", "800", "01-02 10:00", "00:30"},
        {"张三|800|01-02 10:00|00:30|x", true, "张三", "800", "01-02 10:00", "00:30"},
        {"|800|01-02 10:00|00:30", true, "加入通讯录", "800", "01-02 10:00", "00:30"},
        {"张三||01-02 10:00|00:30", true, "张三", "", "01-02 10:00", "00:30"},
        // The file drops blanks (and line breaks, saved as blanks) before a value.
        {"\r \t张三|800|01-02 10:00|00:30", true, "张三", "800", "01-02 10:00", "00:30"},
        {"\r|800|01-02 10:00|00:30", true, "加入通讯录", "800", "01-02 10:00", "00:30"},
        {"张三|800|01-02 10:00|00:30 |x", true, "张三", "800", "01-02 10:00", "00:30"},
        {"张三|800|01-02 10:00| \t|x", false, "", "", "", ""},
        {"张三|800|01-02 10:00|", false, "", "", "", ""},
        {"张三|800|01-02 10:00", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        RecentCall entry;
        ASSERT_EQ(parseRecentEntry(c.text, entry), c.ok) << c.text;
        // The fields of a refused entry are not looked at; callers have only the return value to
        // go by.
        if (!c.ok) continue;
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.number, c.number);
        EXPECT_EQ(entry.time, c.time);
        EXPECT_EQ(entry.duration, c.duration);
    }
    // Only the first four members are written; the index "1" and the trailing 0 do not reach the
    // file.
    EXPECT_EQ(formatRecentEntry({"加入通讯录", "800", "12-31 23:05", "00:01:05", "1", 0}),
              "加入通讯录|800|12-31 23:05|00:01:05");
}

class RecentFile : public ::testing::Test {
  protected:
    // Writes the raw text without going through ConfigStore, so a test can also lay down malformed
    // sections.
    void write(const std::string& text) {
        std::filesystem::create_directories(dir.file("Users/10001"));
        writeFile(path, text);
    }
    TempDir dir;
    // Members are initialised in the order they are declared: path needs dir, and store needs
    // path. The store is built before the file exists, so its reads must pick up what write() puts
    // there later.
    std::string path = dir.file("Users/10001/Info.ini");
    ConfigStore store{path};
};

TEST_F(RecentFile, TheNewestEntriesUpToTheLimitAreLoadedOldestFirstAndSavedAgain) {
    std::string text = "[recent_list]\nrecent_count=25\n";
    // Entry 1 becomes "n1|101|01-01 10:00|00:01" and entry 20 ends in "00:00", since 20 % 10 is 0.
    for (int i = 1; i <= 25; ++i)
        text += "recent" + std::to_string(i) + "=n" + std::to_string(i) + "|" +
                std::to_string(100 + i) + "|01-01 10:00|00:0" + std::to_string(i % 10) + "\n";
    write(text);
    // With a limit of 20, n21 to n25 are dropped as the oldest. The file runs newest first and the
    // vector oldest first, so recent20 lands at the front and recent1 at the back.
    std::vector<RecentCall> calls = loadRecentCalls(store, 20);
    ASSERT_EQ(calls.size(), 20u);
    EXPECT_EQ(calls.front().name, "n20");  // oldest loaded
    EXPECT_EQ(calls.front().index, "20");
    EXPECT_EQ(calls.back().name, "n1");  // newest
    EXPECT_EQ(calls.back().index, "1");

    // Saving turns the order round again, so the back of the vector becomes recent1. The old keys
    // beyond the new count must disappear as well, which the recent21 check shows.
    ASSERT_TRUE(saveRecentCalls(store, calls));
    EXPECT_EQ(store.readString("recent_list", "recent_count"), "20");
    EXPECT_EQ(store.readString("recent_list", "recent1"), "n1|101|01-01 10:00|00:01");
    EXPECT_EQ(store.readString("recent_list", "recent20"), "n20|120|01-01 10:00|00:00");
    EXPECT_EQ(store.readString("recent_list", "recent21"), "");
}

TEST_F(RecentFile, BadKeysAreSkippedSoTheEntriesBehindThemSurvive) {
    write(
        "[recent_list]\nrecent_count=5\n"
        "recent1=a|1|t|00:01\n"
        "recent2=b|2|t|\n"         // empty last field
        "recent4=d|4\n"            // too few fields
        "recent5=e|5|t|00:05\n");  // recent3 missing
    // All five numbers are tried: 2, 3 and 4 are passed over, and 5 is still read. Stopping at the
    // first bad key would lose "e".
    std::vector<RecentCall> calls = loadRecentCalls(store, 20);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "e");
    EXPECT_EQ(calls[1].name, "a");
}

TEST_F(RecentFile, CountsThatAreNoCountGiveNothing) {
    // recent1 is a good entry each time, so the empty result comes from the count alone.
    for (const char* count : {"0", "-1", "abc"}) {
        write(std::string("[recent_list]\nrecent_count=") + count + "\nrecent1=a|1|t|00:01\n");
        EXPECT_TRUE(loadRecentCalls(store, 20).empty()) << count;
    }
    EXPECT_TRUE(loadRecentCalls(ConfigStore(dir.file("missing.ini")), 20).empty());
    EXPECT_TRUE(loadRecentCalls(ConfigStore(""), 20).empty());
    // A store without a path has nowhere to write, and the save reports that as false.
    EXPECT_FALSE(saveRecentCalls(ConfigStore(""), {}));
}

TEST_F(RecentFile, AGbkNameSurvivesSaveAndLoadByteForByte) {
    const std::string name = "王小明";
    // Makes sure the compiler stored the literal as GBK; otherwise the byte checks below would
    // compare something else.
    ASSERT_EQ(name, "\xCD\xF5\xD0\xA1\xC3\xF7");  // the GBK bytes
    // A double-byte character whose second byte is "|" (0x7C) stays whole.
    const std::string bar = "亅王";
    // Splitting byte by byte at 0x7C would cut this character in half and shift the fields after
    // it.
    ASSERT_EQ(bar, "\x81\x7C\xCD\xF5");
    // Oldest first, so the second entry is the newest and is saved as recent1.
    std::vector<RecentCall> calls = {{bar, "200", "01-01 09:00", "00:02", "1", 2},
                                     {name, "13800138000", "12-31 23:05", "00:01:05", "0", 1}};
    ASSERT_TRUE(saveRecentCalls(store, calls));  // creates the account's folder too
    const std::string bytes = readFile(path);
    // Looks at the raw file, because a conversion made in both save and load would cancel out and
    // go unnoticed in the round trip.
    EXPECT_NE(bytes.find("recent1=\xCD\xF5\xD0\xA1\xC3\xF7|13800138000|12-31 23:05|00:01:05"),
              std::string::npos)
        << bytes;
    std::vector<RecentCall> back = loadRecentCalls(store, 20);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, bar);
    EXPECT_EQ(back[0].number, "200");
    EXPECT_EQ(back[1].name, name);
    EXPECT_EQ(back[1].number, "13800138000");
}

TEST(NetworkLoad, SendRateChoosesTheGreenBars) {
    // Both sides of each step are listed: five bars up to 5, then one fewer above 5, 10, 20, 30
    // and 40. More traffic means fewer green bars.
    const std::pair<unsigned, int> table[] = {{0, 5},  {5, 5},  {6, 4},   {10, 4}, {11, 3},
                                              {12, 3}, {20, 3}, {21, 2},  {30, 2}, {31, 1},
                                              {40, 1}, {41, 0}, {5000, 0}};
    for (auto [rate, bars] : table) EXPECT_EQ(greenBarsForRate(rate), bars) << rate;
}

TEST(NetworkLoad, CounterIsReadAsANumberOrNotAtAll) {
    TempDir dir;
    writeFile(dir.file("tx"), "123456\n");
    // The line break after the digits is accepted. A failed read would turn into 0 here and fail
    // the comparison.
    EXPECT_EQ(readSendCounter(dir.file("tx")).value_or(0), 123456u);
    writeFile(dir.file("bad"), "x1\n");
    EXPECT_FALSE(readSendCounter(dir.file("bad")).has_value());
    EXPECT_FALSE(readSendCounter(dir.file("missing")).has_value());
    EXPECT_EQ(sendCounterPath("eth0"), "/sys/class/net/eth0/statistics/tx_bytes");
    // The name becomes part of a path, so one that would lead out of the interface folder gives no
    // path at all.
    EXPECT_EQ(sendCounterPath("../x"), "");
    EXPECT_EQ(sendCounterPath(""), "");
    // Whatever this machine has, the chosen interface is never the loopback.
    EXPECT_NE(sendInterfaceName(), "lo");
}

// The monitor keeps the counter file open: each read must give the kernel's value of that
// moment, not the one the file showed when it was opened.
TEST(NetworkLoad, AnOpenCounterFollowsTheTraffic) {
    // The loopback lets the test produce its own traffic without any network.
    const std::string path = sendCounterPath("lo");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
    const SendCounter counter(path);
    const std::optional<std::uint64_t> before = counter.read();
    ASSERT_TRUE(before.has_value());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard: nobody needs to listen, the bytes leave all the same
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram(1000, 'x');
    for (int i = 0; i < 20; ++i)
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    ::close(fd);
    const std::optional<std::uint64_t> after = counter.read();
    ASSERT_TRUE(after.has_value());
    // The payload alone is 20 * 1000 = 20000 bytes. Headers and other programs' loopback traffic
    // can only add to that, hence "at least" and not an exact value.
    EXPECT_GE(*after, *before + 20 * 1000);
    TempDir dir;
    // A counter on a missing file can still be constructed; the failure shows as an empty read.
    EXPECT_FALSE(SendCounter(dir.file("missing")).read().has_value());
}

}  // namespace
