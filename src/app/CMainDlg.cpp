#include "app/CMainDlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "app/SignedInLayout.h"
#include "controls/Drawing.h"
#include "controls/UCButtonBMP.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "core/Messages.h"
#include "phone/SipPhone.h"
#include "platform/Codepage.h"
#include "platform/MessageBox.h"
#include "platform/SingleInstance.h"
#include "platform/WindowMessages.h"
#include "views/FrmLogin.h"

namespace tellaro {

namespace {

constexpr int kTopBand = 24;
constexpr std::chrono::milliseconds kUnregisterStep{500};
constexpr std::chrono::milliseconds kUnregisterBudget{2000};
constexpr size_t kTipLimit = 127;

std::function<void()>& aboutOpener() {
    static std::function<void()> opener;
    return opener;
}

// At most 127 bytes, never ending inside a double-byte character.
std::string limitTip(const std::string& tip) {
    if (tip.size() <= kTipLimit) return tip;
    size_t i = 0;
    while (i < tip.size()) {
        size_t step = static_cast<unsigned char>(tip[i]) >= 0x81 ? 2 : 1;
        if (i + step > kTipLimit) break;
        i += step;
    }
    return tip.substr(0, i);
}

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

KeyRoute routeKey(int virtualKey, bool loginViewVisible, bool callPanelVisible, bool online) {
    switch (virtualKey) {
        case VK_ESCAPE:
            // Esc never reaches the dialog navigation, so it never closes the main window.
            if (callPanelVisible) return {KeyRoute::CallPanel, WM_KEY_ESCAPE};
            return {};
        case VK_RETURN:
            if (loginViewVisible) return {KeyRoute::LoginView, WM_KEY_RETURN};
            if (callPanelVisible) return {KeyRoute::CallPanel, WM_KEY_RETURN};
            return {};
        case VK_TAB:
            return {};  // focus navigation only
        default:
            if (online) return {KeyRoute::DialManager, WM_KEY_FORWARD};
            return {};
    }
}

int virtualKeyOf(int key, Qt::KeyboardModifiers modifiers) {
    const bool keypad = modifiers & Qt::KeypadModifier;
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return (keypad ? 0x60 : 0x30) + (key - Qt::Key_0);
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return 0x41 + (key - Qt::Key_A);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 0x70 + (key - Qt::Key_F1);
    switch (key) {
        case Qt::Key_Escape:
            return VK_ESCAPE;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return VK_RETURN;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return VK_TAB;
        case Qt::Key_Backspace:
            return VK_BACK;
        case Qt::Key_Space:
            return 0x20;
        case Qt::Key_PageUp:
            return 0x21;
        case Qt::Key_PageDown:
            return 0x22;
        case Qt::Key_End:
            return 0x23;
        case Qt::Key_Home:
            return 0x24;
        case Qt::Key_Left:
            return 0x25;
        case Qt::Key_Up:
            return 0x26;
        case Qt::Key_Right:
            return 0x27;
        case Qt::Key_Down:
            return 0x28;
        case Qt::Key_Insert:
            return 0x2D;
        case Qt::Key_Delete:
            return 0x2E;
        case Qt::Key_Asterisk:
            return 0x6A;  // the keypad's multiply key
        case Qt::Key_Plus:
            return keypad ? 0x6B : 0xBB;
        case Qt::Key_Minus:
            return keypad ? 0x6D : 0xBD;
        case Qt::Key_Period:
            return keypad ? 0x6E : 0xBE;
        case Qt::Key_Slash:
            return keypad ? 0x6F : 0xBF;
        case Qt::Key_NumberSign:
            return 0x33;  // shift and 3
        case Qt::Key_Shift:
            return 0x10;
        case Qt::Key_Control:
            return 0x11;
        case Qt::Key_Alt:
            return 0x12;
        default:
            return 0;
    }
}

std::intptr_t trayMouseMessage(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::DoubleClick:
            return WM_LBUTTONDBLCLK;
        case QSystemTrayIcon::Trigger:
            return WM_LBUTTONUP;
        case QSystemTrayIcon::Context:
            return WM_RBUTTONUP;
        default:
            return 0;
    }
}

void CMainDlg::setAboutOpener(std::function<void()> opener) {
    aboutOpener() = std::move(opener);
}

CMainDlg::CMainDlg() : quit_([](int code) { QCoreApplication::exit(code); }) {
    initialise();
}

CMainDlg::~CMainDlg() {
    // Any other destruction unregisters as well (the release steps).
    if (!released_) {
        released_ = true;
        release();
    }
}

void CMainDlg::initialise() {
    // 1. Signed out: the register thread waits for REGISTER outcomes.
    if (SipPhone* phone = sipPhone()) phone->startRegisterThread();

    // 2-5. A fixed 252 x 525 window without caption or frame, centred, maybe on top.
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
    if (AppConfig.readInt("normal_config", "display_fore") != 0) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setFixedSize(kWidth, kHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - kWidth) / 2, area.y() + (area.height() - kHeight) / 2);
    }
    setWindowTitle(QStringLiteral("Tellaro"));

    // 6, 7. The window icon and the two notification-area images.
    windowIcon_ = CreateIconFromImage(ResourceType::Png, 218, 16, 16);
    setWindowIcon(windowIcon_);
    trayIcons_[0] = CreateIconFromImage(ResourceType::Png, 249, 16, 16);
    trayIcons_[1] = CreateIconFromImage(ResourceType::Png, 248, 16, 16);

    // 8. The key filter sees every key the window system delivers to this window, once.
    winId();
    if (QWindow* window = windowHandle()) {
        window->installEventFilter(this);
        keyFilterTarget_ = window;
    }

    // 9-11. White background, the two buttons, the rounded region.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    minimizeButton_ = new UCButtonBMP(BMPBTN_AUTOSIZE | BMPBTN_AUTO3D_SINGLE);
    minimizeButton_->Attach(this, IDC_MIN);
    minimizeButton_->LoadImages(257, 29, 19, 3);
    closeButton_ = new UCButtonBMP(BMPBTN_AUTOSIZE | BMPBTN_AUTO3D_SINGLE);
    closeButton_->Attach(this, IDC_CLOSE);
    closeButton_->LoadImages(258, 30, 19, 3);
    closeButton_->setGeometry(kWidth - 36, 1, 30, 19);
    minimizeButton_->setGeometry(closeButton_->x() - 29, 1, 29, 19);
    SetRoundRegion(this, 0, 0, kWidth + 1, kHeight);

    // 12. The login view.
    login_ = new FrmLogin(this);
    login_->setGeometry(4, 24, kWidth - 8, kHeight - 50);
    login_->show();

    // 13. The task menu, "注销" greyed while signed out.
    menu_ = new QMenu(this);
    auto addItem = [this](int id, const char* text) {
        QAction* action = menu_->addAction(toQt(text));
        QObject::connect(action, &QAction::triggered, this,
                         [this, id] { onMessage(WM_COMMAND, MakeCommandParam(id, 0), 0); });
        return action;
    };
    addItem(ID_TASK_ABOUT, "关于");
    menu_->addSeparator();
    logoutAction_ = addItem(ID_TASK_LOGOUT, "注销");
    menu_->addSeparator();
    addItem(ID_TASK_EXIT, "退出");
    setLogoutEnabled(false);

    // 14. The notification-area icon. It is made whether or not a tray is there now: a tray
    // that comes later (a panel started after the program at login) takes it up, and whether
    // the window hides or minimizes is decided when it does.
    // (A platform without a screen, as the tests' offscreen one, has none to offer, ever.)
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        tray_ = new QSystemTrayIcon(this);
        QObject::connect(tray_, &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (const std::intptr_t mouse = trayMouseMessage(reason))
                                 onMessage(WM_TRAY_NOTIFY, kTrayIconId, mouse);
                         });
    }
    const std::string tip = "Tellaro";
    setTrayIcon(AppState::loggedIn.load() == 1 ? 1 : 0, &tip);
    if (tray_) tray_->show();

    // A number handed over before the dial field existed, or during a call, is offered again.
    numberRetry_.setInterval(500);
    QObject::connect(&numberRetry_, &QTimer::timeout, this, [this] { offerNumber(); });

    // 15. The single-copy marker: other copies reach this window through the guard the program
    // took at start (a window of its own takes one where the program did not, as in tests).
    guard_ = SingleInstance::process();
    if (guard_ == nullptr) {
        ownGuard_ = std::make_unique<SingleInstance>();
        if (ownGuard_->claim() == SingleInstance::Claim::Owner) guard_ = ownGuard_.get();
    }
    if (guard_)
        guard_->setReceiver(this, [this](const SingleInstance::Request& r) { onOtherCopy(r); });
}

