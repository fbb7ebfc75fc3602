// ServiceClient: how each operation reads odd answers (scripted on a raw listener), and every
// operation against the real local service over loopback.
#include <gtest/gtest.h>

#include "LocalService.h"
#include "RawHttpListener.h"
#include "TestUtil.h"
#include "core/AppState.h"
#include "service/ServiceClient.h"

using namespace tellaro;
using tellaro::testing::LocalService;
using tellaro::testing::RawHttpListener;
using tellaro::testing::u8s;

namespace {

// The client with a valid token already in place, so each call is one exchange.
class ScriptedAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fixture members are constructed before SetUp runs, so the listener already has its port
        // and the token set here comes after the client's constructor. With a token other than
        // "NO" there is no sign-in exchange, and requests().at(0) is the operation under test.
        tellaro::testing::pointClientAt(listener.port());
        AppSession::token.set("tok");
    }
    // Makes the next exchange answer with `body` (or with nothing usable when it is "<none>").
    void next(const std::string& body) {
        // The listener still reads and records the request, then closes without sending a byte.
        if (body == "<none>")
            listener.close();
        else
            listener.respond(200, body);
    }
    RawHttpListener listener;
    ServiceClient client;  // created before each test's token is set
};

}  // namespace

TEST(BalanceText, FormatsHundredths) {
    // Values are hundredths: 1205 needs its zero kept to read 12.05. With -5 the whole part is 0,
    // so the minus sign cannot come from dividing by 100 and has to be carried separately.
    const std::pair<long long, const char*> cases[] = {
        {1234, "余额: 12.34元"},   {1205, "余额: 12.05元"}, {0, "余额: 0.00元"},
        {5, "余额: 0.05元"},       {100, "余额: 1.00元"},   {99999, "余额: 999.99元"},
        {-1234, "余额: -12.34元"}, {-5, "余额: -0.05元"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatBalanceText(value), text) << value;
}

TEST(PathSegment, KeepsNamesAndEncodesTheRest) {
    EXPECT_EQ(pathSegment("10001"), "10001");
    EXPECT_EQ(pathSegment("demo@tellaro.example"), "demo@tellaro.example");
    // The slashes are encoded so that a name stays one path segment. The dots may stay here,
    // because the segment is more than dots.
    EXPECT_EQ(pathSegment("../admin/topup"), "..%2Fadmin%2Ftopup");
    // A segment of just two dots would mean the parent folder, so here the dots are encoded too.
    EXPECT_EQ(pathSegment(".."), "%2E%2E");
    EXPECT_EQ(pathSegment("a b?c#"), "a%20b%3Fc%23");
}

TEST_F(ScriptedAnswers, BalanceReadsOnlyANumber) {
    // There are three outcomes: an integer is formatted, an object without a usable integer reads
    // as a zero balance, and an answer that is no object, or no answer, gives an empty text. 1e12
    // is a whole number, yet it also reads as zero.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"result":1234})", "余额: 12.34元"},
        {R"({"result":"NOUSER"})", "余额: 0.00元"},  // a refusal code where the number belongs
        {R"({"result":"1234"})", "余额: 0.00元"},
        {R"({"result":[1]})", "余额: 0.00元"},
        {R"({"result":12.5})", "余额: 0.00元"},
        {R"({"result":1e12})", "余额: 0.00元"},
        {R"({})", "余额: 0.00元"},
        {R"([1234])", ""},
        {R"("text")", ""},
        {"<none>", ""},
    };
    for (const auto& [answer, text] : cases) {
        next(answer);
        EXPECT_EQ(client.getBalanceText("10001"), text) << answer;
    }
    EXPECT_EQ(listener.requests().at(0).requestLine(), "GET /balance/10001 HTTP/1.1");
}

TEST_F(ScriptedAnswers, ContactListReadsOnlyAnArrayOfObjects) {
    // The text entry in the middle is skipped, which leaves two contacts. In the last one the
    // numeric 801 becomes text, the array given as type becomes empty and the id "18" becomes "0".
    next(
        u8s(u8R"({"result":[{"name":"张三","number":"800","type":"home","id":17},
                             "not a contact",
                             {"name":"x","number":801,"type":["odd"],"id":"18"}]})"));
    auto list = client.listContacts("10001");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Contact{"张三", "800", "home", "17"}));  // name back in GBK
    EXPECT_EQ(list[1], (Contact{"x", "801", "", "0"}));          // an id as text is no id

    // Whatever the shape, a missing, empty or unusable list comes back as an empty one, with no
    // error for the caller to tell them apart.
    for (const char* answer : {R"({"result":[]})", R"({"result":"ERROR_PWD"})", R"({"result":{}})",
                               R"({})", "[1]", "<none>"}) {
        next(answer);
        EXPECT_TRUE(client.listContacts("10001").empty()) << answer;
    }
}

