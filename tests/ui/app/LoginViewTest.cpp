// The login view inside the main window against the local service: input checks, the network
// check, the service's refusals, the forced sign-in question, cancelling a sign-in, the check-box
// rules, remembered accounts, automatic sign-in, the version gate and its upgrade, links and
// dragging.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "AppFixture.h"
#include "RawHttpListener.h"
#include "ScriptedHttpServer.h"
#include "UpdateTestSupport.h"
#include "app/ViewHooks.h"
#include "controls/UCButtonBMP.h"
#include "controls/UCCheckButton.h"
#include "controls/UCLabel.h"
#include "core/Messages.h"
#include "core/WindowCommands.h"
#include "platform/Codepage.h"
#include "platform/VersionStamp.h"
#include "service/Encoding.h"
#include "service/ServiceTransport.h"
#include "update/UpdateCheck.h"
#include "views/FrmSysConfig.h"
#include "views/SettingsEntry.h"
#include "views/UpdateProgress.h"

// The running version the version gate compares with: 0.0.0.215.
TELLARO_VERSION_STAMP(0, 0, 0, 215)

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;

namespace {

class LoginView : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        AppEndpoints::updateHost = "127.0.0.1";
        AppEndpoints::updatePort = static_cast<std::uint16_t>(update.port());
        release.updater = scriptProgram(215, "updater", marker);
        release.updaterVersion = 215;
    }
    // What the update check of this start left in the data folder: version.ini as given, the
    // manifest of a release of `main` signed by the update key and, unless told otherwise, the
    // updater it names (a script that notes how it was started). The host has the release too.
    void leaveRelease(const std::string& versionText, long main, bool withUpdater = true) {
        release.main = scriptProgram(main, "main", marker);
        release.mainVersion = main;
        const std::string text = formatManifest(release.manifest());
        writeFile(versionFilePath(), versionText);
        writeFile(manifestPath(), text);
        writeFile(manifestPath() + ".sig", key.sign(text));
        if (withUpdater) {
            writeFile(updaterPath(), release.updater);
            std::filesystem::permissions(updaterPath(), std::filesystem::perms::owner_all);
        }
        publish(update, release, key);
    }

    UCCheckButton* rememberBox() {
        return dynamic_cast<UCCheckButton*>(loginControl(login::IDC_REMEMBER));
    }
    UCCheckButton* autoLoginBox() {
        return dynamic_cast<UCCheckButton*>(loginControl(login::IDC_AUTO_LOGIN));
    }
    KeyPair key;
    ScopedEnv updateKey{"TELLARO_UPDATE_PUBKEY", key.publicHex()};
    ScriptedHttpServer update;
    Release release;
    std::string marker = home.file("updater-ran");

    bool idleLook() {
        return login().passwordEdit()->isVisible() && rememberBox()->isVisible() &&
               autoLoginBox()->isVisible() && !loginControl(login::IDC_ANIMATION)->isVisible() &&
               !loginControl(login::IDC_ACCOUNT_CAPTION)->isVisible() &&
               !loginControl(login::IDC_SIGNING_IN)->isVisible();
    }
};

}  // namespace

TEST_F(LoginView, ControlsSitWhereTheLayoutPutsThem) {
    createWindow();
    EXPECT_EQ(login().geometry(), QRect(4, 24, 244, 475));
    // No account folder yet: the plain edit, no combo.
    EXPECT_FALSE(login().usesCombo());
    EXPECT_TRUE(login().accountEdit()->isVisible());
    EXPECT_FALSE(login().accountCombo()->isVisible());
    struct Expected {
        int id;
        QRect rect;
    };
    const Expected table[] = {
        {login::IDC_HELP, QRect(199, 6, 30, 16)},
        {login::IDC_SEPARATOR, QRect(191, 6, 6, 16)},
        {login::IDC_SETTINGS, QRect(160, 6, 30, 16)},
        {login::IDC_LOGO, QRect(0, 20, 244, 187)},
        {login::IDC_ACCOUNT_ICON, QRect(34, 208, 24, 14)},
        {login::IDC_ACCOUNT_EDIT, QRect(34, 228, 176, 21)},
        {login::IDC_ACCOUNT_COMBO, QRect(34, 228, 176, 21)},
        {login::IDC_ACCOUNT_CAPTION, QRect(22, 228, 200, 30)},
        {login::IDC_SIGNING_IN, QRect(22, 268, 200, 30)},
        {login::IDC_PASSWORD_ICON, QRect(34, 263, 24, 14)},
        {login::IDC_PASSWORD, QRect(34, 283, 176, 21)},
        {login::IDC_ANIMATION, QRect(90, 304, 63, 16)},
    };
    for (const Expected& e : table) EXPECT_EQ(loginControl(e.id)->geometry(), e.rect) << e.id;
    // Boxes and button below the password edit, in their order and gaps.
    const QRect autoBox = autoLoginBox()->geometry();
    const QRect remember = rememberBox()->geometry();
    const QRect button = loginControl(login::IDC_LOGIN)->geometry();
    EXPECT_EQ(autoBox.topLeft(), QPoint(34, 325));
    EXPECT_EQ(remember.topLeft(), QPoint(34, autoBox.bottom() + 1 + 6));
    EXPECT_EQ(button, QRect(71, remember.bottom() + 1 + 12, 101, 35));
    const QRect reg = loginControl(login::IDC_REGISTER)->geometry();
    EXPECT_EQ(reg.topLeft(), QPoint(34, button.bottom() + 1 + 25));
    EXPECT_EQ(reg.width(), loginControl(login::IDC_REGISTER)->sizeHint().width() + 100);
    EXPECT_EQ(loginControl(login::IDC_FORGOT)->geometry().topLeft(),
              QPoint(34, reg.bottom() + 1 + 6));
    // Link colours.
    auto* registerLink = dynamic_cast<UCLabel*>(loginControl(login::IDC_REGISTER));
    auto* settingsLink = dynamic_cast<UCLabel*>(loginControl(login::IDC_SETTINGS));
    EXPECT_EQ(registerLink->GetTextColor(), RGB(255, 0, 0));
    EXPECT_EQ(settingsLink->GetTextColor(), RGB(84, 147, 179));
    EXPECT_TRUE(settingsLink->IsLink() && settingsLink->NotifiesParent());
    EXPECT_TRUE(idleLook());
}

