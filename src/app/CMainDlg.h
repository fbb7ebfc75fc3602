// The program's only top-level window: a small skinned, frameless window that shows the login view
// while signed out and the signed-in layout while signed in. It owns the notification-area icon
// and its task menu, the minimize and close buttons, the keyboard routing to the views, the
// reactions to the SIP engine's session messages and the orderly unregistration on the way out.
#pragma once

#include <QIcon>
#include <QPoint>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "controls/SkinWindow.h"
#include "core/WindowCommands.h"
#include "platform/SingleInstance.h"

class QMenu;
class QAction;

namespace tellaro {

class FrmLogin;
class UCButtonBMP;

// Where a key pressed in the main window goes (the key filter's table).
struct KeyRoute {
    enum Target { Nobody, LoginView, CallPanel, DialManager };
    Target target = Nobody;
    unsigned message = 0;  // WM_KEY_ESCAPE, WM_KEY_RETURN or WM_KEY_FORWARD
};
KeyRoute routeKey(int virtualKey, bool loginViewVisible, bool callPanelVisible, bool online);

// The virtual-key code of a Qt key (0 for keys without one).
int virtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers);

// The mouse message of the icon's callback for what the tray reported (0: none). XEmbed trays
// report a click and a double click; status-notifier trays report every click as a Trigger.
std::intptr_t trayMouseMessage(QSystemTrayIcon::ActivationReason reason);

class CMainDlg : public SkinWindow {
  public:
    static constexpr int kWidth = 252;
    static constexpr int kHeight = 525;

    // Creates and initialises the window (starts the SIP register thread, creates the login
    // view, the task menu and the notification-area icon, starts answering other copies).
    CMainDlg();
    ~CMainDlg() override;  // releases the window if that has not happened yet

    FrmLogin* loginView() const { return login_; }
    QMenu* taskMenu() const { return menu_; }
    bool logoutEnabled() const;
    // The notification-area icon's state (kept even where the desktop shows no icon).
    int trayIconIndex() const { return trayIndex_; }
    std::string trayTip() const { return trayTip_; }  // GBK
    bool trayShown() const;
    // True when the desktop has a notification area to hide the window into, asked at the moment
    // of hiding: a tray that appears after the program (a panel started late) is used as well.
    bool canHideToTray() const;
    // Set once the window has been released (destroyed) and the quit was posted.
    bool released() const { return released_; }
    int quitCode() const { return quitCode_; }
    // True once the window has painted its skin.
    bool hasPainted() const { return painted_; }

    // Restores, shows and raises the window (a click on the icon, another copy's start).
    void bringBack();

    // A number from a telephone link (given at start or by a later copy): it goes into the call
    // panel's number field once the account is signed in and no call is up; nothing is dialled.
    void handOverNumber(const std::string& number);
    std::string pendingNumber() const { return pendingNumber_; }

    // The orderly end asked for from outside (a termination signal, the desktop session's end):
    // the history is written (the signed-in views go, a call with them), the registration is
    // released within the close path's 2 s, and the loop quits with `code`.
    void endSession(int code);

    // Ends the message loop with the code; by default the application's exit. Tests replace it.
    void setQuitHandler(std::function<void(int)> handler) { quit_ = std::move(handler); }
    // The about dialog, once the program has one.
    static void setAboutOpener(std::function<void()> opener);

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void initialise();
    void onCommand(int id);
    void onRegistered();
    void onRegisterFailed();
    void onSessionEnded(int reason);
    void logOut();
    void exitProgram();
    void onCloseButton();
    void onMinimizeButton();
    void onTrayNotify(std::intptr_t mouseMessage);
    void onOtherCopy(const SingleInstance::Request& request);
    void offerNumber();
    void showTaskMenu(const QPoint& at);
    void hideOrMinimize();
    void setTrayIcon(int index, const std::string* tip);
    void setLogoutEnabled(bool enabled);
    // Unregisters and waits: once and up to 2 s (log out, exit), or repeatedly (close, release).
    void unregisterOnce(bool stillSignedIn);
    void unregisterRepeatedly();
    bool unregistrationConfirmed(bool stillSignedIn) const;
    // Destroys the window (the release steps) and posts the quit message with `code`.
    void destroyAndQuit(int code);
    void release();
    bool keyDown(int virtualKey, std::intptr_t keyData);
    QWidget* viewOf(WindowHandle handle) const;
    void beginMove(const QPoint& globalPos);

    FrmLogin* login_ = nullptr;
    UCButtonBMP* minimizeButton_ = nullptr;
    UCButtonBMP* closeButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* logoutAction_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QIcon trayIcons_[2];
    QIcon windowIcon_;
    int trayIndex_ = 0;
    std::string trayTip_;
    // The program's single-copy guard, or one of the window's own where the program took none
    // (tests).
    SingleInstance* guard_ = nullptr;
    std::unique_ptr<SingleInstance> ownGuard_;
    std::string pendingNumber_;
    QTimer numberRetry_;
    bool unregistrationSpent_ = false;
    QObject* keyFilterTarget_ = nullptr;
    bool released_ = false;
    int quitCode_ = 0;
    std::function<void(int)> quit_;
    bool moving_ = false;
    QPoint moveAnchor_;
    bool painted_ = false;
};

}  // namespace tellaro
