/*
 * Shows a message box as a modal Qt dialog, translating the mb flags into Qt's icons and buttons.
 * show takes the icon and the buttons from separate halves of the flags' low byte, gets the parent
 * from windowOf and blocks in the dialog's own event loop until it is answered. The caller gets
 * back mb::IdOk or mb::IdCancel.
 */
#include "app/QtMessageBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "controls/SkinWindow.h"
#include "platform/Codepage.h"

namespace tellaro {
namespace {

QWidget* windowOf(WindowHandle owner) {
    if (!owner) return nullptr;
    const auto widgets = QApplication::allWidgets();
    for (QWidget* widget : widgets) {
        auto* host = dynamic_cast<SkinHost*>(widget);
        // A child view's handle yields its top-level window, so a box for the call panel is
        // parented to the main window.
        if (host && host->handle() == owner) return widget->window();
    }
    return nullptr;
}

}  // namespace

int QtMessageBoxes::show(WindowHandle owner, const std::string& text, const std::string& caption,
                         unsigned flags) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (flags & 0xF0) {
        case mb::IconError:
            icon = QMessageBox::Critical;
            break;
        case mb::IconQuestion:
            icon = QMessageBox::Question;
            break;
        case mb::IconWarning:
            icon = QMessageBox::Warning;
            break;
        case mb::IconInformation:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    // Button values other than OkCancel fall back to OK alone.
    const bool okCancel = (flags & 0x0F) == mb::OkCancel;
    QMessageBox box(icon, toQt(caption), toQt(text),
                    okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                    windowOf(owner));
    // The buttons speak the program's language, as the system's own boxes do on its desktop.
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(toQt("确定"));
    if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText(toQt("取消"));
    const int answer = box.exec();
    // A box with OK alone answers OK however it is closed.
    if (!okCancel) return mb::IdOk;
    // Closing the box or pressing Escape counts as Cancel.
    return answer == QMessageBox::Ok ? mb::IdOk : mb::IdCancel;
}

}  // namespace tellaro
