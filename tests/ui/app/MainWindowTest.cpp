// The main window against the local service: its skin and geometry, the registration outcome,
// the session ended by the server, log out and exit with their unregistration, the close and
// minimize buttons, the notification-area state, the task menu, the key filter, and the answers
// it gives other copies.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>
#include <chrono>
#include <thread>

#include "AppFixture.h"
#include "RawHttpListener.h"
#include "controls/UCShape.h"
#include "core/Messages.h"
#include "platform/Codepage.h"
#include "platform/SingleInstance.h"
#include "views/FrmDisplay.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

class MainWindow : public AppFixture {
  protected:
    QAction* menuItem(const char* gbkText) {
        for (QAction* action : window->taskMenu()->actions())
            if (action->text() == toQt(gbkText)) return action;
        return nullptr;
    }
    bool registeredAtService() { return !service.store().activeRegistrations("10001").empty(); }
    // The signed-in layout's call panel, when it exists.
    QWidget* callPanel() {
        const WindowHandle handle = AppWindows::callPanel.load();
        if (!handle) return nullptr;
        for (QWidget* child : window->findChildren<QWidget*>()) {
            auto* host = dynamic_cast<SkinHost*>(child);
            if (host && host->handle() == handle) return child;
        }
        return nullptr;
    }
    bool signedOutLayout() {
        return login().isVisible() && login().passwordEdit()->isVisible() &&
               !login().animationRunning() && AppState::loggedIn.load() == 0 &&
               !window->logoutEnabled() && window->trayIconIndex() == 0 &&
               (callPanel() == nullptr || !callPanel()->isVisible());
    }
    // A message as the engine's threads send it: from another thread, waiting for the handler.
    void sendFromWorker(unsigned message, std::uintptr_t wParam) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            sendMessage(window->handle(), message, wParam, 0);
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 10s));
        worker.join();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(window->windowHandle(), k, modifiers);
    }
};

}  // namespace

TEST_F(MainWindow, SkinGeometryMenuAndIconAtStart) {
    createWindow();
    EXPECT_EQ(window->size(), QSize(252, 525));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tellaro"));
    EXPECT_EQ(window->control(IDC_CLOSE)->geometry(), QRect(216, 1, 30, 19));
    EXPECT_EQ(window->control(IDC_MIN)->geometry(), QRect(187, 1, 29, 19));
    // The rounded region: corners cut, the rest inside.
    const QRegion region = window->mask();
    EXPECT_FALSE(region.contains(QPoint(0, 0)));
    EXPECT_TRUE(region.contains(QPoint(3, 3)));
    EXPECT_TRUE(region.contains(QPoint(126, 262)));
    EXPECT_TRUE(region.contains(QPoint(251, 262)));
    // The skin: the top strip is painted at the top.
    const QImage shot = window->grab().toImage();
    EXPECT_NE(shot.pixelColor(100, 10), QColor(Qt::white));
    EXPECT_TRUE(window->hasPainted());
    // Task menu: 关于, separator, 注销 (greyed), separator, 退出.
    const auto actions = window->taskMenu()->actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0]->text(), toQt("关于"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), toQt("注销"));
    EXPECT_FALSE(actions[2]->isEnabled());
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4]->text(), toQt("退出"));
    EXPECT_EQ(window->trayIconIndex(), 0);
    EXPECT_EQ(window->trayTip(), "Tellaro");
    EXPECT_TRUE(login().isVisible());
}

