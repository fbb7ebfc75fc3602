// The whole program signed in: the main window with its login view, the signed-in layout made by
// the main window at the accepted registration, the SIP engine with the test sound card, and the
// local service (web half and SIP half on one store) in this process. Calls go through the dial
// pad, a contact and the history to the service's demo lines.
#include <unistd.h>

#include <QComboBox>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "ProgramHarness.h"
#include "RawHttpListener.h"
#include "SignedInFixture.h"
#include "app/CMainDlg.h"
#include "app/EngineRoutes.h"
#include "core/WindowCommands.h"
#include "media/AudioEngine.h"
#include "media/testing/AudioTestUtil.h"
#include "phone/SipPhone.h"
#include "platform/Codepage.h"
#include "platform/Thread.h"
#include "service/Encoding.h"
#include "sip/SipServer.h"
#include "sip/StoreAccounts.h"
#include "views/ContactLists.h"
#include "views/FrmContact.h"
#include "views/FrmDialManager.h"
#include "views/FrmDialUI.h"
#include "views/FrmDisplay.h"
#include "views/FrmLogin.h"
#include "views/FrmRecent.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class Flow : public ProgramHarness {
  protected:
    Flow() {
        options.answerDelayMs = 200;
        options.name = "signedin";
    }
    void SetUp() override {
        options.pricePerMinute = price;
        ProgramHarness::SetUp();
    }

    long long serviceContact(const std::string& account, const std::string& gbkName,
                             const std::string& number) {
        server::ContactRecord record;
        record.account = account;
        record.name = gbkToUtf8(gbkName);
        record.number = number;
        record.type = "mobile";
        return service.store().addContact(record);
    }
    void writeHistory(const std::string& account, const std::vector<std::string>& entries) {
        std::filesystem::create_directories(AppPaths::usersDir + account);
        ConfigStore file(accountInfoPath(account));
        file.writeString("recent_list", "recent_count", std::to_string(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
            file.writeString("recent_list", "recent" + std::to_string(i + 1), entries[i]);
    }

    // A picture of the main window for whoever wants to look (in the build folder).
    void savePicture(const char* name) {
        std::filesystem::create_directories(TELLARO_PICTURES_DIR);
        window->grab().save(QString::fromUtf8(TELLARO_PICTURES_DIR) + "/" + name + ".png");
    }

    long long price = 10;
};

// The tone that comes back stands clearly above a frequency nobody sent.
double medianAmplitude(const std::vector<int16_t>& played, size_t from, double hz) {
    std::vector<double> levels;
    for (size_t at = from; at + 1600 <= played.size(); at += 1600)
        levels.push_back(toneAmplitude(played, at, 1600, 8000, hz));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

TEST_F(Flow, TheEchoLineFromTheDialPadIsHeardTimedBilledAndKeptInTheHistory) {
    signIn("13800000001", "demo1234");  // the bound mobile: the panel shows the account number
    FrmDisplay* p = panel();
    EXPECT_EQ(p->controlAs<UCLabel>(FrmDisplay::kAccountId)->GetText(), "10001");
    EXPECT_EQ(p->geometry(), QRect(4, 24, 244, 238));
    EXPECT_EQ(manager()->geometry(), QRect(4, 262, 244, 259));

    // Digits typed on the keyboard land in the number field.
    for (char key : {'1', '2'}) QTest::keyClick(window->windowHandle(), key);
    EXPECT_EQ(p->controlAs<UCBorderEdit>(FrmDisplay::kNumberFieldId)->GetText(), "12");
    sendMessage(p->handle(), WM_KEY_ESCAPE);
    // Also with a pause between the keys, once the first one has shown the field.
    QTest::keyClick(window->windowHandle(), '3');
    pumpFor(500ms);
    QTest::keyClick(window->windowHandle(), '4');
    EXPECT_EQ(p->controlAs<UCBorderEdit>(FrmDisplay::kNumberFieldId)->GetText(), "34");
    sendMessage(p->handle(), WM_KEY_ESCAPE);
    press("8800");
    EXPECT_EQ(pad()->numberText(), "8800");
    EXPECT_EQ(p->controlAs<UCBorderEdit>(FrmDisplay::kNumberFieldId)->GetText(), "8800");
    TestSoundCard& card = testCard();
    card.clearPlayed();
    callButton();
    EXPECT_EQ(status(), "正在呼叫...");
    EXPECT_TRUE(AppState::inCall);
    EXPECT_EQ(pad()->numberText(), "");  // cleared after the click
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 10s)) << status();
    EXPECT_NE(status(), "通话中... 00:00:01");
    ASSERT_TRUE(pumpUntil([&] { return status() == "通话中... 00:00:01"; }, 5s)) << status();
    savePicture("signed_in_call");

    // A key during the call goes out as DTMF; the number stays as it was.
    press("5");
    EXPECT_EQ(pad()->numberText(), "");
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_EQ(p->controlAs<UCLabel>(FrmDisplay::kNumberLabelId)->GetText(), "8800");

    // Our own 1000 Hz comes back from the echo line.
    ASSERT_TRUE(card.waitForPlayed(8000 * 3, 20s));
    const double tone = medianAmplitude(card.played(), 8000, 1000);
    EXPECT_GT(tone, 40);
    EXPECT_GT(tone, 10 * std::max(medianAmplitude(card.played(), 8000, 1777), 1.0));

    ASSERT_TRUE(pumpUntil([&] { return p->seconds() >= 4; }, 20s));
    const int seconds = p->seconds();
    callButton();
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status(), "通话结束... 用时" + formatDuration(seconds));
    // The statistics count from the third second.
    const Json::Value stats = AudioEngine::instance().stats();
    ASSERT_TRUE(stats.isObject());
    const int sent = stats["packet_sent"].asInt();
    std::printf("packets sent after the reset: %d in a call of %d s\n", sent, seconds);
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, (seconds - 2) * 50 + 10);

    // The history: the entry at once, the panel's time, then the service's billed time stays.
    FrmRecent* recent = manager()->recentView();
    ASSERT_FALSE(recentCalls.empty());
    EXPECT_EQ(recentCalls.back().number, "8800");
    EXPECT_EQ(recentCalls.back().name, "加入通讯录");
    waitForIdleLine();
    ASSERT_TRUE(pumpUntil([&] { return service.store().calls("10001").size() == 1; }, 10s));
    const auto call = service.store().calls("10001")[0];
    EXPECT_EQ(call.dtmf, "5");
    const std::string billed = formatDuration(call.durationMs / 1000);
    ASSERT_TRUE(pumpUntil([&] { return recentCalls.back().duration == billed; }, 10s))
        << recentCalls.back().duration << " vs " << billed;
    EXPECT_EQ(recent->list()->GetCellText(0, 2), "8800");
    EXPECT_EQ(recent->list()->GetCellType(0, 1), LCT_LINK);

    // The balance after the charge.
    const std::string expected = formatBalanceText(service.store().balance("10001").value_or(0));
    EXPECT_NE(expected, "余额: 50.00元");
    ASSERT_TRUE(pumpUntil([&] { return balanceText() == expected; }, 20s))
        << balanceText() << " vs " << expected;

    savePicture("signed_in_ended");
    // Five seconds after the end the panel is idle again.
    ASSERT_TRUE(pumpUntil([&] { return p->ready(); }, 10s));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kStatusId));
    click(manager()->tabButton(FrmDialManager::RecentTab));
    click(manager()->recentView()->list(),
          manager()->recentView()->list()->CellRect(0, 2).center());
    savePicture("signed_in_recent");

    // Signing out writes the history.
    logOut();
    ConfigStore info(accountInfoPath("10001"));
    EXPECT_EQ(info.readString("recent_list", "recent_count"), "1");
    const std::string saved = info.readString("recent_list", "recent1");
    EXPECT_EQ(saved.rfind("加入通讯录|8800|", 0), 0u) << saved;
    EXPECT_EQ(saved.substr(saved.rfind('|') + 1), billed);
    EXPECT_TRUE(recentCalls.empty());
}