TEST_F(LoginView, EmptyAccountOrPasswordIsRefusedWithItsBox) {
    createWindow();
    struct Case {
        const char* account;
        const char* password;
        const char* text;
    } cases[] = {
        {"", "demo1234", "请输入您的账号。\r\n\r\n错误代码: 0x40004001"},
        {"10001", "", "请输入您的密码。\r\n\r\n错误代码: 0x40004002"},
        {"", "", "请输入您的账号。\r\n\r\n错误代码: 0x40004001"},
    };
    for (const Case& c : cases) {
        boxes.clear();
        typeAccount(c.account);
        typePassword(c.password);
        pressLogin();
        auto shown = boxes.boxes();
        ASSERT_EQ(shown.size(), 1u) << c.account << "/" << c.password;
        EXPECT_EQ(shown[0].text, c.text);
        EXPECT_EQ(shown[0].caption, "Tellaro");
        EXPECT_EQ(shown[0].flags, mb::Ok | mb::IconInformation);
        EXPECT_EQ(shown[0].owner, window->handle()) << "owned by the main window";
        EXPECT_FALSE(AppState::signingIn.load());
        EXPECT_TRUE(idleLook());
    }
    EXPECT_TRUE(AppSession::account.empty()) << "nothing is taken over from a refused input";
}