TEST_F(ScriptedAnswers, AddTakesTheIdOnlyFromAnObjectAndAlwaysTurnsTheNameToUtf8) {
    // An object sets the id, to the integer or to "-1" when there is none. Any other answer, or
    // none, leaves the id as it was. The call returns true in all of these cases, so a caller has
    // to look at the id.
    const std::tuple<const char*, const char*> cases[] = {
        {R"({"result":42})", "42"},  {R"({"result":"NOUSER"})", "-1"}, {R"({})", "-1"},
        {R"({"result":1.5})", "-1"}, {R"([42])", "unchanged"},         {"<none>", "unchanged"},
    };
    for (const auto& [answer, id] : cases) {
        next(answer);
        // Built anew for each case, since the call overwrites both name and id. The plain literal
        // is GBK and the u8 one UTF-8, so the check on the name below sees the conversion even
        // when no answer came.
        Contact c{"张三", "800", "home", "unchanged"};
        EXPECT_TRUE(client.addContact("10001", c)) << answer;
        EXPECT_EQ(c.id, id) << answer;
        EXPECT_EQ(c.name, u8s(u8"张三")) << answer;
    }
    // The contact's own id is left out of the body, because the service assigns it.
    auto body = listener.requests().at(0).body;
    EXPECT_EQ(body, u8s(u8R"({"belongs":"10001","name":"张三","number":"800","type":"home"})"));
}

TEST_F(ScriptedAnswers, UpdateDeleteAndSessionDeletionReadTruthValues) {
    struct Case {
        const char* answer;
        bool update, remove, session;
    };
    // The three operations differ only where the answer is no object: update and delete then count
    // as done, while session deletion counts as failed. An object without the member reads as true
    // for all three.
    const Case cases[] = {
        {R"({"result":true})", true, true, true},
        {R"({"result":false})", false, false, false},
        {R"({"result":"ERROR_PWD"})", true, true, true},  // a refusal code is a non-empty text
        {R"({"result":0})", false, false, false},
        {R"({"result":""})", false, false, false},
        {R"({})", true, true, true},
        {R"([false])", true, true, false},  // not an object: no member
        {"<none>", true, true, false},
    };
    for (const Case& c : cases) {
        Contact contact{"n", "800", "home", "5"};
        // Every exchange uses up one scripted action, so each of the three calls needs its own.
        // Requests 0, 1 and 2 therefore all belong to the first case.
        next(c.answer);
        EXPECT_EQ(client.updateContact("10001", contact), c.update) << c.answer;
        next(c.answer);
        EXPECT_EQ(client.deleteContact("5"), c.remove) << c.answer;
        next(c.answer);
        EXPECT_EQ(client.deleteSession("10001"), c.session) << c.answer;
    }
    auto requests = listener.requests();
    // The update's body is a form-like "_method=PUT&" prefix followed directly by the JSON, so the
    // body as a whole is not JSON.
    EXPECT_EQ(
        requests[0].body,
        R"(_method=PUT&{"belongs":"10001","id":"5","name":"n","number":"800","type":"home"})");
    EXPECT_EQ(requests[1].requestLine(), "DELETE /contact/5 HTTP/1.1");
    EXPECT_EQ(requests[2].requestLine(), "DELETE /session/10001 HTTP/1.1");
}

TEST_F(ScriptedAnswers, SessionCheckHandsBackTheAnswer) {
    next(R"({"result":false,"number":1234})");
    Json::Value answer = client.checkSession("13800000001");
    EXPECT_EQ(answer["number"].asInt(), 1234);
    EXPECT_EQ(listener.requests().at(0).requestLine(), "GET /session/13800000001.json HTTP/1.1");
    // Without an answer the caller gets a null value, not an empty object.
    next("<none>");
    EXPECT_TRUE(client.checkSession("13800000001").isNull());
}

// ---------------------------------------------------------------- against the local service

class AgainstLocalService : public ::testing::Test {
  protected:
    void SetUp() override {
        // The port is picked when the service starts, so the client can be pointed at it only at
        // run time. The client is held by pointer so that it is created after the endpoint and the
        // credentials are set.
        service.pointClientHere();
        AppSession::account.set("10001");
        AppSession::password.set("demo1234");
        client = std::make_unique<ServiceClient>();  // token "NO": the first call signs in
    }
    // Declared before the client, so it is destroyed after it and outlives the client's use of it.
    LocalService service;
    std::unique_ptr<ServiceClient> client;
};