TEST_F(Flow, AWrongNumberShowsItsTextAndAnEmptyFieldWithoutHistoryShowsTheContacts) {
    signIn("10002", "second5678");
    callButton();  // nothing typed, no history
    EXPECT_EQ(manager()->currentTab(), FrmDialManager::ContactsTab);
    EXPECT_FALSE(AppState::inCall);

    click(manager()->tabButton(FrmDialManager::DialPadTab));
    press("8404");
    callButton();
    ASSERT_TRUE(pumpUntil([&] { return status() == "您拨打的号码不正确！"; }, 10s)) << status();
    EXPECT_EQ(panel()->controlAs<UCLabel>(FrmDisplay::kStatusId)->GetTextColor(), RGB(222, 39, 38));
    EXPECT_FALSE(AppState::inCall);
    ASSERT_TRUE(pumpUntil([&] { return panel()->ready(); }, 10s));
    ASSERT_EQ(recentCalls.size(), 1u);
    EXPECT_EQ(recentCalls.back().number, "8404");
    EXPECT_EQ(recentCalls.back().duration, "00:00:00");
}

class FlowWithDearCalls : public Flow {
  protected:
    void SetUp() override {
        price = 6000;  // 60.00 a minute: the second demo account's 1.00 lasts one second
        Flow::SetUp();
    }
};