// The network check needs a machine without a network: a network namespace of our own with only
// its (down) loopback. The test runs itself there as a child process.
TEST(LoginViewNetwork, NoNetworkIsReportedBeforeAnySignIn) {
    if (std::getenv("TELLARO_TEST_IN_NETNS")) {
        MessageBoxRecorder boxes;
        TempDir home;
        ScopedEnv homeEnv("HOME", home.path());
        ScopedEnv configEnv("XDG_CONFIG_HOME", home.file("config"));
        initPaths();
        AppEndpoints::webServiceHost = "192.0.2.1";
        CMainDlg window;
        window.setQuitHandler([](int) {});
        window.loginView()->accountEdit()->SetText("10001");
        window.loginView()->passwordEdit()->SetText("demo1234");
        EXPECT_EQ(window.loginView()->login(), 0);
        auto shown = boxes.boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "请检查您的网络");
        EXPECT_EQ(shown[0].caption, "Tellaro");
        EXPECT_EQ(shown[0].flags, mb::Ok | mb::IconWarning);
        EXPECT_EQ(shown[0].owner, window.loginView()->handle()) << "owned by the login view";
        EXPECT_FALSE(AppState::signingIn.load());
        return;
    }
    int status = 0;
    runCommand("unshare -rn true 2>/dev/null", &status);
    if (status != 0) GTEST_SKIP() << "no network namespaces here (unshare -rn failed)";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out = runCommand("TELLARO_TEST_IN_NETNS=1 TELLARO_INSTANCE_ID=netns-" +
                                     std::to_string(::getpid()) + " unshare -rn '" + self +
                                     "' --gtest_filter=LoginViewNetwork.* 2>&1",
                                 &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(LoginView, EachRefusalOfTheServiceShowsItsTextAndReturnsToIdle) {
    createWindow();
    const int unused = unusedPort();
    struct Case {
        const char* account;
        const char* password;
        const char* text;
        bool serviceDown;
    } cases[] = {
        {"13900000009", "x", "您输入手机号未绑定,绑定前您只能用Tellaro号登陆！", false},
        {"nobody@tellaro.example", "x", "您输入Email邮箱未绑定,绑定前您只能用Tellaro号登陆！",
         false},
        {"10001", "wrong", "您输入的用户名密码不匹配，请检查后重新输入！", false},
        {"99999", "x", "您输入的用户名不存在！", false},
        {"10001", "demo1234", "与服务器连接失败！", true},
    };
    for (const Case& c : cases) {
        boxes.clear();
        if (c.serviceDown) pointClientAt(unused);
        typeAccount(c.account);
        typePassword(c.password);
        pressLogin();
        ASSERT_TRUE(boxes.waitForCount(1, 15s)) << c.account;
        auto shown = boxes.boxes();
        EXPECT_EQ(gbkToUtf8(shown[0].text), gbkToUtf8(c.text)) << c.account;
        EXPECT_EQ(shown[0].caption, "Tellaro");
        EXPECT_EQ(shown[0].owner, login().handle());
        ASSERT_TRUE(pumpUntil([&] { return idleLook() && !AppState::signingIn; }, 10s))
            << c.account;
        EXPECT_FALSE(login().animationRunning());
        EXPECT_EQ(AppSession::account.get(), c.account) << "the typed name stays";
        EXPECT_EQ(AppState::loggedIn.load(), 0);
        if (c.serviceDown) service.pointClientHere();
    }
}

TEST_F(LoginView, SigningInShowsTheAccountAndCyclesTheAnimation) {
    // A web service that never answers keeps the sign-in in its first request.
    RawHttpListener stalled;
    for (int i = 0; i < 4; ++i) stalled.hang();
    pointClientAt(stalled.port());
    TransportTimeouts saved = ServiceTransport::timeouts();
    TransportTimeouts quick = saved;
    quick.stall = 2s;
    quick.total = 3000ms;
    ServiceTransport::setTimeouts(quick);
    createWindow();
    typeAccount("13800000001");
    typePassword("demo1234");
    pressLogin();
    ASSERT_TRUE(pumpUntil([&] { return login().animationRunning(); }, 5s));
    EXPECT_TRUE(AppState::signingIn.load());
    EXPECT_TRUE(loginControl(login::IDC_ANIMATION)->isVisible());
    EXPECT_TRUE(loginControl(login::IDC_SIGNING_IN)->isVisible());
    EXPECT_FALSE(login().passwordEdit()->isVisible());
    EXPECT_FALSE(rememberBox()->isVisible());
    auto* caption = dynamic_cast<UCLabel*>(loginControl(login::IDC_ACCOUNT_CAPTION));
    EXPECT_EQ(caption->GetText(), "13800000001");
    // The button shows its signing-in strip.
    auto* button = dynamic_cast<UCButtonBMP*>(loginControl(login::IDC_LOGIN));
    EXPECT_EQ(button->GetImageSize(), QSize(101, 35));
    // Every 300 ms tick repaints, and every paint shows the next of the three frames.
    std::set<int> frames;
    ASSERT_TRUE(pumpUntil(
        [&] {
            frames.insert(login().animationFrame());
            return frames.size() == 3;
        },
        5s));
    // The frames follow the timer: the view is painted a few times a second, not without end.
    const int paintsBefore = login().paintCount();
    pumpFor(1000ms);
    EXPECT_LT(login().paintCount() - paintsBefore, 40);

    // Pressing Login again cancels: idle at once, and the cancelled sign-in shows nothing later
    // (not even when its exchange would have timed out).
    pressLogin();
    EXPECT_TRUE(idleLook());
    EXPECT_FALSE(AppState::signingIn.load());
    EXPECT_FALSE(login().animationRunning());
    pumpFor(quick.total + 1s);
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_TRUE(idleLook());
    ServiceTransport::setTimeouts(saved);
}

// Login pressed three times in a row: the first sign-in is cancelled by the second press while
// its request is still out, and the third signs in at once. The cancelled one winds down while
// the new one runs and must not touch it: the signing-in look and flag hold until the new
// sign-in ends, and it ends signed in.
TEST_F(LoginView, LoginPressedAgainRightAfterACancelSignsInOnlyTheLastOne) {
    // The client's announcement at start goes to the service, not to the stalled listener.
    createWindow();
    ASSERT_TRUE(pumpUntil([&] { return !service.store().clientRegistrations().empty(); }, 10s));
    RawHttpListener stalled;
    stalled.hang();
    pointClientAt(stalled.port());
    typeAccount("10001");
    typePassword("demo1234");
    pressLogin();
    ASSERT_TRUE(pumpUntil([&] { return stalled.requestCount() == 1; }, 5s));
    // The service answers from now on; the first sign-in's request stays where it is.
    service.pointClientHere();
    pressLogin();  // cancels
    EXPECT_TRUE(idleLook());
    EXPECT_FALSE(AppState::signingIn.load());
    // The idle view shows the account's remembered data again: none, for this account.
    typePassword("demo1234");
    pressLogin();  // signs in again
    // The new sign-in's thread sets the flag and the look as it starts; from then on they must
    // hold until it ends.
    ASSERT_TRUE(pumpUntil([&] { return AppState::signingIn && !idleLook(); }, 5s));
    bool flagLost = false, lookLost = false;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (signedIn()) return true;
            if (!AppState::signingIn) flagLost = true;
            if (idleLook()) lookLost = true;
            return false;
        },
        20s))
        << ::testing::PrintToString(boxTexts());
    EXPECT_FALSE(flagLost) << "the cancelled sign-in cleared the new one's flag";
    EXPECT_FALSE(lookLost) << "the cancelled sign-in put back the idle look";
    pumpFor(1500ms);  // the cancelled sign-in has ended by now
    EXPECT_TRUE(signedIn());
    EXPECT_EQ(AppSession::account.get(), "10001");
    EXPECT_EQ(boxes.count(), 0u) << ::testing::PrintToString(boxTexts());
}

