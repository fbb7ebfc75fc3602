// The call panel as a widget, with the SIP engine's messages sent to it as the engine sends them:
// its layout, the idle, calling, in-call, ended, wrong-number and balance-lacking layouts, the
// clock, the timers, the input monitor with its suggestions, the buttons, the links, the levels
// and mutes, the balance label and the network-load indicator.
#include <fcntl.h>
#include <unistd.h>
#include <QImage>
#include <filesystem>

#include "SignedInFixture.h"
#include "platform/Codepage.h"
#include "service/Encoding.h"
#include "views/ContactLists.h"
#include "views/FrmAddContact.h"
#include "views/FrmDisplay.h"
#include "views/RecentCalls.h"
#include "views/SignedInSupport.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class Panel : public ViewsFixture {
  protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        AppWindows::dialPad = pad.handle();
        AppWindows::dialManager = manager.handle();
        AppWindows::recentView = recent.handle();
        // No counter unless a test gives one: the indicator stays as it starts.
        FrmDisplay::setSendCounterPathForPanels(home.file("no-counter"));
    }
    void TearDown() override {
        FrmDisplay::setSendCounterPathForPanels("");
        ViewsFixture::TearDown();
    }

    FrmDisplay* makePanel() {
        auto* p = new FrmDisplay(host.get());
        p->setGeometry(4, 24, 244, 238);
        p->show();
        AppWindows::callPanel = p->handle();
        return p;
    }
    UCLabel* label(FrmDisplay* p, int id) { return p->controlAs<UCLabel>(id); }
    std::string status(FrmDisplay* p) { return label(p, FrmDisplay::kStatusId)->GetText(); }
    ColorRef statusColor(FrmDisplay* p) { return label(p, FrmDisplay::kStatusId)->GetTextColor(); }
    UCBorderEdit* field(FrmDisplay* p) {
        return p->controlAs<UCBorderEdit>(FrmDisplay::kNumberFieldId);
    }
    UCButtonBMP* button(FrmDisplay* p, int id) { return p->controlAs<UCButtonBMP>(id); }
    void send(FrmDisplay* p, unsigned message, std::uintptr_t w = 0, std::intptr_t l = 0) {
        sendMessage(p->handle(), message, w, l);
    }
    void dialPadNumber(FrmDisplay* p, const char* text) {
        send(p, WM_DIAL_NUMBER, 0, textParam(text));
    }
    // Waits for the input monitor's next look at the field.
    void monitorTick() { pumpFor(450ms); }
    bool levelsShown(FrmDisplay* p) {
        for (int id : {FrmDisplay::kSpeakerMuteId, FrmDisplay::kSpeakerLevelId,
                       FrmDisplay::kMicMuteId, FrmDisplay::kMicLevelId})
            if (!p->isControlVisible(id)) return false;
        return true;
    }
    bool levelsHidden(FrmDisplay* p) {
        for (int id : {FrmDisplay::kSpeakerMuteId, FrmDisplay::kSpeakerLevelId,
                       FrmDisplay::kMicMuteId, FrmDisplay::kMicLevelId})
            if (p->isControlVisible(id)) return false;
        return true;
    }

    Recorder pad, manager, recent;
};

