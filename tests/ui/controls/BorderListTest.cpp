/*
 * Drives a UCBorderList with synthetic mouse and wheel events, then checks the notifications its
 * owner records and the pixels it paints. The fixture attaches the list to a RecordingOwner,
 * colours it and shows the owner, so a test starts with an empty, visible list. The coordinates
 * rest on rows 16 pixels high: y = 5 is item 0, y = 20 is item 1.
 */
#include <gtest/gtest.h>

#include <QWheelEvent>

#include "WidgetTestUtil.h"
#include "controls/UCBorderList.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

struct BorderListFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the list goes before the owner it is attached to;
    // keep this order.
    RecordingOwner owner;
    UCBorderList list;

    void SetUp() override {
        list.Attach(&owner, 1049);
        list.setGeometry(10, 10, 226, 70);
        list.SetBorderColor(RGB(220, 235, 248));
        list.SetBackColor(RGB(220, 235, 248));
        list.SetTextColor(RGB(0, 0, 0));
        list.SetHighlightColor(RGB(222, 39, 38));
        showAndWait(&owner);
    }
};

}  // namespace

TEST_F(BorderListFixture, ClickOnAnItemNotifiesItsIndex) {
    list.AddString("13800138000 张三");
    list.AddString("13900139000 李四");
    list.SetItemDataText(1, "13900139000");
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetText(1), "13900139000 李四");
    EXPECT_EQ(list.GetItemDataText(1), "13900139000");
    // 16 skips item 0 and 8 is half a row, so the click at y = 24 hits the middle of item 1.
    QTest::mouseClick(&list, Qt::LeftButton, {}, QPoint(50, 16 + 8));
    ASSERT_EQ(owner.count(WM_NOTIFY, BLN_ITEM_CLICK), 1);
    EXPECT_EQ(owner.received.back().item.item, 1);
    EXPECT_EQ(owner.received.back().id, 1049);
    // Below the last item: nothing.
    QTest::mouseClick(&list, Qt::LeftButton, {}, QPoint(50, 60));
    EXPECT_EQ(owner.count(WM_NOTIFY, BLN_ITEM_CLICK), 1);
}

TEST_F(BorderListFixture, HotItemFollowsTheMouseAndLeavesWithIt) {
    list.AddString("100");
    list.AddString("200");
    QTest::mouseMove(&list, QPoint(30, 20));
    EXPECT_EQ(list.GetHotItem(), 1);
    const QImage image = grabImage(&list);
    // x = 200 lies right of the short texts, so both samples read row background: the hot row,
    // then the row above it in the plain back colour.
    EXPECT_EQ(image.pixelColor(200, 20), QColor(198, 229, 243));
    EXPECT_EQ(image.pixelColor(200, 5), QColor(220, 235, 248));
    QTest::mouseMove(&owner, QPoint(300, 200));
    EXPECT_EQ(list.GetHotItem(), -1);
}

TEST_F(BorderListFixture, TypedDigitsAreDrawnInTheHighlightColour) {
    list.AddString("555 1388 000");
    list.SetHighlightText("1388");
    const QImage image = grabImage(&list);
    int red = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Loose bounds also accept glyph edges blended with the background. Black text fails
            // on red, the background on green.
            if (c.red() > 150 && c.green() < 110 && c.blue() < 110) ++red;
        }
    EXPECT_GT(red, 10);
    list.SetHighlightText("777");
    const QImage plain = grabImage(&list);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < plain.width(); ++x) {
            const QColor c = plain.pixelColor(x, y);
            ASSERT_FALSE(c.red() > 150 && c.green() < 110 && c.blue() < 110);
        }
}

TEST_F(BorderListFixture, WheelDoesNotScroll) {
    // Twelve rows need 192 pixels and the list has 70, so there would be something to scroll.
    for (int i = 0; i < 12; ++i) list.AddString(std::to_string(i));
    const QPointF pos(30, 30);
    QWheelEvent event(pos, list.mapToGlobal(pos), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&list, &event);
    EXPECT_EQ(list.ItemFromPoint(QPoint(30, 2)), 0);
    list.ResetContent();
    EXPECT_EQ(list.GetCount(), 0);
    // Deleting from the emptied list reports -1.
    EXPECT_EQ(list.DeleteString(3), -1);
}