bool CMainDlg::logoutEnabled() const {
    return logoutAction_ && logoutAction_->isEnabled();
}

bool CMainDlg::trayShown() const {
    return tray_ && tray_->isVisible();
}

bool CMainDlg::canHideToTray() const {
    return tray_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

void CMainDlg::setLogoutEnabled(bool enabled) {
    if (logoutAction_) logoutAction_->setEnabled(enabled);
}

void CMainDlg::setTrayIcon(int index, const std::string* tip) {
    trayIndex_ = index;
    if (tip) trayTip_ = limitTip(*tip);
    if (tray_) {
        tray_->setIcon(trayIcons_[index]);
        tray_->setToolTip(toQt(trayTip_));
    }
}

QWidget* CMainDlg::viewOf(WindowHandle handle) const {
    if (!handle) return nullptr;
    const auto children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        auto* host = dynamic_cast<SkinHost*>(child);
        if (host && host->handle() == handle) return child;
    }
    return nullptr;
}

// ------------------------------------------------------------------------------ messages

std::intptr_t CMainDlg::onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
        case WM_TRAY_NOTIFY:
            onTrayNotify(lParam);
            return 0;
        case WM_COMMAND:
            onCommand(CommandId(wParam));
            return 0;
        case WM_CLOSE:
            // The dialog manager turns a close into the Cancel command.
            onCommand(IDCANCEL);
            return 0;
        case WM_SIP_LOGOUT:
            onSessionEnded(static_cast<int>(wParam));
            return 0;
        case WM_SIP_REGISTERED:
            onRegistered();
            return 0;
        case WM_SIP_REGISTER_FAILED:
            onRegisterFailed();
            return 0;
        case WM_MAIN_PROBE:
            return 2;
        case WM_NCLBUTTONDOWN:
            if (wParam == HTCAPTION) beginMove(QPoint(PointParamX(lParam), PointParamY(lParam)));
            return 0;
        default:
            return 0;
    }
}

