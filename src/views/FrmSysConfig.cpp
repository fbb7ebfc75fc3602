/*
 * Runs the settings dialog: a frame with three pages stacked in one area, of which one is visible,
 * plus the check box and page base the pages are built from. The navigation items are not widgets;
 * paintEvent draws them and mousePressEvent finds the one that was hit, so their rectangles in
 * navItem and navigationArea have to match. Save passes through all the pages and hides the
 * window, while Cancel and Close only hide it. The login view's dialog is created once and shown
 * again, whereas the call panel gets a new one at each opening.
 */
#include "views/FrmSysConfig.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPolygon>
#include <QRadioButton>
#include <QScreen>
#include <QWindow>

#include "controls/Drawing.h"
#include "controls/UCButtonBMP.h"
#include "controls/UCLabel.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "platform/Codepage.h"
#include "views/FrmAccountConfig.h"
#include "views/FrmAudioConfig.h"
#include "views/FrmNormalConfig.h"
#include "views/SettingsEntry.h"

namespace tellaro {

namespace {

constexpr ColorRef kWhite = RGB(255, 255, 255);
constexpr ColorRef kNavigationBack = RGB(236, 245, 251);
constexpr ColorRef kArrow = RGB(101, 196, 238);
constexpr ColorRef kItemText = RGB(84, 147, 179);

// The navigation items: where their texts start and what they say.
struct NavItem {
    QRect text;  // left, top, right, bottom of the text rectangle
    const char* label;
};
NavItem navItem(FrmSysConfig::Page page) {
    switch (page) {
        case FrmSysConfig::Page::General:
            return {QRect(QPoint(36, 51), QPoint(86, 63)), "常规设置"};
        case FrmSysConfig::Page::Audio:
            return {QRect(QPoint(32, 96), QPoint(91, 108)), "音频及设备"};
        case FrmSysConfig::Page::Account:
            break;
    }
    return {QRect(QPoint(36, 141), QPoint(86, 152)), "账户设置"};
}

QFont pageFont() {
    QFont font(QStringLiteral(u"宋体"));
    font.setPixelSize(12);
    return font;
}

}  // namespace

// ---------------------------------------------------------------- check box

void ConfigCheckBox::SetCheck(std::uint32_t state) {
    if (state == 0 || state == 1) {
        setTristate(false);
        setCheckState(state == 1 ? Qt::Checked : Qt::Unchecked);
    } else {
        setTristate(true);
        setCheckState(Qt::PartiallyChecked);
    }
}

int ConfigCheckBox::GetCheck() const {
    switch (checkState()) {
        case Qt::Checked:
            return 1;
        case Qt::PartiallyChecked:
            return 2;
        default:
            return 0;
    }
}

void ConfigCheckBox::nextCheckState() {
    // An automatic check box: a click checks it unless it is checked, whatever it showed before.
    const bool wasChecked = checkState() == Qt::Checked;
    // Qt lets a tristate box pass through the partial state on clicks. Switching that off leaves
    // only checked and unchecked from the first click on.
    setTristate(false);
    setCheckState(wasChecked ? Qt::Unchecked : Qt::Checked);
}

// ---------------------------------------------------------------- page base

ConfigPage::ConfigPage(QWidget* frame) : SkinWindow(frame) {
    setFont(pageFont());
    // Fixed black on white keeps the controls readable on the page's white background when the
    // desktop theme is dark.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::Text, Qt::black);
    setPalette(pal);
    // The page paints every pixel itself; the controls draw on it with no background of their own.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

ConfigPage::~ConfigPage() = default;

void ConfigPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(kWhite));
}

UCLabel* ConfigPage::addHeading(int id, const std::string& gbkText, int x, int y) {
    auto* label = new UCLabel(this);
    label->Attach(this, id, gbkText);
    // Bold is set before the size is taken, since bold text is wider and would otherwise be cut
    // off.
    label->SetBold(true).SetBackColor(kWhite);
    label->move(x, y);
    label->SizeToText();
    return label;
}