TEST_F(Panel, StartsIdleWithTheAccountAndTheLayoutOfItsTemplate) {
    FrmDisplay* p = makePanel();
    EXPECT_TRUE(p->ready());
    EXPECT_TRUE(p->untouched());
    EXPECT_EQ(label(p, FrmDisplay::kAccountId)->GetText(), "10001");
    EXPECT_EQ(label(p, FrmDisplay::kBalanceId)->GetText(), "余额");
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kHintId));
    EXPECT_EQ(label(p, FrmDisplay::kHintId)->GetText(), "请输入电话号码");
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kStatusId));
    EXPECT_TRUE(p->isControlEnabled(FrmDisplay::kCallId));
    EXPECT_FALSE(p->isControlEnabled(FrmDisplay::kSaveId));
    EXPECT_FALSE(p->isControlEnabled(FrmDisplay::kDeleteId));
    EXPECT_TRUE(levelsHidden(p));
    EXPECT_EQ(button(p, FrmDisplay::kCallId)->GetImageCount(), 4);
    EXPECT_EQ(pad.count(WM_DIALPAD_CLEAR), 1);  // the reset at creation

    // Links right to left from the top right corner, then the account, balance and the box.
    EXPECT_EQ(label(p, FrmDisplay::kHelpId)->geometry(), QRect(204, 6, 30, 16));
    EXPECT_EQ(label(p, FrmDisplay::kSeparatorHelpId)->geometry(), QRect(196, 6, 6, 16));
    EXPECT_EQ(label(p, FrmDisplay::kSettingsId)->geometry(), QRect(165, 6, 30, 16));
    EXPECT_EQ(label(p, FrmDisplay::kSeparatorSettingsId)->geometry(), QRect(157, 6, 6, 16));
    EXPECT_EQ(label(p, FrmDisplay::kRechargeId)->geometry(), QRect(126, 6, 30, 16));
    const QRect account = label(p, FrmDisplay::kAccountId)->geometry();
    EXPECT_EQ(account.topLeft(), QPoint(14, 32));
    EXPECT_EQ(account.width(), 65);
    EXPECT_EQ(label(p, FrmDisplay::kBalanceId)->geometry().left(), 84);
    const int h = account.height();
    EXPECT_EQ(p->boxRect(), QRect(QPoint(9, 32 + h + 13), QPoint(234, 32 + h + 130)));
    EXPECT_EQ(p->indicatorRect().left(), 204);
    EXPECT_EQ(button(p, FrmDisplay::kSaveId)->geometry(), QRect(8, 191, 72, 37));
    EXPECT_EQ(button(p, FrmDisplay::kCallId)->geometry(), QRect(86, 191, 72, 37));
    EXPECT_EQ(button(p, FrmDisplay::kDeleteId)->geometry(), QRect(164, 191, 72, 37));
    const QRect box = p->boxRect();
    EXPECT_EQ(field(p)->geometry().topLeft(), QPoint(box.left() + 5, box.top() + 10));
    EXPECT_EQ(label(p, FrmDisplay::kHintId)->geometry(), field(p)->geometry());
    EXPECT_EQ(button(p, FrmDisplay::kSpeakerMuteId)->geometry(),
              QRect(box.left() + 6, box.bottom() + 1 - 21, 16, 16));

    // Painted: white panel, the box in its colour, five green bars before any sample.
    const QImage image = p->grab().toImage();
    EXPECT_EQ(image.pixelColor(3, 3), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(box.center().x(), box.bottom() - 30), QColor(220, 235, 248));
    EXPECT_EQ(p->greenBars(), 5);
    const QRect ind = p->indicatorRect();
    EXPECT_EQ(image.pixelColor(ind.left() + 21, ind.bottom() - 1), QColor(143, 195, 31));
}

TEST_F(Panel, TheDialPadsNumberShowsInTheFieldAndTypingWakesTheButtons) {
    contactList = {{"Wang", "100", "mobile", "1"}, {"Li", "200", "home", "2"}};
    FrmDisplay* p = makePanel();
    dialPadNumber(p, "10");
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kHintId));
    EXPECT_EQ(field(p)->GetText(), "10");
    monitorTick();
    EXPECT_FALSE(p->untouched());
    EXPECT_TRUE(p->isControlEnabled(FrmDisplay::kSaveId));
    EXPECT_TRUE(p->isControlEnabled(FrmDisplay::kDeleteId));
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kClearNumberId));
    // The suggestions: first numbers of persons containing the typed text.
    auto* list = p->controlAs<UCBorderList>(FrmDisplay::kSuggestionsId);
    EXPECT_TRUE(list->isVisible());
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(list->GetText(0), "100 Wang");
    EXPECT_EQ(list->GetItemDataText(0), "100");

    // Picking one puts its number in the field and no suggestion comes again.
    click(list, list->GetItemRect(0).center());
    EXPECT_EQ(field(p)->GetText(), "100");
    EXPECT_TRUE(p->suggestionPicked());
    EXPECT_FALSE(list->isVisible());
    monitorTick();
    EXPECT_FALSE(list->isVisible());

    // Typing into the field while it is hidden reaches it (the panel holds the focus for it).
    send(p, WM_KEY_ESCAPE, 0x1B, 0);
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kHintId));
    EXPECT_EQ(field(p)->GetText(), "");
    EXPECT_EQ(pad.count(WM_DIALPAD_CLEAR), 2);
    p->activateWindow();
    p->setFocus();
    QTest::keyClicks(p, "20");
    EXPECT_EQ(field(p)->GetText(), "20");
    monitorTick();
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kHintId));
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(list->GetText(0), "200 Li");
}

