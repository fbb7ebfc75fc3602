// The signed-in layout: the call panel in the upper part of the main window and the dial manager
// (dial pad, contacts, recent calls) below it, made anew at every sign-in.
#include "app/SignedInLayout.h"

#include <QPointer>
#include <QWidget>

#include "core/AppState.h"
#include "phone/SipPhone.h"
#include "views/Banner.h"
#include "views/ContactLists.h"
#include "views/FrmDialManager.h"
#include "views/FrmDisplay.h"
#include "views/RecentCalls.h"
#include "views/SettingsEntry.h"
#include "views/SignedInSupport.h"

namespace tellaro {
namespace {

QPointer<FrmDisplay> g_callPanel;
QPointer<FrmDialManager> g_dialManager;

// A rectangle given by its edges, right and bottom exclusive.
QRect edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

// The banner and the settings dialog come from their own views; set once, so that a test may put
// its own in their place.
void installHooksOnce() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    setBannerFactory([](QWidget* dialManager) { return createBanner(dialManager); });
    setSettingsOpener([](QWidget* callPanel) { openSettingsFromCallPanel(callPanel); });
}

}  // namespace

void createSignedInLayout(QWidget* mainWindow) {
    if (mainWindow == nullptr) return;
    // Views left from an earlier sign-in would receive this one's messages.
    removeSignedInLayout(mainWindow);
    installHooksOnce();
    const int width = mainWindow->width();
    const int height = mainWindow->height();

    // The call panel first: the dial manager's top edge follows its height.
    auto* panel = new FrmDisplay(mainWindow);
    panel->setGeometry(edges(4, 24, width - 4, 262));
    panel->show();
    panel->update();
    g_callPanel = panel;
    AppWindows::callPanel = panel->handle();

    auto* manager = new FrmDialManager(mainWindow);
    manager->setGeometry(edges(4, 24 + panel->height(), width - 4, height - 4));
    manager->show();
    g_dialManager = manager;
    AppWindows::dialManager = manager->handle();
    // Digits typed on the keyboard go to the number field.
    panel->setFocus(Qt::OtherFocusReason);
}

void removeSignedInLayout(QWidget*) {
    // A call still up goes with the views: the flag that says a call is up belongs to the call
    // panel, and a flag left set would turn the next sign-in's dial pad into a DTMF pad.
    if (AppState::inCall) {
        if (SipPhone* phone = sipPhone()) phone->hangUp();
        AppState::inCall = false;
    }
    // The dial manager first: its views go with it, and the recent-calls view writes its list.
    if (g_dialManager) {
        g_dialManager->hide();
        delete g_dialManager.data();
    }
    if (g_callPanel) {
        g_callPanel->hide();
        delete g_callPanel.data();
    }
    // The windows clear their own handles as they go; these were theirs in any case.
    AppWindows::dialManager = WindowHandle{};
    AppWindows::callPanel = WindowHandle{};
}

void clearAccountData() {
    clearContactLists();
    recentCalls.clear();
}

}  // namespace tellaro
