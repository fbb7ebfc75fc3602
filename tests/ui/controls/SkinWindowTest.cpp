/*
 * Exercises skinned windows, modal dialogs and the font aliases on their own, without the rest of
 * the program. The window tests work through the handle: a message sent to it reaches the
 * subclass's onMessage, and that method's result comes back from sendMessage. The dialog test has
 * to plant its ending action before it enters the modal loop, since the call returns only when the
 * dialog is over.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include "WidgetTestUtil.h"
#include "controls/FontAliases.h"
#include "controls/UCButtonBMP.h"
#include "core/Messages.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

class EchoWindow : public SkinWindow {
  public:
    unsigned last = 0;

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) override {
        last = message;
        // Adding one tells a handled message from an unhandled one: 41 comes back as 42, while a
        // handle whose window is gone gives 0.
        return static_cast<std::intptr_t>(wParam) + 1;
    }
};

}  // namespace

TEST(SkinWindow, RegistersItselfAndHandlesMessagesUntilDestroyed) {
    // Declared outside the block so that it outlives the window and can be tested as a stale
    // handle.
    WindowHandle handle;
    {
        EchoWindow window;
        handle = window.handle();
        ASSERT_TRUE(handle);
        EXPECT_TRUE(isWindow(handle));
        EXPECT_EQ(sendMessage(handle, WM_DIAL_NUMBER, 41, 0), 42);
        EXPECT_EQ(window.last, WM_DIAL_NUMBER);
    }
    EXPECT_FALSE(isWindow(handle));
    EXPECT_EQ(sendMessage(handle, WM_DIAL_NUMBER, 41, 0), 0);
}

TEST(SkinWindow, FindsShowsAndEnablesControlsById) {
    SkinWindow window;
    auto* button = new UCButtonBMP(BMPBTN_AUTOSIZE, nullptr);
    button->Attach(&window, 1106);
    auto* edit = new QLineEdit(&window);
    setControlId(edit, 1007);

    EXPECT_EQ(window.control(1106), button);
    EXPECT_EQ(window.controlAs<UCButtonBMP>(1106), button);
    // 1007 exists but is a QLineEdit, so a lookup with the wrong type gives null just as an
    // unknown id does.
    EXPECT_EQ(window.controlAs<UCButtonBMP>(1007), nullptr);
    EXPECT_EQ(window.control(4242), nullptr);
    EXPECT_EQ(button->GetDlgCtrlID(), 1106);
    EXPECT_EQ(controlId(edit), 1007);

    window.hideControl(1007);
    EXPECT_FALSE(window.isControlVisible(1007));
    window.showControl(1007);
    // The test never shows the window itself, so this checks the control's own state;
    // QWidget::isVisible would be false for a child of a hidden window.
    EXPECT_TRUE(window.isControlVisible(1007));
    window.enableControl(1106, false);
    EXPECT_FALSE(window.isControlEnabled(1106));
    window.enableControl(1106);
    EXPECT_TRUE(window.isControlEnabled(1106));
    window.showControl(4242, false);  // unknown ids are ignored
}

TEST(SkinWindow, ControlsFindTheirOwnerThroughNestedWidgets) {
    RecordingOwner owner;
    // Locals die in reverse order, so the button goes before inner and inner before owner.
    // Otherwise a parent would delete a child that lives on the stack.
    QWidget inner(&owner);
    UCButtonBMP button(BMPBTN_AUTOSIZE, &inner);
    EXPECT_EQ(button.GetOwner(), owner.handle());
    RecordingOwner other;
    button.SetOwner(other.handle());
    // An owner set explicitly wins over the one found through the parents.
    EXPECT_EQ(button.GetOwner(), other.handle());
}

TEST(SkinDialog, RunsModallyAndReturnsTheEndingCode) {
    struct Case {
        const char* what;
        std::function<void(SkinDialog&)> end;
        int expected;
    };
    const std::vector<Case> cases = {
        {"endDialog(1)", [](SkinDialog& d) { d.endDialog(IDOK); }, IDOK},
        {"endDialog(2)", [](SkinDialog& d) { d.endDialog(IDCANCEL); }, IDCANCEL},
        {"Escape", [](SkinDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, IDCANCEL},
        {"close box", [](SkinDialog& d) { d.close(); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SkinDialog dialog;
        dialog.resize(300, 200);
        bool messageSeen = false;
        // The zero timer fires only once runModal handles events, so the action meets a running
        // dialog. Capturing by reference works because runModal returns before these locals go.
        QTimer::singleShot(0, &dialog, [&] {
            // The dialog's handle answers while it runs.
            messageSeen = isWindow(dialog.handle());
            c.end(dialog);
        });
        EXPECT_EQ(dialog.runModal(), c.expected) << c.what;
        EXPECT_TRUE(messageSeen) << c.what;
    }
}

TEST(FontAliases, WindowsFaceNamesResolveToInstalledCjkFonts) {
    ASSERT_TRUE(installFontAliases());
    EXPECT_TRUE(installFontAliases());  // a second call changes nothing
    for (const char16_t* face : {u"宋体", u"黑体", u"MS Shell Dlg"}) {
        QFont font(QString::fromUtf16(face));
        font.setPixelSize(12);
        // QFontInfo reports the font actually matched, whereas QFont::family would only repeat the
        // requested name.
        EXPECT_TRUE(QFontInfo(font).family().startsWith(QStringLiteral("Noto Sans CJK")))
            << QString::fromUtf16(face).toStdString() << " -> "
            << QFontInfo(font).family().toStdString();
    }
    QFont arial(QStringLiteral("Arial"));
    // Which family stands in for Arial is left open; there only has to be one.
    EXPECT_FALSE(QFontInfo(arial).family().isEmpty());
}