void CMainDlg::onCommand(int id) {
    switch (id) {
        case ID_APP_ABOUT:
        case ID_TASK_ABOUT:
            if (aboutOpener()) aboutOpener()();
            break;
        case IDOK:
        case IDCANCEL:
            destroyAndQuit(id);
            break;
        case ID_TASK_LOGOUT:
            logOut();
            break;
        case ID_TASK_EXIT:
            exitProgram();
            break;
        case IDC_MIN:
            onMinimizeButton();
            break;
        case IDC_CLOSE:
            onCloseButton();
            break;
        default:
            break;
    }
}

void CMainDlg::onRegistered() {
    AppState::signingIn = false;
    AppState::online = true;
    login_->hide();
    createSignedInLayout(this);
    if (SipPhone* phone = sipPhone()) {
        // The register thread is the one waiting for this message: stopping never waits.
        phone->stopRegisterThread();
        phone->startCallThread();
    }
    AppState::loggedIn = 1;
    const std::string account = AppSession::account.get();
    const std::string tip = "Tellaro: " + account;
    setTrayIcon(1, &tip);
    setLogoutEnabled(true);
    // The account's folder, its Info.ini as the history file, and last_user.
    setUpAccountFolder(account);
    // What signed in is now known to be right: the account's file is written from it alone.
    login_->accountSignedIn();
    // A number from a telephone link waited for the dial field.
    offerNumber();
}