TEST_F(Panel, KeysTheHiddenFieldDoesNotTakeComeBackOnlyOnce) {
    FrmDisplay* p = makePanel();
    ASSERT_FALSE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    p->activateWindow();
    p->setFocus();
    // Esc and Enter carry control characters, a letter is refused by the digits-only field: each
    // is handed to the field once and then ends at the panel (no endless round trip).
    QTest::keyClick(p, Qt::Key_Escape);
    QTest::keyClick(p, Qt::Key_Return);
    QTest::keyClick(p, Qt::Key_X);
    EXPECT_EQ(field(p)->GetText(), "");
    QTest::keyClicks(p, "5");
    EXPECT_EQ(field(p)->GetText(), "5");
}

TEST_F(Panel, DeleteAndClearWorkOnTheFieldAndTellTheDialPad) {
    FrmDisplay* p = makePanel();
    dialPadNumber(p, "12");
    monitorTick();
    pad.clear();
    click(button(p, FrmDisplay::kDeleteId));
    EXPECT_EQ(field(p)->GetText(), "1");
    EXPECT_EQ(pad.count(WM_DIALPAD_BACKSPACE), 1);
    click(button(p, FrmDisplay::kDeleteId));
    // Emptied: back to the idle layout.
    EXPECT_EQ(field(p)->GetText(), "");
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kHintId));
    EXPECT_EQ(pad.count(WM_DIALPAD_CLEAR), 1);
    EXPECT_EQ(pad.count(WM_DIALPAD_BACKSPACE), 2);

    dialPadNumber(p, "77");
    monitorTick();
    click(button(p, FrmDisplay::kClearNumberId));
    EXPECT_EQ(field(p)->GetText(), "");
    EXPECT_TRUE(p->ready());
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kHintId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kClearNumberId));
    // The same number typed again after clearing wakes the buttons again.
    dialPadNumber(p, "77");
    monitorTick();
    EXPECT_TRUE(p->isControlEnabled(FrmDisplay::kDeleteId));
}

TEST_F(Panel, AnEmptyFieldOpensTheContactsOrTheRecentCalls) {
    FrmDisplay* p = makePanel();
    click(button(p, FrmDisplay::kCallId));
    auto tabs = manager.entries(WM_SHOW_LIST_TAB);
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].lParam, 1);  // no history: the contacts
    EXPECT_EQ(recent.count(WM_RECENT_ADD), 0);
    EXPECT_FALSE(AppState::inCall);

    recentCalls = {{"a", "300", "t", "00:01", "0", 1}, {"b", "400", "t", "00:02", "1", 2}};
    send(p, WM_KEY_RETURN, 0x0D, 0);  // Enter does what the button does
    tabs = manager.entries(WM_SHOW_LIST_TAB);
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[1].lParam, 0);   // the recent calls
    EXPECT_EQ(p->number(), "400");  // the newest entry, not dialled
    EXPECT_EQ(recent.count(WM_RECENT_ADD), 0);
    EXPECT_FALSE(AppState::inCall);
}

TEST_F(Panel, ACallRunsThroughCallingWaitingInCallAndEnded) {
    contactList = {{"Wang", "8800", "mobile", "1"}};
    FrmDisplay* p = makePanel();
    dialPadNumber(p, "8800");
    monitorTick();
    pad.clear();
    click(button(p, FrmDisplay::kCallId));
    EXPECT_TRUE(AppState::inCall);
    EXPECT_FALSE(p->ready());
    EXPECT_EQ(status(p), "正在呼叫...");
    EXPECT_EQ(statusColor(p), RGB(0, 0, 0));
    EXPECT_EQ(label(p, FrmDisplay::kNumberLabelId)->GetText(), "8800");
    EXPECT_EQ(label(p, FrmDisplay::kNameLabelId)->GetText(), "Wang");
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kNumberLabelId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_EQ(button(p, FrmDisplay::kCallId)->GetImageCount(), 3);  // hang-up strip 230
    EXPECT_TRUE(p->isControlEnabled(FrmDisplay::kSaveId));
    EXPECT_FALSE(p->isControlEnabled(FrmDisplay::kDeleteId));
    EXPECT_TRUE(levelsShown(p));
    EXPECT_EQ(pad.count(WM_DIALPAD_CLEAR), 1);
    auto added = recent.entries(WM_RECENT_ADD);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].lText, "8800");
    EXPECT_EQ(added[0].wText.substr(0, 5), formatNow("%m-%d"));  // "%m-%d %H:%M"
    EXPECT_EQ(added[0].wText.size(), 11u);

    send(p, WM_CALL_RINGING);
    EXPECT_EQ(status(p), "等待接听...");
    // No ring-back cue: the far end's early media carries it.
    EXPECT_FALSE(p->timerActive(FrmDisplay::kRingBackTimer));

    send(p, WM_CALL_ANSWERED);
    EXPECT_TRUE(p->timerActive(FrmDisplay::kClockTimer));
    ASSERT_TRUE(pumpUntil([&] { return p->seconds() >= 1; }, 5s));
    EXPECT_EQ(status(p), "通话中... 00:00:01");
    // 74 more ticks.
    for (int i = 0; i < 74; ++i) send(p, WM_TIMER, FrmDisplay::kClockTimer);
    ASSERT_EQ(p->seconds(), 75);
    EXPECT_EQ(status(p), "通话中... 00:01:15");

    click(button(p, FrmDisplay::kCallId));
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status(p), "通话结束... 用时00:01:15");
    EXPECT_EQ(button(p, FrmDisplay::kCallId)->GetImageCount(), 4);
    EXPECT_FALSE(p->timerActive(FrmDisplay::kClockTimer));
    EXPECT_TRUE(p->timerActive(FrmDisplay::kIdleTimer));
    EXPECT_TRUE(levelsHidden(p));
    auto durations = recent.entries(WM_CALL_DURATION);
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_EQ(durations[0].lText, "00:01:15");
    EXPECT_EQ(durations[0].wParam, 0u);
    // The engine's late end-of-call changes nothing now.
    send(p, WM_CALL_ENDED);
    EXPECT_EQ(recent.count(WM_CALL_DURATION), 1);

    // Five seconds later the idle layout is back.
    ASSERT_TRUE(pumpUntil([&] { return p->ready(); }, 10s));
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kHintId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kStatusId));
    EXPECT_FALSE(p->timerActive(FrmDisplay::kIdleTimer));
}

TEST_F(Panel, TheFarEndsHangUpEndsTheCallAndTypingStopsTheReturnToIdle) {
    FrmDisplay* p = makePanel();
    send(p, WM_DIAL_REQUEST, 0, textParam("5550100"));
    EXPECT_TRUE(AppState::inCall);
    EXPECT_EQ(pad.count(WM_DIALPAD_CLEAR), 1);  // only the creation's; a request is no click
    send(p, WM_CALL_ANSWERED);
    send(p, WM_TIMER, FrmDisplay::kClockTimer);
    send(p, WM_TIMER, FrmDisplay::kClockTimer);
    send(p, WM_CALL_ENDED);
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status(p), "通话结束... 用时00:00:02");
    EXPECT_TRUE(p->timerActive(FrmDisplay::kIdleTimer));
    // Typing a digit stops the pending return to idle and enables the three buttons.
    dialPadNumber(p, "5");
    monitorTick();
    EXPECT_FALSE(p->timerActive(FrmDisplay::kIdleTimer));
    EXPECT_TRUE(p->ready());
    for (int id : {FrmDisplay::kSaveId, FrmDisplay::kCallId, FrmDisplay::kDeleteId})
        EXPECT_TRUE(p->isControlEnabled(id)) << id;
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kStatusId));

    // Typing on the keyboard after a call leaves the ended layout the same way.
    send(p, WM_DIAL_REQUEST, 0, textParam("5550100"));
    send(p, WM_CALL_ENDED);
    ASSERT_FALSE(p->ready());
    p->setFocus();
    QTest::keyClicks(p, "7");
    monitorTick();
    EXPECT_TRUE(p->ready());
    EXPECT_FALSE(p->timerActive(FrmDisplay::kIdleTimer));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kStatusId));
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kNumberFieldId));
    EXPECT_EQ(field(p)->GetText(), "7");
}