TEST_F(MainWindow, StaysOnTopWhenConfigured) {
    writeConfig("normal_config", "display_fore", "1");
    createWindow();
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(MainWindow, ProbeAndActivationFromAnotherCopy) {
    createWindow();
    EXPECT_EQ(sendMessage(window->handle(), WM_MAIN_PROBE), 2);
    // Through the local socket, as another process asks.
    std::atomic<int> probe{-5};
    std::thread asker([&] { probe = SingleInstance::probeRunningCopy(5000); });
    EXPECT_TRUE(pumpUntil([&] { return probe.load() != -5; }, 10s));
    asker.join();
    EXPECT_EQ(probe.load(), 2);

    window->hide();
    std::atomic<int> activated{-1};
    std::thread second([&] { activated = SingleInstance::activateRunningCopy(5000) ? 1 : 0; });
    EXPECT_TRUE(pumpUntil([&] { return activated.load() != -1 && window->isVisible(); }, 10s));
    second.join();
    EXPECT_EQ(activated.load(), 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    // Once the window is gone nobody answers: a further copy may start.
    sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(IDCANCEL, 0));
    EXPECT_FALSE(SingleInstance::activateRunningCopy(500));
}

TEST_F(MainWindow, SuccessfulSignInSwitchesToTheSignedInLayout) {
    createWindow();
    signIn("13800000001", "demo1234");
    EXPECT_FALSE(login().isVisible());
    EXPECT_TRUE(window->logoutEnabled());
    EXPECT_EQ(window->trayIconIndex(), 1);
    EXPECT_EQ(window->trayTip(), "Tellaro: 10001");
    EXPECT_TRUE(AppState::online.load());
    EXPECT_FALSE(AppState::signingIn.load());
    ASSERT_NE(callPanel(), nullptr);
    EXPECT_TRUE(callPanel()->isVisible());
    EXPECT_EQ(callPanel()->geometry(), QRect(4, 24, 244, 238));
    EXPECT_EQ(configValue("application", "last_user"), "10001");
    EXPECT_TRUE(registeredAtService());
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    // Probe answered in every state.
    EXPECT_EQ(sendMessage(window->handle(), WM_MAIN_PROBE), 2);
}

TEST_F(MainWindow, RegistrationFailureResetsTheLoginView) {
    startPhone(unusedPort());  // the SIP server is unreachable, the web service is not
    createWindow();
    typeAccount("10001");
    typePassword("demo1234");
    pressLogin();
    ASSERT_TRUE(boxes.waitForCount(1, 20s));
    auto shown = boxes.boxes();
    EXPECT_EQ(shown[0].text, "与服务器连接失败！");
    EXPECT_EQ(shown[0].caption, "Warning");
    ASSERT_TRUE(pumpUntil([&] { return signedOutLayout() && !AppState::signingIn; }, 10s));
    EXPECT_FALSE(AppState::online.load());
}

class SessionEnded : public MainWindow, public ::testing::WithParamInterface<int> {};

TEST_P(SessionEnded, ShowsTheSignedOutLayoutWithoutUnregistering) {
    const int reason = GetParam();
    createWindow();
    signIn("10001", "demo1234");
    sendFromWorker(WM_SIP_LOGOUT, static_cast<std::uintptr_t>(reason));
    EXPECT_TRUE(signedOutLayout());
    EXPECT_FALSE(AppState::online.load());
    EXPECT_EQ(window->trayTip(), "Tellaro: 10001") << "the tip stays as the sign-in left it";
    EXPECT_TRUE(window->isVisible());
    auto shown = boxes.boxes();
    if (reason == 1) {
        EXPECT_TRUE(shown.empty());
    } else {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, reason == 0 ? "与服务器断开连接!" : "本账号已在别处登录!");
        EXPECT_EQ(shown[0].caption, "Error");
        EXPECT_EQ(shown[0].owner, WindowHandle{});
        EXPECT_EQ(shown[0].flags, mb::Ok);
    }
    pumpFor(700ms);
    EXPECT_TRUE(registeredAtService()) << "no unregistration after the server ended it";
}

INSTANTIATE_TEST_SUITE_P(Reasons, SessionEnded, ::testing::Values(0, 1, 2));

TEST_F(MainWindow, SignInElsewhereEndsThisSessionThroughTheServer) {
    createWindow();
    signIn("10001", "demo1234");
    // Another client's forced sign-in deletes the session; the service tells this one.
    ServiceClient other;
    ASSERT_TRUE(other.deleteSession("10001"));
    ASSERT_TRUE(boxes.waitForCount(1, 15s));
    EXPECT_EQ(boxes.boxes()[0].text, "本账号已在别处登录!");
    EXPECT_TRUE(pumpUntil([&] { return signedOutLayout(); }, 5s));
}

TEST_F(MainWindow, LogOutUnregistersAndShowsTheLoginView) {
    createWindow();
    signIn("10001", "demo1234");
    ASSERT_TRUE(registeredAtService());
    menuItem("注销")->trigger();
    EXPECT_TRUE(signedOutLayout());
    // Confirmed within the window's wait normally; a loaded machine may take longer.
    EXPECT_TRUE(pumpUntil([&] { return !registeredAtService(); }, 10s));
    EXPECT_TRUE(pumpUntil([&] { return !AppState::online.load(); }, 10s))
        << "cleared by the confirmed unregistration";
    EXPECT_EQ(window->trayTip(), "Tellaro: 10001");
    EXPECT_TRUE(quits.empty());
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
    // The remembered data of the account is back in the view: nothing was remembered.
    EXPECT_EQ(login().passwordText(), "");
}

