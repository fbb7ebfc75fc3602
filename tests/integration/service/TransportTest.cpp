// The transport's bytes on the wire, its automatic sign-in and its failures, against a raw TCP
// listener that records what arrives and answers from a script.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "LocalService.h"
#include "RawHttpListener.h"
#include "TestUtil.h"
#include "core/AppState.h"
#include "service/ServiceTransport.h"

using namespace tellaro;
using tellaro::testing::RawHttpListener;
using tellaro::testing::RecordedRequest;
using tellaro::testing::u8s;

namespace {

// Each test gets a listener of its own and queues the answers before it makes the requests. The
// time-outs belong to ServiceTransport as a whole, not to one object, so they are saved and put
// back to keep a shortened value out of later tests.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tellaro::testing::pointClientAt(listener.port());
        // The automatic sign-in after a 403 takes these two from the session; they turn up again
        // in the body of its request.
        AppSession::account.set("acct");
        AppSession::password.set("pw");
        saved = ServiceTransport::timeouts();
    }
    void TearDown() override { ServiceTransport::setTimeouts(saved); }

    RawHttpListener listener;
    TransportTimeouts saved;
};

// The integer zero is the transport's mark for "no body". A null value and an empty object are
// different: they are sent as "null" and "{}".
Json::Value noBody() {
    return Json::Value(0);
}

}  // namespace

TEST_F(TransportTest, SignInBodyIsCompactJsonWithPasswordFirstAndNoNewline) {
    ServiceTransport transport;
    listener.respond(200, R"({"result":"tok"})");
    // The password contains a quotation mark, so the expected body shows it escaped, while the
    // result is the bare token without its JSON.
    EXPECT_EQ(transport.signIn("10001", "se\"cret"), "tok");

    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.requestLine(), "POST /security HTTP/1.1");
    EXPECT_EQ(r.body, R"({"password":"se\"cret","username":"10001"})");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("User-Agent"), "NOVU");
    EXPECT_EQ(r.header("Accept"), "application/json");
    // The sign-in is the request that obtains a token, so it carries none.
    EXPECT_FALSE(r.hasHeader("TOKEN"));
    // An Expect header would have the client wait for an interim answer before it sends the body.
    EXPECT_FALSE(r.hasHeader("Expect"));
}

TEST_F(TransportTest, RequestSendsTokenLineAndBodyInUtf8WithoutNewline) {
    ServiceTransport transport;
    // Set after the transport is built, because building one puts the token back to "NO".
    AppSession::token.set("abc123");
    listener.respond(200, R"({"result":1})");
    Json::Value body(Json::objectValue);
    body["name"] = "张三";  // two GBK characters: four bytes
    body["number"] = "800";
    // Guards the test itself: the literal has to be in GBK, two bytes a character. In UTF-8 it
    // would have six bytes, and the conversion would go untested.
    ASSERT_EQ(std::string("张三").size(), 4u);

    Json::Value answer = transport.request("/contact", "POST", body);
    EXPECT_EQ(answer["result"].asInt(), 1);

    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.requestLine(), "POST /contact HTTP/1.1");
    // Searched in the raw header text because the exact spelling counts: no space after the colon,
    // on a line of its own.
    EXPECT_NE(r.head.find("\r\nTOKEN:abc123\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, u8s(u8R"({"name":"张三","number":"800"})"));
    // The six UTF-8 bytes of the two characters, exactly.
    EXPECT_NE(r.body.find("\xE5\xBC\xA0\xE4\xB8\x89"), std::string::npos);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
}

// PUT never appears in the request line: the verb moves into the body as a prefix, followed by the
// JSON just as it is, without form encoding.
TEST_F(TransportTest, PutGoesOutAsPostWithMethodPrefix) {
    ServiceTransport transport;
    listener.respond(200, R"({"result":true})");
    Json::Value body(Json::objectValue);
    body["id"] = "7";
    transport.request("/contact", "PUT", body);
    auto r = listener.requests().at(0);
    EXPECT_EQ(r.requestLine(), "POST /contact HTTP/1.1");
    EXPECT_EQ(r.body, R"(_method=PUT&{"id":"7"})");
}

TEST_F(TransportTest, GetAndDeleteWithTheIntegerZeroCarryNoBody) {
    ServiceTransport transport;
    for (const char* verb : {"GET", "DELETE"}) {
        listener.respond(200, R"({"result":true})");
        transport.request("/contact/17", verb, noBody());
    }
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine(), "GET /contact/17 HTTP/1.1");
    EXPECT_EQ(requests[1].requestLine(), "DELETE /contact/17 HTTP/1.1");
    for (const auto& r : requests) {
        // The raw bytes equal to the header part mean that nothing was sent after it, which an
        // empty parsed body alone would not show.
        EXPECT_EQ(r.raw, r.head) << "no byte after the blank line";
        EXPECT_TRUE(r.body.empty());
        // Accepts either no Content-Length at all or one of 0.
        EXPECT_FALSE(r.hasHeader("Content-Length") && r.header("Content-Length") != "0");
        EXPECT_NE(r.head.find("\r\nTOKEN:NO\r\n"), std::string::npos);
    }
}