void CMainDlg::onRegisterFailed() {
    login_->resetLoginView();
    AppState::signingIn = false;
}

void CMainDlg::onSessionEnded(int reason) {
    AppState::online = false;
    removeSignedInLayout(this);
    login_->resetLoginView();
    login_->show();
    AppState::loggedIn = 0;
    setTrayIcon(0, nullptr);
    setLogoutEnabled(false);
    SipPhone* phone = sipPhone();
    if (phone && AppState::inCall) phone->hangUp();
    if (phone) {
        // The call thread sent this message and waits for it: stopping never waits.
        phone->stopCallThread();
        phone->startRegisterThread();
    }
    bringBack();
    // The server ended the session: nothing to unregister.
    if (reason == 0) messageBox(WindowHandle{}, "与服务器断开连接!", "Error", mb::Ok);
    if (reason == 2) messageBox(WindowHandle{}, "本账号已在别处登录!", "Error", mb::Ok);
}

void CMainDlg::logOut() {
    AppState::loggedIn = 0;
    setTrayIcon(0, nullptr);
    setLogoutEnabled(false);
    removeSignedInLayout(this);
    login_->resetLoginView();
    login_->show();
    bringBack();
    clearAccountData();
    SipPhone* phone = sipPhone();
    if (!phone) return;
    if (AppState::inCall) phone->hangUp();
    phone->stopCallThread();
    phone->startRegisterThread();
    unregisterOnce(false);
}

// The engine's unregistered flag is set by the first confirmed unregistration of the run and never
// cleared, so after a second sign-in it says nothing. The register thread also sets loggedIn to 0
// as it confirms: while the account was still signed in when the wait began, that is the answer.
bool CMainDlg::unregistrationConfirmed(bool stillSignedIn) const {
    SipPhone* phone = sipPhone();
    if (!phone || !phone->isUnregistered()) return false;
    return !stillSignedIn || AppState::loggedIn.load() == 0;
}

void CMainDlg::unregisterOnce(bool stillSignedIn) {
    SipPhone* phone = sipPhone();
    if (!phone) return;
    phone->unregisterAccount();
    // The register thread confirms by flags alone, so the window thread may simply sleep.
    for (auto spent = std::chrono::milliseconds(0);
         !unregistrationConfirmed(stillSignedIn) && spent < kUnregisterBudget;
         spent += kUnregisterStep)
        std::this_thread::sleep_for(kUnregisterStep);
}

void CMainDlg::unregisterRepeatedly() {
    SipPhone* phone = sipPhone();
    if (!phone) return;
    for (auto spent = std::chrono::milliseconds(0);
         !unregistrationConfirmed(true) && spent < kUnregisterBudget; spent += kUnregisterStep) {
        phone->unregisterAccount();
        std::this_thread::sleep_for(kUnregisterStep);
    }
}

void CMainDlg::exitProgram() {
    if (AppState::loggedIn.load() == 1) {
        if (SipPhone* phone = sipPhone()) {
            phone->stopCallThread();
            phone->startRegisterThread();
        }
        unregisterOnce(true);
    }
    onMessage(WM_CLOSE, 0, 0);
}

void CMainDlg::onCloseButton() {
    if (AppConfig.readInt("normal_config", "close_option") != 1) {
        hideOrMinimize();
        return;
    }
    if (AppState::loggedIn.load() == 1) {
        if (SipPhone* phone = sipPhone()) {
            phone->stopCallThread();
            phone->startRegisterThread();
        }
        unregisterRepeatedly();
    }
    AppState::online = false;
    destroyAndQuit(16);
}

