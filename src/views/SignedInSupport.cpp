#include "views/SignedInSupport.h"

#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

namespace tellaro {
namespace {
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
    // The window manager moves the window, as it does for a drag on a caption.
    if (QWindow* window = view->window()->windowHandle()) window->startSystemMove();
}

void runAfterEvent(QObject* context, std::function<void()> fn) {
    QTimer::singleShot(0, context, std::move(fn));
}

void setBannerFactory(BannerFactory factory) {
    bannerFactory() = std::move(factory);
}

QWidget* createDialManagerBanner(QWidget* dialManager) {
    return bannerFactory() ? bannerFactory()(dialManager) : nullptr;
}

void setSettingsOpener(SettingsOpener opener) {
    settingsOpener() = std::move(opener);
}

void openSettingsFromPanel(QWidget* callPanel) {
    if (settingsOpener()) settingsOpener()(callPanel);
}

}  // namespace tellaro
