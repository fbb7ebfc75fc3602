// How the login view and the call panel open the settings dialog.
#pragma once

class QWidget;

namespace tellaro {

class FrmSysConfig;

// The login view's dialog: created without owner on the first request and kept; every request
// shows that same window again, with whatever its pages were left holding.
FrmSysConfig* openSettingsFromLogin();

// The call panel's dialog: every request makes a new one, owned by (and destroyed with) the panel,
// so its pages start from the stored values. The previous one opened this way is destroyed first
// (its unsaved changes go with it): one panel never collects a stack of hidden dialogs.
FrmSysConfig* openSettingsFromCallPanel(QWidget* panel);

// Destroys the dialogs opened through the two functions above (at exit; tests).
void releaseSettingsWindows();

}  // namespace tellaro