TEST_F(AgainstLocalService, BalanceOfTheSignedInAccount) {
    EXPECT_EQ(client->getBalanceText("10001"), "余额: 50.00元");
    EXPECT_NE(AppSession::token.get(), "NO");
    // The seeded balance is 5000 hundredths; adding 1234 makes 6234, shown as 62.34.
    service.store().topUp("10001", 1234);
    EXPECT_EQ(client->getBalanceText("10001"), "余额: 62.34元");
}

TEST_F(AgainstLocalService, WrongPasswordShowsAsNoBalance) {
    AppSession::password.set("wrong");
    // The refusal shows as a zero balance, not as the empty text that stands for no answer. The
    // token stays "NO", so no sign-in took place.
    EXPECT_EQ(client->getBalanceText("10001"), "余额: 0.00元");
    EXPECT_EQ(AppSession::token.get(), "NO");
}

TEST_F(AgainstLocalService, ContactsAddListUpdateDelete) {
    EXPECT_TRUE(client->listContacts("10001").empty());

    Contact zhang{"张三", "13900001111", "mobile", ""};
    EXPECT_TRUE(client->addContact("10001", zhang));
    // The call has turned the caller's own copy into UTF-8, so the list below is compared with a
    // fresh GBK literal and not with zhang.name.
    EXPECT_EQ(zhang.name, u8s(u8"张三"));
    ASSERT_FALSE(zhang.id.empty());
    ASSERT_NE(zhang.id, "-1");
    Contact office{"Office", "01088887777", "office", ""};
    client->addContact("10001", office);

    auto list = client->listContacts("10001");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Contact{"张三", "13900001111", "mobile", zhang.id}));
    EXPECT_EQ(list[1].name, "Office");
    // Stored as UTF-8 on the service.
    EXPECT_EQ(service.store().contacts("10001").at(0).name, u8s(u8"张三"));

    Contact changed{"李四", "13900002222", "home", zhang.id};
    EXPECT_TRUE(client->updateContact("10001", changed));
    EXPECT_EQ(changed.name, u8s(u8"李四"));
    list = client->listContacts("10001");
    EXPECT_EQ(list[0], (Contact{"李四", "13900002222", "home", zhang.id}));

    EXPECT_TRUE(client->deleteContact(zhang.id));
    EXPECT_FALSE(client->deleteContact(zhang.id)) << "already gone";
    // Uses the id just deleted: updating a contact that is gone reports false and must not bring
    // it back, so only "Office" is left in the list.
    Contact ghost{"x", "1", "home", zhang.id};
    EXPECT_FALSE(client->updateContact("10001", ghost));
    ASSERT_EQ(client->listContacts("10001").size(), 1u);
}

// GBK characters whose second byte is 0x5C, the code of "\\" (乗 81 5C, 昞 95 5C, 猏 AA 5C,
// 覾 D3 5C, 鵟 F9 5C): the JSON writer must not take that byte for a backslash. Each name goes
// through add, list and edit and comes back byte for byte; the service stores it as UTF-8.
TEST_F(AgainstLocalService, GbkNamesWithABackslashTrailByteRoundTrip) {
    struct Case {
        std::string gbk;
        std::string utf8;
    };
    // The fourth name is the hardest: its bytes are 61 F9 5C 22 62 5C, so a trail byte 5C stands
    // right before a real quote, and a real backslash ends the name. The quote and the last 5C
    // need escaping in JSON, the first 5C does not.
    const std::vector<Case> cases = {
        {"\x81\x5C", u8s(u8"乗")},
        {"\x95\x5C\xAA\x5C", u8s(u8"昞猏")},
        {"\xD5\xC5\xD3\x5C\xC8\xFD", u8s(u8"张覾三")},
        {"a\xF9\x5C\"b\\", u8s(u8"a鵟\"b\\")},
        {"\xF9\x5C\x81\x5C\x95\x5C\xAA\x5C\xD3\x5C", u8s(u8"鵟乗昞猏覾")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& added = cases[i];
        // Each name is edited into the next one, and the last wraps round to the first, so every
        // name is both added and written by an update.
        const Case& edited = cases[(i + 1) % cases.size()];
        SCOPED_TRACE(added.utf8 + " then " + edited.utf8);
        Contact c{added.gbk, "800" + std::to_string(i), "home", ""};
        EXPECT_TRUE(client->addContact("10001", c));
        ASSERT_NE(c.id, "-1") << "the addition was refused";
        // Read straight from the store, so two conversions that cancel each other out in the
        // client cannot hide a wrong stored name.
        auto stored = service.store().contact(std::stoll(c.id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, added.utf8);
        auto listed = client->listContacts("10001");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].name, added.gbk);

        Contact changed{edited.gbk, "900" + std::to_string(i), "office", c.id};
        EXPECT_TRUE(client->updateContact("10001", changed));
        EXPECT_EQ(service.store().contact(std::stoll(c.id))->name, edited.utf8);
        listed = client->listContacts("10001");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0], (Contact{edited.gbk, "900" + std::to_string(i), "office", c.id}));
        // Removed again so that the next round's list holds exactly one contact.
        EXPECT_TRUE(client->deleteContact(c.id));
    }
}

