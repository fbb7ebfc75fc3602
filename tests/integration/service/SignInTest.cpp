// The sign-in thread and the client registration against the real local service over loopback
// (and a scripted listener for the answers the local service never gives).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "LocalService.h"
#include "RawHttpListener.h"
#include "TestUtil.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "platform/Thread.h"
#include "platform/testing/MessageBoxRecorder.h"
#include "service/Encoding.h"
#include "service/ServiceClient.h"
#include "service/SignIn.h"
#include "system/SystemProbes.h"

using namespace tellaro;
using tellaro::testing::LocalService;
using tellaro::testing::MessageBoxRecorder;
using tellaro::testing::RawHttpListener;

namespace {

// The login view as the sign-in thread sees it.
class FakeOwner : public SignInOwner {
  public:
    // The setters run on whichever thread executes signInThread, while the test reads the results
    // from its own, so the caption and the input history are guarded by m_.
    void setAccountCaption(const std::string& account) override {
        std::lock_guard lock(m_);
        caption_ = account;
    }
    void setInputsVisible(bool show) override {
        std::lock_guard lock(m_);
        // Each call is appended instead of overwriting the last, so a test can check the order:
        // {false, true} is a sign-in that began and went back to idle, {false} alone one that
        // still shows its signing-in look.
        inputs_.push_back(show);
    }
    void startAnimationTimer() override { timerRunning_ = true; }
    void stopAnimationTimer() override { timerRunning_ = false; }
    // The value only has to be recognisable: expectRefusedWith looks for the same 4242 in the
    // recorded box, which shows that the box was given this owner.
    WindowHandle messageBoxOwner() const override { return WindowHandle{4242}; }

    std::string caption() const {
        std::lock_guard lock(m_);
        return caption_;
    }
    // Returns a copy taken under the lock, so the caller can compare it while the sign-in thread
    // goes on appending.
    std::vector<bool> inputs() const {
        std::lock_guard lock(m_);
        return inputs_;
    }
    bool timerRunning() const { return timerRunning_; }

  private:
    mutable std::mutex m_;
    std::string caption_;
    std::vector<bool> inputs_;
    std::atomic<bool> timerRunning_{false};
};

// Takes the place of the real registration and accepts every request. Its fields have no lock: the
// tests read them after they have seen the sign-in's result.
class FakeRegistrar : public AccountRegistrar {
  public:
    bool registerAccount(int expires) override {
        calls.push_back(expires);
        // Captured at the moment of the call, since reading the account afterwards could not show
        // whether the account number had replaced the typed name before the registration began.
        accountAtRegistration = AppSession::account.get();
        return true;
    }
    std::vector<int> calls;
    std::string accountAtRegistration;
};

// Runs signInThread against a LocalService. The client is installed through a global pointer and
// the account, password and signing-in flag are process-wide, so SetUp and TearDown have to put
// them in order around each test.
class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service.pointClientHere();
        setServiceClient(&client);
        // A successful sign-in leaves the flag set until the registration's outcome arrives, which
        // does not happen here, so an earlier test may have left it true.
        AppState::signingIn = false;
    }
    // The fixture's members are destroyed after TearDown, so the global pointer is cleared while
    // the client it refers to still exists.
    void TearDown() override { setServiceClient(nullptr); }

    // Types the account and password as the login view does, and runs the thread's body.
    int signIn(const std::string& account, const std::string& password) {
        // The thread's body runs on the calling thread and its result is returned: 0 when it went
        // on to register, -1 when it ended before that. A test that expects a question queues the
        // answer before calling.
        AppSession::account.set(account);
        AppSession::password.set(password);
        return signInThread(*owner, registrar);
    }

    // Checks everything a refusal has to leave behind. It needs a fresh owner and an emptied
    // recorder, because both accumulate. A failed ASSERT here leaves only this helper, and the
    // calling test carries on.
    void expectRefusedWith(const char* text, const std::string& typed) {
        auto boxes = boxesShown.boxes();
        ASSERT_EQ(boxes.size(), 1u) << typed;
        EXPECT_EQ(boxes[0].text, text) << typed;
        EXPECT_EQ(boxes[0].caption, "Tellaro");
        EXPECT_EQ(boxes[0].flags, mb::Ok);
        EXPECT_EQ(boxes[0].owner, WindowHandle{4242});
        EXPECT_EQ(owner->caption(), typed);
        EXPECT_EQ(owner->inputs(), (std::vector<bool>{false, true})) << "back to the idle look";
        EXPECT_FALSE(owner->timerRunning());
        EXPECT_FALSE(AppState::signingIn.load());
        EXPECT_TRUE(registrar.calls.empty());
        EXPECT_EQ(AppSession::account.get(), typed) << "the typed name stays";
    }

    LocalService service;
    ServiceClient client;
    MessageBoxRecorder boxesShown;
    // Held by pointer so that a test with several sign-ins can swap in a new one; the history of
    // inputs has no reset.
    std::unique_ptr<FakeOwner> owner = std::make_unique<FakeOwner>();
    FakeRegistrar registrar;
};

}  // namespace