TEST_F(LoginView, ForcedSignInQuestionCancelAndOk) {
    // A session open elsewhere: a live binding of the account.
    server::SipRegistration elsewhere{"10001", "sip:10001@192.0.2.7:5060",
                                      static_cast<long long>(std::time(nullptr)) + 3600,
                                      "192.0.2.7:5060"};
    service.store().saveRegistration(elsewhere);
    createWindow();

    boxes.queueAnswer(mb::IdCancel);
    typeAccount("10001");
    typePassword("demo1234");
    pressLogin();
    ASSERT_TRUE(boxes.waitForCount(1, 10s));
    auto shown = boxes.boxes();
    EXPECT_EQ(shown[0].text, "您的账号在其他地方已登录，是否强制登陆?");
    EXPECT_EQ(shown[0].flags, mb::OkCancel | mb::IconWarning);
    ASSERT_TRUE(pumpUntil([&] { return idleLook() && !AppState::signingIn; }, 10s));
    EXPECT_EQ(service.store().activeRegistrations("10001").size(), 1u) << "left alone";
    EXPECT_EQ(AppState::loggedIn.load(), 0);

    boxes.clear();
    boxes.queueAnswer(mb::IdOk);
    pressLogin();
    ASSERT_TRUE(pumpUntil([&] { return signedIn(); }, 20s)) << ::testing::PrintToString(boxTexts());
    auto bindings = service.store().activeRegistrations("10001");
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_NE(bindings[0].contact, elsewhere.contact) << "the old session was pushed out";
}