TEST_F(Panel, AWrongNumberShowsItsRedTextAndReturnsToIdle) {
    FrmDisplay* p = makePanel();
    send(p, WM_DIAL_REQUEST, 0, textParam("8404"));
    send(p, WM_CALL_NOT_FOUND);
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status(p), "您拨打的号码不正确！");
    EXPECT_EQ(statusColor(p), RGB(222, 39, 38));
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kNumberLabelId));
    EXPECT_TRUE(levelsHidden(p));
    EXPECT_EQ(button(p, FrmDisplay::kCallId)->GetImageCount(), 4);
    auto durations = recent.entries(WM_CALL_DURATION);
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_EQ(durations[0].lText, "00:00:00");
    ASSERT_TRUE(p->timerActive(FrmDisplay::kIdleTimer));
    send(p, WM_TIMER, FrmDisplay::kIdleTimer);
    EXPECT_TRUE(p->ready());
    EXPECT_FALSE(p->timerActive(FrmDisplay::kIdleTimer));
}

TEST_F(Panel, ALackingBalanceEndsTheCallAndItsTextStaysUntilEsc) {
    FrmDisplay* p = makePanel();
    send(p, WM_DIAL_REQUEST, 0, textParam("5550100"));
    send(p, WM_CALL_ANSWERED);
    send(p, WM_TIMER, FrmDisplay::kClockTimer);
    send(p, WM_BALANCE_LACKING);
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status(p), "对不起，您的余额不足");
    EXPECT_EQ(statusColor(p), RGB(201, 45, 45));
    EXPECT_TRUE(p->isControlVisible(FrmDisplay::kStatusId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kNumberLabelId));
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kNameLabelId));
    EXPECT_EQ(button(p, FrmDisplay::kCallId)->GetImageCount(), 4);
    EXPECT_TRUE(levelsHidden(p));
    EXPECT_FALSE(p->timerActive(FrmDisplay::kClockTimer));
    EXPECT_FALSE(p->timerActive(FrmDisplay::kIdleTimer));
    auto durations = recent.entries(WM_CALL_DURATION);
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_EQ(durations[0].lText, "00:00:01");
    // The far end's BYE that follows leaves the text where it is.
    send(p, WM_CALL_ENDED);
    EXPECT_EQ(status(p), "对不起，您的余额不足");
    pumpFor(1200ms);
    EXPECT_EQ(status(p), "对不起，您的余额不足");
    send(p, WM_KEY_ESCAPE, 0x1B, 0);
    EXPECT_TRUE(p->ready());
    EXPECT_FALSE(p->isControlVisible(FrmDisplay::kStatusId));
}

TEST_F(Panel, NumbersThatAreNoTelephoneNumbersAreNotDialled) {
    FrmDisplay* p = makePanel();
    send(p, WM_DIAL_REQUEST, 0, textParam("8800@evil.example"));
    EXPECT_FALSE(AppState::inCall);
    EXPECT_EQ(status(p), "您拨打的号码不正确！");
    EXPECT_EQ(recent.count(WM_RECENT_ADD), 0);
    send(p, WM_TIMER, FrmDisplay::kIdleTimer);
    // Separators of a stored number are dropped.
    send(p, WM_DIAL_REQUEST, 0, textParam("010-8800 (1)"));
    EXPECT_TRUE(AppState::inCall);
    auto added = recent.entries(WM_RECENT_ADD);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].lText, "01088001");
    // A second request during the call does nothing.
    send(p, WM_DIAL_REQUEST, 0, textParam("200"));
    EXPECT_EQ(recent.count(WM_RECENT_ADD), 1);
    EXPECT_EQ(p->number(), "200");
    send(p, WM_DIAL_REQUEST, 0, 0);
    EXPECT_EQ(recent.count(WM_RECENT_ADD), 1);
    EXPECT_EQ(sendMessage(p->handle(), WM_CALL_UNUSED_4027), 0);
}

TEST_F(Panel, TheBalanceIsReloadedOnAWorkerAndShown) {
    FrmDisplay* p = makePanel();
    send(p, WM_RELOAD_BALANCE);
    auto* balance = label(p, FrmDisplay::kBalanceId);
    ASSERT_TRUE(pumpUntil([&] { return balance->GetText() != "余额"; }, 20s));
    EXPECT_EQ(balance->GetText(), "余额: 50.00元");
    service.store().charge("10001", 1, "test");
    // A hang-up reloads it as well.
    send(p, WM_DIAL_REQUEST, 0, textParam("5550100"));
    click(button(p, FrmDisplay::kCallId));
    EXPECT_TRUE(pumpUntil([&] { return balance->GetText() == "余额: 49.99元"; }, 20s))
        << balance->GetText();
}