TEST_F(AgainstLocalService, AnotherAccountsContactsAreOutOfReach) {
    // Put straight into the store, because the client is signed in as 10001 and could not add it
    // for 10002.
    long long theirs = service.store().addContact({0, "10002", "Theirs", "800", "home"});
    const std::string id = std::to_string(theirs);

    EXPECT_FALSE(client->deleteContact(id));
    Contact steal{"Mine now", "801", "home", id};
    EXPECT_FALSE(client->updateContact("10001", steal));
    Contact planted{"Planted", "802", "home", ""};
    // Naming another account in the call does not change who is signed in, so the addition is
    // refused and the id becomes "-1".
    client->addContact("10002", planted);
    EXPECT_EQ(planted.id, "-1");
    EXPECT_TRUE(client->listContacts("10002").empty());
    EXPECT_EQ(client->getBalanceText("10002"), "余额: 0.00元");  // refused: no balance member

    // The client's results alone would not prove the data untouched. One stored contact with its
    // old name and number shows that the deletion, the update and the addition all had no effect.
    auto stored = service.store().contacts("10002");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Theirs");
    EXPECT_EQ(stored[0].number, "800");
}

TEST_F(AgainstLocalService, SessionCheckAndDeletion) {
    struct Listener : server::StoreListener {
        std::mutex m;
        std::vector<std::pair<std::string, size_t>> deleted;
        void sessionDeleted(const std::string& account,
                            const std::vector<server::SipRegistration>& removed) override {
            // The lock covers calls that arrive on a thread other than the test's own.
            std::lock_guard lock(m);
            deleted.emplace_back(account, removed.size());
        }
    } events;
    service.store().addListener(&events);

    // The phone number is resolved to account 10001, and the number comes back even though no
    // session exists yet.
    Json::Value answer = client->checkSession("13800000001");
    EXPECT_EQ(answer["result"], Json::Value(false));
    EXPECT_EQ(answer["number"].asInt(), 10001);

    // An expiry 300 s ahead makes this an active registration, which is what the check counts as a
    // session. It is then found through the e-mail address of the same account.
    service.store().saveRegistration({"10001", "sip:10001@127.0.0.1:40000;transport=tcp",
                                      std::time(nullptr) + 300, "127.0.0.1:40000"});
    answer = client->checkSession("demo@tellaro.example");
    EXPECT_EQ(answer["result"], Json::Value(true));

    EXPECT_TRUE(client->deleteSession("13800000001"));
    EXPECT_TRUE(service.store().activeRegistrations("10001").empty());
    {
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.deleted.size(), 1u);
        // The deletion was asked for by phone number but is reported under the account number,
        // with the one registration it removed.
        EXPECT_EQ(events.deleted[0], std::make_pair(std::string("10001"), size_t{1}));
    }
    EXPECT_EQ(client->checkSession("10001")["result"], Json::Value(false));

    // Another account's session: neither visible nor deletable.
    service.store().saveRegistration(
        {"10002", "sip:10002@127.0.0.1:40001", std::time(nullptr) + 300, "127.0.0.1:40001"});
    // For another account the answer lacks even the number, so it does not reveal which account
    // the name belongs to.
    EXPECT_FALSE(client->checkSession("10002").isMember("number"));
    EXPECT_FALSE(client->deleteSession("10002"));
    EXPECT_EQ(service.store().activeRegistrations("10002").size(), 1u);
    // The listener is a local of this test while the store lives on in the fixture, so it is taken
    // off before it goes out of scope.
    service.store().removeListener(&events);
}

TEST_F(AgainstLocalService, LapsedRegistrationIsNoSession) {
    // The expiry lies one second in the past, so the row is saved but does not count as a session.
    service.store().saveRegistration(
        {"10001", "sip:10001@127.0.0.1:40000", std::time(nullptr) - 1, "127.0.0.1:40000"});
    EXPECT_EQ(client->checkSession("10001")["result"], Json::Value(false));
}