TEST_F(MainWindow, ExitUnregistersAndQuitsWithTwo) {
    createWindow();
    signIn("10001", "demo1234");
    menuItem("退出")->trigger();
    EXPECT_EQ(quits, std::vector<int>{2});
    EXPECT_TRUE(window->released());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return !registeredAtService(); }, 10s));
}

TEST_F(MainWindow, ExitWhileSignedOutQuitsAtOnce) {
    createWindow();
    menuItem("退出")->trigger();
    EXPECT_EQ(quits, std::vector<int>{2});
    EXPECT_FALSE(phone->isUnregistered()) << "no unregistration: nothing was registered";
}

TEST_F(MainWindow, DialogCommandsQuitWithTheirNumbers) {
    createWindow();
    sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(IDOK, 0));
    EXPECT_EQ(quits, std::vector<int>{1});
    sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(IDCANCEL, 0));
    EXPECT_EQ(quits, std::vector<int>{1}) << "a released window quits once";
}

TEST_F(MainWindow, CloseButtonFollowsTheCloseOption) {
    createWindow();
    signIn("10001", "demo1234");
    // Option 0 hides the window; without a notification area it is minimized instead.
    writeConfig("normal_config", "close_option", "0");
    click(window->control(IDC_CLOSE));
    EXPECT_TRUE(quits.empty());
    EXPECT_FALSE(window->released());
    EXPECT_TRUE(window->canHideToTray() ? !window->isVisible() : window->isMinimized());
    EXPECT_TRUE(registeredAtService()) << "the account stays registered";
    // A double click on the icon brings it back.
    sendMessage(window->handle(), WM_TRAY_NOTIFY, kTrayIconId, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    // Option 1, read at the press: unregister and quit with 16.
    writeConfig("normal_config", "close_option", "1");
    click(window->control(IDC_CLOSE));
    EXPECT_EQ(quits, std::vector<int>{16});
    EXPECT_FALSE(AppState::online.load());
    EXPECT_TRUE(pumpUntil([&] { return !registeredAtService(); }, 10s));
}

// The icon's activations as trays report them: XEmbed trays tell a click from a double click,
// status-notifier trays (Plasma, AppIndicator, the XFCE and MATE applets) report every click as a
// single activation. Both bring the window back, hidden or minimized; a right click opens the
// task menu. (The trays themselves are in the desktop end-to-end tests.)
TEST_F(MainWindow, EveryClickOnTheIconBringsTheWindowBack) {
    createWindow();
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        std::intptr_t mouse;
        bool restores;
    } cases[] = {
        {QSystemTrayIcon::Trigger, WM_LBUTTONUP, true},
        {QSystemTrayIcon::DoubleClick, WM_LBUTTONDBLCLK, true},
        {QSystemTrayIcon::MiddleClick, 0, false},
        {QSystemTrayIcon::Unknown, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        EXPECT_EQ(trayMouseMessage(c.reason), c.mouse);
        for (bool minimized : {false, true}) {
            if (minimized)
                window->showMinimized();
            else
                window->hide();
            if (c.mouse != 0) sendMessage(window->handle(), WM_TRAY_NOTIFY, kTrayIconId, c.mouse);
            EXPECT_EQ(window->isVisible() && !window->isMinimized(), c.restores);
        }
    }
    window->hide();
    sendMessage(window->handle(), WM_TRAY_NOTIFY, kTrayIconId,
                trayMouseMessage(QSystemTrayIcon::Context));
    EXPECT_TRUE(pumpUntil([&] { return window->taskMenu()->isVisible(); }, 5s));
    window->taskMenu()->hide();
    EXPECT_FALSE(window->isVisible()) << "the menu alone";
    EXPECT_TRUE(quits.empty());
}

// A number from a telephone link reaches the dial field once the account is signed in and no
// call is up; it is never dialled by itself.
TEST_F(MainWindow, ALinksNumberWaitsForTheSignInAndTheEndOfACall) {
    createWindow();
    auto field = [&]() -> std::string {
        QWidget* panel = callPanel();
        if (!panel) return "<no panel>";
        auto* edit = dynamic_cast<UCBorderEdit*>(findControl(panel, FrmDisplay::kNumberFieldId));
        return edit ? edit->GetText() : "<no field>";
    };
    // Handed over by a later copy while signed out: kept.
    window->hide();
    std::atomic<int> answer{-1};
    std::thread later([&] { answer = static_cast<int>(SingleInstance::dial("+8613800000000")); });
    ASSERT_TRUE(pumpUntil([&] { return answer.load() != -1 && window->isVisible(); }, 10s));
    later.join();
    EXPECT_EQ(answer.load(), static_cast<int>(SingleInstance::Answer::Done));
    EXPECT_EQ(window->pendingNumber(), "+8613800000000");
    signIn("10001", "demo1234");
    EXPECT_TRUE(pumpUntil([&] { return field() == "+8613800000000"; }, 5s)) << field();
    EXPECT_EQ(window->pendingNumber(), "");
    EXPECT_FALSE(AppState::inCall.load()) << "nothing dialled";

    // During a call: kept until the call has ended.
    AppState::inCall = true;
    window->handOverNumber("10086");
    pumpFor(700ms);
    EXPECT_EQ(field(), "+8613800000000");
    EXPECT_EQ(window->pendingNumber(), "10086");
    AppState::inCall = false;
    EXPECT_TRUE(pumpUntil([&] { return field() == "10086"; }, 5s)) << field();
}

// A termination signal or the desktop session's end: the signed-in views go (the history with
// them), the account is unregistered within the close path's budget, the loop quits once.
TEST_F(MainWindow, TheEndOfTheSessionUnregistersOnceAndQuits) {
    createWindow();
    signIn("10001", "demo1234");
    ASSERT_TRUE(registeredAtService());
    const auto began = std::chrono::steady_clock::now();
    window->endSession(128 + 15);
    const auto spent = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(quits, std::vector<int>{143});
    EXPECT_TRUE(window->released());
    EXPECT_EQ(callPanel(), nullptr) << "the signed-in views are gone";
    EXPECT_FALSE(registeredAtService()) << "unregistered before it returned";
    std::printf("end of session took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
    window->endSession(143);
    EXPECT_EQ(quits, std::vector<int>{143}) << "once";
}

TEST_F(MainWindow, MinimizeButtonFollowsDisplayIcon) {
    createWindow();
    for (const char* displayIcon : {"0", "1"}) {
        writeConfig("normal_config", "display_icon", displayIcon);
        click(window->control(IDC_MIN));
        if (std::string(displayIcon) == "1" && window->canHideToTray()) {
            EXPECT_FALSE(window->isVisible());
        } else {
            EXPECT_TRUE(window->isMinimized()) << displayIcon;
        }
        window->bringBack();
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_TRUE(quits.empty());
}

TEST_F(MainWindow, AboutCommandsOpenTheAboutBox) {
    int opened = 0;
    CMainDlg::setAboutOpener([&] { ++opened; });
    createWindow();
    menuItem("关于")->trigger();
    sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(ID_APP_ABOUT, 0));
    EXPECT_EQ(opened, 2);
    CMainDlg::setAboutOpener(nullptr);
}

TEST_F(MainWindow, RightClickOnTheTopBandOpensTheTaskMenu) {
    createWindow();
    QTest::mouseClick(window.get(), Qt::RightButton, {}, QPoint(100, 40));
    EXPECT_FALSE(window->taskMenu()->isVisible()) << "only the top band";
    QTest::mouseClick(window.get(), Qt::RightButton, {}, QPoint(100, 10));
    EXPECT_TRUE(pumpUntil([&] { return window->taskMenu()->isVisible(); }, 5s));
    window->taskMenu()->hide();
}

TEST(KeyRouting, TheFilterTable) {
    struct Case {
        int vk;
        bool login, panel, online;
        KeyRoute::Target target;
        unsigned message;
    } cases[] = {
        {VK_ESCAPE, true, false, false, KeyRoute::Nobody, 0},
        {VK_ESCAPE, false, true, true, KeyRoute::CallPanel, WM_KEY_ESCAPE},
        {VK_ESCAPE, false, false, true, KeyRoute::Nobody, 0},
        {VK_RETURN, true, false, false, KeyRoute::LoginView, WM_KEY_RETURN},
        {VK_RETURN, true, true, true, KeyRoute::LoginView, WM_KEY_RETURN},
        {VK_RETURN, false, true, true, KeyRoute::CallPanel, WM_KEY_RETURN},
        {VK_RETURN, false, false, true, KeyRoute::Nobody, 0},
        {VK_TAB, true, false, true, KeyRoute::Nobody, 0},
        {'5', false, true, true, KeyRoute::DialManager, WM_KEY_FORWARD},
        {'5', true, false, false, KeyRoute::Nobody, 0},
        {VK_BACK, false, true, true, KeyRoute::DialManager, WM_KEY_FORWARD},
    };
    for (const Case& c : cases) {
        KeyRoute r = routeKey(c.vk, c.login, c.panel, c.online);
        EXPECT_EQ(r.target, c.target) << c.vk << c.login << c.panel << c.online;
        EXPECT_EQ(r.message, c.message) << c.vk;
    }
    EXPECT_EQ(virtualKeyOf(Qt::Key_7, {}), 0x37);
    EXPECT_EQ(virtualKeyOf(Qt::Key_7, Qt::KeypadModifier), 0x67);
    EXPECT_EQ(virtualKeyOf(Qt::Key_Escape, {}), VK_ESCAPE);
    EXPECT_EQ(virtualKeyOf(Qt::Key_Enter, Qt::KeypadModifier), VK_RETURN);
}

TEST_F(MainWindow, EscNeverClosesAndEnterGoesToTheLoginView) {
    createWindow();
    key(Qt::Key_Escape);
    pumpFor(100ms);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->released());
    EXPECT_TRUE(quits.empty());
    EXPECT_EQ(boxes.count(), 0u);
    // Enter reaches the login view, which presses Login: the empty account is refused.
    key(Qt::Key_Return);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "请输入您的账号。\r\n\r\n错误代码: 0x40004001");
    // A digit while signed out goes nowhere.
    key(Qt::Key_5);
    EXPECT_EQ(boxes.count(), 1u);
    EXPECT_TRUE(quits.empty());
}

