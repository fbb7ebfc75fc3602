/*
 * Drives a track bar with synthetic mouse and key events and checks three things: its position,
 * the notifications its owner records, and its pixels. A press beside the thumb steps by ten and
 * the release then places the thumb under the pointer, while a press on the thumb starts a drag.
 * Since mouse moves notify too, the click and drag tests count from a baseline taken after the
 * first move.
 */
#include <gtest/gtest.h>

#include "WidgetTestUtil.h"
#include "controls/UCTrackBarCtrl.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// The bar is declared after its owner and so destroyed before it, which keeps the owner there for
// as long as the bar exists.
struct TrackBarFixture : ::testing::Test {
    RecordingOwner owner;
    UCTrackBarCtrl bar;

    void SetUp() override {
        bar.Attach(&owner, 1050);
        bar.setGeometry(20, 20, 110, 16);
        bar.SetBorderColors(RGB(102, 102, 102), RGB(152, 152, 152));
        bar.SetChannelGradient(RGB(255, 255, 255), RGB(178, 178, 178));
        bar.SetThumbGradient(RGB(241, 241, 241), RGB(229, 229, 229));
        bar.SetBackColor(RGB(220, 235, 248));
        showAndWait(&owner);
    }
    int notifications() { return owner.count(WM_NOTIFY, NM_CUSTOMDRAW); }
    // The x of the inner channel where the position `pos` lies (the inverse of the release rule).
    int xFor(int pos) {
        const QRect channel = bar.GetChannelRect().adjusted(1, 1, 0, 0);
        // Rounds up so that offset * 100 / width, cut to a whole number, gives pos back. On a
        // channel 90 wide, 75 gives (6750 + 99) / 100 = 68, which reads back as 75; rounding down
        // to 67 would read as 74. Under 100 pixels some positions have no pixel of their own: 9
        // gives offset 9, which reads back as 10. The formula holds for the range 0 to 100 only.
        return channel.left() + (pos * channel.width() + 99) / 100;
    }
    int midY() { return bar.GetChannelRect().center().y(); }
};

}  // namespace

TEST_F(TrackBarFixture, ClickRightOfTheThumbStepsByTenAndTheReleasePlacesTheThumb) {
    EXPECT_EQ(bar.GetRangeMin(), 0);
    EXPECT_EQ(bar.GetRangeMax(), 100);
    bar.SetPos(30);
    const QPoint target(xFor(75), midY());
    // Were the target on the thumb, the press would start a drag instead of a step.
    ASSERT_GT(target.x(), bar.GetThumbRect().right());
    QTest::mouseMove(&bar, target);
    const int moved = notifications();
    EXPECT_GE(moved, 1);  // moving over it notifies too
    QTest::mousePress(&bar, Qt::LeftButton, {}, target);
    EXPECT_EQ(bar.GetPos(), 40);
    EXPECT_FALSE(bar.IsDragging());
    EXPECT_EQ(notifications(), moved + 1);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, target);
    EXPECT_EQ(bar.GetPos(), 75);
    EXPECT_EQ(notifications(), moved + 2);
    // The thumb now stands under the pointer.
    EXPECT_TRUE(bar.GetThumbRect().adjusted(-1, 0, 1, 0).contains(QPoint(target.x(), midY())));

    // Left of the thumb steps down.
    const QPoint left(xFor(10), midY());
    // Continues from the 75 the last release left: the press steps to 65, then the release places
    // the thumb at 10.
    QTest::mousePress(&bar, Qt::LeftButton, {}, left);
    EXPECT_EQ(bar.GetPos(), 65);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, left);
    EXPECT_EQ(bar.GetPos(), 10);
}

TEST_F(TrackBarFixture, DraggingPastTheLeftEndGivesTheMinimum) {
    bar.SetPos(60);
    const QPoint thumb = bar.GetThumbRect().center();
    QTest::mouseMove(&bar, thumb);
    const int moved = notifications();
    QTest::mousePress(&bar, Qt::LeftButton, {}, thumb);
    EXPECT_TRUE(bar.IsDragging());
    EXPECT_EQ(bar.GetPos(), 60);
    QTest::mouseMove(&bar, QPoint(xFor(40), thumb.y()));
    EXPECT_EQ(bar.GetPos(), 40);
    EXPECT_TRUE(bar.IsDragging());
    // The position is held at the minimum although the pointer is outside the widget.
    QTest::mouseMove(&bar, QPoint(-15, thumb.y()));
    EXPECT_EQ(bar.GetPos(), 0);
    EXPECT_FALSE(bar.IsDragging());  // the pointer left the channel
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(-15, thumb.y()));
    EXPECT_EQ(bar.GetPos(), 0);
    EXPECT_EQ(notifications(), moved + 4);  // press, two moves, release
}

TEST_F(TrackBarFixture, EveryMoveNotifiesWithTheThumbRectangle) {
    bar.SetPos(50);
    QTest::mouseMove(&bar, QPoint(5, 5));
    QTest::mouseMove(&bar, QPoint(6, 5));
    EXPECT_EQ(notifications(), 2);
    EXPECT_EQ(bar.GetPos(), 50);  // moves without a drag change nothing
    // The reference points into the owner's vector, so it holds only until the next message is
    // recorded.
    const Received& r = owner.received.back();
    EXPECT_EQ(r.id, 1050);
    EXPECT_EQ(r.customDraw.hdc, &bar);
    const QRect thumb = bar.GetThumbRect();
    EXPECT_EQ(r.customDraw.rc.left, thumb.left());
    // QRect::right() is the last pixel inside, while the record's right edge is one past it: a
    // thumb at 10 with width 8 has right() 17 and rc.right 18.
    EXPECT_EQ(r.customDraw.rc.right, thumb.right() + 1);
}

TEST_F(TrackBarFixture, PositionStaysInRangeAndKeysStep) {
    bar.SetPos(150);
    EXPECT_EQ(bar.GetPos(), 100);
    bar.SetPos(-3);
    EXPECT_EQ(bar.GetPos(), 0);
    bar.SetRange(0, 10);
    bar.SetPos(5);
    bar.setFocus();
    QTest::keyClick(&bar, Qt::Key_Right);
    EXPECT_EQ(bar.GetPos(), 6);
    QTest::keyClick(&bar, Qt::Key_End);
    EXPECT_EQ(bar.GetPos(), 10);
    // The two keys notify once each; SetPos and SetRange do not notify.
    EXPECT_EQ(notifications(), 2);
}

TEST_F(TrackBarFixture, PaintsChannelAndThumbInTheirColours) {
    // At position 0 the thumb stands at the left end and leaves the right end of the channel free
    // for sampling.
    bar.SetPos(0);
    const QImage image = grabImage(&bar);
    EXPECT_EQ(image.pixelColor(bar.width() - 1, 0), QColor(220, 235, 248));
    const QRect channel = bar.GetChannelRect();
    EXPECT_EQ(image.pixelColor(channel.right() - 3, channel.top()), QColor(102, 102, 102));
    const QColor inside = image.pixelColor(channel.right() - 3, channel.top() + 1);
    // Red runs from 255 to 178 and drops below 200 after about 71 percent of the way, so only the
    // dark end passes.
    EXPECT_LT(inside.red(), 200);  // the gradient's darker end
}