// The success path with its values: 13800000001 is typed, the service knows it as 10001, and the
// session's account is 10001 by the time the registrar is called. The caption keeps what was
// typed.
TEST_F(SignInTest, MobileNumberSignsInAsTheAccountNumberAndRegisters) {
    EXPECT_EQ(signIn("13800000001", "demo1234"), 0);
    EXPECT_EQ(boxesShown.count(), 0u);
    EXPECT_EQ(AppSession::account.get(), "10001");
    // Comparing the whole vector checks the expiry of 300 and also that the registration was asked
    // for exactly once.
    EXPECT_EQ(registrar.calls, std::vector<int>{300});
    EXPECT_EQ(registrar.accountAtRegistration, "10001");
    EXPECT_EQ(owner->caption(), "13800000001");
    // The view keeps its signing-in look until the registration's outcome reaches the window.
    EXPECT_EQ(owner->inputs(), std::vector<bool>{false});
    EXPECT_TRUE(owner->timerRunning());
    EXPECT_TRUE(AppState::signingIn.load());
}

// The second account gives a different number from the test above, so 10002 has to come from the
// lookup of this address.
TEST_F(SignInTest, EmailSignsInToo) {
    EXPECT_EQ(signIn("second@tellaro.example", "second5678"), 0);
    EXPECT_EQ(AppSession::account.get(), "10002");
}

// The wording depends on the form of what was typed: an unknown mobile number, an unknown e-mail
// address and an unknown name each have their own text. The fourth row is a known number with an
// empty password, which counts as a wrong password and not as an unbound number.
TEST_F(SignInTest, EachRefusalShowsItsBox) {
    struct Case {
        const char* account;
        const char* password;
        const char* text;
    };
    const Case cases[] = {
        {"13900000009", "x", "您输入手机号未绑定,绑定前您只能用Tellaro号登陆！"},
        {"nobody@tellaro.example", "x", "您输入Email邮箱未绑定,绑定前您只能用Tellaro号登陆！"},
        {"10001", "wrong", "您输入的用户名密码不匹配，请检查后重新输入！"},
        {"13800000001", "", "您输入的用户名密码不匹配，请检查后重新输入！"},
        {"nosuchuser", "x", "您输入的用户名不存在！"},
    };
    for (const Case& c : cases) {
        // Without a cleared recorder and a new owner the second row would find two boxes and the
        // inputs {false, true, false, true}.
        boxesShown.clear();
        owner = std::make_unique<FakeOwner>();
        EXPECT_EQ(signIn(c.account, c.password), -1) << c.account;
        expectRefusedWith(c.text, c.account);
    }
}