// Only the integer zero suppresses the body; values that merely look empty are written out as
// JSON.
TEST_F(TransportTest, NullAndEmptyObjectBodiesAreSent) {
    ServiceTransport transport;
    listener.respond(200, "{}");
    listener.respond(200, "{}");
    transport.request("/x", "POST", Json::Value());
    transport.request("/x", "POST", Json::Value(Json::objectValue));
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "null");
    EXPECT_EQ(requests[1].body, "{}");
}

// One answer of more than 50000 bytes is read twice, first as respond() frames it and then in
// chunks, and has to arrive complete both times.
TEST_F(TransportTest, LongAnswersAreReadWhole) {
    ServiceTransport transport;
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 2000; ++i) {
        Json::Value c(Json::objectValue);
        c["id"] = i;
        c["name"] = "contact " + std::to_string(i);
        list.append(c);
    }
    Json::Value whole(Json::objectValue);
    whole["result"] = list;
    const std::string text = Json::FastWriter().write(whole);
    // Makes sure that the answer really is long, so that the test cannot quietly turn into one
    // about a short answer.
    ASSERT_GT(text.size(), 50000u);
    listener.respond(200, text);
    // The same answer in chunks of 700 bytes.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is its length in hexadecimal, a line end, the data and another line end: 700
    // bytes are announced as "2bc". The last piece may be shorter, and its own size is used.
    for (size_t off = 0; off < text.size(); off += 700) {
        std::string piece = text.substr(off, 700);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // A chunk of length zero marks the end of the answer; without it the client would go on
    // waiting for more.
    chunked += "0\r\n\r\n";
    listener.respondRaw(chunked);

    for (int round = 0; round < 2; ++round) {
        Json::Value answer = transport.request("/contact/1", "GET", noBody());
        ASSERT_TRUE(answer.isObject()) << round;
        ASSERT_EQ(answer["result"].size(), 2000u);
        // The last entry is looked at, since an answer that lost its tail would show it there
        // first.
        EXPECT_EQ(answer["result"][1999]["name"].asString(), "contact 1999");
    }
}

// The complete recovery from a 403: the request goes out with TOKEN:NO, the sign-in brings tok-1,
// and the same request is repeated with it. The caller sees only the final answer.
TEST_F(TransportTest, ForbiddenSignsInAdoptsTheTokenAndRepeatsTheRequest) {
    ServiceTransport transport;
    EXPECT_EQ(AppSession::token.get(), "NO");
    listener.respond(403, "");
    listener.respond(200, R"({"result":"tok-1"})");
    listener.respond(200, R"({"result":1234})");
    Json::Value answer = transport.request("/balance/acct", "GET", noBody());
    EXPECT_EQ(answer["result"].asInt(), 1234);
    EXPECT_EQ(AppSession::token.get(), "tok-1");

    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].requestLine(), "GET /balance/acct HTTP/1.1");
    EXPECT_NE(requests[0].head.find("\r\nTOKEN:NO\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].requestLine(), "POST /security HTTP/1.1");
    // The account and password are those SetUp put into the session; the caller of request() did
    // not pass them.
    EXPECT_EQ(requests[1].body, R"({"password":"pw","username":"acct"})");
    EXPECT_EQ(requests[2].requestLine(), "GET /balance/acct HTTP/1.1");
    EXPECT_NE(requests[2].head.find("\r\nTOKEN:tok-1\r\n"), std::string::npos);
}

// When the automatic sign-in is refused, the caller gets the code as an object with "result" as
// its only member, the shape of an ordinary answer. The original request is not repeated.
TEST_F(TransportTest, RefusedAutomaticSignInReturnsTheCodeAndKeepsTheToken) {
    for (const char* code : {"NO_MOBILEUSER", "NO_EMAILUSER", "ERROR_PWD", "NOUSER"}) {
        ServiceTransport transport;
        // The listener keeps counting across the rounds, so each round measures from its own
        // start: one request answered with 403 and one sign-in make two.
        size_t before = listener.requestCount();
        listener.respond(403, "");
        listener.respond(200, std::string(R"({"result":")") + code + "\"}");
        Json::Value answer = transport.request("/balance/acct", "GET", noBody());
        ASSERT_TRUE(answer.isObject()) << code;
        EXPECT_EQ(answer.getMemberNames().size(), 1u);
        EXPECT_EQ(answer["result"].asString(), code);
        EXPECT_EQ(AppSession::token.get(), "NO") << code;
        EXPECT_EQ(listener.requestCount(), before + 2) << "no retry after " << code;
    }
}

TEST_F(TransportTest, UnusableSignInAnswerGivesNull) {
    // Each sign-in answer that brings no token: the exchange gives the null value, no retry.
    const std::vector<std::string> signInAnswers = {R"({"result":""})", R"({"result":5})",
                                                    R"({"other":"x"})", "not json",
                                                    R"({"result":"bad\r\nX-Injected: 1"})"};
    // In the last answer the JSON escapes decode to a real line break. A token is written into a
    // header line, so one that contains a line break cannot be used.
    for (const std::string& signInAnswer : signInAnswers) {
        ServiceTransport transport;
        size_t before = listener.requestCount();
        listener.respond(403, "");
        listener.respond(200, signInAnswer);
        // Null here, unlike the object that a refusal code gives, so a caller can tell a refusal
        // from an exchange that failed.
        EXPECT_TRUE(transport.request("/balance/acct", "GET", noBody()).isNull()) << signInAnswer;
        EXPECT_EQ(listener.requestCount(), before + 2) << signInAnswer;
        EXPECT_EQ(AppSession::token.get(), "NO");
    }
}

TEST_F(TransportTest, SecondForbiddenIsReturnedAsItIsWithoutThirdAttempt) {
    ServiceTransport transport;
    listener.respond(403, "");
    listener.respond(200, R"({"result":"tok-2"})");
    listener.respond(403, R"({"error":"still no"})");
    // Queued so that a third attempt would get an answer and show up in the count as a fourth
    // request.
    listener.respond(200, R"({"result":"never asked"})");
    Json::Value answer = transport.request("/contact/acct", "GET", noBody());
    // The body of the second 403 is parsed and handed over like any other answer.
    EXPECT_EQ(answer["error"].asString(), "still no");
    EXPECT_EQ(listener.requestCount(), 3u);
}

// The two calls report a failed connection differently: request() with the null value, signIn()
// with an empty string.
TEST_F(TransportTest, NothingListeningGivesNull) {
    tellaro::testing::pointClientAt(tellaro::testing::unusedPort());
    ServiceTransport transport;
    EXPECT_TRUE(transport.request("/balance/acct", "GET", noBody()).isNull());
    EXPECT_EQ(transport.signIn("a", "b"), "");
}

TEST_F(TransportTest, ServiceThatNeverAnswersTimesOut) {
    TransportTimeouts shortOnes;
    shortOnes.stall = std::chrono::seconds(1);
    shortOnes.total = std::chrono::milliseconds(4000);
    // Set before the transport is built; TearDown brings the saved values back.
    ServiceTransport::setTimeouts(shortOnes);
    ServiceTransport transport;
    // One silent answer for each of the two calls below.
    listener.hang();
    listener.hang();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport.request("/balance/acct", "GET", noBody()).isNull());
    EXPECT_EQ(transport.signIn("a", "b"), "");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Bounded, not a speed goal: without the time-outs these calls would never return.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    // Each call was sent once: a time-out leads neither to a repetition nor to an automatic
    // sign-in.
    EXPECT_EQ(listener.requestCount(), 2u);
}

// What decides is whether the body parses to a JSON object. Broken JSON, an empty body, an answer
// cut short and bytes that are not HTTP all give something that is not an object.
TEST_F(TransportTest, ErrorStatusesAndGarbageGiveNoObject) {
    ServiceTransport transport;
    AppSession::token.set("t");
    struct Case {
        std::string raw;
        bool object;
    };
    const std::vector<Case> cases = {
        {RawHttpListener::answer(500, "<html>Internal error</html>", "text/html"), false},
        {RawHttpListener::answer(200, "garbage{", "text/plain"), false},
        {RawHttpListener::answer(200, R"({"result": [1, 2)"), false},
        {RawHttpListener::answer(200, ""), false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":", false},  // cut short
        {"this is not HTTP at all\r\n\r\n", false},
        // The status is not examined: a JSON answer with 500 is still an answer.
        {RawHttpListener::answer(500, R"({"result":false})"), true},
    };
    for (const Case& c : cases) {
        listener.respondRaw(c.raw);
        Json::Value answer = transport.request("/contact/17", "DELETE", noBody());
        EXPECT_EQ(answer.isObject(), c.object) << c.raw;
    }
    // With the listener closed the same transport has to cope with a refused connection after all
    // the exchanges before it.
    listener.close();
    EXPECT_TRUE(transport.request("/contact/17", "DELETE", noBody()).isNull());
}

// Requests run at the same time on one transport while the token changes under them.
TEST(TransportConcurrency, ParallelRequestsAgainstTheLocalService) {
    tellaro::testing::LocalService service;
    service.pointClientHere();
    AppSession::account.set("10001");
    AppSession::password.set("demo1234");
    // One transport shared by the four threads; a transport for each thread would not test its use
    // by several at once.
    ServiceTransport transport;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                Json::Value answer = transport.request("/balance/10001", "GET", Json::Value(0));
                // The types are checked before the value is read, because an exception that leaves
                // a thread's function would end the whole test program.
                if (answer.isObject() && answer["result"].isInt() &&
                    answer["result"].asInt() == 5000)
                    ++good;
                // Happens at i = 0, 4 and 8, so three times in each thread. The token is shared,
                // so a reset by one thread also hits requests of the others.
                if (i % 4 == 0) ServiceTransport::resetToken();
            }
        });
    }
    // The threads use the transport and the service by reference, so they have to end before
    // either is destroyed.
    for (auto& th : threads) th.join();
    // A reset only costs the next request a sign-in; every request gets its answer.
    EXPECT_EQ(good.load(), 40);
}

// ---------------------------------------------------------------- redirections

namespace {

// Builds a redirection with an empty body that announces the close of the connection. The reason
// phrase is the same for every status, as only the number and the Location matter.
std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

// Redirections to the same host and port are followed with the method, the body and the token;
// anything else is not followed, and nothing reaches the other place.
TEST_F(TransportTest, RedirectionsAreFollowedOnlyToTheSameHostAndPort) {
    // The listener's own address in full, so that absolute locations are tested beside relative
    // ones.
    const std::string self = "http://127.0.0.1:" + std::to_string(listener.port());
    // Another host on the same port, and another port on the same host, that record what comes.
    RawHttpListener otherHost("127.0.0.2", listener.port());
    RawHttpListener otherPort;
    const std::string elsewhereHost = "http://127.0.0.2:" + std::to_string(listener.port());
    const std::string elsewherePort = "http://127.0.0.1:" + std::to_string(otherPort.port());
    struct Case {
        int status;
        std::string location;
        std::string verb;  // "SIGNIN" for the sign-in
        bool followed;
        std::string secondLine;  // the request line that follows
        bool bodyKept;
    };
    // PUT is expected to arrive as POST because that is how it was first sent. A 302 keeps the
    // method and the body, while 303 turns the POST into a GET without one. The address is
    // compared as written: localhost, another scheme, or a user name in front of the host is
    // enough for the redirection not to be followed.
    const std::vector<Case> cases = {
        {301, "/api/balance/10001", "GET", true, "GET /api/balance/10001 HTTP/1.1", false},
        {302, self + "/api/security", "SIGNIN", true, "POST /api/security HTTP/1.1", true},
        {302, "/api/contact", "POST", true, "POST /api/contact HTTP/1.1", true},
        {307, self + "/api/contact", "PUT", true, "POST /api/contact HTTP/1.1", true},
        {308, "/api/contact/5", "DELETE", true, "DELETE /api/contact/5 HTTP/1.1", false},
        {303, "/api/done", "POST", true, "GET /api/done HTTP/1.1", false},
        {302, elsewhereHost + "/api/security", "SIGNIN", false, "", false},
        {302, elsewherePort + "/api/contact", "POST", false, "", false},
        {301, "http://localhost:" + std::to_string(listener.port()) + "/x", "GET", false, "",
         false},
        {302, "https://127.0.0.1:" + std::to_string(listener.port()) + "/x", "SIGNIN", false, "",
         false},
        {302, "http://user:pw@127.0.0.1:" + std::to_string(listener.port()) + "/x", "GET", false,
         "", false},
    };
    AppSession::token.set("secret-token");
    Json::Value body(Json::objectValue);
    body["name"] = "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.verb + " -> " + c.location);
        const size_t before = listener.requestCount();
        listener.respondRaw(redirect(c.status, c.location));
        // A second answer is queued only where a second request is expected; a leftover one would
        // be taken by the next case.
        if (c.followed) listener.respond(200, R"({"result":"tok"})");
        ServiceTransport transport;
        // Needed once more in each round, because the transport just built has put the token back
        // to "NO".
        AppSession::token.set("secret-token");
        std::string result;
        if (c.verb == "SIGNIN") {
            result = transport.signIn("10001", "demo1234");
        } else {
            const std::string path = c.verb == "DELETE" ? "/contact/5"
                                     : c.verb == "GET"  ? "/balance/10001"
                                                        : "/contact";
            Json::Value answer = transport.request(
                path, c.verb, c.verb == "GET" || c.verb == "DELETE" ? noBody() : body);
            // A null answer leaves the string empty, so a refused redirection looks the same for
            // request() as for signIn().
            if (answer.isObject()) result = answer["result"].asString();
        }
        auto requests = listener.requests();
        if (!c.followed) {
            EXPECT_EQ(result, "");
            EXPECT_EQ(requests.size(), before + 1);
            continue;
        }
        EXPECT_EQ(result, "tok");
        ASSERT_EQ(requests.size(), before + 2);
        const RecordedRequest& first = requests[before];
        const RecordedRequest& second = requests[before + 1];
        EXPECT_EQ(second.requestLine(), c.secondLine);
        if (c.bodyKept) {
            // Compared with the first request and not with a fixed text, so for PUT the _method
            // prefix has to survive the redirection too.
            EXPECT_EQ(second.body, first.body);
            EXPECT_FALSE(second.body.empty());
        } else {
            EXPECT_TRUE(second.body.empty());
        }
        // Holds for the sign-in as well, which sends no token either time.
        EXPECT_EQ(second.header("TOKEN"), first.header("TOKEN"));
    }
    EXPECT_EQ(otherHost.requestCount(), 0u) << "nothing reaches another host";
    EXPECT_EQ(otherPort.requestCount(), 0u) << "nothing reaches another port";
}

TEST_F(TransportTest, RedirectionLoopsEnd) {
    for (int i = 0; i < 20; ++i) listener.respondRaw(redirect(302, "/again"));
    ServiceTransport transport;
    EXPECT_EQ(transport.signIn("10001", "demo1234"), "");
    // The first request plus as many redirections as are followed. The 20 queued answers have to
    // outnumber that total, so that the count shows the limit and not the end of the script.
    EXPECT_EQ(listener.requestCount(), 1u + ServiceTransport::kMaxRedirections);
}

// The web service behind a load balancer that sends every request to "/lb" + its address first:
// the whole exchange (the 403, the automatic sign-in, the retry) gets through.
TEST(TransportRedirections, ServiceBehindARedirectingBalancer) {
    tellaro::testing::LocalService service;
    httplib::Server balancer;
    // Sees each request twice: "/contact" is sent on to "/lb/contact", and when the client comes
    // back with that path the request is passed to the real service.
    auto relay = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/lb/", 0) != 0) {
            // GET and the other methods get different statuses; with 302 the client has to keep
            // the method and the body, or the sign-in would not get through.
            res.status = req.method == "GET" ? 301 : 302;
            // The target includes the query, and the location has no host, so it leads back to the
            // balancer itself, the one place the client follows to.
            res.set_header("Location", "/lb" + req.target);
            return;
        }
        httplib::Client upstream("127.0.0.1", service.port());
        httplib::Headers headers;
        // Handed on because the service recognises the session by it; without the token the
        // repeated request would meet a 403 again.
        if (req.has_header("TOKEN")) headers.emplace("TOKEN", req.get_header_value("TOKEN"));
        // Takes off the three characters of "/lb", so "/lb/contact" becomes "/contact".
        const std::string target = req.target.substr(3);
        httplib::Result r = req.method == "GET" ? upstream.Get(target.c_str(), headers)
                            : req.method == "DELETE"
                                ? upstream.Delete(target.c_str(), headers)
                                : upstream.Post(target.c_str(), headers, req.body,
                                                "application/x-www-form-urlencoded");
        if (!r) {
            res.status = 502;
            return;
        }
        // The status is copied so that the service's 403 reaches the client and starts the
        // automatic sign-in.
        res.status = r->status;
        res.set_content(r->body, "application/json");
    };
    // Three verbs are enough, as the client sends PUT as a POST.
    balancer.Get(".*", relay);
    balancer.Post(".*", relay);
    balancer.Delete(".*", relay);
    // Binding comes before the thread starts, so the port is known here while listening goes on in
    // the background.
    const int port = balancer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { balancer.listen_after_bind(); });
    while (!balancer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    tellaro::testing::pointClientAt(port);
    AppSession::account.set("13800000001");
    AppSession::password.set("demo1234");
    ServiceTransport transport;
    // Begins without a valid token, so this one call covers the 403, the sign-in and the retry,
    // each of them redirected once.
    Json::Value session = transport.request("/session/13800000001.json", "GET", noBody());
    EXPECT_EQ(session["number"].asInt(), 10001) << session.toStyledString();
    Json::Value added = transport.request("/contact", "POST", [] {
        Json::Value b(Json::objectValue);
        b["belongs"] = "10001";
        b["name"] = "Balancer";
        b["number"] = "800";
        b["type"] = "home";
        return b;
    }());
    EXPECT_TRUE(added["result"].isIntegral());
    // Read from the store directly: exactly one contact shows that the POST body came through and
    // that the redirection did not add it twice.
    EXPECT_EQ(service.store().contacts("10001").size(), 1u);
    // Stopping makes listen_after_bind return, which lets the join finish; a thread destroyed
    // without being joined would end the program.
    balancer.stop();
    serving.join();
}
