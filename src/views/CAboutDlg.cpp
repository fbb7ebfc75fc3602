/*
 * Shows a fixed-size modal box whose contents are placed by hand in the constructor, without a
 * layout. showAboutDialog builds it on the stack with the active window as parent; showing it runs
 * showEvent, which moves it into place, and the OK button ends the modal run with IDOK.
 */
#include "views/CAboutDlg.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <string>

#include "controls/Drawing.h"
#include "core/AppState.h"
#include "platform/Codepage.h"

namespace tellaro {

namespace {
// 191 x 120 dialog units in an 8-point dialog font.
constexpr int kWidth = 287;
// With base units of 6 by 13 pixels, 191 * 6 / 4 is 286.5, rounded up to 287, and 120 * 13 / 8 is
// 195.
constexpr int kHeight = 195;
constexpr int kIconId = 227;
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : SkinDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowCloseButtonHint) {
    setWindowTitle(toQt("关于Tellaro"));
    setFixedSize(kWidth, kHeight);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    setFont(font);

    auto* group = new QGroupBox(this);
    // 267 by 143 pixels, ending at y 151, which leaves the strip below for the button.
    group->setGeometry(10, 8, kWidth - 20, kHeight - 52);

    auto* icon = new QLabel(group);
    icon->setPixmap(ResourcePixmap(kIconId));
    icon->setGeometry(12, 14, 32, 32);
    setWindowIcon(CreateIconFromImage(ResourceType::Png, kIconId, 32, 32));

    auto* text = new QLabel(group);
    setControlId(text, IDC_ABOUT_TEXT);
    text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text->setWordWrap(true);
    std::string about =
        "Tellaro v0.3.215\n"
        "\n"
        "网络电话客户端\n"
        "自由软件，许可证 GPL-3.0-or-later\n"
        "不提供任何担保";
    // The service's web site is where users reach the service; without one the line is left out.
    if (!AppEndpoints::webSiteHost.empty()) about += "\n网站: " + AppEndpoints::webSiteHost;
    text->setText(toQt(about));
    text->setGeometry(50, 14, group->width() - 60, group->height() - 22);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    setControlId(ok, IDC_OK);
    ok->setDefault(true);
    // x is 202 and y 159, so the button's right edge meets the group's at 277.
    ok->setGeometry(kWidth - 10 - 75, kHeight - 36, 75, 24);
    connect(ok, &QPushButton::clicked, this, [this] { endDialog(IDOK); });
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::showEvent(QShowEvent* event) {
    SkinDialog::showEvent(event);
    // Centred over whatever window was active when the box was opened; on the screen without one.
    QRect over;
    // window() gives the top-level frame even when the parent is a child widget; a hidden parent
    // counts as none.
    if (QWidget* parent = parentWidget(); parent != nullptr && parent->isVisible())
        over = parent->window()->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        over = screen->availableGeometry();
    if (!over.isValid()) return;
    // The whole frame, title bar included, is centred, and move() takes the frame's corner too.
    QRect frame = frameGeometry();
    frame.moveCenter(over.center());
    move(frame.topLeft());
}

int showAboutDialog() {
    CAboutDlg dialog(QApplication::activeWindow());
    return dialog.runModal();
}

}  // namespace tellaro