TEST_F(LoginView, CheckBoxRules) {
    createWindow();
    ASSERT_EQ(login().rememberFlag(), 0);
    ASSERT_EQ(login().autoLoginFlag(), 0);
    // Checking auto-login checks remember-password too and writes auto_login 1.
    click(autoLoginBox());
    EXPECT_EQ(autoLoginBox()->GetCheck(), BST_CHECKED);
    EXPECT_EQ(rememberBox()->GetCheck(), BST_CHECKED);
    EXPECT_EQ(login().rememberFlag(), 1);
    EXPECT_EQ(configValue("normal_config", "auto_login"), "1");
    // Unchecking remember-password unchecks auto-login (auto_login is written only by its box).
    click(rememberBox());
    EXPECT_EQ(rememberBox()->GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(autoLoginBox()->GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(login().autoLoginFlag(), 0);
    EXPECT_EQ(configValue("normal_config", "auto_login"), "1");
    // Checking remember-password alone leaves auto-login off.
    click(rememberBox());
    EXPECT_EQ(rememberBox()->GetCheck(), BST_CHECKED);
    EXPECT_EQ(autoLoginBox()->GetCheck(), BST_UNCHECKED);
    // Unchecking auto-login keeps remember-password and writes 0.
    click(autoLoginBox());
    click(autoLoginBox());
    EXPECT_EQ(autoLoginBox()->GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(rememberBox()->GetCheck(), BST_CHECKED);
    EXPECT_EQ(configValue("normal_config", "auto_login"), "0");
}

TEST_F(LoginView, RememberedAccountsFillTheComboAndTheirFilesTheBoxes) {
    rememberAccount("10002", "second5678", true);
    rememberAccount("10001", "demo1234", false);
    writeConfig("application", "last_user", "10002");
    createWindow();
    ASSERT_TRUE(login().usesCombo());
    EXPECT_TRUE(login().accountCombo()->isVisible());
    EXPECT_FALSE(login().accountEdit()->isVisible());
    ASSERT_EQ(login().accountCombo()->count(), 2);
    EXPECT_EQ(login().accountCombo()->currentText(), "10002");
    EXPECT_EQ(login().passwordText(), "second5678") << "remembered and deciphered";
    EXPECT_EQ(rememberBox()->GetCheck(), BST_CHECKED);

    // Choosing the other account loads its file: no remembered password.
    const int other = login().accountCombo()->findText("10001");
    login().accountCombo()->setCurrentIndex(other);
    emit login().accountCombo()->activated(other);
    EXPECT_EQ(login().passwordText(), "");
    EXPECT_EQ(rememberBox()->GetCheck(), BST_UNCHECKED);
}

TEST_F(LoginView, LastUserWithoutAFolderSelectsNothingButStillReadsItsFile) {
    rememberAccount("10001", "demo1234", true);
    writeConfig("application", "last_user", "10002");
    createWindow();
    ASSERT_TRUE(login().usesCombo());
    EXPECT_EQ(login().accountCombo()->currentIndex(), -1);
    EXPECT_EQ(login().accountCombo()->currentText(), "");
    EXPECT_EQ(login().rememberFlag(), 0) << "the missing file reads as remember 0";
    EXPECT_EQ(login().passwordText(), "");
}

TEST_F(LoginView, SuccessfulSignInWritesTheAccountFilesAtTheEnd) {
    createWindow();
    click(rememberBox());
    signIn("13800000001", "demo1234");
    // The hidden view's animation does not tick on while the program sits signed in.
    EXPECT_FALSE(login().isVisible());
    EXPECT_FALSE(login().animationRunning());
    EXPECT_EQ(configValue("application", "last_user"), "10001");
    EXPECT_EQ(AppPaths::userInfoPath.get(), AppPaths::usersDir + "10001/Info.ini");
    EXPECT_TRUE(std::filesystem::is_directory(AppPaths::usersDir + "10001"));
    // The view writes its file when it is destroyed, at the end of the run.
    window.reset();
    EXPECT_EQ(accountValue("10001", "user", "save_password"), "1");
    EXPECT_EQ(accountValue("10001", "user", "account"), "10001");
    const std::string sealed = accountValue("10001", "user", "password");
    EXPECT_EQ(sealed.size(), 88u);
    EXPECT_EQ(decryptPassword(sealed), "demo1234");
    EXPECT_EQ(std::filesystem::status(AppPaths::usersDir + "10001/Info.ini").permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

// The announcement leaves the view's construction (where loading the HTTP library would compete
// with the first paint) for its first paint; a view that is never painted announces all the same.
TEST_F(LoginView, TheClientIsAnnouncedOnceAfterTheFirstPaint) {
    createWindow();
    ASSERT_TRUE(pumpUntil([&] { return !service.store().clientRegistrations().empty(); }, 10s));
    EXPECT_GT(login().paintCount(), 0);
    pumpFor(1500ms);  // past the latest moment the announcement waits for
    EXPECT_EQ(service.store().clientRegistrations().size(), 1u) << "announced once";

    FrmLogin unseen(nullptr);
    pumpFor(300ms);
    EXPECT_EQ(service.store().clientRegistrations().size(), 1u) << "waits for a paint first";
    ASSERT_TRUE(pumpUntil([&] { return service.store().clientRegistrations().size() == 2; }, 10s))
        << "a view that never paints still announces";
    EXPECT_EQ(unseen.paintCount(), 0);
}

TEST_F(LoginView, AutomaticSignInAtStartSkipsTheVersionGate) {
    rememberAccount("10001", "demo1234", true);
    writeConfig("application", "last_user", "10001");
    writeConfig("normal_config", "auto_login", "1");
    writeFile(versionFilePath(), "[version]\nmain=216\n");
    createWindow();
    EXPECT_EQ(login().autoLoginFlag(), 1);
    EXPECT_EQ(autoLoginBox()->GetCheck(), BST_CHECKED);
    ASSERT_TRUE(pumpUntil([&] { return signedIn(); }, 20s)) << ::testing::PrintToString(boxTexts());
    EXPECT_EQ(boxes.count(), 0u) << "no upgrade question on this path";
    EXPECT_EQ(AppSession::password.get(), "demo1234");
}

TEST_F(LoginView, AutomaticSignInNeedsARememberedPassword) {
    rememberAccount("10001", "demo1234", false);
    writeConfig("application", "last_user", "10001");
    writeConfig("normal_config", "auto_login", "1");
    createWindow();
    pumpFor(300ms);
    EXPECT_FALSE(AppState::signingIn.load());
    EXPECT_TRUE(idleLook());
}

TEST_F(LoginView, VersionGateAsksOnlyForANewerMainProgramTheManifestAgreesWith) {
    ASSERT_EQ(runningVersion(), 215);
    createWindow();
    typeAccount("");
    typePassword("");
    struct Case {
        const char* name;
        std::string versionIni;
        long manifestMain;
        bool asks;
    } cases[] = {
        {"216 announced and signed", versionIni(216, 215), 216, true},
        {"the running version", versionIni(215, 215), 215, false},
        {"no number", "[version]\n", 216, false},
        {"version.ini claims more than the manifest", versionIni(216, 215), 215, false},
    };
    for (const Case& c : cases) {
        boxes.clear();
        leaveRelease(c.versionIni, c.manifestMain);
        boxes.queueAnswer(mb::IdCancel);
        const int result = login().login();
        auto shown = boxes.boxes();
        ASSERT_FALSE(shown.empty()) << c.name;
        if (c.asks) {
            EXPECT_EQ(result, -1);
            ASSERT_EQ(shown.size(), 1u) << "Cancel ends the press";
            EXPECT_EQ(shown[0].text, "请先升级后再登录\n点击确定进行升级");
            EXPECT_EQ(shown[0].caption, "Tellaro");
            EXPECT_EQ(shown[0].flags, mb::OkCancel);
        } else {
            // Straight to the input checks.
            EXPECT_EQ(shown[0].text, "请输入您的账号。\r\n\r\n错误代码: 0x40004001") << c.name;
        }
    }
    // Without a manifest nothing in version.ini is believed.
    std::filesystem::remove(manifestPath());
    writeFile(versionFilePath(), versionIni(216, 215));
    EXPECT_EQ(announcedMainVersion(), 0);
}

TEST_F(LoginView, VersionGateOkDownloadsWithProgressStartsTheUpdaterAndEndsTheProgram) {
    leaveRelease(versionIni(216, 215), 216);
    // Slow enough to be seen: about a second for the new program.
    update.on("/update/tellaro", ScriptedHttpServer::Answer::trickle(release.main, 8ms));
    int handOvers = 0;
    FrmLogin::setUpgradeHandOver([&] { ++handOvers; });
    createWindow();
    typeAccount("10001");
    typePassword("demo1234");
    boxes.queueAnswer(mb::IdOk);
    // The dialog is looked at from the window thread while it runs.
    std::set<int> values;
    QString caption, button;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = dynamic_cast<UpdateProgressDlg*>(w); dialog && dialog->isVisible()) {
                caption = dialog->caption()->text();
                button = dialog->cancelButton()->text();
                values.insert(dialog->bar()->value());
            }
    });
    watch.start(20);
    EXPECT_EQ(login().login(), -1);
    watch.stop();
    FrmLogin::setUpgradeHandOver(nullptr);
    EXPECT_EQ(handOvers, 1) << "the program ends so that the updater can replace it";
    EXPECT_EQ(caption, toQt("正在下载更新…"));
    EXPECT_EQ(button, toQt("取消"));
    EXPECT_GE(values.size(), 3u) << "the bar moved while the program arrived";
    EXPECT_EQ(readFile(stagedProgramPath()), release.main);
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(marker); }, 5s));
    pumpFor(50ms);
    EXPECT_EQ(readFile(marker),
              "updater " + std::to_string(::getpid()) + "+" + AppPaths::exePath + "\n");
    EXPECT_FALSE(AppState::signingIn.load()) << "no sign-in with the old program";
    EXPECT_EQ(boxes.count(), 1u);
}

