// The login view: the account and password boxes, the remember-password and auto-login boxes,
// the Login button, the links to the web site and the settings, and the signing-in animation. It
// is the owner the sign-in thread reports to.
#pragma once

#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controls/SkinWindow.h"
#include "platform/Thread.h"
#include "service/SignIn.h"

class QComboBox;
class QLabel;

namespace tellaro {

class UCBorderEdit;
class UCButtonBMP;
class UCCheckButton;
class UCLabel;

// Writes what the login view remembers of an account into its Info.ini at `path`: the remember
// flag, the account and, while it is to be remembered, the enciphered password (one no longer to
// be remembered is removed). False when the file could not be written.
bool saveAccountFile(const std::string& path, int remember, const std::string& account,
                     const std::string& password);

// Control ids of the view.
namespace login {
constexpr int IDC_ACCOUNT_COMBO = 1096;
constexpr int IDC_ACCOUNT_EDIT = 1007;
constexpr int IDC_PASSWORD = 1006;
constexpr int IDC_ACCOUNT_ICON = 1008;
constexpr int IDC_PASSWORD_ICON = 1009;
constexpr int IDC_REMEMBER = 1004;
constexpr int IDC_AUTO_LOGIN = 1005;
constexpr int IDC_LOGIN = 1106;
constexpr int IDC_REGISTER = 1034;
constexpr int IDC_FORGOT = 1035;
constexpr int IDC_SETTINGS = 1056;
constexpr int IDC_HELP = 1055;
constexpr int IDC_SEPARATOR = 1104;
constexpr int IDC_LOGO = 1036;
constexpr int IDC_ANIMATION = 1037;
constexpr int IDC_ACCOUNT_CAPTION = 1028;
constexpr int IDC_SIGNING_IN = 1029;
constexpr int kAnimationTimer = 10001;
constexpr int kAnimationPeriodMs = 300;
}  // namespace login

class FrmLogin : public SkinWindow {
  public:
    // Creates the view as a child of the main window and initialises it (which may start an
    // automatic sign-in). `registrar` registers the account after the sign-in; null means the
    // process's SIP engine.
    explicit FrmLogin(QWidget* parent, AccountRegistrar* registrar = nullptr);
    ~FrmLogin() override;  // saveAccountFile

    // The Login button and Enter: 1 when a sign-in was started, -1 when the press cancelled one
    // or the upgrade question was declined, 0 when the input was refused.
    int login();
    // Back to idle: inputs shown, the account's remembered data reloaded, animation stopped.
    void resetLoginView();
    // false: the signing-in look; true: the idle look.
    void setInputsVisible(bool show);
    void loadAccountFile(const std::string& account);
    // Told by the main window once a sign-in registered: the account, password and remember flag
    // of that sign-in are now known to be right, and they alone are what the account's Info.ini
    // is written from (at once and again when the view goes). Values typed afterwards, which may
    // be wrong or another account's, never reach a file.
    void accountSignedIn();
    // Writes the signed-in account's Info.ini (nothing before a sign-in proved its values).
    void saveAccountFile();

    // The sign-in thread's view of this window (called on the window thread).
    void setAccountCaption(const std::string& account);
    void startAnimationTimer();
    void stopAnimationTimer();

    // State the main window and the tests read.
    bool animationRunning() const { return animationTimer_.isActive(); }
    int animationFrame() const { return frame_; }
    int rememberFlag() const { return remember_; }
    int autoLoginFlag() const { return autoLogin_; }
    bool usesCombo() const { return useCombo_; }
    std::string accountText() const;
    std::string passwordText() const;
    QComboBox* accountCombo() const { return combo_; }
    UCBorderEdit* accountEdit() const { return accountEdit_; }
    UCBorderEdit* passwordEdit() const { return passwordEdit_; }

    // How often the view has been painted (the animation must not make it paint without end).
    int paintCount() const { return paints_; }

    // Opens the settings dialog; set by the program once that dialog exists.
    static void setSettingsOpener(std::function<void()> opener);
    // What ends the program once the upgrade handed over to the updater (which needs the program
    // gone to replace it, and starts it again). By default the message loop quits with -1.
    static void setUpgradeHandOver(std::function<void()> handOver);

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void nextAnimationFrame();
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    class SignInBridge;
    // What the last successful sign-in proved right.
    struct SignedInAccount {
        std::string path;
        std::string account;
        std::string password;
        int remember = 0;
    };

    void initialise();
    void announceClient();
    void setTabOrderOfInputs();
    void layOut();
    void startSignIn();
    void setChecksFromFlags();
    void onRememberClicked();
    void onAutoLoginClicked();
    void onLink(int id);
    WindowHandle parentHandle() const;

    AccountRegistrar* registrar_;
    QComboBox* combo_ = nullptr;
    UCBorderEdit* accountEdit_ = nullptr;
    UCBorderEdit* passwordEdit_ = nullptr;
    QWidget* accountIcon_ = nullptr;
    QWidget* passwordIcon_ = nullptr;
    QWidget* logo_ = nullptr;
    UCCheckButton* rememberBox_ = nullptr;
    UCCheckButton* autoLoginBox_ = nullptr;
    UCButtonBMP* loginButton_ = nullptr;
    UCLabel* registerLink_ = nullptr;
    UCLabel* forgotLink_ = nullptr;
    UCLabel* settingsLink_ = nullptr;
    UCLabel* helpLink_ = nullptr;
    UCLabel* separator_ = nullptr;
    QLabel* animation_ = nullptr;
    UCLabel* accountCaption_ = nullptr;
    UCLabel* signingInCaption_ = nullptr;

    int remember_ = 0;
    int autoLogin_ = 0;
    bool useCombo_ = false;
    int paints_ = 0;
    int counter_ = 0;
    int frame_ = 0;
    QTimer animationTimer_;
    bool animationWanted_ = false;  // started by the sign-in and not stopped since
    bool dragging_ = false;
    bool announced_ = false;

    std::optional<SignedInAccount> signedIn_;

    std::shared_ptr<SignInBridge> bridge_;
    WorkerThread signInThread_;
    WorkerThread clientRegistrationThread_;
};

}  // namespace tellaro