TEST_F(SignInTest, UnreachableServiceShowsConnectionFailure) {
    // Replaces the address set in SetUp; the local service keeps running but is not asked.
    tellaro::testing::pointClientAt(tellaro::testing::unusedPort());
    EXPECT_EQ(signIn("10001", "demo1234"), -1);
    expectRefusedWith("与服务器连接失败！", "10001");
}

// A stored registration makes the account look signed in elsewhere. Answering OK has to remove it
// first and then go on to register, with the question as the only box.
TEST_F(SignInTest, SessionElsewhereAndOkPushesItOut) {
    struct Events : server::StoreListener {
        std::atomic<int> deleted{0};
        void sessionDeleted(const std::string&,
                            const std::vector<server::SipRegistration>& removed) override {
            // Adds up the registrations removed, not the calls, so the 1 expected below means that
            // one stored session went.
            deleted += static_cast<int>(removed.size());
        }
    } events;
    service.store().addListener(&events);
    // Stored under 10001 although the mobile number is typed below, so the check has to get from
    // one to the other. The expiry lies 300 seconds ahead, which keeps the registration active for
    // the length of the test.
    service.store().saveRegistration(
        {"10001", "sip:10001@127.0.0.1:41000", std::time(nullptr) + 300, "127.0.0.1:41000"});
    // Queued beforehand because signIn asks its question on this same thread, which leaves the
    // test no moment to answer in.
    boxesShown.queueAnswer(mb::IdOk);

    EXPECT_EQ(signIn("13800000001", "demo1234"), 0);
    auto boxes = boxesShown.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "您的账号在其他地方已登录，是否强制登陆?");
    EXPECT_EQ(boxes[0].caption, "Tellaro");
    EXPECT_EQ(boxes[0].flags, mb::OkCancel | mb::IconWarning);
    EXPECT_EQ(events.deleted.load(), 1);
    EXPECT_TRUE(service.store().activeRegistrations("10001").empty());
    EXPECT_EQ(registrar.calls, std::vector<int>{300});
    // The listener is a local of this test while the store belongs to the fixture and outlives it,
    // so it has to be taken out before it goes out of scope.
    service.store().removeListener(&events);
}

