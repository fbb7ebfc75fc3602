// The service's web interface failing while the program uses it: down, hanging, answering 500,
// garbage or a cut-off answer, during the sign-in, the contacts loading, the balance and the call
// statistics upload. The user gets the sign-in's clear message or the quiet default of each
// operation; the window keeps handling events meanwhile; nothing crashes; and once the service
// is well again, the program works as before.
#include <algorithm>

#include "ProgramFixture.h"
#include "controls/Controls.h"
#include "core/AppState.h"
#include "phone/SipStack.h"
#include "platform/Codepage.h"
#include "platform/Thread.h"
#include "views/ContactLists.h"
#include "views/FrmContact.h"
#include "views/FrmDialManager.h"
#include "views/FrmDialUI.h"
#include "views/FrmDisplay.h"
#include "views/FrmLogin.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;
using Fault = HttpFaultProxy::Fault;

namespace {

// The service's report of a 65 s call, as its SIP side sends it over the client's connection.
std::string durationReport(const std::string& id) {
    return serverRequest(
        "NOTIFY", "10001", id, 1,
        {"Event: getDuration", "duration: 65000", "startTime: 2026-12-13 10:00:00"});
}

// Answers that are no answer: not JSON, JSON of the wrong shape, members of the wrong types.
const char* const kNotJson = "\x01\xff<<>>{\"result\":";
const char* const kArray = "[1,2,3]";
const char* const kWrongTypes =
    "{\"result\":{\"x\":[]},\"number\":\"12a\",\"name\":7,\"id\":\"seven\"}";

struct WebFault {
    const char* name;
    const char* path;  // "" : the whole service is down
    Fault fault;
    const char* body;
};

std::string caseName(const ::testing::TestParamInfo<WebFault>& info) {
    return info.param.name;
}

void PrintTo(const WebFault& f, std::ostream* out) {
    *out << f.name;
}

// ---------------------------------------------------------------------------------------------
// Sign-in: every fault ends in the clear message (a service answering an object without an
// account number ends in the message for an unbound name), the view back to idle.

class SignInFaults : public ProgramFixture, public ::testing::WithParamInterface<WebFault> {};

TEST_P(SignInFaults, EndInAClearMessageAndTheNextSignInWorks) {
    const WebFault& f = GetParam();
    if (*f.path == 0)
        web->setDown(true);
    else
        web->setFault(f.path, f.fault, f.body);

    {
        UiResponsiveness window;
        pressLogin("10001", "demo1234");
        ASSERT_TRUE(pumpUntil([&] { return boxes.count() >= 1; }, 30s)) << "no message";
        ASSERT_TRUE(pumpUntil([&] { return !AppState::signingIn.load(); }, 5s));
        pumpFor(300ms);
        EXPECT_LT(window.worst(), kResponsiveBound) << "the window stopped handling events";
        std::printf("[%s] window thread's longest wait: %lld ms\n", f.name,
                    static_cast<long long>(window.worst().count()));
    }
    ASSERT_EQ(boxes.count(), 1u) << ::testing::PrintToString(boxTexts());
    const RecordedBox box = boxes.boxes()[0];
    const bool unbound = f.fault == Fault::Garbage && std::string(f.body) == kWrongTypes &&
                         std::string(f.path) == "/session/";
    EXPECT_EQ(box.text, unbound ? "您输入的Email或者手机号未绑定,绑定前您只能用Tellaro号登陆！"
                                : "与服务器连接失败！")
        << boxTexts()[0];
    EXPECT_EQ(box.caption, "Tellaro");
    // Back to the idle look, signed out, no registration sent.
    EXPECT_TRUE(window->loginView()->control(login::IDC_LOGIN)->isVisible());
    EXPECT_TRUE(window->loginView()->passwordEdit()->isVisible());
    EXPECT_FALSE(window->loginView()->animationRunning());
    EXPECT_EQ(AppState::loggedIn.load(), 0);
    EXPECT_EQ(panel(), nullptr);

    // The service is well again.
    web->setDown(false);
    web->clearFaults();
    boxes.clear();
    signIn("10001", "demo1234");
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SignInFaults,
    ::testing::Values(WebFault{"ServiceDown", "", Fault::None, ""},
                      WebFault{"SignInClosed", "/security", Fault::Close, ""},
                      WebFault{"SignInHangs", "/security", Fault::Hang, ""},
                      WebFault{"SignIn500", "/security", Fault::Error500, ""},
                      WebFault{"SignInGarbage", "/security", Fault::Garbage, kNotJson},
                      WebFault{"SignInTokenWithALineBreak", "/security", Fault::Garbage,
                               "{\"result\":\"abc\\r\\nX-Injected: 1\"}"},
                      WebFault{"SessionHangs", "/session/", Fault::Hang, ""},
                      WebFault{"Session500", "/session/", Fault::Error500, ""},
                      WebFault{"SessionGarbage", "/session/", Fault::Garbage, kNotJson},
                      WebFault{"SessionArray", "/session/", Fault::Garbage, kArray},
                      WebFault{"SessionWrongTypes", "/session/", Fault::Garbage, kWrongTypes},
                      WebFault{"SessionCutOff", "/session/", Fault::Truncated, ""}),
    caseName);

// A sign-in the user cancels (Login pressed again) while the service hangs ends there: the
// connection is dropped at once, no message turns up later, nothing registers, and the next
// sign-in goes through.
class CancelledSignIn : public ProgramFixture {
  protected:
    void SetUp() override {
        // Long enough that only the cancel can end the exchange within the test.
        options.timeouts->stall = std::chrono::seconds(60);
        ProgramFixture::SetUp();
    }
};

TEST_F(CancelledSignIn, WhileTheServiceHangsLeavesNothingBehind) {
    web->setFault("/session/", Fault::Hang);
    pressLogin("10001", "demo1234");
    ASSERT_TRUE(pumpUntil([&] { return web->hanging() == 1; }, 10s));
    ASSERT_TRUE(AppState::signingIn.load());
    // Login again: the cancel.
    QWidget* button = window->loginView()->control(login::IDC_LOGIN);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_FALSE(AppState::signingIn.load());
    EXPECT_TRUE(window->loginView()->passwordEdit()->isVisible());
    // The exchange ends with the cancel, not with its time-out a minute later.
    EXPECT_TRUE(pumpUntil([&] { return web->hanging() == 0; }, 10s)) << "still waiting";
    // Signed out, the register thread is the one worker left.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 1; }, 10s))
        << WorkerThread::liveCount() << " workers left";
    pumpFor(1s);
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    EXPECT_EQ(AppState::loggedIn.load(), 0);

    web->clearFaults();
    signIn("10001", "demo1234");
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
}

// ---------------------------------------------------------------------------------------------
// Contacts loading: the list stays empty, nothing is shown, the rest works.

class ContactsFaults : public ProgramFixture, public ::testing::WithParamInterface<WebFault> {};

TEST_P(ContactsFaults, LeaveAnEmptyListAndTheProgramWorking) {
    const WebFault& f = GetParam();
    server::ContactRecord record;
    record.account = "10001";
    record.name = "Wang";
    record.number = "8800";
    record.type = "mobile";
    service.store().addContact(record);
    web->setFault("/contact/", f.fault, f.body);

    UiResponsiveness windowThread;
    signIn("10001", "demo1234");
    FrmContact* contacts = manager()->contactsView();
    ASSERT_TRUE(pumpUntil([&] { return web->seen("/contact/") >= 1; }, 10s));
    if (f.fault == Fault::Hang) {
        // The list waits for its answer while the user dials; then it gives up quietly.
        press("12");
        EXPECT_EQ(pad()->numberText(), "12");
    }
    ASSERT_TRUE(pumpUntil([&] { return contacts->loaded(); }, 30s));
    pumpFor(300ms);
    EXPECT_LT(windowThread.worst(), kResponsiveBound) << "the window stopped handling events";
    std::printf("[%s] window thread's longest wait: %lld ms\n", f.name,
                static_cast<long long>(windowThread.worst().count()));
    EXPECT_EQ(contacts->list()->RowCount(), 0);
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    EXPECT_TRUE(signedIn());

    // The next sign-in, with the service well again, shows the contact.
    logOut();
    web->clearFaults();
    signIn("10001", "demo1234");
    contacts = manager()->contactsView();
    ASSERT_TRUE(pumpUntil([&] { return contacts->loaded(); }, 20s));
    ASSERT_EQ(contacts->list()->RowCount(), 1);
    EXPECT_EQ(contacts->list()->GetCellText(0, 1), "Wang");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ContactsFaults,
    ::testing::Values(WebFault{"Closed", "/contact/", Fault::Close, ""},
                      WebFault{"Hangs", "/contact/", Fault::Hang, ""},
                      WebFault{"Error500", "/contact/", Fault::Error500, ""},
                      WebFault{"NotJson", "/contact/", Fault::Garbage, kNotJson},
                      WebFault{"Refusal", "/contact/", Fault::Garbage, "{\"result\":\"NOUSER\"}"},
                      WebFault{"WrongTypes", "/contact/", Fault::Garbage,
                               "{\"result\":[7,null,\"x\",[],{\"name\":[1],\"number\":{}}]}"},
                      WebFault{"CutOff", "/contact/", Fault::Truncated, ""}),
    caseName);

// A sign-out while the contacts still load drops their exchange at once.
class ContactsHang : public ProgramFixture {
  protected:
    void SetUp() override {
        options.timeouts->stall = std::chrono::seconds(60);
        ProgramFixture::SetUp();
    }
};

TEST_F(ContactsHang, SignOutDropsTheWaitingExchange) {
    web->setFault("/contact/", Fault::Hang);
    signIn("10001", "demo1234");
    ASSERT_TRUE(pumpUntil([&] { return web->hanging() == 1; }, 10s));
    logOut();
    EXPECT_TRUE(pumpUntil([&] { return web->hanging() == 0; }, 10s)) << "still waiting";
    // Signed out, the register thread is the one worker left.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 1; }, 10s))
        << WorkerThread::liveCount() << " workers left";
    EXPECT_EQ(boxes.count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Balance: the service asks for a reload right after the sign-in, and the panel asks again at the
// end of every call. A failed request leaves the label empty; an object with something else than
// a number shows a balance of 0.

struct BalanceFault {
    const char* name;
    Fault fault;
    const char* body;
    const char* label;
};

void PrintTo(const BalanceFault& f, std::ostream* out) {
    *out << f.name;
}

class BalanceFaults : public ProgramFixture, public ::testing::WithParamInterface<BalanceFault> {};

TEST_P(BalanceFaults, ShowTheQuietDefaultAndCallsGoOn) {
    const BalanceFault& f = GetParam();
    web->setFault("/balance/", f.fault, f.body);
    UiResponsiveness windowThread;
    signIn("10001", "demo1234");
    // The reload the service asks for at sign-in.
    ASSERT_TRUE(pumpUntil([&] { return web->seen("/balance/") >= 1; }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return balanceText() == f.label; }, 30s))
        << "label: " << toQt(balanceText()).toStdString();

    // A call ends and its balance reload meets the same fault; the window goes on.
    const int seen = web->seen("/balance/");
    callAndWaitForAnswer("8800");
    callButton();
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status().rfind("通话结束... 用时", 0), 0u);
    ASSERT_TRUE(pumpUntil([&] { return web->seen("/balance/") > seen; }, 15s));
    ASSERT_TRUE(pumpUntil([&] { return web->hanging() == 0; }, 30s));
    pumpFor(500ms);
    EXPECT_EQ(balanceText(), f.label);
    EXPECT_LT(windowThread.worst(), kResponsiveBound) << "the window stopped handling events";
    std::printf("[%s] window thread's longest wait: %lld ms\n", f.name,
                static_cast<long long>(windowThread.worst().count()));
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    waitForIdleLine();

    // Well again: the next reload shows the real balance.
    web->clearFaults();
    callAndWaitForAnswer("8800");
    callButton();
    // The service charges the call while the client already asks for the balance: the label
    // must come to show the balance as it stands once both are done.
    const auto stored = [&] {
        return formatBalanceText(service.store().balance("10001").value_or(0));
    };
    ASSERT_TRUE(pumpUntil([&] { return balanceText() == stored(); }, 20s))
        << toQt(balanceText()).toStdString() << " against " << toQt(stored()).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Faults, BalanceFaults,
                         ::testing::Values(BalanceFault{"Closed", Fault::Close, "", ""},
                                           BalanceFault{"Hangs", Fault::Hang, "", ""},
                                           BalanceFault{"Error500", Fault::Error500, "", ""},
                                           BalanceFault{"NotJson", Fault::Garbage, kNotJson, ""},
                                           BalanceFault{"Array", Fault::Garbage, kArray, ""},
                                           BalanceFault{"Refusal", Fault::Garbage,
                                                        "{\"result\":\"NOUSER\"}", "余额: 0.00元"},
                                           BalanceFault{"CutOff", Fault::Truncated, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statistics upload: the service reports a billed call of over five seconds and the upload meets
// the fault. Nothing is shown; the duration reaches the history first; the engine handles the
// next call's events at once, whatever the upload is waiting for.

class UploadFaults : public ProgramFixture, public ::testing::WithParamInterface<WebFault> {
  protected:
    void SetUp() override {
        // A hanging upload outlasts the whole test unless something ends it.
        options.timeouts->stall = std::chrono::seconds(60);
        ProgramFixture::SetUp();
    }
};

TEST_P(UploadFaults, NeitherShowNorHoldUpTheNextCall) {
    const WebFault& f = GetParam();
    signIn("10001", "demo1234");
    // A short call first: its entry in the history takes the billed duration.
    callAndWaitForAnswer("8800");
    callButton();
    waitForIdleLine();
    ASSERT_EQ(recentCalls.size(), 1u);
    pumpFor(1s);
    ASSERT_EQ(web->seen("/rtpstats"), 0);
    if (*f.path == 0)
        web->setDown(true);
    else
        web->setFault(f.path, f.fault, f.body);

    UiResponsiveness windowThread;
    // The service's report of a 65 s call, over the SIP server's connection.
    sipLink->takeFromClients();
    ASSERT_TRUE(sipLink->injectToClient(durationReport("duration-report")));
    std::string sent;
    EXPECT_TRUE(pumpUntil(
        [&] {
            sent += sipLink->takeFromClients();
            return sent.find("SIP/2.0 200 OK\r\n") != std::string::npos &&
                   sent.find("Call-ID: duration-report") != std::string::npos;
        },
        15s))
        << sent;
    ASSERT_TRUE(pumpUntil([&] { return recentCalls.back().duration == "00:01:05"; }, 10s))
        << recentCalls.back().duration;
    if (*f.path != 0) {
        ASSERT_TRUE(pumpUntil([&] { return web->seen(f.path) >= 1; }, 10s));
    }
    if (f.fault == Fault::Hang) {
        ASSERT_TRUE(pumpUntil([&] { return web->hanging() >= 1; }, 10s));
    }

    // The next call is answered while the upload still waits.
    callAndWaitForAnswer("8800");
    if (f.fault == Fault::Hang) {
        EXPECT_GE(web->hanging(), 1);
    }
    callButton();
    waitForIdleLine();
    pumpFor(300ms);
    EXPECT_LT(windowThread.worst(), kResponsiveBound) << "the window stopped handling events";
    std::printf("[%s] window thread's longest wait: %lld ms\n", f.name,
                static_cast<long long>(windowThread.worst().count()));
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    EXPECT_TRUE(signedIn());

    // The upload is the session's: signing out ends it, at once.
    logOut();
    EXPECT_TRUE(pumpUntil([&] { return web->hanging() == 0; }, 10s)) << "still waiting";
}

// Two reports in a row: the second upload waits for the first instead of cutting it off, and
// both reach the service.
TEST_F(ProgramFixture, StatisticsUploadsGoOneAfterAnother) {
    signIn("10001", "demo1234");
    auto report = [&](const std::string& id) {
        sipLink->takeFromClients();
        ASSERT_TRUE(sipLink->injectToClient(durationReport(id)));
        std::string sent;
        ASSERT_TRUE(pumpUntil(
            [&] {
                sent += sipLink->takeFromClients();
                return sent.find("Call-ID: " + id) != std::string::npos;
            },
            15s))
            << sent;
    };
    // The first upload hangs: the second report is taken, but its upload waits.
    web->setFault("/rtpstats", Fault::Hang);
    report("first-report");
    ASSERT_TRUE(pumpUntil([&] { return web->hanging() == 1; }, 10s));
    report("second-report");
    pumpFor(1s);
    EXPECT_EQ(web->seen("/rtpstats"), 1) << "the second upload did not wait";
    EXPECT_EQ(web->hanging(), 1) << "the first upload was cut off";
    // The service answers again: once the first upload gives up (its stall time-out), the
    // second goes and is answered.
    web->setFault("/rtpstats", Fault::None);
    EXPECT_TRUE(pumpUntil([&] { return web->seen("/rtpstats") == 2 && web->hanging() == 0; }, 20s))
        << web->seen("/rtpstats") << " uploads seen, " << web->hanging() << " hanging";
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
}

INSTANTIATE_TEST_SUITE_P(Faults, UploadFaults,
                         ::testing::Values(WebFault{"ServiceDown", "", Fault::None, ""},
                                           WebFault{"Hangs", "/rtpstats", Fault::Hang, ""},
                                           WebFault{"Error500", "/rtpstats", Fault::Error500, ""},
                                           WebFault{"Garbage", "/rtpstats", Fault::Garbage,
                                                    kNotJson},
                                           WebFault{"SignInHangs", "/security", Fault::Hang, ""}),
                         caseName);
