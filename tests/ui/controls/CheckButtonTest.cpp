/*
 * Checks UCCheckButton from both sides: the state and BN_CLICKED notifications that clicks
 * produce, and the pixels painted for its background, frame, hover ring and tick. Each test builds
 * its own owner and check box, shows the owner and then sends events or grabs the box as an image.
 * The background tests need a parent with a recognisable colour, because the control keeps a copy
 * of what lies under it.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "WidgetTestUtil.h"
#include "controls/UCCheckButton.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// A parent with a background of its own, so the copy under the check box can be recognised.
class StripedOwner : public RecordingOwner {
  protected:
    // One flat colour over the whole parent, so any pixel of the copy can be compared with the
    // same value.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(250, 240, 200));
    }
};

}  // namespace

TEST(UCCheckButton, ClickAnywhereTogglesAndNotifies) {
    RecordingOwner owner;
    UCCheckButton box;
    box.Attach(&owner, 1004);
    box.SetWindowText("记住密码");
    box.setGeometry(10, 10, 100, 16);
    showAndWait(&owner);
    EXPECT_EQ(box.GetWindowText(), "记住密码");
    EXPECT_EQ(box.GetCheck(), BST_UNCHECKED);

    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(70, 8));  // on the text
    EXPECT_EQ(box.GetCheck(), BST_CHECKED);
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(8, 8));  // on the box
    EXPECT_EQ(box.GetCheck(), BST_UNCHECKED);
    ASSERT_EQ(owner.count(WM_COMMAND, BN_CLICKED), 2);
    EXPECT_EQ(owner.received[0].id, 1004);

    // SetCheck reports nothing; the indeterminate state goes to checked on a click.
    owner.clear();
    // The records were cleared just before, so an empty list proves that setting the state from
    // code is silent.
    box.SetCheck(BST_INDETERMINATE);
    EXPECT_EQ(box.GetCheck(), BST_INDETERMINATE);
    EXPECT_TRUE(owner.received.empty());
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(box.GetCheck(), BST_CHECKED);
    // 7 is none of the three states and must count as unchecked; the box is checked beforehand, so
    // the change shows.
    box.SetCheck(7);
    EXPECT_EQ(box.GetCheck(), BST_UNCHECKED);
}

TEST(UCCheckButton, SpaceBarDoesNotToggle) {
    RecordingOwner owner;
    UCCheckButton box;
    box.Attach(&owner, 1005);
    box.setGeometry(10, 10, 100, 16);
    showAndWait(&owner);
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_Space);
    EXPECT_EQ(box.GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(owner.count(WM_COMMAND, BN_CLICKED), 0);
}

TEST(UCCheckButton, BackgroundIsCopiedAtTheFirstPaintWithAVisibleParentAndKept) {
    StripedOwner owner;
    UCCheckButton box(&owner);
    box.setGeometry(10, 10, 100, 16);
    // Painted while the parent is hidden: no copy.
    (void)box.grab();
    EXPECT_FALSE(box.HasBackgroundCopy());

    showAndWait(&owner);
    const QImage image = grabImage(&box);
    EXPECT_TRUE(box.HasBackgroundCopy());
    // No text is set, so the far right end shows nothing but the copied parent background.
    EXPECT_EQ(image.pixelColor(98, 1), QColor(250, 240, 200));
    // The box itself is white with its frame.
    EXPECT_EQ(image.pixelColor(7, 8), QColor(255, 255, 255));
}

TEST(UCCheckButton, HoverFrameAndTickAreDrawn) {
    RecordingOwner owner;
    UCCheckButton box(&owner);
    box.setGeometry(10, 10, 100, 16);
    showAndWait(&owner);
    // Parks the pointer away from the box, or the first picture might already show the hover
    // frame.
    QTest::mouseMove(&owner, QPoint(300, 200));
    const QImage plain = grabImage(&box);
    EXPECT_EQ(plain.pixelColor(2, 2), QColor(150, 162, 197));
    QTest::mouseMove(&box, QPoint(50, 8));
    EXPECT_TRUE(box.IsHovering());
    const QImage hover = grabImage(&box);
    EXPECT_EQ(hover.pixelColor(2, 2), QColor(104, 138, 185));
    EXPECT_EQ(hover.pixelColor(1, 1), QColor(157, 201, 232));
    box.SetCheck(BST_CHECKED);
    const QImage ticked = grabImage(&box);
    // Counts pixels in the 10 by 10 inside of the box whose green leads red and blue by more than
    // 40. White and grey have equal channels and do not count, while softened tick edges still
    // can.
    int green = 0;
    for (int y = 3; y < 13; ++y)
        for (int x = 3; x < 13; ++x) {
            const QColor c = ticked.pixelColor(x, y);
            if (c.green() > c.red() + 40 && c.green() > c.blue() + 40) ++green;
        }
    EXPECT_GT(green, 8);
}
