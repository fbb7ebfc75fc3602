// The about box: its texts and icon, centred over the window that was active, and the codes it
// ends with.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>

#include "TestUtil.h"
#include "core/AppState.h"
#include "platform/Codepage.h"
#include "views/CAboutDlg.h"

namespace tellaro {
namespace {

using testing::u8s;

TEST(AboutDialog, TextsAndIcon) {
    // The address is shared by the whole process, so it is changed only while the dialog is
    // constructed. It is put back before the first assertion, because a failing ASSERT returns at
    // once and would leave the test's address behind for later tests.
    const std::string site = AppEndpoints::webSiteHost;
    AppEndpoints::webSiteHost = "http://www.tellaro.example";
    CAboutDlg dialog;
    AppEndpoints::webSiteHost = site;
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(u8"关于Tellaro"));
    auto* text = dynamic_cast<QLabel*>(dialog.control(CAboutDlg::IDC_ABOUT_TEXT));
    ASSERT_NE(text, nullptr);
    const QStringList lines = text->text().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("Tellaro v0.3.215"));
    EXPECT_TRUE(text->text().contains(QStringLiteral("GPL-3.0-or-later")));
    // The service's web site, never a made-up contact address.
    EXPECT_EQ(lines.back(), QString::fromUtf8(u8"网站: http://www.tellaro.example"));
    EXPECT_FALSE(text->text().contains(QLatin1Char('@')));
    EXPECT_TRUE(text->alignment() & Qt::AlignHCenter);
    EXPECT_NE(dialog.findChild<QGroupBox*>(), nullptr);

    QLabel* icon = nullptr;
    // The text label has no pixmap and is passed over. If several labels carried one, the last
    // found would be checked.
    for (QLabel* label : dialog.findChildren<QLabel*>())
        if (!label->pixmap().isNull()) icon = label;
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->pixmap().size(), QSize(32, 32));

    auto* ok = dynamic_cast<QPushButton*>(dialog.control(CAboutDlg::IDC_OK));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok->isDefault());

    // Saving does not create missing directories, so the path is made first; mkpath also succeeds
    // when it already exists.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(TELLARO_SETTINGS_PICTURES)));
    EXPECT_TRUE(dialog.grab().save(QStringLiteral(TELLARO_SETTINGS_PICTURES "/about.png")));
}

TEST(AboutDialog, WithoutAWebSiteTheLineIsLeftOut) {
    const std::string site = AppEndpoints::webSiteHost;
    AppEndpoints::webSiteHost.clear();
    CAboutDlg dialog;
    AppEndpoints::webSiteHost = site;
    auto* text = dynamic_cast<QLabel*>(dialog.control(CAboutDlg::IDC_ABOUT_TEXT));
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->text().contains(QString::fromUtf8(u8"网站")));
    // Checking the end of the text also shows that no empty line is left where the site would
    // stand.
    EXPECT_TRUE(text->text().endsWith(QString::fromUtf8(u8"不提供任何担保")));
}

// Runs `act` on the box once it is up, while showAboutDialog runs it modally.
int runAbout(const std::function<void(CAboutDlg*)>& act) {
    // The timer keeps firing while the box is up. Setting this flag before calling `act` keeps a
    // later tick, or one that arrives during `act`, from running it twice.
    bool acted = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || acted) return;
        acted = true;
        act(box);
    });
    // The timer must start first: showAboutDialog blocks until the box closes, and its event loop
    // delivers the ticks. `act` therefore has to close the box, or this call does not return.
    poll.start();
    return showAboutDialog();
}

TEST(AboutDialog, CentredOverTheActiveWindowAndClosedByOkOrEscape) {
    QWidget active;
    active.setWindowTitle(QStringLiteral("active"));
    active.setGeometry(60, 70, 500, 300);
    active.show();
    active.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&active));

    QPoint centre;
    QWidget* parent = nullptr;
    const int okCode = runAbout([&](CAboutDlg* box) {
        // Position and parent are copied out here, while the box is still open; `parent` is only
        // compared afterwards.
        centre = box->frameGeometry().center();
        parent = box->parentWidget();
        QTest::mouseClick(box->control(CAboutDlg::IDC_OK), Qt::LeftButton);
    });
    EXPECT_EQ(okCode, IDOK);
    EXPECT_EQ(parent, &active);
    // The distance is |dx| + |dy|, so one pixel off in both directions still passes. Without a
    // window frame, the centre of x 60..559 and y 70..369 is (309, 219).
    EXPECT_LE((centre - active.frameGeometry().center()).manhattanLength(), 2);

    const int escapeCode = runAbout([](CAboutDlg* box) { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_EQ(escapeCode, IDCANCEL);
    // The key goes to the dialog itself, so this passes through its default button.
    const int enterCode = runAbout([](CAboutDlg* box) { QTest::keyClick(box, Qt::Key_Return); });
    EXPECT_EQ(enterCode, IDOK);
}

TEST(AboutDialog, WithoutAnActiveWindowCentredOnTheScreen) {
    CAboutDlg dialog(nullptr);
    // Shown without a modal loop, so the test can measure the box and then end it itself with
    // reject().
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((dialog.frameGeometry().center() - work.center()).manhattanLength(), 2);
    dialog.reject();
    EXPECT_EQ(dialog.result(), IDCANCEL);
}

}  // namespace
}  // namespace tellaro