TEST_F(FlowWithDearCalls, TheServiceEndsACallWhoseBalanceRunsOut) {
    signIn("10002", "second5678");
    press("5550100");
    callButton();
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 10s)) << status();
    ASSERT_TRUE(pumpUntil([&] { return status() == "对不起，您的余额不足"; }, 10s)) << status();
    EXPECT_EQ(panel()->controlAs<UCLabel>(FrmDisplay::kStatusId)->GetTextColor(), RGB(201, 45, 45));
    EXPECT_FALSE(AppState::inCall);
    EXPECT_FALSE(panel()->isControlVisible(FrmDisplay::kNumberLabelId));
    waitForIdleLine();
    EXPECT_FALSE(phone->audioEngine().running());
    // The far end's hang-up that follows leaves the text.
    pumpFor(1500ms);
    EXPECT_EQ(status(), "对不起，您的余额不足");
    EXPECT_EQ(service.store().balance("10002").value_or(-1), 0);
}

TEST_F(Flow, AContactAndTheHistoryAreDialledByDoubleClick) {
    serviceContact("10001", "王小明", "8800");
    signIn("10001", "demo1234");
    click(manager()->tabButton(FrmDialManager::ContactsTab));
    FrmContact* contacts = manager()->contactsView();
    ASSERT_TRUE(pumpUntil([&] { return contacts->loaded(); }, 20s));
    ASSERT_EQ(contacts->list()->RowCount(), 1);
    QTest::mouseDClick(contacts->list(), Qt::LeftButton, {},
                       contacts->list()->CellRect(0, 1).center());
    EXPECT_TRUE(AppState::inCall);
    EXPECT_EQ(panel()->controlAs<UCLabel>(FrmDisplay::kNameLabelId)->GetText(), "王小明");
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 10s)) << status();
    callButton();
    waitForIdleLine();
    ASSERT_EQ(recentCalls.size(), 1u);
    EXPECT_EQ(recentCalls[0].name, "王小明");

    click(manager()->tabButton(FrmDialManager::RecentTab));
    FrmRecent* recent = manager()->recentView();
    ASSERT_EQ(recent->list()->RowCount(), 1);
    QTest::mouseDClick(recent->list(), Qt::LeftButton, {}, recent->list()->CellRect(0, 2).center());
    EXPECT_TRUE(AppState::inCall);
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 10s)) << status();
    callButton();
    waitForIdleLine();
    EXPECT_EQ(recentCalls.size(), 2u);
    EXPECT_EQ(manager()->currentTab(), FrmDialManager::RecentTab);
    EXPECT_EQ(service.store().calls("10001").size(), 2u);
}

TEST_F(Flow, AfterLogOutAnotherAccountSeesOnlyItsOwnContactsAndHistory) {
    serviceContact("10001", "Wang", "100");
    serviceContact("10002", "Zhao", "300");
    writeHistory("10001", {"Wang|100|01-01 10:00|00:01:00"});
    writeHistory("10002", {"加入通讯录|555|02-02 11:00|00:00:30"});

    signIn("10001", "demo1234");
    ASSERT_TRUE(pumpUntil([&] { return manager()->contactsView()->loaded(); }, 20s));
    EXPECT_EQ(manager()->contactsView()->list()->GetCellText(0, 1), "Wang");
    EXPECT_EQ(manager()->recentView()->list()->GetCellText(0, 2), "100");
    logOut();
    EXPECT_TRUE(contactList.empty());
    EXPECT_TRUE(recentCalls.empty());
    EXPECT_FALSE(AppWindows::callPanel.load());
    EXPECT_FALSE(AppWindows::recentView.load());

    signIn("10002", "second5678");
    FrmContact* contacts = manager()->contactsView();
    ASSERT_TRUE(pumpUntil([&] { return contacts->loaded(); }, 20s));
    ASSERT_EQ(contacts->list()->RowCount(), 1);
    EXPECT_EQ(contacts->list()->GetCellText(0, 1), "Zhao");
    EXPECT_EQ(contactNameForNumber("100"), "");
    FrmRecent* recent = manager()->recentView();
    ASSERT_EQ(recent->list()->RowCount(), 1);
    EXPECT_EQ(recent->list()->GetCellText(0, 2), "555");
    EXPECT_EQ(panel()->controlAs<UCLabel>(FrmDisplay::kAccountId)->GetText(), "10002");
    // The first account's history is as it was saved.
    EXPECT_EQ(ConfigStore(accountInfoPath("10001")).readString("recent_list", "recent1"),
              "Wang|100|01-01 10:00|00:01:00");
}

TEST_F(Flow, SigningOutDuringACallHangsUpAndTheNextSignInDialsAgain) {
    signIn("10001", "demo1234");
    press("8800");
    callButton();
    ASSERT_TRUE(pumpUntil([&] { return answered(); }, 10s)) << status();
    logOut();
    EXPECT_FALSE(AppState::inCall);
    waitForIdleLine();
    signIn("10001", "demo1234");
    press("1");
    // The dial pad dials again (the in-call flag went with the old views).
    EXPECT_EQ(pad()->numberText(), "1");
}

}  // namespace