TEST_F(LoginView, VersionGateCancelledDownloadLeavesNothingAndAsksAgain) {
    leaveRelease(versionIni(216, 215), 216);
    update.on("/update/tellaro", ScriptedHttpServer::Answer::trickle(release.main, 100ms));
    int handOvers = 0;
    FrmLogin::setUpgradeHandOver([&] { ++handOvers; });
    createWindow();
    boxes.queueAnswer(mb::IdOk);
    QTimer::singleShot(600, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = dynamic_cast<UpdateProgressDlg*>(w); dialog && dialog->isVisible())
                dialog->cancelButton()->click();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login().login(), -1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("upgrade cancelled after %lld ms\n", static_cast<long long>(ms));
    EXPECT_LT(ms, 20000);
    FrmLogin::setUpgradeHandOver(nullptr);
    EXPECT_EQ(handOvers, 0);
    EXPECT_FALSE(std::filesystem::exists(stagedProgramPath()));
    pumpFor(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(announcedMainVersion(), 216) << "a cancel is not the host's failure";
    boxes.queueAnswer(mb::IdCancel);
    EXPECT_EQ(login().login(), -1);
    EXPECT_EQ(boxes.boxes().back().text, "请先升级后再登录\n点击确定进行升级");
}

TEST_F(LoginView, VersionGateUpgradeTheHostCannotDeliverIsReportedAndTheSignInGoesOn) {
    // An updater that is not the manifest's is deleted, never run; the host has no other.
    leaveRelease(versionIni(216, 215), 216, false);
    writeFile(updaterPath(), "#!/bin/sh\ntouch '" + marker + "'\n");
    std::filesystem::permissions(updaterPath(), std::filesystem::perms::owner_all);
    update.remove("/update/PhoneUpdate.exe_");
    int handOvers = 0;
    FrmLogin::setUpgradeHandOver([&] { ++handOvers; });
    createWindow();
    boxes.queueAnswer(mb::IdOk);
    typeAccount("");
    EXPECT_EQ(login().login(), 0);
    FrmLogin::setUpgradeHandOver(nullptr);
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 3u) << ::testing::PrintToString(boxTexts());
    EXPECT_EQ(shown[1].text, "升级失败：无法获取新版本。");
    EXPECT_EQ(shown[1].flags, mb::Ok | mb::IconWarning);
    EXPECT_EQ(shown[2].text, "请输入您的账号。\r\n\r\n错误代码: 0x40004001");
    EXPECT_EQ(handOvers, 0);
    pumpFor(300ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(updaterPath()));
    // A second failure and the release is not asked for again: the user can sign in.
    boxes.clear();
    boxes.queueAnswer(mb::IdOk);
    login().login();
    boxes.clear();
    EXPECT_EQ(login().login(), 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "请输入您的账号。\r\n\r\n错误代码: 0x40004001");
}

TEST_F(LoginView, HelpLinkShowsAnEmptyBoxAndSettingsUsesTheHook) {
    createWindow();
    int opened = 0;
    FrmLogin::setSettingsOpener([&] { ++opened; });
    click(loginControl(login::IDC_SETTINGS));
    EXPECT_EQ(opened, 1);
    FrmLogin::setSettingsOpener(nullptr);
    click(loginControl(login::IDC_HELP));
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "");
    EXPECT_EQ(shown[0].caption, "Help");
}

TEST_F(LoginView, WebLinksOpenTheSitePagesWithTheChannel) {
    // A stand-in browser opener first on PATH records what would be opened.
    const std::string bin = home.file("bin");
    std::filesystem::create_directories(bin);
    const std::string log = home.file("opened.txt");
    writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    AppEndpoints::webSiteHost = "http://127.0.0.1:9";
    writeConfig("application", "source", "shop&x=1");
    createWindow();
    click(loginControl(login::IDC_REGISTER));
    click(loginControl(login::IDC_FORGOT));
    ASSERT_TRUE(pumpUntil(
        [&] {
            std::string text = readFile(log);
            return std::count(text.begin(), text.end(), '\n') >= 2;
        },
        10s));
    const std::string text = readFile(log);
    EXPECT_NE(text.find("http://127.0.0.1:9/user/register?fr=shop%26x%3D1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("http://127.0.0.1:9/user/forgotPassword\n"), std::string::npos) << text;
}

TEST_F(LoginView, DraggingTheBackgroundMovesTheMainWindow) {
    createWindow();
    const QPoint before = window->pos();
    QWidget* view = &login();
    const QPoint local(120, 5);  // free background above the logo
    const QPoint global = view->mapToGlobal(local);
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, view->mapFromGlobal(at), at,
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
        QApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, global, Qt::LeftButton);
    send(QEvent::MouseMove, global + QPoint(5, 5), Qt::LeftButton);
    send(QEvent::MouseMove, global + QPoint(30, 20), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, global + QPoint(30, 20), Qt::NoButton);
    // The move starts where the pointer first moved with the button down.
    EXPECT_EQ(window->pos(), before + QPoint(25, 15));
    // A move without the button does nothing.
    send(QEvent::MouseMove, global + QPoint(60, 60), Qt::NoButton);
    EXPECT_EQ(window->pos(), before + QPoint(25, 15));
}

TEST_F(LoginView, SettingsLinkOpensTheProgramsSettingsDialog) {
    installViewHooks();
    createWindow();
    const auto before = QApplication::topLevelWidgets().size();
    click(loginControl(login::IDC_SETTINGS));
    FrmSysConfig* dialog = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = dynamic_cast<FrmSysConfig*>(w); d && d->isVisible()) dialog = d;
            return dialog != nullptr;
        },
        5s));
    // A second click shows the same window again.
    dialog->hide();
    click(loginControl(login::IDC_SETTINGS));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_LE(QApplication::topLevelWidgets().size(), before + 1);
    releaseSettingsWindows();
    FrmLogin::setSettingsOpener(nullptr);
}

