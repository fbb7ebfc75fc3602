/*
 * Checks a framed shape and the edit field built around a line edit. The shape test switches one
 * widget through its kinds and samples pixels after each change. The field tests create the inner
 * edit with CreateEdit, which must come before any use of edit(), and then work on that inner edit
 * through keys, clipboard, focus and the enabled state. Text is read back through the field or the
 * inner edit, which must agree.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>

#include "TestUtil.h"
#include "WidgetTestUtil.h"
#include "controls/UCShape.h"

using namespace tellaro;
using namespace tellaro::testing;

TEST(UCShape, KindsDrawFrameFillAndGradients) {
    RecordingOwner owner;
    QPalette palette = owner.palette();
    // The owner's colour differs from both fill colours, black and white, so an unpainted inside
    // cannot be mistaken for a filled one.
    palette.setColor(QPalette::Window, QColor(10, 20, 30));
    owner.setPalette(palette);
    owner.setAutoFillBackground(true);
    UCShape shape;
    shape.Attach(&owner, 1062);
    shape.setGeometry(10, 10, 60, 40);
    showAndWait(&owner);

    shape.SetFrameColor(RGB(255, 0, 0));
    shape.SetFillColors(RGB(0, 0, 0), RGB(255, 255, 255));
    shape.SetKind(0);  // frame only: the inside is not painted
    QImage image = grabImage(&shape);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(59, 39), QColor(255, 0, 0));
    EXPECT_NE(image.pixelColor(30, 20), QColor(0, 0, 0));
    EXPECT_NE(image.pixelColor(30, 20), QColor(255, 255, 255));

    shape.SetKind(3);
    image = grabImage(&shape);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0));
    // Kind 3 fills the inside evenly with the first of the two fill colours; the second plays no
    // part at this point.
    EXPECT_EQ(image.pixelColor(30, 20), QColor(0, 0, 0));

    shape.SetKind(2);  // top to bottom
    image = grabImage(&shape);
    // The frame is one pixel wide, so in a height of 40 the gradient runs from y = 1 to y = 38,
    // from nearly black to nearly white.
    EXPECT_LT(image.pixelColor(30, 1).red(), 30);
    EXPECT_GT(image.pixelColor(30, 38).red(), 225);
    // Equal colours at both ends of a row show that the gradient does not change sideways.
    EXPECT_EQ(image.pixelColor(1, 20), image.pixelColor(58, 20));

    shape.SetKind(1);  // left to right
    image = grabImage(&shape);
    EXPECT_LT(image.pixelColor(1, 20).red(), 30);
    EXPECT_GT(image.pixelColor(58, 20).red(), 225);
}

TEST(UCBorderEdit, HostsAnEditInsideItsFrame) {
    RecordingOwner owner;
    UCBorderEdit field;
    field.Attach(&owner, 1007);
    field.setGeometry(34, 40, 176, 21);
    field.CreateEdit(0, RGB(255, 255, 255), RGB(12, 107, 176));
    showAndWait(&owner);
    ASSERT_NE(field.edit(), nullptr);
    // The edit keeps 4 pixels free at the left and right and 3 at the top and bottom: 176 x 21
    // gives 168 x 15. It has to follow a resize too, so 100 x 30 gives 92 x 24.
    EXPECT_EQ(field.edit()->geometry(), QRect(4, 3, 176 - 8, 21 - 6));
    EXPECT_EQ(field.GetKind(), 3);
    EXPECT_EQ(grabImage(&field).pixelColor(0, 0), QColor(12, 107, 176));
    field.resize(100, 30);
    EXPECT_EQ(field.edit()->geometry(), QRect(4, 3, 92, 24));

    field.SetText("张三");
    EXPECT_EQ(field.GetText(), "张三");
    // Comparing with text decoded from UTF-8 shows that SetText reads its bytes as UTF-8, which
    // the round trip through GetText alone would not prove.
    EXPECT_EQ(field.edit()->text(), QString::fromUtf8(u8s(u8"张三").c_str()));
}

TEST(UCBorderEdit, PasswordAndDigitsOnlyStyles) {
    RecordingOwner owner;
    UCBorderEdit password(&owner);
    password.setGeometry(10, 10, 150, 21);
    password.CreateEdit(ES_PASSWORD, RGB(255, 255, 255), RGB(12, 107, 176));
    UCBorderEdit number(&owner);
    number.setGeometry(10, 40, 150, 21);
    number.CreateEdit(ES_NUMBER, RGB(220, 235, 248), RGB(220, 235, 248));
    showAndWait(&owner);
    EXPECT_EQ(password.edit()->echoMode(), QLineEdit::Password);
    number.edit()->setFocus();
    QTest::keyClicks(number.edit(), QStringLiteral("12a3-4"));
    EXPECT_EQ(number.GetText(), "1234");
    // The second argument of CreateEdit colours the edit's background and the third the frame;
    // here both are the same.
    EXPECT_EQ(number.edit()->palette().color(QPalette::Base), QColor(220, 235, 248));
}

// Digits-only fields judge what is typed or pasted one character at a time: the digits of each
// insertion stay, the rest is dropped, and what the field held before stays as it was.
TEST(UCBorderEdit, DigitsOnlyFiltersEachInsertionNotTheWholeText) {
    RecordingOwner owner;
    UCBorderEdit number(&owner);
    number.setGeometry(10, 10, 150, 21);
    number.CreateEdit(ES_NUMBER, RGB(220, 235, 248), RGB(220, 235, 248));
    showAndWait(&owner);
    // Key events and pasting go to the inner edit, so its window is made active before the edit
    // asks for focus.
    owner.activateWindow();
    number.edit()->setFocus();
    enum How { Type, Paste };
    const struct {
        const char* before;  // put there by the program (the dial pad may put "*" and "#")
        int cursor;          // -1: the whole text selected
        How how;
        const char* input;
        const char* after;
        // The cursor moves on by the digits kept, not by the characters entered: typing 7x at
        // position 1 of "*#" ends at 2, and pasting abc at 1 in "55" leaves it at 1.
        int cursorAfter;
    } cases[] = {
        {"", 0, Type, "12a3-4", "1234", 4},
        {"*", 1, Type, "5", "*5", 2},
        {"#", 1, Type, "12", "#12", 3},
        {"*#", 1, Type, "7x", "*7#", 2},
        {"", 0, Paste, "138-0000-0000", "13800000000", 11},
        {"*", 1, Paste, " 12 34 ", "*1234", 5},
        {"123", -1, Paste, "a-9", "9", 1},
        {"55", 1, Paste, "abc", "55", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " + " + c.input);
        // Text set by the program bypasses the digit filter, which is how "*" and "#" get into the
        // field. It also wipes what the previous case left.
        number.SetText(c.before);
        if (c.cursor < 0)
            number.edit()->selectAll();
        else
            number.edit()->setCursorPosition(c.cursor);
        if (c.how == Type) {
            QTest::keyClicks(number.edit(), QString::fromLatin1(c.input));
        } else {
            QGuiApplication::clipboard()->setText(QString::fromLatin1(c.input));
            // Pasting with the keyboard shortcut delivers the text as one insertion, unlike
            // keyClicks, which enters it key by key.
            QTest::keyClick(number.edit(), Qt::Key_V, Qt::ControlModifier);
        }
        EXPECT_EQ(number.GetText(), c.after);
        EXPECT_EQ(number.edit()->cursorPosition(), c.cursorAfter);
    }
    // Other fields take every character.
    UCBorderEdit name(&owner);
    name.CreateEdit(0, RGB(255, 255, 255), RGB(12, 107, 176));
    // insert() works without focus or a visible widget, so this field needs neither.
    name.edit()->insert(QStringLiteral("138-0000 x"));
    EXPECT_EQ(name.GetText(), "138-0000 x");
}

TEST(UCBorderEdit, TabFocusSelectsTheWholeTextAClickDoesNot) {
    RecordingOwner owner;
    // Qt's default tab order follows the order of construction, so this edit has to be created
    // before the field for Tab to lead into it.
    QLineEdit before(&owner);
    before.setGeometry(10, 5, 100, 20);
    UCBorderEdit field(&owner);
    field.setGeometry(10, 40, 150, 21);
    field.CreateEdit(0, RGB(255, 255, 255), RGB(12, 107, 176));
    field.SetText("13800138000");
    showAndWait(&owner);
    owner.activateWindow();
    before.setFocus(Qt::OtherFocusReason);
    QTest::keyClick(&before, Qt::Key_Tab);
    EXPECT_TRUE(field.edit()->hasFocus());
    EXPECT_EQ(field.edit()->selectedText(), QStringLiteral("13800138000"));
    // The cursor ends up behind the last of the 11 digits.
    EXPECT_EQ(field.edit()->cursorPosition(), 11);

    // Focus has to leave the field first, or the click would not bring it in and the test would
    // say nothing about focus by mouse.
    before.setFocus(Qt::OtherFocusReason);
    QTest::mouseClick(field.edit(), Qt::LeftButton, {}, QPoint(3, 5));
    EXPECT_TRUE(field.edit()->hasFocus());
    EXPECT_TRUE(field.edit()->selectedText().isEmpty());

    // Focus given by the program (a view focusing its field) selects too.
    before.setFocus(Qt::OtherFocusReason);
    // Focus is given to the outer field, yet the selection is expected in the inner edit, so the
    // field has to pass the focus on.
    field.setFocus();
    EXPECT_EQ(field.edit()->selectedText(), QStringLiteral("13800138000"));
}

TEST(UCBorderEdit, DisabledFieldGreysOutAndRecoversWhenEnabled) {
    RecordingOwner owner;
    UCBorderEdit field(&owner);
    field.setGeometry(10, 10, 150, 21);
    field.CreateEdit(0, RGB(255, 255, 255), RGB(12, 107, 176));
    showAndWait(&owner);
    field.setEnabled(false);
    // Disabling is done on the outer field, and the colours are read from the Disabled group of
    // the inner edit's palette.
    EXPECT_EQ(field.edit()->palette().color(QPalette::Disabled, QPalette::Text),
              toQColor(syscolor::GrayText));
    EXPECT_EQ(field.edit()->palette().color(QPalette::Disabled, QPalette::Base),
              toQColor(syscolor::ButtonFace));
    field.setEnabled(true);
    // Enabled again, the edit must show black text on the white background given to CreateEdit,
    // with no grey left over.
    EXPECT_EQ(field.edit()->palette().color(QPalette::Active, QPalette::Text), QColor(0, 0, 0));
    EXPECT_EQ(field.edit()->palette().color(QPalette::Active, QPalette::Base),
              QColor(255, 255, 255));
}
