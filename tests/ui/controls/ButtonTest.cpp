/*
 * Checks how UCButtonBMP picks a frame of its image strip for the normal, hover, pushed and
 * disabled states, and when it sends BN_CLICKED to its owner. The fixture creates one button on a
 * RecordingOwner; a test loads a strip, sizes the button to a frame, then drives it with mouse or
 * key events. Frames are checked by index through currentImage, or by comparing the painted button
 * with a piece cut from the resource.
 */
#include <gtest/gtest.h>

#include "WidgetTestUtil.h"
#include "controls/UCButtonBMP.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

struct ButtonFixture : ::testing::Test {
    RecordingOwner owner;
    // Never deleted here: the button sits under owner, as mapTo(&owner) below requires, and Qt
    // deletes child widgets with their parent.
    UCButtonBMP* button = nullptr;

    void SetUp() override {
        button = new UCButtonBMP(BMPBTN_AUTOSIZE | BMPBTN_AUTO3D_SINGLE);
        button->Attach(&owner, 1106);
        button->move(20, 20);
        showAndWait(&owner);
    }
    // Cuts the expected picture straight from the resource, independently of the button. Frame 2
    // of a strip with 72-pixel frames starts at x = 144.
    QImage frame(int bitmap, int w, int h, int index) {
        return LoadImageBitmap(bitmap, ResourceType::Bitmap)
            .copy(index * w, 0, w, h)
            .convertToFormat(QImage::Format_RGB32);
    }
    int clicks() { return owner.count(WM_COMMAND, BN_CLICKED); }
};

}  // namespace

TEST_F(ButtonFixture, LoadImagesAssignsFramesByCount) {
    struct Case {
        int bitmap, w, h, count;
        bool ok;
        int normal, hover, pushed, disabled;
    };
    // With three frames the disabled state falls back to frame 0, and with one frame it serves all
    // states. A count that does not fit the strip, or an unknown id, fails and gives -1
    // throughout. The rows share one button, so a failed load must also drop the frames of the row
    // before.
    const Case cases[] = {
        {221, 72, 37, 4, true, 0, 1, 2, 3},       {259, 101, 35, 3, true, 0, 1, 2, 0},
        {283, 20, 20, 1, true, 0, 0, 0, 0},       {259, 101, 35, 2, false, -1, -1, -1, -1},
        {259, 101, 35, 5, false, -1, -1, -1, -1}, {4242, 20, 20, 1, false, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message: 221 with 4 frames gives 2214.
        SCOPED_TRACE(c.bitmap * 10 + c.count);
        EXPECT_EQ(button->LoadImages(c.bitmap, c.w, c.h, c.count), c.ok);
        // The fixture passed other style flags to the constructor; after LoadImages, even a failed
        // one, these two are what is reported.
        EXPECT_EQ(button->GetBitmapButtonExtendedStyle(), BMPBTN_HOVER | BMPBTN_SHAREIMAGELISTS);
        button->SizeToImage();
        button->setEnabled(true);
        // The previous row left the pointer over the button, which would show the hover frame
        // instead of the normal one.
        QTest::mouseMove(&owner, QPoint(300, 230));
        EXPECT_EQ(button->currentImage(), c.normal);
        button->setEnabled(false);
        EXPECT_EQ(button->currentImage(), c.disabled);
        button->setEnabled(true);
        QTest::mouseMove(button, QPoint(5, 5));
        EXPECT_EQ(button->currentImage(), c.hover);
        QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
        EXPECT_EQ(button->currentImage(), c.pushed);
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
    }
}

TEST_F(ButtonFixture, ThreeFrameStripShowsTheNormalFrameWhenDisabled) {
    ASSERT_TRUE(button->LoadImages(259, 101, 35, 3));
    button->SizeToImage();
    button->setEnabled(false);
    EXPECT_EQ(button->currentState(), UCButtonBMP::State::Disabled);
    EXPECT_TRUE(sameImage(grabImage(button), frame(259, 101, 35, 0)));
    // Disabled buttons do not click.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(50, 17));
    EXPECT_EQ(clicks(), 0);
}

TEST_F(ButtonFixture, HoverAndPushedFramesAreShown) {
    ASSERT_TRUE(button->LoadImages(221, 72, 37, 4));
    button->SizeToImage();
    QTest::mouseMove(&owner, QPoint(300, 230));
    EXPECT_TRUE(sameImage(grabImage(button), frame(221, 72, 37, 0)));
    QTest::mouseMove(button, QPoint(30, 18));
    EXPECT_EQ(button->currentState(), UCButtonBMP::State::Hover);
    EXPECT_TRUE(sameImage(grabImage(button), frame(221, 72, 37, 1)));
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(30, 18));
    EXPECT_TRUE(sameImage(grabImage(button), frame(221, 72, 37, 2)));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(30, 18));
    button->setEnabled(false);
    EXPECT_TRUE(sameImage(grabImage(button), frame(221, 72, 37, 3)));
}

TEST_F(ButtonFixture, ReleasingOffTheButtonGivesNoClickAndOverItExactlyOne) {
    ASSERT_TRUE(button->LoadImages(262, 72, 37, 3));
    button->SizeToImage();
    const QPoint inside(36, 18);
    // (120, 60) is outside the 72 by 37 button; with the button at (20, 20) it becomes (140, 80)
    // in the owner.
    const QPoint outside = button->mapTo(&owner, QPoint(120, 60));

    QTest::mousePress(button, Qt::LeftButton, {}, inside);
    QTest::mouseMove(&owner, outside);
    EXPECT_FALSE(button->isDown());
    EXPECT_NE(button->currentState(), UCButtonBMP::State::Pushed);
    QTest::mouseRelease(&owner, Qt::LeftButton, {}, outside);
    EXPECT_EQ(clicks(), 0);

    QTest::mousePress(button, Qt::LeftButton, {}, inside);
    QTest::mouseRelease(button, Qt::LeftButton, {}, inside);
    ASSERT_EQ(clicks(), 1);
    const Received& r = owner.received.back();
    EXPECT_EQ(r.id, 1106);
    EXPECT_EQ(r.wParam, MakeCommandParam(1106, BN_CLICKED));
    EXPECT_EQ(r.from, button);
}

TEST_F(ButtonFixture, SpaceBarNeitherPressesNorClicks) {
    ASSERT_TRUE(button->LoadImages(262, 72, 37, 3));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setFocus();
    // Qt's own push buttons click on the space bar; this one must not, even with the focus.
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clicks(), 0);
}

TEST_F(ButtonFixture, SetImagesPinsOneFrame) {
    ASSERT_TRUE(button->LoadImages(275, 81, 31, 3));
    button->SizeToImage();
    button->SetImages(2, 2, 2, -1);  // the selected tab
    QTest::mouseMove(&owner, QPoint(300, 230));
    EXPECT_EQ(button->currentImage(), 2);
    QTest::mouseMove(button, QPoint(10, 10));
    EXPECT_EQ(button->currentImage(), 2);
    button->setEnabled(false);
    EXPECT_EQ(button->currentImage(), 2);  // no disabled frame: the normal one
    button->setEnabled(true);
    // Hovering must now give 1, the third argument, so the hover frame comes third in SetImages
    // and not second.
    button->SetImages(0, 2, 1, -1);
    // One pixel away from the last hover point, so that the pointer really moves.
    QTest::mouseMove(button, QPoint(11, 10));
    EXPECT_EQ(button->currentImage(), 1);
}