void CMainDlg::onMinimizeButton() {
    if (AppConfig.readInt("normal_config", "display_icon") == 0) {
        showMinimized();
        return;
    }
    hideOrMinimize();
}

void CMainDlg::hideOrMinimize() {
    // Without a notification area a hidden window could not be brought back: minimize instead.
    if (canHideToTray()) {
        hide();
    } else {
        showMinimized();
    }
}

void CMainDlg::bringBack() {
    if (released_) return;
    if (isMinimized()) showNormal();
    if (!isVisible()) show();
    raise();
    activateWindow();
}

void CMainDlg::onTrayNotify(std::intptr_t mouseMessage) {
    // A double click where the tray tells one apart; a click too, since status-notifier trays
    // (and XEmbed icons behind a proxy) send every click as a single activation.
    if (mouseMessage == WM_LBUTTONDBLCLK || mouseMessage == WM_LBUTTONUP) {
        bringBack();
    } else if (mouseMessage == WM_RBUTTONUP) {
        const QPoint at = QCursor::pos();
        activateWindow();
        showTaskMenu(at);
    }
}

void CMainDlg::onOtherCopy(const SingleInstance::Request& request) {
    bringBack();
    if (request.kind == SingleInstance::Request::Dial) handOverNumber(request.number);
}

void CMainDlg::handOverNumber(const std::string& number) {
    pendingNumber_ = number;
    offerNumber();
}

void CMainDlg::offerNumber() {
    if (pendingNumber_.empty() || released_) {
        numberRetry_.stop();
        return;
    }
    const WindowHandle panel = AppWindows::callPanel.load();
    // Signed out: kept until the sign-in. A call is up: kept until it has ended.
    if (!AppState::online.load() || !panel) return;
    if (AppState::inCall.load()) {
        if (!numberRetry_.isActive()) numberRetry_.start();
        return;
    }
    numberRetry_.stop();
    const std::string number = std::exchange(pendingNumber_, std::string());
    sendMessage(panel, WM_DIAL_NUMBER, 0, textParam(number.c_str()));
}

void CMainDlg::endSession(int code) {
    if (released_) return;
    // The history first: the recent-calls view writes it as the signed-in views go, and a call
    // still up is hung up with them.
    removeSignedInLayout(this);
    // Then the registration, within the close path's budget, and no second round on release.
    if (AppState::loggedIn.load() == 1) {
        if (SipPhone* phone = sipPhone()) {
            phone->stopCallThread();
            phone->startRegisterThread();
        }
        unregisterRepeatedly();
    }
    unregistrationSpent_ = true;
    AppState::online = false;
    destroyAndQuit(code);
}

void CMainDlg::showTaskMenu(const QPoint& at) {
    if (released_) return;
    // Left- and bottom-aligned at the pointer.
    menu_->popup(at - QPoint(0, menu_->sizeHint().height()));
}

void CMainDlg::destroyAndQuit(int code) {
    if (released_) return;
    released_ = true;
    release();
    hide();
    quitCode_ = code;
    if (quit_) quit_(code);
}

void CMainDlg::release() {
    // 1-3. The icon, the key filter, the window icon.
    if (tray_) {
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
    }
    if (keyFilterTarget_) {
        keyFilterTarget_->removeEventFilter(this);
        keyFilterTarget_ = nullptr;
    }
    if (moving_) {
        moving_ = false;
        qApp->removeEventFilter(this);
    }
    setWindowIcon(QIcon());
    // 4, 5. An account still registered is unregistered before the window goes.
    SipPhone* phone = sipPhone();
    if (phone && AppState::loggedIn.load() == 1 && !unregistrationSpent_) {
        phone->stopCallThread();
        phone->startRegisterThread();
        unregisterRepeatedly();
    }
    if (phone) phone->stopRegisterThread();
    numberRetry_.stop();
    // 6. Other copies no longer find this one: they are told it is going away.
    if (guard_) guard_->stopAnswering();
    guard_ = nullptr;
    ownGuard_.reset();
}

