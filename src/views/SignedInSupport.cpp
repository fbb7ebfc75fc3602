/*
 * Lets views drag the window and postpone work, and holds two replaceable hooks, a banner factory
 * and a settings opener, that do nothing until set.
 */
#include "views/SignedInSupport.h"

#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

#include "core/AppState.h"
#include "core/WindowCommands.h"
#include "platform/WindowMessages.h"

namespace tellaro {
namespace {
// Built on first use, so a setter may run even during another file's static initialisation.
BannerFactory& bannerFactory() {
    static BannerFactory factory;
    return factory;
}
SettingsOpener& settingsOpener() {
    static SettingsOpener opener;
    return opener;
}
}  // namespace

void dragMainWindow(QWidget* view, QMouseEvent* event) {
    if (view == nullptr || event == nullptr || !(event->buttons() & Qt::LeftButton)) return;
    // As a press on the main window's caption: the main window moves itself.
    const QPoint at = event->globalPosition().toPoint();
    if (const WindowHandle main = AppWindows::mainWindow) {
        sendMessage(main, WM_NCLBUTTONDOWN, HTCAPTION, MakePointParam(at.x(), at.y()));
        return;
    }
    // Without a main window the view's own top-level window moves, provided its native handle
    // already exists.
    if (QWindow* window = view->window()->windowHandle()) window->startSystemMove();
}

// `fn` runs once control returns to the event loop, and is dropped if `context` is destroyed
// first.
void runAfterEvent(QObject* context, std::function<void()> fn) {
    QTimer::singleShot(0, context, std::move(fn));
}

void setBannerFactory(BannerFactory factory) {
    bannerFactory() = std::move(factory);
}

QWidget* createDialManagerBanner(QWidget* dialManager) {
    // Callers must accept null: no factory may be set.
    return bannerFactory() ? bannerFactory()(dialManager) : nullptr;
}

void setSettingsOpener(SettingsOpener opener) {
    settingsOpener() = std::move(opener);
}

void openSettingsFromPanel(QWidget* callPanel) {
    if (settingsOpener()) settingsOpener()(callPanel);
}

}  // namespace tellaro
