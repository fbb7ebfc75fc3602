// The dial pad and the dial manager as widgets: keys, their messages and tones, clear and
// backspace, the tabs with their pinned frames, the list-tab message, the layout and the colour.
#include <QPainter>

#include "SignedInFixture.h"
#include "media/testing/AudioTestUtil.h"
#include "views/FrmContact.h"
#include "views/FrmDialManager.h"
#include "views/FrmDialUI.h"
#include "views/FrmRecent.h"
#include "views/SignedInSupport.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Tests the dial pad on its own and then inside FrmDialManager, which creates it together with the
// contacts and recent views. A key click takes one of two paths, chosen by AppState::inCall:
// outside a call it extends the number and sends it to the call panel, during one it plays the
// key's tone. The manager shows one view at a time, switched by its tabs or by WM_SHOW_LIST_TAB,
// and publishes the views' handles in AppWindows until it is destroyed. Both fixtures put a
// Recorder in the call panel's place to read what was sent.
class Dialer : public ViewsFixture {
  protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        AppWindows::callPanel = panel.handle();
    }
    // Button ids follow the pad's layout and not the digits: counted from 1016, '*' is 1025, '0'
    // is 1026 and '#' is 1027.
    UCButtonBMP* key(FrmDialUI* pad, char k) {
        return pad->controlAs<UCButtonBMP>(FrmDialUI::keyButtonId(k));
    }
    Recorder panel;
};

TEST_F(Dialer, KeysBuildTheNumberAndHandItToTheCallPanel) {
    auto* pad = new FrmDialUI(host.get());
    pad->show();
    for (char k : {'1', '3', '*'}) click(key(pad, k));
    // Each press sends the whole number so far, not just the new key, so three presses give three
    // growing texts.
    const auto sent = panel.entries(WM_DIAL_NUMBER);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].lText, "1");
    EXPECT_EQ(sent[1].lText, "13");
    EXPECT_EQ(sent[2].lText, "13*");
    EXPECT_EQ(pad->numberText(), "13*");

    EXPECT_EQ(sendMessage(pad->handle(), WM_DIALPAD_BACKSPACE), 0);
    EXPECT_EQ(pad->numberText(), "13");
    EXPECT_EQ(sendMessage(pad->handle(), WM_DIALPAD_CLEAR), 0);
    EXPECT_EQ(pad->numberText(), "");
    // Nothing left to remove: -1 and nothing changes.
    EXPECT_EQ(sendMessage(pad->handle(), WM_DIALPAD_BACKSPACE), -1);
    EXPECT_EQ(pad->numberText(), "");
}

TEST_F(Dialer, KeysAreLaidOutInFourRowsOfThree) {
    FrmDialUI pad(host.get());
    const char order[] = "123456789*0#";
    // The array has 13 elements because of its closing null, so the loop counts to 12 and not to
    // its size.
    for (int i = 0; i < 12; ++i) {
        UCButtonBMP* b = key(&pad, order[i]);
        ASSERT_NE(b, nullptr) << order[i];
        // Keys are 72 by 37 with 6 pixels between them, which gives the steps of 78 and 43. For
        // '0', i is 10: column 1, row 3, so its corner is at (88, 129).
        EXPECT_EQ(b->geometry(), QRect(10 + 78 * (i % 3), 43 * (i / 3), 72, 37)) << order[i];
        EXPECT_EQ(b->GetImageCount(), 3);
        EXPECT_EQ(b->GetDlgCtrlID(), 1016 + i);
    }
}

TEST_F(Dialer, AKeyDuringACallPlaysItsToneAndLeavesTheNumberAlone) {
    TestSoundCard& card = testCard();
    auto* pad = new FrmDialUI(host.get());
    pad->show();
    // Pressed before the call starts, so there is a number to be left alone. It also accounts for
    // the single WM_DIAL_NUMBER counted below.
    click(key(pad, '1'));
    AppState::inCall = true;
    // Drops whatever was played before, so the samples measured below belong to key 5.
    card.clearPlayed();
    click(key(pad, '5'));
    // Without a SIP engine the key goes nowhere else (the flow test sees its INFO).
    EXPECT_EQ(pad->numberText(), "1");
    EXPECT_EQ(panel.count(WM_DIAL_NUMBER), 1);
    // Tone 320: the pair of key 5, 770 Hz and 1336 Hz.
    ASSERT_TRUE(card.waitForPlayed(1200, 10s));
    // The measurement takes 800 samples, so 1600 leave room for up to 799 quiet ones ahead of the
    // tone.
    ASSERT_TRUE(pumpUntil([&] { return card.playedCount() >= 1600; }, 10s));
    const std::vector<int16_t> played = card.played();
    size_t start = 0;
    while (start < played.size() && std::abs(played[start]) < 200) ++start;
    // This catches silence too: if no sample reaches 200, start runs to the end and no window is
    // left to measure.
    ASSERT_LT(start + 800, played.size());
    const double row = toneAmplitude(played, start, 800, 8000, 770);
    const double column = toneAmplitude(played, start, 800, 8000, 1336);
    // 941 Hz is the row tone of '*', '0' and '#', so it should be nearly absent for key 5. The
    // floor of 1.0 below keeps the comparison useful when it is close to zero: both real tones
    // must then still exceed 10.
    const double other = toneAmplitude(played, start, 800, 8000, 941);
    EXPECT_GT(row, 10 * std::max(other, 1.0));
    EXPECT_GT(column, 10 * std::max(other, 1.0));
}

class Manager : public ViewsFixture {
  protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        AppWindows::callPanel = panel.handle();
    }
    Recorder panel;
};