ConfigCheckBox* ConfigPage::addCheckBox(int id, const std::string& gbkText, int x, int y,
                                        bool visible) {
    auto* box = new ConfigCheckBox(this);
    setControlId(box, id);
    box->setText(toQt(gbkText));
    box->move(x, y);
    box->adjustSize();
    box->setVisible(visible);
    return box;
}

QRadioButton* ConfigPage::addRadio(QButtonGroup* group, int id, const std::string& gbkText, int x,
                                   int y) {
    auto* radio = new QRadioButton(toQt(gbkText), this);
    setControlId(radio, id);
    radio->move(x, y);
    radio->adjustSize();
    // Joining the group makes the button exclusive within it; the control id serves as the group's
    // id too.
    group->addButton(radio, id);
    return radio;
}

// Gives 0, 1 or 2 for a check box and 0 or 1 for a radio button; -1 means that the id names no
// control of either kind.
int ConfigPage::checkState(int id) const {
    QWidget* w = control(id);
    if (auto* box = dynamic_cast<ConfigCheckBox*>(w)) return box->GetCheck();
    if (auto* radio = dynamic_cast<QRadioButton*>(w)) return radio->isChecked() ? 1 : 0;
    return -1;
}

void ConfigPage::setCheckState(int id, std::uint32_t state) {
    QWidget* w = control(id);
    if (auto* box = dynamic_cast<ConfigCheckBox*>(w)) box->SetCheck(state);
    // Only 1 checks a radio button. In an exclusive group Qt ignores unchecking the selected
    // button, so a choice is changed by checking another one.
    if (auto* radio = dynamic_cast<QRadioButton*>(w)) radio->setChecked(state == 1);
}

void ConfigPage::loadCheckBox(int id, const char* section, const char* key) {
    setCheckState(id, AppConfig.readInt(section, key));
}

void ConfigPage::saveCheckBox(int id, const char* section, const char* key) const {
    AppConfig.writeString(section, key, isChecked(id) ? "1" : "0");
}

// ---------------------------------------------------------------- frame

FrmSysConfig::FrmSysConfig(QWidget* owner)
    : SkinWindow(owner, Qt::Window | Qt::FramelessWindowHint) {
    // Frame creation: size, position, text.
    setFixedSize(kWidth, kHeight);
    centreOnOwner();
    setWindowTitle(toQt("系统设置"));
    // The paint covers the whole client area: nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // The sizes given to LoadImages agree with the rectangles in placeButtons: 30 by 19 for Close,
    // 59 by 20 for Cancel and Save.
    close_ = new UCButtonBMP();
    close_->Attach(this, IDC_CLOSE);
    close_->LoadImages(258, 30, 19, 3);
    cancel_ = new UCButtonBMP();
    cancel_->Attach(this, IDC_CANCEL);
    cancel_->LoadImages(294, 59, 20, 3);
    save_ = new UCButtonBMP();
    save_->Attach(this, IDC_SAVE);
    save_->LoadImages(295, 59, 20, 3);
    placeButtons();

    // All pages are built at once, even while signed out, so save() can call each of them
    // whichever was opened.
    normal_ = new FrmNormalConfig(this);
    audio_ = new FrmAudioConfig(this);
    account_ = new FrmAccountConfig(this);
    for (QWidget* page : {static_cast<QWidget*>(normal_), static_cast<QWidget*>(audio_),
                          static_cast<QWidget*>(account_)})
        page->setGeometry(pageArea());
    normal_->show();
    audio_->hide();
    account_->hide();
}

FrmSysConfig::~FrmSysConfig() = default;

// Centres on the owner's window while that is visible, otherwise on the owner's screen, or on the
// primary screen without an owner. If no valid area is found, the window stays where it is.
void FrmSysConfig::centreOnOwner() {
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect area;
    if (owner != nullptr && owner->isVisible()) {
        area = owner->frameGeometry();
    } else {
        QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) area = screen->availableGeometry();
    }
    if (area.isValid()) move(area.center() - QPoint(kWidth / 2, kHeight / 2));
}

