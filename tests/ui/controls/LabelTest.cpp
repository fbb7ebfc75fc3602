/*
 * Checks how a label paints itself and where a click on it goes. Apart from the address check,
 * which calls a static function, the tests attach labels to a RecordingOwner, configure them with
 * chained setters, and read back pixels, properties or the messages the owner collected. A left
 * click can become a notification to the owner or open the label's text as a web address, and a
 * label that is no link lets the mouse through.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSignalSpy>

#include "TestUtil.h"
#include "WidgetTestUtil.h"
#include "controls/UCLabel.h"

using namespace tellaro;
using namespace tellaro::testing;

TEST(UCLabel, LinkWithParentNotificationSendsLabelClickAndShowsTheHand) {
    RecordingOwner owner;
    UCLabel link;
    link.Attach(&owner, 1034, "注册(获取最多1000分钟免费话费)");
    link.SetLink(true, true)
        .UseHandCursor()
        .SetTextColor(RGB(255, 0, 0))
        .SetBackColor(RGB(255, 255, 255));
    // The label takes its size from its text here, and the click at (5, 5) below has to fall
    // inside that size.
    link.SizeToText();
    link.move(10, 10);
    showAndWait(&owner);
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(5, 5));
    // ASSERT rather than EXPECT, because back() on an empty container is undefined and must not be
    // reached when no message came.
    ASSERT_EQ(owner.count(WM_NOTIFY, UCN_LABEL_CLICK), 1);
    EXPECT_EQ(UCN_LABEL_CLICK, 0x8200);
    const Received& r = owner.received.back();
    EXPECT_EQ(r.id, 1034);
    EXPECT_EQ(r.wParam, 1034u);
    EXPECT_EQ(r.from, &link);
    // Other buttons do nothing.
    QTest::mouseClick(&link, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_EQ(owner.received.size(), 1u);
}

TEST(UCLabel, CentredLabelWiderTextRunsPastBothEdges) {
    RecordingOwner owner;
    UCLabel centred;
    centred.Attach(&owner, 1028, "13800138000-13800138000");
    centred.SetAlignment(UCLabel::Align::Center).SetFontSize(20).SetBold(true);
    centred.SetTextColor(RGB(84, 147, 179)).SetBackColor(RGB(255, 255, 255));
    centred.setGeometry(10, 10, 60, 30);
    showAndWait(&owner);
    const QImage image = grabImage(&centred);
    // Columns 0 and 59 are the outermost of the 60-pixel label. The 23 bold characters are wider
    // than that, so centring has to spill ink over both edges.
    EXPECT_TRUE(columnHasInk(image, 0, Qt::white));
    EXPECT_TRUE(columnHasInk(image, 59, Qt::white));

    // The same text left-aligned starts at the left edge and is cut on the right only.
    UCLabel left;
    left.Attach(&owner, 1029, "8");
    left.SetFontSize(20).SetBackColor(RGB(255, 255, 255));
    left.setGeometry(10, 50, 60, 30);
    const QImage leftImage = grabImage(&left);
    EXPECT_FALSE(columnHasInk(leftImage, 40, Qt::white));
    EXPECT_FALSE(columnHasInk(leftImage, 59, Qt::white));
}

TEST(UCLabel, OnlyPlainWebAddressesAreEverOpened) {
    struct Case {
        const char* text;
        bool opened;
    };
    // Letter case in the scheme does not matter, but both slashes and a host must be there, and a
    // space or line break in the path spoils the address.
    const Case cases[] = {
        {"http://www.tellaro.example/help", true},
        {"https://www.tellaro.example/user/register?fr=abc", true},
        {"HTTP://EXAMPLE.TEST/", true},
        {"张三", false},
        {"设置", false},
        {"", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http://", false},
        {"http://host/a b", false},
        {"http://host/a\nb", false},
        {"; rm -rf ~", false},
        {"$(touch /tmp/x)", false},
        {"--help", false},
        {"http:/host", false},
        {"mailto:a@b.c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UCLabel::OpenableAddress(c.text).empty(), !c.opened) << c.text;
    // At 9 + 1200 = 1209 characters this differs from an accepted address only in its length, so
    // the length alone must get it refused.
    EXPECT_TRUE(UCLabel::OpenableAddress("http://h/" + std::string(1200, 'a')).empty());
}

TEST(UCLabel, ClickWithoutParentNotificationOpensOnlyAnAddressAsOneArgument) {
    TempDir dir;
    const std::string log = dir.file("opened.log");
    // The script writes each argument it receives on a line of its own, so an address split into
    // several arguments would show up as several lines.
    writeFile(dir.file("xdg-open"),
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log + "\"; done\n");
    QFile::setPermissions(QString::fromStdString(dir.file("xdg-open")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const char* oldPath = std::getenv("PATH");
    // The directory goes in front so that its xdg-open is found before an installed one. The
    // fallback is needed because getenv returns null for an unset variable.
    ScopedEnv path("PATH", dir.path() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));

    RecordingOwner owner;
    UCLabel name;  // a contact name from the service: never handed on
    name.Attach(&owner, 1111, "张三; touch " + dir.file("pwned"));
    name.setGeometry(10, 10, 200, 20);
    UCLabel address;
    address.Attach(&owner, 1112, "http://www.tellaro.example/help?x=1&y=$(id)");
    address.setGeometry(10, 40, 200, 20);
    showAndWait(&owner);

    QTest::mouseClick(&name, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(&address, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return QFileInfo::exists(QString::fromStdString(log)); }, 20000));
    // The shell creates the log before printf has written to it, so the file's existence alone
    // does not mean its text is complete.
    QTest::qWait(200);
    EXPECT_EQ(readFile(log), "http://www.tellaro.example/help?x=1&y=$(id)\n");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("pwned"))));
    // SetLink is not called in this test, so a newly attached label handles clicks itself and
    // sends its owner nothing.
    EXPECT_TRUE(owner.received.empty());
}

TEST(UCLabel, LabelThatIsNoLinkLetsClicksThrough) {
    RecordingOwner owner;
    UCLabel separator;
    separator.Attach(&owner, 1104, "|");
    separator.SetLink(false, false);
    separator.setGeometry(10, 10, 20, 20);
    showAndWait(&owner);
    EXPECT_TRUE(separator.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(separator.IsLink());
    separator.SetLink(true, true);
    EXPECT_FALSE(separator.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(UCLabel, SettersChangeWhatIsDrawn) {
    RecordingOwner owner;
    UCLabel label;
    label.Attach(&owner, 1109, "通话中");
    label.setGeometry(0, 0, 80, 20);
    showAndWait(&owner);
    label.SetBackColor(RGB(220, 235, 248)).SetTextColor(RGB(0, 0, 0));
    const QImage plain = grabImage(&label);
    // This is the bottom right pixel of the 80 x 20 label, clear of the text: it shows the
    // background now and the border once that is turned on.
    EXPECT_EQ(plain.pixelColor(79, 19), QColor(220, 235, 248));
    EXPECT_EQ(label.drawingFont().pixelSize(), 12);
    label.SetBold(true).SetFontSize(17).SetFontFace("黑体");
    EXPECT_TRUE(label.drawingFont().bold());
    EXPECT_EQ(label.drawingFont().pixelSize(), 17);
    EXPECT_NE(grabImage(&label), plain);
    EXPECT_EQ(label.GetText(), "通话中");
    label.SetBorder(true);
    EXPECT_EQ(grabImage(&label).pixelColor(79, 19), QColor(0, 0, 0));
    label.SetBorder(false);
    label.FlashText(true);
    EXPECT_TRUE(label.IsFlashing());
    label.FlashText(false);
    EXPECT_FALSE(label.IsFlashing());
}
