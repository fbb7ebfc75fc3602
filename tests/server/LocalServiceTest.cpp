// The local service's web interface on its own: what it refuses (and that a refusal changes
// nothing), and the tellaro-service program as a developer or script runs it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "LocalService.h"
#include "ServiceProcess.h"
#include "TestUtil.h"
#include "core/AppState.h"
#include "service/ServiceClient.h"

using namespace tellaro;
using tellaro::testing::LocalService;
using tellaro::testing::ServiceProcess;
using tellaro::testing::TempDir;
using tellaro::testing::u8s;

namespace {

// Failure to parse is not reported here; it shows up in the tests as a missing or wrong value.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Bodies are JSON, for edits with "_method=PUT&" in front, yet they are all sent under the form
// content type.
const char* const kForm = "application/x-www-form-urlencoded";

// Every test gets a service of its own, a token for account 10001 and one contact each for 10001
// and 10002. Requests go through HTTP, while the outcome is read from the store directly, so a
// refusal is judged by the data and not just by the reply.
class WebRefusals : public ::testing::Test {
  protected:
    void SetUp() override {
        token = signIn("10001", "demo1234");
        // signIn returns either a token or an error code as plain text; the length of 48 tells
        // them apart. If this fails, GoogleTest skips the test body, so no test runs without a
        // token.
        ASSERT_EQ(token.size(), 48u);
        // The record goes in with id 0, and addContact returns the id that later requests must
        // use.
        otherContact = service.store().addContact({0, "10002", "Theirs", "800", "home"});
        ownContact = service.store().addContact({0, "10001", "Mine", "801", "home"});
    }

    // Hands back whatever text stands in "result", be it a token or a code such as ERROR_PWD. It
    // sends no token itself and returns an empty string when no reply came.
    std::string signIn(const std::string& user, const std::string& password) {
        Json::Value body;
        body["username"] = user;
        body["password"] = password;
        auto res = http.Post("/security", Json::FastWriter().write(body), kForm);
        return res ? parse(res->body)["result"].asString() : "";
    }
    httplib::Headers withToken() const { return {{"TOKEN", token}}; }

    // Every request with the token, answering status and parsed body.
    std::pair<int, Json::Value> post(const std::string& path, const std::string& body) {
        auto res = http.Post(path.c_str(), withToken(), body, kForm);
        // Status 0 stands for "no reply", which no HTTP status can be mistaken for, so a lost
        // connection fails the comparison instead of crashing the test.
        return res ? std::make_pair(res->status, parse(res->body))
                   : std::make_pair(0, Json::Value());
    }
    std::pair<int, Json::Value> get(const std::string& path) {
        auto res = http.Get(path.c_str(), withToken());
        return res ? std::make_pair(res->status, parse(res->body))
                   : std::make_pair(0, Json::Value());
    }
    std::pair<int, Json::Value> del(const std::string& path) {
        auto res = http.Delete(path.c_str(), withToken());
        return res ? std::make_pair(res->status, parse(res->body))
                   : std::make_pair(0, Json::Value());
    }
    std::vector<server::ContactRecord> contactsOf(const std::string& account) {
        return service.store().contacts(account);
    }

    // Must stay above http: members are initialised in the order of declaration, and http needs
    // the port of a running service. On destruction the client goes first.
    LocalService service;
    httplib::Client http{"127.0.0.1", service.port()};
    std::string token;
    long long otherContact = 0;
    long long ownContact = 0;
};

}  // namespace

TEST_F(WebRefusals, SignInCodes) {
    EXPECT_EQ(signIn("10001", "wrong"), "ERROR_PWD");
    // The mobile number is known but demo1234 is not its password, so the answer is ERROR_PWD and
    // not NO_MOBILEUSER. The three codes below depend on the form of the unknown name: mobile
    // number, e-mail address or anything else.
    EXPECT_EQ(signIn("13800000002", "demo1234"), "ERROR_PWD");
    EXPECT_EQ(signIn("13911112222", "x"), "NO_MOBILEUSER");
    EXPECT_EQ(signIn("who@where.example", "x"), "NO_EMAILUSER");
    EXPECT_EQ(signIn("12345", "x"), "NOUSER");
    EXPECT_EQ(signIn("DEMO@tellaro.example", "demo1234").size(), 48u) << "e-mail ignores case";
    EXPECT_EQ(signIn("10002", "second5678").size(), 48u);

    // Broken JSON, an array, a numeric user name, a missing password and a method prefix without
    // JSON are malformed requests: they get status 400 instead of a sign-in code.
    for (const char* body : {"{bad", "[]", R"({"username":1,"password":"x"})",
                             R"({"username":"10001"})", R"(_method=PUT)"}) {
        auto res = http.Post("/security", body, kForm);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
    }
}

TEST_F(WebRefusals, MissingOrStaleTokenIsForbiddenEverywhereButSignInAndClientReports) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/session/10001.json"}, {"DELETE", "/session/10001"}, {"GET", "/balance/10001"},
        {"GET", "/contact/10001"},      {"POST", "/contact"},         {"DELETE", "/contact/1"},
        {"POST", "/rtpstats"},
    };
    // The three cases are no token, a short wrong one, and one of the right length that was never
    // issued, so that length alone can't open a route.
    for (const std::string& t : {std::string(), std::string("NO"), std::string(48, 'a')}) {
        httplib::Headers headers;
        // An empty string means that the TOKEN header is left out, not that it is sent empty.
        if (!t.empty()) headers = {{"TOKEN", t}};
        for (const auto& [verb, path] : routes) {
            httplib::Result res = verb == "GET"    ? http.Get(path.c_str(), headers)
                                  : verb == "POST" ? http.Post(path.c_str(), headers, "{}", kForm)
                                                   : http.Delete(path.c_str(), headers);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 403) << verb << " " << path << " token '" << t << "'";
        }
    }
    // The contact from SetUp is still the only one, so the refused POST added nothing.
    EXPECT_EQ(contactsOf("10001").size(), 1u);
}

TEST(WebTokens, LapseAfterTheirLifetime) {
    // With a lifetime of zero seconds the token has lapsed by the time it is used. It is issued by
    // the store itself, so the 403 is due to its age and not to an unknown value.
    LocalService service({}, std::chrono::seconds(0));
    std::string token = service.store().issueToken("10001");
    httplib::Client http("127.0.0.1", service.port());
    auto res = http.Get("/balance/10001", {{"TOKEN", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

TEST_F(WebRefusals, AnotherAccountsDataIsRefusedAndUnchanged) {
    // Gives the DELETE below something it could wrongly remove. The registration expires 300
    // seconds from now, so it still counts as active when the store is asked at the end.
    service.store().saveRegistration(
        {"10002", "sip:10002@127.0.0.1:5000", std::time(nullptr) + 300, "127.0.0.1:5000"});
    // Another account's data answers 404, the same status as an id that doesn't exist, and not
    // 403. The mobile number here and the e-mail address further down check that other names of
    // 10002 don't get round the ownership rule.
    EXPECT_EQ(get("/balance/10002").first, 404);
    EXPECT_EQ(get("/balance/13800000002").first, 404);
    EXPECT_EQ(get("/contact/10002").first, 404);
    EXPECT_EQ(get("/session/10002.json").first, 404);
    auto [status, body] = del("/session/second@tellaro.example");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body["result"], Json::Value(false));
    EXPECT_EQ(service.store().activeRegistrations("10002").size(), 1u);

    const std::string id = std::to_string(otherContact);
    // The body names the caller's own account but the id of a contact of 10002. Ownership must
    // therefore be decided by the stored contact, not by what "belongs" claims.
    auto changed = post("/contact", R"(_method=PUT&{"belongs":"10001","id":")" + id +
                                        R"(","name":"x","number":"1","type":"home"})");
    EXPECT_EQ(changed.first, 404);
    EXPECT_EQ(changed.second["result"], Json::Value(false));
    auto removed = del("/contact/" + id);
    EXPECT_EQ(removed.first, 404);
    EXPECT_EQ(removed.second["result"], Json::Value(false));
    // The reverse case: there is no id, and "belongs" names the other account, so the caller would
    // be adding to a foreign list.
    auto planted = post("/contact", R"({"belongs":"10002","name":"x","number":"1","type":"home"})");
    EXPECT_EQ(planted.first, 404);
    EXPECT_FALSE(planted.second.isMember("result")) << "an addition refused has no id";

    auto theirs = contactsOf("10002");
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].name, "Theirs");
    EXPECT_EQ(theirs[0].number, "800");
}