void FrmSysConfig::placeButtons() {
    const QRect client = rect();
    const int right = client.right() + 1;  // exclusive, as the client rectangle gives it
    const int bottom = client.bottom() + 1;
    // The second corner of a QRect made from two points lies inside it, hence the extra -1. Cancel
    // runs from right - 67 to right - 9, which is 59 pixels, and Save ends 8 pixels before it.
    close_->setGeometry(QRect(QPoint(right - 36, 2), QPoint(right - 6 - 1, 21 - 1)));
    const QRect cancel(QPoint(right - 67, bottom - 25), QPoint(right - 8 - 1, bottom - 5 - 1));
    cancel_->setGeometry(cancel);
    save_->setGeometry(QRect(QPoint(cancel.left() - 67, cancel.top()),
                             QPoint(cancel.left() - 8 - 1, cancel.bottom())));
}

void FrmSysConfig::showDialog() {
    show();
    raise();
    activateWindow();
}

// With no flag set the answer is General, which fits the page the constructor shows.
FrmSysConfig::Page FrmSysConfig::selectedPage() const {
    if (accountSelected_) return Page::Account;
    if (audioSelected_) return Page::Audio;
    return Page::General;
}

// The areas are as wide as the navigation panel, x 4 to 119, and 25 pixels high. They start 45
// pixels apart, so a press in the 20 pixels between two of them selects nothing.
QRect FrmSysConfig::navigationArea(Page page) {
    switch (page) {
        case Page::General:
            return QRect(QPoint(4, 45), QPoint(119, 69));
        case Page::Audio:
            return QRect(QPoint(4, 90), QPoint(119, 114));
        case Page::Account:
            break;
    }
    return QRect(QPoint(4, 135), QPoint(119, 159));
}

// The account page is refused while signed out, and the current page then stays. Otherwise exactly
// one flag is set, and page visibility and the painted arrow both follow from the flags.
void FrmSysConfig::selectPage(Page page) {
    if (page == Page::Account && !AppState::online.load()) return;
    generalSelected_ = page == Page::General;
    audioSelected_ = page == Page::Audio;
    accountSelected_ = page == Page::Account;
    // A page built before sign-in learns the account now (a call panel's page already has it).
    if (accountSelected_) account_->refreshAccount();
    normal_->setVisible(generalSelected_);
    audio_->setVisible(audioSelected_);
    account_->setVisible(accountSelected_);
    repaint();
}

// Writes every page, including those that were never opened in this dialog.
void FrmSysConfig::save() {
    normal_->save();
    audio_->save();
    account_->save();
    hide();
}

std::intptr_t FrmSysConfig::onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    if (message != WM_COMMAND || CommandCode(wParam) != BN_CLICKED) return 0;
    switch (CommandId(wParam)) {
        case IDC_SAVE:
            save();
            return 1;
        case IDC_CANCEL:
        // Both buttons leave the stored settings alone and keep the window object, so it can be
        // shown again.
        case IDC_CLOSE:
            hide();
            return 1;
        default:
            return 0;
    }
}

void FrmSysConfig::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int right = width();
    const int bottom = height();
    painter.fillRect(rect(), toQColor(kWhite));
    painter.fillRect(QRect(4, 24, 116, 332), toQColor(kNavigationBack));
    DrawResourceImage(&painter, ResourceType::Png, 307, 0, 24, 4, 332);
    DrawResourceImage(&painter, ResourceType::Png, 305, right - 4, 24, 4, 332);
    DrawResourceImage(&painter, ResourceType::Png, 306, 0, bottom - 32, 450, 32);
    DrawResourceImage(&painter, ResourceType::Png, 301, 0, 0, 450, 24);

    // The signed-in flag is read at every paint: the account item comes and goes with it.
    const bool online = AppState::online.load();
    const Page selected = selectedPage();
    // If the session ends while the account page is selected, the arrow is left out together with
    // the account label.
    if (selected != Page::Account || online) {
        const QRect text = navItem(selected).text;
        const int top = text.top();
        const int bottomEdge = text.bottom() + 1;
        const int h = bottomEdge - top;
        // An arrow 3 pixels taller than the text on both sides, with its tip at x 130, beyond the
        // panel. For General the text spans 51 to 63, so the arrow runs from 48 to 67 with its tip
        // at 57.
        const QPolygon arrow({QPoint(4, top - 3), QPoint(120, top - 3), QPoint(130, top + h / 2),
                              QPoint(120, bottomEdge + 3), QPoint(4, bottomEdge + 3)});
        painter.setPen(Qt::NoPen);
        painter.setBrush(toQColor(kArrow));
        painter.drawPolygon(arrow);
    }
    // The labels are drawn after the arrow, because the selected one is white and lies on top of
    // it.
    for (Page page : {Page::General, Page::Audio, Page::Account}) {
        if (page == Page::Account && !online) continue;
        const NavItem item = navItem(page);
        DrawTextAt(&painter, item.text, page == selected ? kWhite : kItemText, item.label);
    }
}