TEST_F(LoginView, ForgettingThePasswordRemovesTheRememberedOne) {
    rememberAccount("10001", "demo1234", true);
    writeConfig("application", "last_user", "10001");
    createWindow();
    ASSERT_EQ(login().passwordText(), "demo1234");
    click(rememberBox());  // do not remember any more
    signIn("10001", "demo1234");
    window.reset();
    EXPECT_EQ(accountValue("10001", "user", "save_password"), "0");
    EXPECT_EQ(accountValue("10001", "user", "password"), "");
}

// ---------------------------------------------------------------- the keyboard and the account box

namespace {

class LoginKeys : public LoginView {
  protected:
    void activate() {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    // Keys as the window system delivers them: to the window, through the main window's filter.
    void key(Qt::Key k) { QTest::keyClick(window->windowHandle(), k); }
    void typeKeys(const QString& text) {
        for (QChar c : text) QTest::keyClick(window->windowHandle(), c.toLatin1());
    }
    QWidget* focused() const { return QApplication::focusWidget(); }
    // The account box as the focus sees it (an editable combo takes the focus for its edit).
    QWidget* accountInput() {
        return login().usesCombo() ? static_cast<QWidget*>(login().accountCombo())
                                   : login().accountEdit()->edit();
    }
    bool accountFocused() {
        return focused() == accountInput() ||
               (login().usesCombo() && focused() == login().accountCombo()->lineEdit());
    }
};

}  // namespace

TEST_F(LoginKeys, TabFollowsTheControlTableAndSpaceTogglesNoBox) {
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "account combo" : "account edit");
        if (remembered) rememberAccount("10002", "second5678", false);
        createWindow();
        ASSERT_EQ(login().usesCombo(), remembered);
        activate();
        accountInput()->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(pumpUntil([&] { return accountFocused(); }, 2s));
        // Account, password, 记住密码, 自动登录, 登录, in that order.
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), login().passwordEdit()->edit());
        // What is typed there is the password, spaces too; no box changes.
        typeKeys(QStringLiteral("a b"));
        EXPECT_EQ(login().passwordText(), "a b");
        EXPECT_EQ(rememberBox()->GetCheck(), BST_UNCHECKED);
        EXPECT_EQ(autoLoginBox()->GetCheck(), BST_UNCHECKED);
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), rememberBox());
        // The skinned check box toggles by the mouse only.
        key(Qt::Key_Space);
        EXPECT_EQ(rememberBox()->GetCheck(), BST_UNCHECKED);
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), autoLoginBox());
        key(Qt::Key_Space);
        EXPECT_EQ(autoLoginBox()->GetCheck(), BST_UNCHECKED);
        EXPECT_EQ(configValue("normal_config", "auto_login"), "") << "nothing written";
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), loginControl(login::IDC_LOGIN));
        // Shift+Tab walks back.
        QTest::keyClick(window->windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), autoLoginBox());
        EXPECT_TRUE(boxes.boxes().empty());
        window.reset();
        boxes.clear();
    }
}

TEST_F(LoginKeys, TypingNeitherCompletesNorLoadsAnAccountOnlyTheListDoes) {
    rememberAccount("10001", "demo1234", true);
    rememberAccount("10002", "second5678", false);
    writeConfig("application", "last_user", "10002");
    createWindow();
    ASSERT_TRUE(login().usesCombo());
    ASSERT_EQ(login().passwordText(), "");
    activate();
    QLineEdit* edit = login().accountCombo()->lineEdit();
    login().accountCombo()->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(pumpUntil([&] { return accountFocused(); }, 2s));
    edit->selectAll();
    // A prefix of a remembered account stays a prefix.
    typeKeys(QStringLiteral("1000"));
    EXPECT_EQ(login().accountText(), "1000");
    EXPECT_EQ(edit->text(), QStringLiteral("1000"));
    // The whole name of another remembered account, then the focus leaves: its file is not read.
    typeKeys(QStringLiteral("1"));
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), login().passwordEdit()->edit());
    EXPECT_EQ(login().accountText(), "10001");
    EXPECT_EQ(login().passwordText(), "") << "leaving the box loads nothing";
    EXPECT_EQ(rememberBox()->GetCheck(), BST_UNCHECKED);

    // Choosing it from the list does.
    QComboBox* combo = login().accountCombo();
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(pumpUntil([&] { return view->isVisible(); }, 5s));
    const int row = combo->findText(QStringLiteral("10001"));
    ASSERT_GE(row, 0);
    const QRect item = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    ASSERT_TRUE(pumpUntil([&] { return login().passwordText() == "demo1234"; }, 5s));
    EXPECT_EQ(rememberBox()->GetCheck(), BST_CHECKED);
}