TEST_F(WebRefusals, BadContactInputIsRefusedAndChangesNothing) {
    const std::string own = std::to_string(ownContact);
    struct Case {
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"{bad json", 400},
        {"[1,2]", 400},
        {"_method=PUT&{bad", 400},
        {"_method=PUT", 400},
        {R"(_method=PATCH&{"belongs":"10001","name":"x","number":"1","type":"home"})", 400},
        {R"({"belongs":"10001","name":"x","number":"1"})", 400},
        {R"({"belongs":"10001","name":"x","number":"","type":"home"})", 400},
        {R"({"belongs":"10001","name":"x","number":"80;0","type":"home"})", 400},
        {R"({"belongs":"10001","name":"x","number":"800","type":"fax"})", 400},
        {R"({"belongs":"10001","name":")" + std::string(200, 'n') +
             R"(","number":"800","type":"home"})",
         400},
        {"{\"belongs\":\"10001\",\"name\":\"\xD5\xC5\",\"number\":\"800\",\"type\":\"home\"}", 400},
        {R"({"belongs":"10001","name":"a\u0001b","number":"800","type":"home"})", 400},
        {R"({"belongs":10001,"name":"x","number":"800","type":"home"})", 400},
        {R"(_method=PUT&{"belongs":"10001","id":"abc","name":"x","number":"1","type":"home"})",
         400},
        {R"(_method=PUT&{"belongs":"10001","name":"x","number":"1","type":"home"})", 400},
        {R"(_method=PUT&{"belongs":"10001","id":"999999","name":"x","number":"1","type":"home"})",
         404},
        {R"(_method=PUT&{"belongs":"10001","id":")" + own +
             R"(","name":"x","number":"1","type":"nope"})",
         400},
    };
    for (const Case& c : cases) EXPECT_EQ(post("/contact", c.body).first, c.status) << c.body;
    // An id that is no number or is negative is malformed and gets 400; 999999 is a proper id that
    // matches nothing and gets 404.
    EXPECT_EQ(del("/contact/abc").first, 400);
    EXPECT_EQ(del("/contact/999999").first, 404);
    EXPECT_EQ(del("/contact/-1").first, 400);

    // The name, number and type are still those from SetUp, so no refused edit was applied even in
    // part.
    auto mine = contactsOf("10001");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].name, "Mine");
    EXPECT_EQ(mine[0].number, "801");
    EXPECT_EQ(mine[0].type, "home");
}

TEST_F(WebRefusals, OversizedBodiesAreRefused) {
    // The JSON is well formed, but its name alone has 102,400 characters. An overlong name in a
    // small body gets 400, as in the test above; the 413 here shows that the size is judged before
    // the content.
    std::string big = R"({"belongs":"10001","name":")" + std::string(100 * 1024, 'x') +
                      R"(","number":"800","type":"home"})";
    auto res = http.Post("/contact", withToken(), big, kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(contactsOf("10001").size(), 1u);
}

TEST_F(WebRefusals, ClientReportsNeedTheRightDigest) {
    // Keeps the mac and src fixed, so the digest is the only thing that differs between reports.
    // Returns 0 when no reply came.
    auto report = [&](const std::string& encode) {
        Json::Value b;
        b["mac"] = "02-FC-00-00-00-01";
        b["src"] = "official";
        b["encode"] = encode;
        auto res = http.Post("/client", Json::FastWriter().write(b), kForm);
        return res ? res->status : 0;
    };
    EXPECT_EQ(report(std::string(32, '0')), 400);
    EXPECT_EQ(report(""), 400);
    EXPECT_TRUE(service.store().clientRegistrations().empty());
    // MD5("02-FC-00-00-00-01" "official" "TellaroClient15"), as the client computes it.
    std::string expected = tellaro::testing::runCommand(
        "printf '%s' '02-FC-00-00-00-01officialTellaroClient15' | "
        "md5sum | cut -c1-32");
    // substr removes the newline that ends the command's output.
    EXPECT_EQ(report(expected.substr(0, 32)), 200);
    EXPECT_EQ(service.store().clientRegistrations().size(), 1u);
    // No token needed, and a wrong one does not stop it either.
    EXPECT_EQ(http.Post("/client", "{bad", kForm)->status, 400);
}

