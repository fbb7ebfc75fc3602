/*
 * Registers the openers for the settings dialog and the about box; __has_include decides at build
 * time, so without a dialog's header its opener is not registered here.
 */
#include "app/ViewHooks.h"

#include "app/CMainDlg.h"
#include "views/FrmLogin.h"

#if __has_include("views/SettingsEntry.h")
#include "views/SettingsEntry.h"
#define TELLARO_HAVE_SETTINGS 1
#endif
#if __has_include("views/CAboutDlg.h")
#include "views/CAboutDlg.h"
#define TELLARO_HAVE_ABOUT 1
#endif

namespace tellaro {

void installViewHooks() {
#ifdef TELLARO_HAVE_SETTINGS
    FrmLogin::setSettingsOpener([] { openSettingsFromLogin(); });
#endif
#ifdef TELLARO_HAVE_ABOUT
    CMainDlg::setAboutOpener([] { showAboutDialog(); });
#endif
}

}  // namespace tellaro