TEST_F(MainWindow, SignedInKeysGoToTheCallPanelAndTheDialManager) {
    createWindow();
    // Stand-ins for the signed-in views.
    auto* panel = new RecordingView(window.get());
    panel->setGeometry(4, 24, 244, 238);
    panel->show();
    auto* dialer = new RecordingView(window.get());
    dialer->setGeometry(4, 262, 244, 259);
    dialer->show();
    AppWindows::callPanel = panel->handle();
    AppWindows::dialManager = dialer->handle();
    login().hide();
    AppState::online = true;
    key(Qt::Key_Escape);
    key(Qt::Key_Return);
    key(Qt::Key_5);
    key(Qt::Key_Asterisk);
    key(Qt::Key_Tab);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(quits.empty());
    auto panelGot = panel->entries();
    ASSERT_EQ(panelGot.size(), 2u);
    EXPECT_EQ(panelGot[0].message, WM_KEY_ESCAPE);
    EXPECT_EQ(panelGot[0].wParam, static_cast<std::uintptr_t>(VK_ESCAPE));
    EXPECT_EQ(panelGot[1].message, WM_KEY_RETURN);
    auto dialerGot = dialer->entries();
    ASSERT_EQ(dialerGot.size(), 2u);
    EXPECT_EQ(dialerGot[0].message, WM_KEY_FORWARD);
    EXPECT_EQ(dialerGot[0].wParam, 0x35u);
    EXPECT_EQ(dialerGot[1].wParam, 0x6Au);
    // A hidden call panel gets no Esc.
    panel->hide();
    key(Qt::Key_Escape);
    EXPECT_EQ(panel->count(WM_KEY_ESCAPE), 1);
    AppState::online = false;
}

TEST_F(MainWindow, ExitAfterASecondSignInStillWaitsForTheUnregistration) {
    createWindow();
    signIn("10001", "demo1234");
    menuItem("注销")->trigger();
    ASSERT_TRUE(pumpUntil([&] { return !registeredAtService(); }, 10s));
    ASSERT_TRUE(phone->isUnregistered());  // the engine's flag stays set from here on
    signIn("10001", "demo1234");
    ASSERT_TRUE(registeredAtService());
    // The exit waits for this session's confirmation, not the flag left by the first one: when it
    // returns the service has already let the binding go.
    menuItem("退出")->trigger();
    EXPECT_EQ(quits, std::vector<int>{2});
    EXPECT_FALSE(registeredAtService());
    EXPECT_EQ(AppState::loggedIn.load(), 0);
}