// ---------------------------------------------------------------- what reaches the account files

namespace {

// One step of a session: a sign-in that succeeds, one the service refuses, or 注销.
struct Step {
    enum Kind { SignIn, Refused, LogOut } kind;
    const char* account = "";
    const char* password = "";
    bool remember = false;
};

// An account's Info.ini as the end of the run left it: missing, or its three values.
struct AccountFile {
    bool exists = false;
    std::string savePassword, account, password;  // the password deciphered
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    AccountFile a, b;  // 10001 and 10002 at the end
};
void PrintTo(const Sequence& sequence, std::ostream* out) {
    *out << sequence.name;
}

}  // namespace

class RememberedAccounts : public LoginView, public ::testing::WithParamInterface<Sequence> {
  protected:
    // The [user] section of an Info.ini, as its bytes stand.
    static std::string userSection(const std::string& text) {
        const size_t begin = text.find("[user]");
        if (begin == std::string::npos) return {};
        const size_t end = text.find("\n[", begin);
        return text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    }
    void setRemember(bool on) {
        if ((rememberBox()->GetCheck() == BST_CHECKED) != on) click(rememberBox());
        ASSERT_EQ(rememberBox()->GetCheck() == BST_CHECKED, on);
    }
    AccountFile fileOf(const std::string& account) {
        AccountFile f;
        const std::string path = AppPaths::usersDir + account + "/Info.ini";
        f.exists = std::filesystem::exists(path);
        if (!f.exists) return f;
        f.savePassword = accountValue(account, "user", "save_password");
        f.account = accountValue(account, "user", "account");
        f.password = decryptPassword(accountValue(account, "user", "password"));
        return f;
    }
};

TEST_P(RememberedAccounts, OnlyValuesThatSignedInAreWritten) {
    const Sequence& seq = GetParam();
    createWindow();
    // The bytes each account's file had right after its last successful sign-in.
    std::map<std::string, std::string> afterSignIn;
    for (const Step& step : seq.steps) {
        switch (step.kind) {
            case Step::SignIn:
                setRemember(step.remember);
                signIn(step.account, step.password);
                afterSignIn[step.account] =
                    readFile(AppPaths::usersDir + step.account + "/Info.ini");
                break;
            case Step::Refused: {
                setRemember(step.remember);
                boxes.clear();
                typeAccount(step.account);
                typePassword(step.password);
                pressLogin();
                ASSERT_TRUE(boxes.waitForCount(1, 15s)) << step.account;
                EXPECT_EQ(gbkToUtf8(boxes.boxes()[0].text),
                          gbkToUtf8("您输入的用户名密码不匹配，请检查后重新输入！"));
                ASSERT_TRUE(pumpUntil([&] { return idleLook() && !AppState::signingIn; }, 10s));
                break;
            }
            case Step::LogOut:
                sendMessage(window->handle(), WM_COMMAND, MakeCommandParam(ID_TASK_LOGOUT, 0));
                ASSERT_TRUE(pumpUntil([&] { return !AppState::online.load(); }, 10s));
                break;
        }
    }
    window.reset();  // the end of the run: the view writes its file once more
    const std::pair<const char*, const AccountFile*> expected[] = {{"10001", &seq.a},
                                                                   {"10002", &seq.b}};
    for (const auto& [account, want] : expected) {
        SCOPED_TRACE(account);
        const AccountFile got = fileOf(account);
        ASSERT_EQ(got.exists, want->exists);
        if (!got.exists) continue;
        EXPECT_EQ(got.savePassword, want->savePassword);
        EXPECT_EQ(got.account, want->account);
        EXPECT_EQ(got.password, want->password);
        // Byte for byte what its sign-in wrote: nothing typed later reached it. (The recent
        // calls share the file, in a section of their own.)
        EXPECT_EQ(userSection(readFile(AppPaths::usersDir + account + "/Info.ini")),
                  userSection(afterSignIn[account]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RememberedAccounts,
    ::testing::Values(
        Sequence{"WrongPasswordOfTheSameAccountAfterSignOut",
                 {{Step::SignIn, "10001", "demo1234", true},
                  {Step::LogOut},
                  {Step::Refused, "10001", "wrong", true}},
                 {true, "1", "10001", "demo1234"},
                 {}},
        Sequence{"AnotherAccountsWrongPasswordAfterSignOut",
                 {{Step::SignIn, "10001", "demo1234", true},
                  {Step::LogOut},
                  {Step::Refused, "10002", "wrong", true}},
                 {true, "1", "10001", "demo1234"},
                 {}},
        Sequence{"TwoAccountsSignInOneAfterTheOther",
                 {{Step::SignIn, "10001", "demo1234", true},
                  {Step::LogOut},
                  {Step::SignIn, "10002", "second5678", false}},
                 {true, "1", "10001", "demo1234"},
                 {true, "0", "10002", ""}},
        Sequence{"ARefusalAloneWritesNothing", {{Step::Refused, "10001", "wrong", true}}, {}, {}},
        Sequence{"ARefusedRememberDoesNotRememberTheWrongPassword",
                 {{Step::SignIn, "10001", "demo1234", false},
                  {Step::LogOut},
                  {Step::Refused, "10001", "wrong", true}},
                 {true, "0", "10001", ""},
                 {}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });
