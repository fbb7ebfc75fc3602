/*
 * Tests the shared drawing helpers: colour conversion, loading and caching of image resources,
 * text, gradients, rounded shapes, background copies and image lists. Most tests paint into a
 * QImage and read single pixels back, so they need no visible window. The image inventory serves
 * as the reference for ids, sizes and frame counts, and id 4242 stands for a resource that does
 * not exist. One test depends on process state and skips itself if image plug-ins were loaded
 * earlier.
 */
#include <gtest/gtest.h>

#include <QBitmap>
#include <QPainter>

#include "Inventory.h"
#include "TestUtil.h"
#include "WidgetTestUtil.h"
#include "controls/Drawing.h"

using namespace tellaro;
using namespace tellaro::testing;

TEST(Drawing, ColourReferencesBecomeOpaqueArgb) {
    // Red sits in the lowest byte here: 84, 147, 179 are 0x54, 0x93, 0xB3, giving 0x00B39354.
    // ToArgb swaps red and blue and sets alpha to 0xFF, giving 0xFF5493B3.
    EXPECT_EQ(RGB(84, 147, 179), 0x00B39354u);
    EXPECT_EQ(ToArgb(RGB(84, 147, 179)), 0xFF5493B3u);
    EXPECT_EQ(ToArgb(RGB(255, 0, 0)), 0xFFFF0000u);
    EXPECT_EQ(ToArgb(RGB(0, 0, 255)), 0xFF0000FFu);
    EXPECT_EQ(toQColor(RGB(222, 39, 38)), QColor(222, 39, 38));
}

TEST(Drawing, EveryImageResourceExistsWithItsSize) {
    for (const images::ImageEntry& entry : images::inventory()) {
        const ResourceType type = entry.png ? ResourceType::Png : ResourceType::Bitmap;
        const QImage image = LoadImageBitmap(entry.id, type);
        // Stops the test here, since the size and pixel checks below mean nothing on a null image.
        ASSERT_FALSE(image.isNull()) << entry.id << " " << entry.what;
        EXPECT_EQ(image.width(), entry.width()) << entry.id;
        EXPECT_EQ(image.height(), entry.frameHeight) << entry.id;
        // The kind matters: a PNG id is not a bitmap and the other way round.
        EXPECT_FALSE(
            HasResourceImage(entry.id, entry.png ? ResourceType::Bitmap : ResourceType::Png))
            << entry.id;
        if (entry.magentaKey) {
            // The corner pixel must be pure magenta, the colour that image lists turn transparent.
            EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 255)) << entry.id;
        }
        if (!entry.png && !entry.magentaKey && entry.frames > 1) {
            // Every state has a frame of its own.
            const QImage first = image.copy(0, 0, entry.frameWidth, entry.frameHeight);
            // Frames are compared with frame 0 only; two later frames that equal each other would
            // pass.
            for (int f = 1; f < entry.frames; ++f)
                EXPECT_NE(first,
                          image.copy(f * entry.frameWidth, 0, entry.frameWidth, entry.frameHeight))
                    << entry.id << " frame " << f;
        }
    }
    EXPECT_TRUE(LoadImageBitmap(4242, ResourceType::Png).isNull());
}

// The skin is PNG only: its images go to the built-in decoder, without loading the image format
// plug-ins (GIF, ICO, JPEG and the libraries they bring) to ask each whether it knows the file.
TEST(Drawing, SkinImagesNeedNoImageFormatPlugin) {
    // Linux lists each file mapped into the process in /proc/self/maps, so a loaded plug-in shows
    // up by its folder name.
    auto pluginMapped = [] {
        return readFile("/proc/self/maps").find("/imageformats/") != std::string::npos;
    };
    // A library mapped by an earlier test would make the final check fail whatever this test does.
    if (pluginMapped()) GTEST_SKIP() << "an earlier test of this process loaded the plug-ins";
    for (const images::ImageEntry& entry : images::inventory())
        ASSERT_FALSE(LoadImageBitmap(entry.id, entry.png ? ResourceType::Png : ResourceType::Bitmap)
                         .isNull())
            << entry.id;
    EXPECT_FALSE(pluginMapped());
}

TEST(Drawing, ImagesLoadFromFilesToo) {
    TempDir dir;
    QImage image(5, 3, QImage::Format_ARGB32);
    image.fill(QColor(1, 2, 3));
    // PNG is lossless, so the exact colour can be expected after reading the file back.
    ASSERT_TRUE(image.save(QString::fromStdString(dir.file("x.png"))));
    const QImage loaded = LoadImageBitmap(dir.file("x.png"));
    EXPECT_EQ(loaded.size(), QSize(5, 3));
    EXPECT_EQ(loaded.pixelColor(4, 2), QColor(1, 2, 3));
    EXPECT_TRUE(LoadImageBitmap(dir.file("missing.png")).isNull());
    // The file exists but holds no picture; like a missing file and an empty path, it must give a
    // null image and no crash.
    writeFile(dir.file("broken.png"), "not an image");
    EXPECT_TRUE(LoadImageBitmap(dir.file("broken.png")).isNull());
    EXPECT_TRUE(LoadImageBitmap(std::string()).isNull());
}

TEST(Drawing, ImagesAreDecodedOnceWhateverTheNumberOfPaints) {
    QImage target(300, 200, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&target);
    DrawResourceImage(&painter, ResourceType::Png, 217, 0, 0, 246, 187);
    // Image 217 has been decoded by the draw above, so the count is taken after it. The 100 draws
    // in the loop may add one decode, the first use of 256.
    const int decodes = ResourceDecodeCount();
    for (int i = 0; i < 50; ++i) {
        DrawResourceImage(&painter, ResourceType::Png, 217, 0, 0, 246, 187);
        DrawResourceImage(&painter, ResourceType::Png, 256, 0, 0, 252, 24);
    }
    EXPECT_LE(ResourceDecodeCount(), decodes + 1);  // 256 at most once more
}

TEST(Drawing, TransparentPixelsStayTransparentInImagesAndIcons) {
    // 218 is a round mark on a transparent square.
    const QImage source = LoadImageBitmap(218, ResourceType::Png);
    ASSERT_TRUE(source.hasAlphaChannel());
    // A precondition of the checks below: with an opaque corner they would say nothing about
    // transparency.
    ASSERT_EQ(qAlpha(source.pixel(0, 0)), 0);

    QImage target(16, 16, QImage::Format_RGB32);
    target.fill(QColor(10, 200, 10));
    {
        // The inner block ends the painter before the target's pixels are read.
        QPainter painter(&target);
        DrawResourceImage(&painter, ResourceType::Png, 218, 0, 0, 16, 16);
    }
    EXPECT_EQ(target.pixelColor(0, 0), QColor(10, 200, 10));  // the corner shows through
    EXPECT_NE(target.pixelColor(8, 8), QColor(10, 200, 10));  // the mark is drawn

    const QIcon icon = CreateIconFromImage(ResourceType::Png, 218, 16, 16);
    const QImage iconImage = icon.pixmap(16, 16).toImage();
    EXPECT_EQ(qAlpha(iconImage.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(iconImage.pixel(8, 8)), 255);
    EXPECT_TRUE(CreateIconFromImage(ResourceType::Png, 4242, 16, 16).isNull());
}

TEST(Drawing, DrawingHelpersDoNothingWithoutPainterOrImage) {
    QImage target(20, 20, QImage::Format_RGB32);
    target.fill(Qt::white);
    // QImage shares its data until one copy is written to, so this stays white even if the helpers
    // paint on target.
    const QImage before = target;
    DrawResourceImage(nullptr, ResourceType::Png, 218, 0, 0, 16, 16);
    {
        QPainter painter(&target);
        DrawResourceImage(&painter, ResourceType::Png, 4242, 0, 0, 16, 16);
        // A valid painter with an empty text, the counterpart of the null painter with a real text
        // below.
        DrawTextAt(&painter, QRect(0, 0, 20, 20), RGB(0, 0, 0), "");
    }
    DrawTextAt(nullptr, QRect(0, 0, 20, 20), RGB(0, 0, 0), "x");
    EXPECT_EQ(target, before);
}

TEST(Drawing, DrawTextAtWritesFromTheTopLeftCornerWithoutClipping) {
    QImage target(80, 30, QImage::Format_RGB32);
    target.fill(Qt::white);
    {
        QPainter painter(&target);
        // A 1-pixel-wide rectangle: the text is not clipped to it.
        DrawTextAt(&painter, QRect(2, 2, 1, 1), RGB(0, 0, 0), "设置");
    }
    // Columns 10 and 20 lie outside the rectangle, which covers only x = 2, so ink there proves
    // the text runs past it. Column 60 is beyond the end of the two characters.
    EXPECT_TRUE(columnHasInk(target, 10, Qt::white));
    EXPECT_TRUE(columnHasInk(target, 20, Qt::white));
    EXPECT_FALSE(columnHasInk(target, 60, Qt::white));
}

TEST(Drawing, GradientsRunInTheirDirection) {
    QImage target(100, 100, QImage::Format_RGB32);
    QPainter painter(&target);
    FillGradientRect(&painter, QRect(0, 0, 100, 100), RGB(0, 0, 0), RGB(255, 255, 255),
                     LinearGradientModeHorizontal);
    // Black to white over 100 pixels gives roughly 6 at x = 2 and 249 at x = 97; the bounds leave
    // room for rounding. Across the direction the colour must not change.
    EXPECT_LT(target.pixelColor(2, 50).red(), 20);
    EXPECT_GT(target.pixelColor(97, 50).red(), 235);
    EXPECT_EQ(target.pixelColor(50, 2), target.pixelColor(50, 97));
    FillGradientRect(&painter, QRect(0, 0, 100, 100), RGB(0, 0, 0), RGB(255, 255, 255),
                     LinearGradientModeVertical);
    EXPECT_LT(target.pixelColor(50, 2).red(), 20);
    EXPECT_GT(target.pixelColor(50, 97).red(), 235);
    EXPECT_EQ(target.pixelColor(2, 50), target.pixelColor(97, 50));
}

TEST(Drawing, RoundRectPathHasAMinimumCornerAndIgnoresCoordinateOrder) {
    // 1 % of 100 is 1: the corner ellipse is 3 pixels anyway.
    const QPainterPath small = RoundRectPath(0, 0, 100, 50, 1);
    const QPainterPath three = RoundRectPath(0, 0, 100, 50, 3);
    EXPECT_EQ(small, three);
    EXPECT_EQ(small.boundingRect(), QRectF(0, 0, 100, 50));
    // The corner ellipse has a radius of 1.5 around (1.5, 1.5). The point (0.2, 0.2) is about 1.84
    // away from that centre, so it is cut off.
    EXPECT_FALSE(small.contains(QPointF(0.2, 0.2)));
    EXPECT_TRUE(small.contains(QPointF(50, 25)));

    // Opposite corners may come in either order, in both axes or in one.
    EXPECT_EQ(RoundRectPath(100, 50, 0, 0, 20), RoundRectPath(0, 0, 100, 50, 20));
    EXPECT_EQ(RoundRectPath(0, 50, 100, 0, 20), RoundRectPath(0, 0, 100, 50, 20));
    // 20 % of 100: a 20-pixel ellipse cuts the corners visibly.
    const QPainterPath round = RoundRectPath(0, 0, 100, 50, 20);
    // With radius 10 around (10, 10), the point (2, 2) is about 11.3 away and falls outside.
    EXPECT_FALSE(round.contains(QPointF(2, 2)));
    EXPECT_TRUE(round.contains(QPointF(10, 10)));
    EXPECT_TRUE(round.contains(QPointF(99, 25)));
}

TEST(Drawing, RoundRegionCutsTheCornerPixels) {
    QWidget window;
    window.resize(252, 525);
    // The right and bottom bounds are exclusive: 253 covers columns 0 to 252, one more than the
    // window has. So the cut right-hand corner pixel is (252, 524), and x = 253 is already
    // outside.
    SetRoundRegion(&window, 0, 0, 253, 525);
    const QRegion mask = window.mask();
    EXPECT_FALSE(mask.contains(QPoint(0, 0)));
    EXPECT_FALSE(mask.contains(QPoint(252, 524)));
    EXPECT_TRUE(mask.contains(QPoint(1, 0)));
    EXPECT_TRUE(mask.contains(QPoint(0, 1)));
    EXPECT_TRUE(mask.contains(QPoint(251, 524)));
    EXPECT_FALSE(mask.contains(QPoint(253, 100)));
}

TEST(Drawing, ParentBackgroundBrushCopiesTheParentUnderTheChild) {
    QWidget parent;
    parent.resize(100, 60);
    parent.setAutoFillBackground(true);
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, QColor(12, 34, 56));
    parent.setPalette(palette);
    QWidget child(&parent);
    child.setGeometry(10, 20, 30, 15);
    const QBrush brush = ParentBackgroundBrush(&child, &parent);
    const QImage copy = brush.texture().toImage();
    // The texture has the size of the child, not of the 100 by 60 parent.
    ASSERT_EQ(copy.size(), QSize(30, 15));
    EXPECT_EQ(copy.pixelColor(0, 0), QColor(12, 34, 56));
    EXPECT_EQ(copy.pixelColor(29, 14), QColor(12, 34, 56));
}

TEST(Drawing, ImageListsCutStripsAndKeyOutMagenta) {
    // The type of the last argument selects the overload: a number is the frame count, while a
    // colour is the key made transparent and the strip yields the count itself, here 2.
    const ImageList keys = ImageList::FromResource(262, 72, 37, 3);
    EXPECT_EQ(keys.count(), 3);
    EXPECT_EQ(keys.frameSize(), QSize(72, 37));
    const ImageList checks = ImageList::FromResource(239, 16, 16, RGB(255, 0, 255));
    ASSERT_EQ(checks.count(), 2);
    EXPECT_EQ(qAlpha(checks.frame(0).toImage().pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(checks.frame(1).toImage().pixel(8, 8)), 255);
    EXPECT_TRUE(ImageList::FromResource(4242, 16, 16, 2).isEmpty());
    // An index past the end gives a null frame.
    EXPECT_TRUE(checks.frame(5).isNull());
}