void FrmSysConfig::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        SkinWindow::mousePressEvent(event);
        return;
    }
    event->accept();
    dragArmed_ = true;
    // Reset here as well as on release, since the release may never arrive once the window manager
    // has taken over the drag.
    systemMove_ = false;
    // The grip point inside the window. Pressed at (300, 200) with the window at (250, 180) it is
    // (50, 20); a move to (310, 205) then puts the window at (260, 185).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    const QPoint at = event->position().toPoint();
    for (Page page : {Page::General, Page::Audio, Page::Account}) {
        if (!navigationArea(page).contains(at)) continue;
        if (page == Page::Account && !AppState::online.load()) break;
        selectPage(page);
        break;
    }
}

void FrmSysConfig::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !dragArmed_) {
        SkinWindow::mouseMoveEvent(event);
        return;
    }
    event->accept();
    // The window manager is moving the window already; following the pointer here too would work
    // against it.
    if (systemMove_) return;
    // As if the button had been pressed on a title bar: the window manager moves the window
    // where it can; elsewhere (no window manager, offscreen) the window follows the pointer.
    if (windowHandle() != nullptr && windowHandle()->startSystemMove()) {
        systemMove_ = true;
        return;
    }
    move(event->globalPosition().toPoint() - dragOffset_);
}

void FrmSysConfig::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragArmed_ = false;
        systemMove_ = false;
    }
    SkinWindow::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------- opening

namespace {

// The QPointer turns null when the dialog is deleted from elsewhere, so the functions below never
// meet a dangling pointer.
QPointer<FrmSysConfig>& loginDialog() {
    static QPointer<FrmSysConfig> dialog;
    return dialog;
}
QPointer<FrmSysConfig>& panelDialog() {
    static QPointer<FrmSysConfig> dialog;
    return dialog;
}

// Windows without owner would outlive the application object; they go when it quits.
void releaseAtExit() {
    static bool connected = false;
    // The flag is set only once an application object exists, so a call made too early connects
    // nothing and a later one tries again.
    if (connected || QCoreApplication::instance() == nullptr) return;
    connected = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { releaseSettingsWindows(); });
}

}  // namespace

FrmSysConfig* openSettingsFromLogin() {
    QPointer<FrmSysConfig>& dialog = loginDialog();
    if (dialog.isNull()) {
        dialog = new FrmSysConfig(nullptr);
        releaseAtExit();
    }
    dialog->showDialog();
    return dialog.data();
}

FrmSysConfig* openSettingsFromCallPanel(QWidget* panel) {
    QPointer<FrmSysConfig>& dialog = panelDialog();
    // The previous dialog is deleted so that the new one loads the stored values and belongs to
    // the current panel. A pointer returned by an earlier call is invalid from here on.
    delete dialog.data();
    dialog = new FrmSysConfig(panel);
    dialog->showDialog();
    return dialog.data();
}

void releaseSettingsWindows() {
    // Deleting null does nothing and both pointers become null afterwards, so a second call is
    // harmless and a later opening builds a new dialog.
    delete loginDialog().data();
    delete panelDialog().data();
}

}  // namespace tellaro