// The account number is stored before the question is asked, so a cancelled sign-in still leaves
// 10001 in the session. For that reason expectRefusedWith, which wants the typed name back, does
// not fit here.
TEST_F(SignInTest, SessionElsewhereAndCancelKeepsItButTheAccountNumberIsLearnt) {
    service.store().saveRegistration(
        {"10001", "sip:10001@127.0.0.1:41000", std::time(nullptr) + 300, "127.0.0.1:41000"});
    boxesShown.queueAnswer(mb::IdCancel);

    EXPECT_EQ(signIn("demo@tellaro.example", "demo1234"), -1);
    EXPECT_EQ(boxesShown.count(), 1u);
    EXPECT_EQ(service.store().activeRegistrations("10001").size(), 1u) << "nothing deleted";
    EXPECT_EQ(AppSession::account.get(), "10001");
    EXPECT_TRUE(registrar.calls.empty());
    EXPECT_EQ(owner->inputs(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(owner->timerRunning());
    EXPECT_FALSE(AppState::signingIn.load());
}

TEST_F(SignInTest, RunsOnAWorkerThreadWithItsBoxesOnTheWindowThread) {
    service.store().saveRegistration(
        {"10001", "sip:10001@127.0.0.1:41000", std::time(nullptr) + 300, "127.0.0.1:41000"});
    boxesShown.queueAnswer(mb::IdOk);
    AppSession::account.set("10001");
    AppSession::password.set("demo1234");
    // The sign-in returns 0 or -1, so 99 means it has not finished. Declared before the worker,
    // the variable is destroyed after it, which matters because the lambda writes to it by
    // reference.
    std::atomic<int> result{99};
    WorkerThread worker;
    ASSERT_TRUE(worker.start([&](const StopToken&) { result = signInThread(*owner, registrar); },
                             "sign-in"));
    ASSERT_TRUE(boxesShown.waitForCount(1, std::chrono::seconds(30)));
    // The test thread plays the window thread and processes its events while the worker runs. 3000
    // turns of 10 ms give it about 30 seconds before the check below fails.
    for (int i = 0; i < 3000 && result == 99; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(registrar.calls, std::vector<int>{300});
}

// Answers the local service never gives: scripted.
class ScriptedSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        tellaro::testing::pointClientAt(listener.port());
        setServiceClient(&client);
        AppSession::account.set("13800000001");
        AppSession::password.set("pw");
    }
    void TearDown() override { setServiceClient(nullptr); }
    // The session check meets 403, signs in, and gets `answer` on the retry.
    void sessionAnswer(const std::string& answer) {
        // The answers are handed out in the order they were queued: the 403 to the session check,
        // the token to the sign-in, `answer` to the repeated check. A test with a further request,
        // such as a deletion, queues its answer after this call.
        listener.respond(403, "");
        listener.respond(200, R"({"result":"tok"})");
        listener.respond(200, answer);
    }

    RawHttpListener listener;
    ServiceClient client;
    MessageBoxRecorder boxesShown;
    std::unique_ptr<FakeOwner> owner = std::make_unique<FakeOwner>();
    FakeRegistrar registrar;
};

// The account number has to be a non-zero integer: 0, a missing number and the string "1234" all
// end in the same box, and the typed name is left in place.
TEST_F(ScriptedSignIn, NoAccountNumberMeansNotBound) {
    for (const char* answer :
         {R"({"number":0})", R"({"result":false})", R"({"result":false,"number":"1234"})"}) {
        boxesShown.clear();
        // Each round queues three answers and uses up three, so nothing is left over to shift the
        // next round's script.
        sessionAnswer(answer);
        EXPECT_EQ(signInThread(*owner, registrar), -1) << answer;
        ASSERT_EQ(boxesShown.count(), 1u);
        EXPECT_EQ(boxesShown.boxes()[0].text,
                  "您输入的Email或者手机号未绑定,绑定前您只能用Tellaro号登陆！");
        EXPECT_EQ(AppSession::account.get(), "13800000001");
    }
}

// A refusal code in "result" takes precedence over the number beside it: the 5 leads neither to a
// question nor to a registration.
TEST_F(ScriptedSignIn, RefusalCodeFromTheSessionCheckItself) {
    sessionAnswer(R"({"result":"NOUSER","number":5})");
    EXPECT_EQ(signInThread(*owner, registrar), -1);
    EXPECT_EQ(boxesShown.boxes().at(0).text, "您输入的用户名不存在！");
}

TEST_F(ScriptedSignIn, MissingResultCountsAsSessionElsewhere) {
    sessionAnswer(R"({"number":1234})");
    listener.respond(200, R"({"result":true})");  // the deletion
    boxesShown.queueAnswer(mb::IdOk);
    EXPECT_EQ(signInThread(*owner, registrar), 0);
    EXPECT_EQ(AppSession::account.get(), "1234");
    auto requests = listener.requests();
    // The session check, the automatic sign-in, the repeated check and the deletion make four, so
    // index 3 is the deletion.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].requestLine(), "DELETE /session/13800000001 HTTP/1.1")
        << "the deletion names the account as typed";
}

// The user agreed to push the other session out, but the service answers false. The sign-in then
// ends as if it had been cancelled: no second box, no registration, the idle look restored.
TEST_F(ScriptedSignIn, FailedDeletionEndsSilently) {
    sessionAnswer(R"({"result":true,"number":1234})");
    listener.respond(200, R"({"result":false})");
    boxesShown.queueAnswer(mb::IdOk);
    EXPECT_EQ(signInThread(*owner, registrar), -1);
    EXPECT_EQ(boxesShown.count(), 1u) << "only the question";
    EXPECT_TRUE(registrar.calls.empty());
    EXPECT_EQ(owner->inputs(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(AppState::signingIn.load());
}

// The array is valid JSON, but without members to read it is reported like a service that cannot
// be reached.
TEST_F(ScriptedSignIn, AnswerThatIsNotAnObjectIsAConnectionFailure) {
    sessionAnswer("[1,2,3]");
    EXPECT_EQ(signInThread(*owner, registrar), -1);
    EXPECT_EQ(boxesShown.boxes().at(0).text, "与服务器连接失败！");
}

// Login pressed twice: the first press's sign-in is cancelled (as the login view cancels it: the
// thread is stopped and the flag cleared) while its first request is still out, and the next
// press starts another at once. The cancelled one winds down later; it must leave the new one's
// account and signing-in flag alone, and register nothing.
TEST_F(ScriptedSignIn, CancelledSignInLeavesTheOneThatReplacedItAlone) {
    // The script depends on the order of arrival: the hanging answer has to go to the first
    // sign-in, and the three after it to the second.
    listener.hang();                                      // the first one's session check
    sessionAnswer(R"({"result":false,"number":10002})");  // the second one's
    // What the login view puts between a sign-in thread and the SIP engine.
    struct Guarded : AccountRegistrar {
        explicit Guarded(FakeRegistrar& r) : registrar(r) {}
        bool registerAccount(int expires) override {
            // The stop request is looked up for the thread that makes the call, so the guard works
            // only on the sign-in's own thread. Once a stop is requested, && keeps the call from
            // reaching the recorder.
            return !currentThreadStopRequested() && registrar.registerAccount(expires);
        }
        FakeRegistrar& registrar;
    };
    auto waitFor = [](const std::function<bool()>& done) {
        // Polls for about 20 seconds (2000 turns of 10 ms); the condition is evaluated once more
        // on return, so a change during the last sleep still counts.
        for (int i = 0; i < 2000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };

    // The first sign-in gets its own registrar and owner, so that its calls cannot be mistaken for
    // the second one's.
    FakeRegistrar firstRegistrar;
    FakeOwner firstOwner;
    std::atomic<int> firstResult{99}, secondResult{99};
    AppSession::account.set("13800000001");
    WorkerThread first;
    ASSERT_TRUE(first.start([&](const StopToken&) {
        Guarded guarded(firstRegistrar);
        firstResult = signInThread(firstOwner, guarded);
    }));
    // The second sign-in may start only when the first request has taken the hanging answer;
    // otherwise the two could swap answers.
    ASSERT_TRUE(waitFor([&] { return listener.requestCount() == 1; }));
    EXPECT_TRUE(AppState::signingIn.load());

    // The second press: cancel, then sign in again with what is typed now.
    first.stop();
    AppState::signingIn = false;
    AppSession::account.set("13800000002");
    WorkerThread second;
    ASSERT_TRUE(second.start([&](const StopToken&) {
        Guarded guarded(registrar);
        secondResult = signInThread(*owner, guarded);
    }));
    ASSERT_TRUE(waitFor([&] { return secondResult != 99; }));
    EXPECT_EQ(secondResult.load(), 0);
    EXPECT_EQ(AppSession::account.get(), "10002");
    EXPECT_TRUE(AppState::signingIn.load()) << "the second sign-in waits for its registration";

    // The first one's exchange ends once it notices the cancel.
    ASSERT_TRUE(waitFor([&] { return firstResult != 99; }));
    EXPECT_EQ(firstResult.load(), -1);
    // Checked a second time on purpose: the values were right before the first sign-in had wound
    // down, and only now could it have overwritten them.
    EXPECT_EQ(AppSession::account.get(), "10002");
    EXPECT_TRUE(AppState::signingIn.load()) << "the cancelled sign-in cleared the new one's flag";
    EXPECT_TRUE(firstRegistrar.calls.empty());
    EXPECT_EQ(registrar.calls, std::vector<int>{300});
    EXPECT_EQ(registrar.accountAtRegistration, "10002");
    EXPECT_EQ(boxesShown.count(), 0u) << "a cancelled sign-in shows no box";
    // The successful second sign-in left the flag set, and this fixture's SetUp does not reset it.
    AppState::signingIn = false;
}

// ---------------------------------------------------------------- client registration

class ClientRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        AppConfig.setPath(dir.file("Phone.cfg"));
        AppConfig.writeString("application", "source", "official");
        // A machine may have no adapter, so the tests branch on the count. The array is zeroed,
        // which keeps the formatting below defined in that case too.
        count = getMacAddresses(macs);
        char text[32];
        // Two upper-case digits for each byte, so 0x0A becomes "0A"; the text is 17 characters
        // long and fits the buffer with its terminator.
        std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", macs[0][0], macs[0][1],
                      macs[0][2], macs[0][3], macs[0][4], macs[0][5]);
        mac = text;
    }
    // The configuration path and the client key are process-wide. The path must stop pointing into
    // the temporary directory, and AnotherKeyIsRefused changes the key.
    void TearDown() override {
        AppConfig.setPath("");
        setClientConstant(builtInClientConstant());
    }
    tellaro::testing::TempDir dir;
    MacAddress macs[kMaxAdapters] = {};
    int count = 0;
    std::string mac;
};

// Client and service each hold a copy of the key, and a report made with a different one is not
// recorded, so the two have to stay equal.
TEST_F(ClientRegistration, ServiceAndClientShareTheBuiltInKey) {
    EXPECT_EQ(builtInClientConstant(), server::kDefaultClientKey);
    EXPECT_EQ(builtInClientConstant().size(), 15u);
}

TEST_F(ClientRegistration, BodyFormatOnTheWire) {
    RawHttpListener listener;
    tellaro::testing::pointClientAt(listener.port());
    listener.respond(200, R"({"result":true})");
    clientRegistrationThread();
    if (count <= 0) {
        EXPECT_EQ(listener.requestCount(), 0u) << "no adapter: nothing is sent";
        return;
    }
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "POST /client HTTP/1.1");
    // The digest covers the address, the source and the key joined without separators, in that
    // order. The test works it out itself to compare with what was sent.
    const std::string encode = md5Hex(mac + "official" + builtInClientConstant());
    // Comparing the whole text fixes the order of the members and the absence of spaces as well as
    // the values.
    EXPECT_EQ(requests[0].body,
              R"({"encode":")" + encode + R"(","mac":")" + mac + R"(","src":"official"})");
    EXPECT_EQ(AppSession::token.get(), "NO") << "its own transport resets the token";
}

// The same report from end to end: the service has to accept the digest and store one record, with
// the first adapter's address however many there are.
TEST_F(ClientRegistration, RecordedByTheLocalService) {
    LocalService service;
    service.pointClientHere();
    clientRegistrationThread();
    auto recorded = service.store().clientRegistrations();
    if (count <= 0) {
        EXPECT_TRUE(recorded.empty());
        return;
    }
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].mac, mac);
    EXPECT_EQ(recorded[0].source, "official");
    EXPECT_EQ(recorded[0].address, "127.0.0.1");
}

TEST_F(ClientRegistration, AnotherKeyIsRefused) {
    server::WebConfig web;
    // The key goes into the configuration before the service is built from it, while the client
    // still uses its built-in one.
    web.clientKey = "SomeOtherKey015";
    LocalService service(web);
    service.pointClientHere();
    clientRegistrationThread();
    EXPECT_TRUE(service.store().clientRegistrations().empty());
    // The key is a setting: with the service's key the report is accepted.
    setClientConstant("SomeOtherKey015");
    clientRegistrationThread();
    // Both reports went to the same service, so a total of 1 also shows that the first one was not
    // stored. Without an adapter neither was sent.
    EXPECT_EQ(service.store().clientRegistrations().size(), count > 0 ? 1u : 0u);
}
