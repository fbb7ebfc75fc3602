// What the signed-in views share: their colours, dragging the main window from any free spot of a
// view, and the two places where windows of other parts plug in (the banner under the dial manager
// and the settings dialog opened from the call panel).
#pragma once

#include <QWidget>
#include <functional>

#include "controls/Drawing.h"
#include "core/Messages.h"

class QMouseEvent;

namespace tellaro {

namespace signedin {
constexpr ColorRef kLinkColor = RGB(84, 147, 179);
constexpr ColorRef kBoxColor = RGB(220, 235, 248);
constexpr ColorRef kGrey = RGB(153, 153, 153);
constexpr ColorRef kManagerColor = RGB(102, 196, 239);
constexpr ColorRef kWhite = RGB(255, 255, 255);
constexpr ColorRef kMagenta = RGB(255, 0, 255);
}  // namespace signedin

// Moving the mouse with the left button held over a view moves the whole main window (the
// window that holds the view), as a drag on its caption would.
void dragMainWindow(QWidget* view, QMouseEvent* event);

// Runs `fn` from the event loop once the event being handled is over (nothing when `context` is
// gone by then). Modal dialogs are opened this way: their loop then never runs inside the handler
// of a control that could be destroyed meanwhile.
void runAfterEvent(QObject* context, std::function<void()> fn);

// Makes the banner for the dial manager (a child of it, placed by the factory). Unset: no banner.
using BannerFactory = std::function<QWidget*(QWidget* dialManager)>;
void setBannerFactory(BannerFactory factory);
QWidget* createDialManagerBanner(QWidget* dialManager);

// Opens the settings dialog for the call panel. Unset: the "设置" link does nothing.
using SettingsOpener = std::function<void(QWidget* callPanel)>;
void setSettingsOpener(SettingsOpener opener);
void openSettingsFromPanel(QWidget* callPanel);

}  // namespace tellaro