// ------------------------------------------------------------------------------ window events

void CMainDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Erase: white, with the rounded outline; then the four skin strips over it.
    painter.fillRect(rect(), Qt::white);
    painter.setPen(Qt::black);
    painter.setBrush(Qt::white);
    painter.drawPath(RoundRectPath(0, 0, width(), height(), 0));
    DrawResourceImage(&painter, ResourceType::Png, 256, 0, 0, 252, 24);
    DrawResourceImage(&painter, ResourceType::Png, 254, 0, 24, 4, 497);
    DrawResourceImage(&painter, ResourceType::Png, 255, 248, 24, 4, 497);
    DrawResourceImage(&painter, ResourceType::Png, 253, 0, 521, 252, 4);
    if (!painted_) {
        painted_ = true;
        // For the start-up measurement: the moment the window first shows its skin.
        if (std::getenv("TELLARO_REPORT_FIRST_PAINT")) {
            std::fprintf(stderr, "first-paint-monotonic-ms=%lld\n", monotonicMs());
            std::fflush(stderr);
        }
    }
}

void CMainDlg::closeEvent(QCloseEvent* event) {
    if (released_) {
        event->accept();
        return;
    }
    // A close from the window system is the dialog's WM_CLOSE: the Cancel command.
    event->ignore();
    onMessage(WM_CLOSE, 0, 0);
}

void CMainDlg::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (event->button() == Qt::LeftButton) {
        // The window's own surface is its caption: dragging it moves the window.
        beginMove(global);
        event->accept();
    } else if (event->button() == Qt::RightButton && event->position().y() < kTopBand) {
        // The task menu from the top band, for desktops without a notification area.
        showTaskMenu(global);
        event->accept();
    } else {
        SkinWindow::mousePressEvent(event);
    }
}

void CMainDlg::beginMove(const QPoint& globalPos) {
    if (released_ || moving_) return;
    if (QWindow* window = windowHandle(); window && window->startSystemMove()) return;
    // No window manager to hand the move to: follow the pointer until the button is released.
    moving_ = true;
    moveAnchor_ = globalPos - pos();
    qApp->installEventFilter(this);
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
    if (moving_ &&
        (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton)) {
            move(mouse->globalPosition().toPoint() - moveAnchor_);
        } else {
            moving_ = false;
            qApp->removeEventFilter(this);
        }
        return true;
    }
    if (watched == keyFilterTarget_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int vk = virtualKeyOf(key->key(), key->modifiers());
        // Key data as the key messages carry it: repeat count 1, the scan code, the repeat bit.
        const std::intptr_t data =
            1 | (static_cast<std::intptr_t>(key->nativeScanCode() & 0xFF) << 16) |
            (key->isAutoRepeat() ? (std::intptr_t{1} << 30) : 0);
        keyDown(vk, data);
        return false;  // the key still goes to the focused control
    }
    return SkinWindow::eventFilter(watched, event);
}

bool CMainDlg::keyDown(int virtualKey, std::intptr_t keyData) {
    const bool loginVisible = login_ && login_->isVisible();
    QWidget* panel = viewOf(AppWindows::callPanel.load());
    const bool panelVisible = panel && panel->isVisible();
    const KeyRoute route = routeKey(virtualKey, loginVisible, panelVisible, AppState::online);
    WindowHandle target;
    switch (route.target) {
        case KeyRoute::LoginView:
            target = login_->handle();
            break;
        case KeyRoute::CallPanel:
            target = AppWindows::callPanel.load();
            break;
        case KeyRoute::DialManager:
            target = AppWindows::dialManager.load();
            break;
        case KeyRoute::Nobody:
            return false;
    }
    sendMessage(target, route.message, static_cast<std::uintptr_t>(virtualKey), keyData);
    return true;
}

}  // namespace tellaro