TEST_F(WebRefusals, CallStatisticsOfTheOwnAccountAreStored) {
    // A report for another account gets 404; one without userId, or with text where a count
    // belongs, gets 400. The two checks that follow make sure that none of them was stored, under
    // either account.
    EXPECT_EQ(post("/rtpstats", R"({"dest":"800","server":"127.0.0.1","userId":"10002"})").first,
              404);
    EXPECT_EQ(post("/rtpstats", R"({"dest":"800","server":"127.0.0.1"})").first, 400);
    EXPECT_EQ(
        post("/rtpstats", R"({"dest":"800","packet_sent":"many","server":"s","userId":"10001"})")
            .first,
        400);
    EXPECT_TRUE(service.store().callStatistics("10001").empty());
    EXPECT_TRUE(service.store().callStatistics("10002").empty());

    // A negative cum_packet_loss is valid input and must not be refused along with the malformed
    // counts.
    auto ok = post("/rtpstats",
                   R"({"bad":0,"cum_packet_loss":-1,"dest":"800","discarded":0,"outoftime":0,)"
                   R"("packet_recv":250,"packet_sent":251,"recv":40000,"server":"127.0.0.1",)"
                   R"("unavaillable":0,"userId":"10001"})");
    EXPECT_EQ(ok.first, 200);
    EXPECT_EQ(ok.second["result"], Json::Value(true));
    auto stored = service.store().callStatistics("10001");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].dest, "800");
    // The store keeps the report as JSON text, so it is parsed again to look at a single field.
    EXPECT_EQ(parse(stored[0].body)["packet_sent"].asInt(), 251);
    // Without a call to report, only the three texts come.
    EXPECT_EQ(post("/rtpstats", R"({"dest":"","server":"127.0.0.1","userId":"10001"})").first, 200);
}

TEST_F(WebRefusals, TopUpFromThisMachine) {
    // Told on the service's worker thread.
    struct Events : server::StoreListener {
        // Guards topUps, which the worker thread appends to while the test thread reads it.
        std::mutex m;
        std::vector<std::pair<std::string, long long>> topUps;
        void balanceToppedUp(const std::string& a, long long b) override {
            std::lock_guard lock(m);
            topUps.emplace_back(a, b);
        }
        // Returns a copy made under the lock, so the comparison works on a list that no other
        // thread is changing.
        std::vector<std::pair<std::string, long long>> seen() {
            std::lock_guard lock(m);
            return topUps;
        }
    } events;
    service.store().addListener(&events);
    // The amount must be a positive whole number given as a JSON number: zero, -5, the text "100",
    // a missing amount and 1.5 are all refused. An unknown account with a valid amount gets 404
    // instead.
    for (const char* body :
         {R"({"account":"10001","amount":0})", R"({"account":"10001","amount":-5})",
          R"({"account":"10001","amount":"100"})", R"({"account":"10001"})",
          R"({"account":"10001","amount":1.5})", "{bad"}) {
        auto res = http.Post("/admin/topup", body, kForm);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
    }
    EXPECT_EQ(http.Post("/admin/topup", R"({"account":"99999","amount":5})", kForm)->status, 404);
    // Amounts are in hundredths, so the demo balance of 5000 is 50.00 yuan. It must be untouched,
    // and no listener told, after all the refusals.
    EXPECT_EQ(service.store().balance("10001"), 5000);
    EXPECT_TRUE(events.seen().empty());

    // The account is given by its mobile number and no token is sent. The reply carries the new
    // balance, 5000 + 250 = 5250.
    auto res = http.Post("/admin/topup", R"({"account":"13800000001","amount":250})", kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(parse(res->body)["result"].asInt(), 5250);
    // The listener is told the account number, not the mobile number used in the request. There is
    // no waiting here, so the event has to arrive before the reply does.
    EXPECT_EQ(events.seen(), (std::vector<std::pair<std::string, long long>>{{"10001", 5250}}));
    // The service belongs to the fixture and outlives events, so the pointer is withdrawn while
    // the object still exists.
    service.store().removeListener(&events);
}

// ---------------------------------------------------------------- the program

namespace {

// Runs the program to its end; returns the exit status and its standard output.
int runService(const std::string& args, std::string* out = nullptr) {
    int status = 0;
    // The arguments reach the shell as they stand, so callers have to quote paths themselves.
    // Standard error is discarded, which leaves only the program's result line in the text.
    std::string text = tellaro::testing::runCommand(
        std::string("'") + TELLARO_SERVICE_BINARY + "' " + args + " 2>/dev/null", &status);
    if (out) *out = text;
    // A program ended by a signal has no exit status; -1 keeps that apart from the codes 0, 1 and
    // 2 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ServiceProgram, ServesTheClientTakesTopUpsAndStopsCleanly) {
    TempDir dir;
    // The test doesn't create these two folders, so the program has to make them on its first
    // start.
    const std::string db = dir.file("nested/folder/service.db");
    // Web port 0 lets the system choose, so service.port is usable only after start has succeeded.
    // At debug level, the check for leaked passwords further down covers the detailed lines too.
    ServiceProcess service({"--db", db, "--web-port", "0", "--seed-demo", "--log-level", "debug"});
    ASSERT_TRUE(service.start(dir.file("service.log")));

    // The client takes its server and password from global state and not from arguments, so both
    // are set before the first call. checkSession leaves the token in AppSession, from where it is
    // read below.
    tellaro::testing::pointClientAt(service.port);
    AppSession::account.set("13800000001");
    AppSession::password.set("demo1234");
    ServiceClient client;
    Json::Value session = client.checkSession("13800000001");
    EXPECT_EQ(session["number"].asInt(), 10001);
    AppSession::account.set("10001");
    EXPECT_EQ(client.getBalanceText("10001"), "余额: 50.00元");
    const std::string token = AppSession::token.get();
    ASSERT_EQ(token.size(), 48u);

    // The command-line top-up writes the same file while the service runs.
    std::string out;
    // 5000 + 150 = 5150, which the running service must then show as 51.50, read from the shared
    // file.
    EXPECT_EQ(runService("--db '" + db + "' topup 10001 150", &out), 0);
    EXPECT_EQ(out, "account=10001 balance=5150\n");
    EXPECT_EQ(client.getBalanceText("10001"), "余额: 51.50元");
    // The running service passes the other process's top-up on to its listeners.
    const std::string logFile = dir.file("service.log");
    // Waits at most 1500 times 20 ms, about 30 seconds, and leaves as soon as the line appears.
    // Running out of time is not reported here; the check of the log after the stop does that and
    // prints the log with it.
    for (int i = 0; i < 1500; ++i) {
        if (tellaro::testing::readFile(logFile).find("topped up by another process") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The log is read for the checks only after the program has ended, so whatever it wrote while
    // stopping is searched too.
    EXPECT_EQ(service.stop(), 0);
    // The log names requests but never a password or a token.
    const std::string log = tellaro::testing::readFile(dir.file("service.log"));
    EXPECT_NE(log.find("GET /balance/10001 -> 200"), std::string::npos) << log;
    EXPECT_NE(log.find("topped up by another process"), std::string::npos) << log;
    EXPECT_EQ(log.find("demo1234"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);

    // The data stays: a second start finds the accounts and the new balance.
    ServiceProcess again({"--db", db, "--web-port", "0"});
    ASSERT_TRUE(again.start(dir.file("again.log")));
    tellaro::testing::pointClientAt(again.port);
    ServiceClient client2;
    EXPECT_EQ(client2.getBalanceText("10001"), "余额: 51.50元");
    EXPECT_EQ(again.stop(), 0);
}

TEST(ServiceProgram, RefusesBadOptionsAndAnotherRealm) {
    TempDir dir;
    const std::string db = "--db '" + dir.file("s.db") + "' ";
    // Exit status 2 means that the command line itself is wrong; 1 means that it was understood
    // but could not be carried out, as with the unknown account 99999 below.
    EXPECT_EQ(runService(db + "--web-port 70000"), 2);
    EXPECT_EQ(runService(db + "--client-key short"), 2);
    EXPECT_EQ(runService(db + "--log-level loud"), 2);
    EXPECT_EQ(runService(db + "--bogus"), 2);
    EXPECT_EQ(runService(db + "--limit bogus=1"), 2);
    EXPECT_EQ(runService(db + "--limit web-connections=0"), 2);
    EXPECT_EQ(runService(db + "--limit web-connections"), 2);
    EXPECT_EQ(runService(db + "--limit head-timeout-ms=ten"), 2);
    EXPECT_EQ(runService(db + "topup 10001"), 2);
    // The last run depends on this one. It is the only run with --seed-demo, and although its
    // amount of 0 is refused, the demo accounts must be in the file afterwards.
    EXPECT_EQ(runService(db + "--seed-demo topup 10001 0"), 2);
    EXPECT_EQ(runService(db + "topup 99999 100"), 1);
    EXPECT_EQ(runService(db + "--realm other topup 10001 100"), 1) << "made for realm tellaro";
    std::string out;
    EXPECT_EQ(runService(db + "topup demo@tellaro.example 1", &out), 0);
    // The seeded 5000 plus 1. Had the run with the other realm added its 100, this would be 5101.
    EXPECT_EQ(out, "account=10001 balance=5001\n");
}

TEST(ServiceProgram, PortInUseIsAStartFailure) {
    TempDir dir;
    // Holds a port in this process for the whole test, so the second service is certain to find it
    // taken.
    LocalService busy;
    ServiceProcess second({"--db", dir.file("s.db"), "--web-port", std::to_string(busy.port())});
    EXPECT_FALSE(second.start(dir.file("err.log")));
    // The program has already ended by itself; stop then reports its exit status, 1 for a failed
    // start.
    EXPECT_EQ(second.stop(), 1);
}
