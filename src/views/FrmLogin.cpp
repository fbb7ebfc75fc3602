#include "views/FrmLogin.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <cstdio>
#include <iterator>

#include "controls/Drawing.h"
#include "controls/UCButtonBMP.h"
#include "controls/UCCheckButton.h"
#include "controls/UCLabel.h"
#include "controls/UCShape.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "core/Messages.h"
#include "core/WindowCommands.h"
#include "phone/SipPhone.h"
#include "platform/Codepage.h"
#include "platform/MessageBox.h"
#include "service/Encoding.h"
#include "system/SystemProbes.h"
#include "update/UpdateCheck.h"
#include "views/UpdateProgress.h"

namespace tellaro {

using namespace login;

namespace {

constexpr ColorRef kLinkBlue = RGB(84, 147, 179);
constexpr ColorRef kWhite = RGB(255, 255, 255);
constexpr ColorRef kFieldFrame = RGB(12, 107, 176);
constexpr const char* kCaption = "Tellaro";
// The height of the template's one-line controls (check boxes, links).
constexpr int kLineHeight = 16;

// The animation's frames in the order they are shown.
constexpr int kAnimationFrames[3] = {297, 299, 298};
// The client's announcement waits for the view's first paint, or this long at most (ms).
constexpr int kAnnounceAtTheLatest = 1000;

std::function<void()>& settingsOpener() {
    static std::function<void()> opener;
    return opener;
}

std::function<void()>& upgradeHandOver() {
    static std::function<void()> handOver;
    return handOver;
}

// A flag as a check box shows it: anything outside 0..2 shows as unchecked.
int checkStateOf(int flag) {
    return flag >= 0 && flag <= 2 ? flag : BST_UNCHECKED;
}

// The SIP engine as a sign-in thread sees it: a sign-in cancelled before its end registers
// nothing.
class CancellableRegistrar : public AccountRegistrar {
  public:
    explicit CancellableRegistrar(AccountRegistrar& registrar) : registrar_(registrar) {}
    bool registerAccount(int expires) override {
        return !currentThreadStopRequested() && registrar_.registerAccount(expires);
    }

  private:
    AccountRegistrar& registrar_;
};

}  // namespace

// What the sign-in thread holds of the view. It outlives the view if it must: every call is
// handed to the window thread and does nothing once the view is gone.
class FrmLogin::SignInBridge : public SignInOwner {
  public:
    explicit SignInBridge(FrmLogin* view) : view_(view), owner_(view->handle()) {}

    void setAccountCaption(const std::string& account) override {
        onView([&](FrmLogin& v) { v.setAccountCaption(account); });
    }
    void setInputsVisible(bool show) override {
        onView([&](FrmLogin& v) { v.setInputsVisible(show); });
    }
    void startAnimationTimer() override {
        onView([](FrmLogin& v) { v.startAnimationTimer(); });
    }
    void stopAnimationTimer() override {
        onView([](FrmLogin& v) { v.stopAnimationTimer(); });
    }
    WindowHandle messageBoxOwner() const override { return owner_; }

  private:
    template <class Fn>
    void onView(Fn fn) {
        // A cancelled sign-in no longer touches the view (a new one may be showing there). The
        // check is made again on the window thread, where Login cancels: a call handed over just
        // before the cancel would otherwise land after it.
        const StopToken token = currentStopToken();
        if (token.stopRequested()) return;
        runOnUiThread([&] {
            if (token.stopRequested()) return;
            if (FrmLogin* v = view_.data()) fn(*v);
        });
    }