TEST_F(Manager, CreatesItsViewsWithTheDialPadInFrontAndRecordsTheirHandles) {
    auto* manager = new FrmDialManager(host.get());
    manager->setGeometry(4, 262, 244, 259);
    manager->show();
    ASSERT_NE(manager->dialPad(), nullptr);
    EXPECT_EQ(AppWindows::dialPad.load(), manager->dialPad()->handle());
    EXPECT_EQ(AppWindows::contactsView.load(), manager->contactsView()->handle());
    EXPECT_EQ(AppWindows::recentView.load(), manager->recentView()->handle());
    EXPECT_TRUE(manager->dialPad()->isVisible());
    EXPECT_FALSE(manager->contactsView()->isVisible());
    EXPECT_FALSE(manager->recentView()->isVisible());

    // The pad starts two pixels left of the manager and is 246 wide, so its right edge still meets
    // the manager's at 244.
    EXPECT_EQ(manager->dialPad()->geometry(), QRect(-2, 0, 246, 175));
    // The lists keep their own size at the top-left corner.
    EXPECT_EQ(manager->contactsView()->geometry(), QRect(0, 0, 244, 175));
    EXPECT_EQ(manager->recentView()->geometry(), QRect(0, 0, 244, 175));
    EXPECT_EQ(manager->tabButton(FrmDialManager::DialPadTab)->geometry(), QRect(0, 175, 81, 31));
    EXPECT_EQ(manager->tabButton(FrmDialManager::ContactsTab)->geometry(), QRect(81, 175, 81, 31));
    // 244 does not divide by three, so the last tab takes the spare pixel: 81 + 81 + 82.
    EXPECT_EQ(manager->tabButton(FrmDialManager::RecentTab)->geometry(), QRect(162, 175, 82, 31));

    // The free area under the tabs (the banner's room) has the manager's colour.
    const QImage image = manager->grab().toImage();
    // The tabs end at 175 + 31 = 206 and the manager at 259, so y = 230 falls into the free area
    // between.
    EXPECT_EQ(image.pixelColor(120, 230), QColor(102, 196, 239));

    // Destroying the manager has to clear all three handles, or code reading AppWindows would go
    // on addressing views that no longer exist.
    delete manager;
    EXPECT_FALSE(AppWindows::dialPad.load());
    EXPECT_FALSE(AppWindows::contactsView.load());
    EXPECT_FALSE(AppWindows::recentView.load());
}

TEST_F(Manager, TabsSwitchTheViewsAndPinTheChosenFrame) {
    auto* manager = new FrmDialManager(host.get());
    manager->setGeometry(4, 262, 244, 259);
    manager->show();
    UCButtonBMP* padTab = manager->tabButton(FrmDialManager::DialPadTab);
    UCButtonBMP* contactsTab = manager->tabButton(FrmDialManager::ContactsTab);
    UCButtonBMP* recentTab = manager->tabButton(FrmDialManager::RecentTab);
    // Frame 2 is the pinned one and 0 the resting one. The pad's tab is pinned from the start,
    // without a click.
    EXPECT_EQ(padTab->currentImage(), 2);
    EXPECT_EQ(contactsTab->currentImage(), 0);

    // The call panel's dial button: non-zero brings the contacts forward, 0 the recent calls.
    EXPECT_EQ(sendMessage(manager->handle(), WM_SHOW_LIST_TAB, 0, 1), 0);
    EXPECT_TRUE(manager->contactsView()->isVisible());
    EXPECT_FALSE(manager->dialPad()->isVisible());
    EXPECT_EQ(contactsTab->currentImage(), 2);
    EXPECT_EQ(padTab->currentImage(), 0);
    sendMessage(manager->handle(), WM_SHOW_LIST_TAB, 0, 0);
    EXPECT_TRUE(manager->recentView()->isVisible());
    EXPECT_FALSE(manager->contactsView()->isVisible());
    EXPECT_EQ(recentTab->currentImage(), 2);

    // From here the tabs are clicked, which has to lead to the same state as the message did.
    click(padTab);
    EXPECT_EQ(manager->currentTab(), FrmDialManager::DialPadTab);
    EXPECT_TRUE(manager->dialPad()->isVisible());
    click(contactsTab);
    EXPECT_EQ(manager->currentTab(), FrmDialManager::ContactsTab);
    // A pinned tab keeps its frame with the mouse over it; the others show their hover frame.
    QTest::mouseMove(contactsTab);
    EXPECT_EQ(contactsTab->currentImage(), 2);

    // Keys forwarded by the main window change nothing.
    EXPECT_EQ(sendMessage(manager->handle(), WM_KEY_FORWARD, '5', 0), 0);
    EXPECT_EQ(manager->currentTab(), FrmDialManager::ContactsTab);
}

TEST_F(Manager, TheBannerComesFromItsFactoryInTheRoomLeftForIt) {
    QWidget* made = nullptr;
    // Set before the manager is constructed, because that is when the banner is made; the factory
    // is taken away again straight after.
    setBannerFactory([&](QWidget* dialManager) {
        made = new QWidget(dialManager);
        made->setGeometry(2, 211, 240, 50);
        return made;
    });
    auto* manager = new FrmDialManager(host.get());
    // The lambda refers to the local made, so it must not stay registered beyond this test, where
    // a later manager could call it.
    setBannerFactory({});
    EXPECT_EQ(manager->banner(), made);
    // Two null pointers would pass the comparison above, so this makes sure that the factory
    // really ran.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->parentWidget(), manager);
    delete manager;
}

}  // namespace