// The balance is shown whole: the label keeps its place, grows into the free space before the
// network-load indicator, and draws smaller only when even that is too narrow.
TEST_F(Panel, TheBalanceIsShownWholeWhateverItsLength) {
    FrmDisplay* p = makePanel();
    auto* balance = label(p, FrmDisplay::kBalanceId);
    const QRect place = balance->geometry();
    ASSERT_EQ(place, QRect(84, 32, 80, 14));
    enum Face { Full, Smaller, Either };  // the face's 12 pixels, or fewer
    const struct {
        const char* text;
        Face face;
    } cases[] = {
        {"余额", Full},
        {"余额: 50.00元", Full},
        {"余额: 1234.56元", Full},
        {"余额: 99999999.99元", Either},
        {"余额: 123456789012.34元", Smaller},
        {"", Full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        send(p, WM_VIEW_BALANCE_TEXT, 0, textParam(c.text));
        EXPECT_EQ(balance->GetText(), c.text);
        const QRect r = balance->geometry();
        EXPECT_EQ(r.topLeft(), place.topLeft()) << "the label keeps its place";
        EXPECT_EQ(r.height(), place.height());
        EXPECT_GE(r.width(), place.width());
        EXPECT_LT(r.right(), p->indicatorRect().left()) << "never over the indicator";
        EXPECT_LE(balance->sizeHint().width(), r.width()) << "the whole text fits";
        const int face = balance->drawingFont().pixelSize();
        if (c.face != Either) {
            EXPECT_EQ(face < 12, c.face == Smaller) << face;
        }
        EXPECT_GE(face, 8);
        EXPECT_EQ(balance->toolTip(), toQt(c.text));
        // What is painted ends inside the label.
        const QImage image = balance->grab().toImage();
        bool inkAtTheEdge = false;
        for (int y = 0; y < image.height(); ++y)
            inkAtTheEdge = inkAtTheEdge || image.pixelColor(image.width() - 1, y) != Qt::white;
        EXPECT_FALSE(inkAtTheEdge);
    }
    EXPECT_EQ(p->indicatorRect().left(), 204) << "the rest of the layout stays";
}

TEST_F(Panel, LinksOpenTheSignedRechargePageTheHelpPageAndTheSettings) {
    BrowserStandIn browser;
    QWidget* opened = nullptr;
    setSettingsOpener([&](QWidget* panel) { opened = panel; });
    FrmDisplay* p = makePanel();
    click(label(p, FrmDisplay::kRechargeId));
    ASSERT_TRUE(browser.waitForOpened(1, 10s));
    const std::string recharge = browser.opened()[0];
    const std::string prefix = "http://site.test/bill/combo?u=10001&h=";
    ASSERT_EQ(recharge.substr(0, prefix.size()), prefix) << recharge;
    EXPECT_GT(recharge.size(), prefix.size());
    click(label(p, FrmDisplay::kHelpId));
    ASSERT_TRUE(browser.waitForOpened(2, 10s));
    EXPECT_EQ(browser.opened()[1], "http://site.test/help");
    click(label(p, FrmDisplay::kSettingsId));
    EXPECT_EQ(opened, p);
    setSettingsOpener({});
}

TEST_F(Panel, MutesAndLevelsActOnTheDeviceAndMutesEndWithThePanel) {
    TestSoundCard& card = testCard();
    card.setLevel(MS_SND_CARD_MASTER, 60);
    card.setLevel(MS_SND_CARD_CAPTURE, 30);
    FrmDisplay* p = makePanel();
    auto* speaker = p->controlAs<UCTrackBarCtrl>(FrmDisplay::kSpeakerLevelId);
    auto* mic = p->controlAs<UCTrackBarCtrl>(FrmDisplay::kMicLevelId);
    EXPECT_EQ(speaker->GetPos(), 60);
    EXPECT_EQ(mic->GetPos(), 30);
    send(p, WM_DIAL_REQUEST, 0, textParam("5550100"));
    ASSERT_TRUE(levelsShown(p));

    // A pass of the mouse over a slider changes nothing; a click on its channel does.
    QTest::mouseMove(speaker, speaker->rect().center());
    pumpFor(100ms);
    EXPECT_EQ(card.level(MS_SND_CARD_MASTER), 60);
    click(speaker, QPoint(speaker->width() - 3, speaker->height() / 2));
    ASSERT_TRUE(pumpUntil([&] { return card.level(MS_SND_CARD_MASTER) != 60; }, 5s));
    EXPECT_EQ(card.level(MS_SND_CARD_MASTER), speaker->GetPos());
    click(mic, QPoint(2, mic->height() / 2));
    ASSERT_TRUE(pumpUntil([&] { return card.level(MS_SND_CARD_CAPTURE) != 30; }, 5s));
    EXPECT_EQ(card.level(MS_SND_CARD_CAPTURE), mic->GetPos());

    click(button(p, FrmDisplay::kSpeakerMuteId));
    click(button(p, FrmDisplay::kMicMuteId));
    EXPECT_TRUE(p->speakerMuted());
    EXPECT_TRUE(p->micMuted());
    ASSERT_TRUE(pumpUntil([&] { return card.muted(MS_SND_CARD_MASTER_MUTE); }, 5s));
    ASSERT_TRUE(pumpUntil([&] { return card.muted(MS_SND_CARD_CAPTURE_MUTE); }, 5s));
    click(button(p, FrmDisplay::kMicMuteId));
    ASSERT_TRUE(pumpUntil([&] { return !card.muted(MS_SND_CARD_CAPTURE_MUTE); }, 5s));
    AppState::inCall = false;
    delete p;
    EXPECT_TRUE(pumpUntil([&] { return !card.muted(MS_SND_CARD_MASTER_MUTE); }, 5s));
}

TEST_F(Panel, TheIndicatorFollowsTheSendCounter) {
    const std::string counter = home.file("tx_bytes");
    auto writeCounter = [&](std::uint64_t value) {
        // Overwritten in place, as the kernel's file changes under the monitor, which keeps it
        // open; every value here has seven digits, so no read ever finds a shorter number.
        const std::string text = std::to_string(value) + "\n";
        ASSERT_EQ(text.size(), 8u);
        const int fd = ::open(counter.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), 8);
        ::close(fd);
    };
    std::uint64_t bytes = 1000000;
    writeCounter(bytes);
    FrmDisplay::setSendCounterPathForPanels(counter);
    FrmDisplay* p = makePanel();
    EXPECT_EQ(p->greenBars(), 5);
    // Once the monitor has its first sample, the next one sees what is sent meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return p->sendSamples() >= 1; }, 10s));
    EXPECT_EQ(p->sendRate(), 0u);
    bytes += 12 * 1024;
    writeCounter(bytes);
    ASSERT_TRUE(pumpUntil([&] { return p->sendRate() == 12; }, 10s));
    EXPECT_EQ(p->greenBars(), 3);
    const QRect ind = p->indicatorRect();
    QImage image = p->grab().toImage();
    EXPECT_EQ(image.pixelColor(ind.left() + 11, ind.bottom() - 1), QColor(143, 195, 31));
    EXPECT_EQ(image.pixelColor(ind.left() + 16, ind.bottom() - 1), QColor(204, 204, 204));
    bytes += 41 * 1024;
    writeCounter(bytes);
    ASSERT_TRUE(pumpUntil([&] { return p->sendRate() == 41; }, 10s));
    EXPECT_EQ(p->greenBars(), 0);
    // A counter that goes away: the kernel's fails its next read and ends the monitor; this one
    // stays readable through the monitor's handle and shows no more traffic. Either way the
    // indicator keeps a state it showed.
    std::filesystem::remove(counter);
    pumpFor(2500ms);
    EXPECT_TRUE(p->sendRate() == 41 || p->sendRate() == 0);
}

TEST_F(Panel, SaveOpensTheAddContactDialogWithTheNumber) {
    FrmDisplay* p = makePanel();
    dialPadNumber(p, "123");
    monitorTick();
    std::string shown;
    bool done = false;
    onNextModal<FrmAddContact>([&](FrmAddContact* d) {
        shown = d->numberField(0)->GetText();
        EXPECT_EQ(d->form(), FrmAddContact::Form::NewWithNumber);
        d->endDialog(IDCANCEL);
        done = true;
    });
    click(button(p, FrmDisplay::kSaveId));
    ASSERT_TRUE(pumpUntil([&] { return done; }, 10s));
    EXPECT_EQ(shown, "123");
}

}  // namespace