    QPointer<FrmLogin> view_;  // only touched on the window thread
    const WindowHandle owner_;
};

FrmLogin::FrmLogin(QWidget* parent, AccountRegistrar* registrar)
    : SkinWindow(parent), registrar_(registrar) {
    setControlId(this, 201);
    setAutoFillBackground(false);
    animationTimer_.setInterval(kAnimationPeriodMs);
    // Each tick repaints the view, and each paint shows the next frame.
    QObject::connect(&animationTimer_, &QTimer::timeout, this, [this] { nextAnimationFrame(); });
    bridge_ = std::make_shared<SignInBridge>(this);
    initialise();
}

FrmLogin::~FrmLogin() {
    animationTimer_.stop();
    saveAccountFile();
    signInThread_.stop();
    clientRegistrationThread_.stop();
}

void FrmLogin::setSettingsOpener(std::function<void()> opener) {
    settingsOpener() = std::move(opener);
}

void FrmLogin::setUpgradeHandOver(std::function<void()> handOver) {
    upgradeHandOver() = std::move(handOver);
}

WindowHandle FrmLogin::parentHandle() const {
    SkinHost* host = findOwner(this);
    return host ? host->handle() : AppWindows::mainWindow.load();
}

void FrmLogin::initialise() {
    // 1. The Login button and the two check boxes.
    loginButton_ = new UCButtonBMP(BMPBTN_AUTOSIZE | BMPBTN_AUTO3D_SINGLE);
    loginButton_->Attach(this, IDC_LOGIN);
    loginButton_->LoadImages(259, 101, 35, 3);
    autoLoginBox_ = new UCCheckButton;
    autoLoginBox_->Attach(this, IDC_AUTO_LOGIN);
    autoLoginBox_->SetWindowText("自动登录");
    rememberBox_ = new UCCheckButton;
    rememberBox_->Attach(this, IDC_REMEMBER);
    rememberBox_->SetWindowText("记住密码");

    // 2. The links and the separator.
    auto makeLabel = [this](int id, const char* text, ColorRef color, bool link, bool bold) {
        auto* label = new UCLabel;
        label->Attach(this, id, text);
        label->SetTextColor(color).SetBackColor(kWhite);
        if (link) label->SetLink(true, true).UseHandCursor();
        if (bold) label->SetBold(true);
        return label;
    };
    registerLink_ =
        makeLabel(IDC_REGISTER, "注册(获取最多1000分钟免费话费)", RGB(255, 0, 0), true, false);
    forgotLink_ = makeLabel(IDC_FORGOT, "忘记密码", kLinkBlue, true, false);
    settingsLink_ = makeLabel(IDC_SETTINGS, "设置", kLinkBlue, true, true);
    helpLink_ = makeLabel(IDC_HELP, "帮助", kLinkBlue, true, true);
    separator_ = makeLabel(IDC_SEPARATOR, "|", kLinkBlue, false, false);

    // The statics whose rectangles are painted into (logo, field icons).
    auto makeArea = [this](int id) {
        auto* area = new QWidget(this);
        setControlId(area, id);
        area->setAttribute(Qt::WA_TransparentForMouseEvents);
        area->show();
        return area;
    };
    logo_ = makeArea(IDC_LOGO);
    accountIcon_ = makeArea(IDC_ACCOUNT_ICON);
    passwordIcon_ = makeArea(IDC_PASSWORD_ICON);

    // 3. The account and password fields.
    accountEdit_ = new UCBorderEdit;
    accountEdit_->Attach(this, IDC_ACCOUNT_EDIT);
    accountEdit_->CreateEdit(0, kWhite, kFieldFrame);
    passwordEdit_ = new UCBorderEdit;
    passwordEdit_->Attach(this, IDC_PASSWORD);
    passwordEdit_->CreateEdit(ES_PASSWORD, kWhite, kFieldFrame);
    passwordEdit_->SetText(AppSession::password.get());

    combo_ = new QComboBox(this);
    setControlId(combo_, IDC_ACCOUNT_COMBO);
    combo_->setEditable(true);
    combo_->setInsertPolicy(QComboBox::NoInsert);
    // What is typed stays what was typed: no completion to a longer remembered account.
    combo_->setCompleter(nullptr);
    // An account's file is loaded when it is chosen from the list, never when the focus leaves
    // the box: the combo's own "select the item the text names" at the end of editing goes.
    QObject::disconnect(combo_->lineEdit(), SIGNAL(editingFinished()), combo_,
                        SLOT(_q_editingFinished()));
    combo_->show();
    QObject::connect(combo_, &QComboBox::activated, this,
                     [this](int index) { loadAccountFile(fromQt(combo_->itemText(index))); });

    // 4. The signing-in look's controls start hidden.
    animation_ = new QLabel(this);
    setControlId(animation_, IDC_ANIMATION);
    accountCaption_ = new UCLabel;
    accountCaption_->Attach(this, IDC_ACCOUNT_CAPTION);
    signingInCaption_ = new UCLabel;
    signingInCaption_->Attach(this, IDC_SIGNING_IN, "正在登录");
    animation_->hide();
    accountCaption_->hide();
    signingInCaption_->hide();

    // 5, 6. The remembered accounts: a combo when there is at least one account folder.
    const std::string lastUser = AppConfig.readString("application", "last_user");
    const int folders = listSubdirectories(AppPaths::usersDir);
    if (folders > 0) {
        useCombo_ = true;
        accountEdit_->hide();
        // The process keeps one list that every listing appends to: this listing is its tail.
        const std::vector<std::string> all = subdirectoryList();
        const size_t first = all.size() >= static_cast<size_t>(folders)
                                 ? all.size() - static_cast<size_t>(folders)
                                 : 0;
        int selected = -1;
        for (size_t i = first; i < all.size(); ++i) {
            if (all[i].empty()) continue;
            combo_->insertItem(combo_->count(), toQt(all[i]));
            if (all[i] == lastUser) selected = combo_->count() - 1;
        }
        if (lastUser.empty() && combo_->count() > 0) selected = 0;
        combo_->setCurrentIndex(selected);
        if (selected < 0) combo_->setEditText(QString());
        passwordEdit_->setFocus();
        if (passwordEdit_->edit()) passwordEdit_->edit()->setFocus();
    } else {
        useCombo_ = false;
        accountEdit_->SetText(AppSession::account.get());
        if (accountEdit_->edit()) accountEdit_->edit()->setFocus();
        combo_->hide();
    }

    // 7. The two captions of the signing-in look.
    accountCaption_->SetTextColor(kLinkBlue).SetBackColor(kWhite);
    accountCaption_->SetFontSize(20).SetBold(true).SetAlignment(UCLabel::Align::Center);
    signingInCaption_->SetTextColor(kLinkBlue).SetBackColor(kWhite);
    signingInCaption_->SetFontSize(15).SetBold(true).SetAlignment(UCLabel::Align::Center);

    // 8. The last account's remembered data.
    loadAccountFile(lastUser);

    // 9. Automatic sign-in: no version gate, no input or network checks.
    if (autoLogin_ == 1) {
        AppSession::password = passwordText();
        AppSession::account = lastUser;
        if (!AppSession::password.empty()) startSignIn();
    }

    // 10, 11. The first animation frame and the boxes.
    animation_->setPixmap(ResourcePixmap(kAnimationFrames[0], ResourceType::Bitmap));
    setChecksFromFlags();

    // 12. Every start announces the client to the service, once the view has painted: loading
    // the HTTP library on a second thread while the window is built slows its first paint on two
    // cores. A view that is not painted soon announces all the same.
    QTimer::singleShot(kAnnounceAtTheLatest, this, [this] { announceClient(); });
    setTabOrderOfInputs();
    layOut();
}

// Tab follows the control table: the account box, the password, the two check boxes, Login. (The
// order of creation would take Tab from the account box to the check boxes.) The Login button
// takes the focus only from Tab, so that a click on it leaves the focus where it was.
void FrmLogin::setTabOrderOfInputs() {
    loginButton_->setFocusPolicy(Qt::TabFocus);
    QWidget* chain[] = {combo_,       accountEdit_->edit(), passwordEdit_->edit(),
                        rememberBox_, autoLoginBox_,        loginButton_};
    for (size_t i = 1; i < std::size(chain); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

std::string FrmLogin::accountText() const {
    if (useCombo_) return fromQt(combo_->currentText());
    return accountEdit_->GetText();
}

std::string FrmLogin::passwordText() const {
    return passwordEdit_->GetText();
}

void FrmLogin::startSignIn() {
    AccountRegistrar* registrar = registrar_ ? registrar_ : sipPhone();
    std::shared_ptr<SignInBridge> bridge = bridge_;
    if (registrar == nullptr) return;
    int error = 0;
    if (!signInThread_.start(
            [bridge, registrar](const StopToken&) {
                CancellableRegistrar guarded(*registrar);
                signInThread(*bridge, guarded);
            },
            "sign-in", &error)) {
        char text[64];
        std::snprintf(text, sizeof text, "Error in creating login thread: %d", error);
        messageBox(handle(), text, "Warning", mb::Ok | mb::IconWarning);
    }
}

void FrmLogin::setChecksFromFlags() {
    autoLoginBox_->SetCheck(checkStateOf(autoLogin_));
    rememberBox_->SetCheck(checkStateOf(remember_));
}

void FrmLogin::loadAccountFile(const std::string& account) {
    ConfigStore file(accountInfoPath(account));
    remember_ = static_cast<int>(file.readInt("user", "save_password"));
    autoLogin_ = static_cast<int>(AppConfig.readInt("normal_config", "auto_login"));
    if (autoLogin_ == 1) remember_ = autoLogin_ = 1;
    setChecksFromFlags();
    if (remember_ != 0) {
        passwordEdit_->SetText(decryptPassword(file.readString("user", "password")));
    } else {
        passwordEdit_->SetText("");
    }
}

bool saveAccountFile(const std::string& path, int remember, const std::string& account,
                     const std::string& password) {
    const std::string sealed = remember != 0 ? encryptPassword(password) : std::string();
    // One write: the flag and the password go together or not at all.
    return ConfigStore(path).update([&](profile::ProfileText& file) {
        file.writeString("user", "save_password", std::to_string(remember));
        file.writeString("user", "account", account);
        if (remember != 0) {
            file.writeString("user", "password", sealed);
        } else if (!file.readString("user", "password").empty()) {
            // Not to be remembered: a password kept from an earlier run does not stay behind.
            file.writeString("user", "password", "");
        }
    });
}

void FrmLogin::accountSignedIn() {
    const std::string account = AppSession::account.get();
    const std::string path = AppPaths::userInfoPath.get();
    // Only the signed-in account's own file: a folder that could not be made leaves the path of
    // an earlier account, which must not receive this one's values.
    if (account.empty() || path.empty() || path != accountInfoPath(account)) return;
    signedIn_ = SignedInAccount{path, account, AppSession::password.get(), remember_};
    saveAccountFile();
}

void FrmLogin::saveAccountFile() {
    if (!signedIn_) return;
    tellaro::saveAccountFile(signedIn_->path, signedIn_->remember, signedIn_->account,
                             signedIn_->password);
}

void FrmLogin::onRememberClicked() {
    remember_ = rememberBox_->GetCheck();
    autoLogin_ = autoLoginBox_->GetCheck();
    if (remember_ == 0) autoLogin_ = 0;
    setChecksFromFlags();
}

void FrmLogin::onAutoLoginClicked() {
    remember_ = rememberBox_->GetCheck();
    autoLogin_ = autoLoginBox_->GetCheck();
    if (autoLogin_ == 1) remember_ = 1;
    setChecksFromFlags();
    AppConfig.writeString("normal_config", "auto_login", std::to_string(autoLogin_));
}

int FrmLogin::login() {
    // 1. The version gate: a newer main program must be installed before signing in. Only an
    // announcement the signed manifest agrees with counts (announcedMainVersion).
    if (announcedMainVersion() > runningVersion()) {
        int answer =
            messageBox(handle(), "请先升级后再登录\n点击确定进行升级", kCaption, mb::OkCancel);
        if (answer != mb::IdOk) return -1;
        std::string why;
        switch (runUpgradeWithProgress(this, &why)) {
            case UpgradeResult::Started:
                // The updater waits for this program to end before it replaces it.
                if (upgradeHandOver()) {
                    upgradeHandOver()();
                } else {
                    QCoreApplication::exit(-1);
                }
                return -1;
            case UpgradeResult::Cancelled:
                return -1;
            case UpgradeResult::Failed:
                // The host could not deliver: it is not asked again for this release, and the
                // sign-in goes on with the program as it is.
                std::fprintf(stderr, "update: upgrade failed: %s\n", why.c_str());
                messageBox(handle(), "升级失败：无法获取新版本。", kCaption,
                           mb::Ok | mb::IconWarning);
                break;
        }
    }
    // 2. A press during a sign-in cancels it. The thread is stopped as well: its exchange with
    // the service ends at once, and it shows, changes and registers nothing afterwards.
    if (AppState::signingIn) {
        signInThread_.stop();
        resetLoginView();
        stopAnimationTimer();
        AppState::signingIn = false;
        return -1;
    }
    // 3-6. The input and the network.
    const std::string account = accountText();
    const std::string password = passwordText();
    if (account.empty()) {
        messageBox(parentHandle(), "请输入您的账号。\r\n\r\n错误代码: 0x40004001", kCaption,
                   mb::Ok | mb::IconInformation);
        return 0;
    }
    if (password.empty()) {
        messageBox(parentHandle(), "请输入您的密码。\r\n\r\n错误代码: 0x40004002", kCaption,
                   mb::Ok | mb::IconInformation);
        return 0;
    }
    if (!isNetworkAlive(AppEndpoints::webServiceHost)) {
        messageBox(handle(), "请检查您的网络", kCaption, mb::Ok | mb::IconWarning);
        return 0;
    }
    // 7. Sign in.
    AppSession::account = account;
    AppSession::password = password;
    startSignIn();
    return 1;
}

void FrmLogin::setInputsVisible(bool show) {
    loginButton_->LoadImages(show ? 259 : 278, 101, 35, 3);
    animation_->setVisible(!show);
    accountCaption_->setVisible(!show);
    signingInCaption_->setVisible(!show);
    (useCombo_ ? static_cast<QWidget*>(combo_) : accountEdit_)->setVisible(show);
    passwordEdit_->setVisible(show);
    autoLoginBox_->setVisible(show);
    rememberBox_->setVisible(show);
    accountIcon_->setVisible(show);
    passwordIcon_->setVisible(show);
    loginButton_->update();
    update();
}

void FrmLogin::resetLoginView() {
    setInputsVisible(true);
    loadAccountFile(AppSession::account.get());
    stopAnimationTimer();
}

void FrmLogin::setAccountCaption(const std::string& account) {
    accountCaption_->SetText(account);
}

void FrmLogin::startAnimationTimer() {
    animationWanted_ = true;
    animationTimer_.start();
}

void FrmLogin::stopAnimationTimer() {
    animationWanted_ = false;
    animationTimer_.stop();
}

void FrmLogin::onLink(int id) {
    switch (id) {
        case IDC_REGISTER: {
            std::string url = AppEndpoints::webSiteHost + "/user/register";
            const std::string source = AppConfig.readString("application", "source");
            // The channel comes from the settings file: encoded, it stays one parameter.
            if (!source.empty())
                url += "?fr=" + QUrl::toPercentEncoding(toQt(source)).toStdString();
            openInBrowser(url);
            break;
        }
        case IDC_FORGOT:
            openInBrowser(AppEndpoints::webSiteHost + "/user/forgotPassword");
            break;
        case IDC_SETTINGS:
            if (settingsOpener()) settingsOpener()();
            break;
        case IDC_HELP:
            messageBox(handle(), "", "Help", mb::Ok);
            break;
        default:
            break;
    }
}

std::intptr_t FrmLogin::onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
        case WM_KEY_RETURN:
            return login();
        case WM_COMMAND: {
            const int id = CommandId(wParam);
            const int code = CommandCode(wParam);
            if (id == IDC_LOGIN) return login();
            if (id == IDC_REMEMBER && code == BN_CLICKED) onRememberClicked();
            if (id == IDC_AUTO_LOGIN && code == BN_CLICKED) onAutoLoginClicked();
            return 0;
        }
        case WM_NOTIFY: {
            const NMHDR* header = NotifyRecord<NMHDR>(lParam);
            if (header && header->code == UCN_LABEL_CLICK) onLink(header->idFrom);
            return 0;
        }
        default:
            return 0;
    }
}

void FrmLogin::paintEvent(QPaintEvent*) {
    if (++paints_ == 1) QTimer::singleShot(0, this, [this] { announceClient(); });
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    auto drawInto = [&](QWidget* area, int id) {
        if (!area->isVisibleTo(this)) return;
        const QRect r = area->geometry();
        DrawResourceImage(&painter, ResourceType::Png, id, r.x(), r.y(), r.width(), r.height());
    };
    drawInto(logo_, 217);
    drawInto(accountIcon_, 273);
    drawInto(passwordIcon_, 274);
}

void FrmLogin::announceClient() {
    if (announced_) return;
    announced_ = true;
    clientRegistrationThread_.start([](const StopToken&) { clientRegistrationThread(); },
                                    "client-register");
}

// Each tick of the animation timer shows the next frame. (Changing the frame from the paint
// handler itself would make the frame's repaint paint the view again, for ever.)
void FrmLogin::nextAnimationFrame() {
    // The sign-in is over (it ended signed in, which stops no timer): nothing to show any more.
    if (!AppState::signingIn) {
        animationTimer_.stop();
        return;
    }
    ++counter_;
    frame_ = counter_ % 3;
    animation_->setPixmap(ResourcePixmap(kAnimationFrames[frame_], ResourceType::Bitmap));
    update();
}

// A hidden view (signed in, or the window in the notification area) shows no frames: its timer
// rests until the view is seen again, as long as the sign-in still runs.
void FrmLogin::hideEvent(QHideEvent* event) {
    SkinWindow::hideEvent(event);
    animationTimer_.stop();
}

void FrmLogin::showEvent(QShowEvent* event) {
    SkinWindow::showEvent(event);
    if (animationWanted_ && AppState::signingIn) animationTimer_.start();
}

void FrmLogin::resizeEvent(QResizeEvent*) {
    layOut();
}

void FrmLogin::layOut() {
    const QRect client = rect();
    const int L = client.left(), T = client.top(), R = client.right() + 1, W = client.width();
    auto centred = [&](int width) { return L + (W - width) / 2; };

    helpLink_->setGeometry(R - 45, T + 6, 30, 16);
    const int sepRight = helpLink_->x() - 2;
    separator_->setGeometry(helpLink_->x() - 8, T + 6, sepRight - (helpLink_->x() - 8), 16);
    settingsLink_->setGeometry(separator_->x() - 31, T + 6, 30, 16);

    logo_->setGeometry(L, T + 20, 244, 187);
    const int logoBottom = logo_->geometry().bottom() + 1;
    accountIcon_->setGeometry(L + 34, logoBottom + 1, 24, 14);
    const int iconBottom = logoBottom + 15;
    const QRect accountBox(L + 34, iconBottom + 6, 176, 21);
    combo_->setGeometry(accountBox);
    accountEdit_->setGeometry(accountBox);
    const int boxTop = accountBox.top(), boxBottom = accountBox.top() + accountBox.height();
    accountCaption_->setGeometry(centred(200), boxTop, 200, 30);
    signingInCaption_->setGeometry(centred(200), boxTop + 30 + 10, 200, 30);
    passwordIcon_->setGeometry(L + 34, boxBottom + 14, 24, 14);
    const int pwIconBottom = boxBottom + 28;
    passwordEdit_->setGeometry(L + 34, pwIconBottom + 6, 176, 21);
    const int pwBottom = pwIconBottom + 27;
    animation_->setGeometry(centred(63), pwBottom, 63, 16);
    // "Own size": the template's sizes, one 16-pixel line of the 12-pixel face.
    const int autoTop = pwBottom + 21;
    autoLoginBox_->setGeometry(L + 34, autoTop, autoLoginBox_->sizeHint().width(), kLineHeight);
    const int rememberTop = autoTop + kLineHeight + 6;
    rememberBox_->setGeometry(L + 34, rememberTop, rememberBox_->sizeHint().width(), kLineHeight);
    const int loginTop = rememberTop + kLineHeight + 12;
    loginButton_->setGeometry(centred(101), loginTop, 101, 35);
    const int registerTop = loginTop + 35 + 25;
    registerLink_->setGeometry(L + 34, registerTop, registerLink_->sizeHint().width() + 100,
                               kLineHeight);
    forgotLink_->setGeometry(L + 34, registerTop + kLineHeight + 6, forgotLink_->sizeHint().width(),
                             kLineHeight);
}

void FrmLogin::mousePressEvent(QMouseEvent* event) {
    // The background belongs to the view: presses on it start the main window's move below.
    if (event->button() == Qt::LeftButton) dragging_ = true;
    event->accept();
}

void FrmLogin::mouseMoveEvent(QMouseEvent* event) {
    // Moving with the left button down drags the main window, as its caption would.
    if (!(event->buttons() & Qt::LeftButton) || !dragging_) return;
    dragging_ = false;
    const QPoint at = event->globalPosition().toPoint();
    sendMessage(parentHandle(), WM_NCLBUTTONDOWN, HTCAPTION, MakePointParam(at.x(), at.y()));
}

void FrmLogin::mouseReleaseEvent(QMouseEvent* event) {
    dragging_ = false;
    event->accept();
}

void FrmLogin::focusInEvent(QFocusEvent*) {
    if (passwordEdit_ && passwordEdit_->edit()) passwordEdit_->edit()->setFocus();
}

}  // namespace tellaro
