#include "views/FrmDialManager.h"

#include <QMouseEvent>
#include <QPainter>

#include "core/AppState.h"
#include "core/Messages.h"
#include "views/FrmContact.h"
#include "views/FrmDialUI.h"
#include "views/FrmRecent.h"
#include "views/SignedInSupport.h"

namespace tellaro {
namespace {
struct TabStrip {
    int id;
    int bitmap;
    int width;
};
// In tab order: dial pad, contacts, recent calls.
constexpr TabStrip kTabs[3] = {{FrmDialManager::kDialPadTabId, 275, 81},
                               {FrmDialManager::kContactsTabId, 276, 81},
                               {FrmDialManager::kRecentTabId, 277, 82}};
constexpr int kViewsHeight = 175;
constexpr int kTabHeight = 31;
}  // namespace

FrmDialManager::FrmDialManager(QWidget* parent) : SkinWindow(parent) {
    resize(244, 261);
    for (int i = 0; i < 3; ++i) {
        tabs_[i] = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
        tabs_[i]->Attach(this, kTabs[i].id);
        tabs_[i]->LoadImages(kTabs[i].bitmap, kTabs[i].width, kTabHeight, 3);
    }
    // The dial pad tab shows its selected frame whatever the mouse does.
    tabs_[0]->SetImages(2, 2, 2, -1);
    tabs_[1]->SetImages(0, 2, 1, -1);
    tabs_[2]->SetImages(0, 2, 1, -1);

    dialPad_ = new FrmDialUI(this);
    contacts_ = new FrmContact(this);
    recent_ = new FrmRecent(this);
    dialPad_->show();
    contacts_->hide();
    recent_->hide();
    AppWindows::dialPad = dialPad_->handle();
    AppWindows::contactsView = contacts_->handle();
    AppWindows::recentView = recent_->handle();

    banner_ = createDialManagerBanner(this);
    layoutChildren();
}

FrmDialManager::~FrmDialManager() {
    // Each view clears its own handle as it goes; the recent-calls view writes its list.
    delete recent_.data();
    delete contacts_.data();
    delete dialPad_.data();
    WindowHandle mine = handle();
    AppWindows::dialManager.compare_exchange_strong(mine, WindowHandle{});
}

FrmDialUI* FrmDialManager::dialPad() const {
    return dialPad_;
}

FrmContact* FrmDialManager::contactsView() const {
    return contacts_;
}

FrmRecent* FrmDialManager::recentView() const {
    return recent_;
}

UCButtonBMP* FrmDialManager::tabButton(Tab tab) const {
    return tabs_[static_cast<int>(tab)];
}

void FrmDialManager::showTab(Tab tab) {
    current_ = tab;
    for (int i = 0; i < 3; ++i) {
        if (i == static_cast<int>(tab))
            tabs_[i]->SetImages(2, 2, 2, -1);
        else
            tabs_[i]->SetImages(0, 2, 1, -1);
        tabs_[i]->update();
    }
    QWidget* views[3] = {dialPad_.data(), contacts_.data(), recent_.data()};
    for (int i = 0; i < 3; ++i)
        if (views[i]) views[i]->setVisible(i == static_cast<int>(tab));
}

void FrmDialManager::layoutChildren() {
    // The views' place is (-2, 0) with width 246; the two lists keep their own 244 x 175 at the
    // top-left corner (they restore it whenever they are resized).
    if (dialPad_) dialPad_->setGeometry(-2, 0, 246, kViewsHeight);
    if (contacts_) contacts_->setGeometry(0, 0, 244, kViewsHeight);
    if (recent_) recent_->setGeometry(0, 0, 244, kViewsHeight);
    int x = 0;
    for (int i = 0; i < 3; ++i) {
        tabs_[i]->setGeometry(x, kViewsHeight, kTabs[i].width, kTabHeight);
        x += kTabs[i].width;
    }
    // The banner's room: the bottom 50 pixels, from x 2 to 242 (the banner places itself).
}

std::intptr_t FrmDialManager::onMessage(unsigned message, std::uintptr_t wParam,
                                        std::intptr_t lParam) {
    switch (message) {
        case WM_COMMAND:
            if (CommandCode(wParam) != BN_CLICKED) return 0;
            switch (CommandId(wParam)) {
                case kDialPadTabId:
                    showTab(DialPadTab);
                    break;
                case kContactsTabId:
                    showTab(ContactsTab);
                    break;
                case kRecentTabId:
                    showTab(RecentTab);
                    break;
                default:
                    break;
            }
            return 0;
        case WM_SHOW_LIST_TAB:
            showTab(lParam != 0 ? ContactsTab : RecentTab);
            return 0;
        case WM_KEY_FORWARD:
            // The keys the main window forwards are not used here.
            return 0;
        default:
            return 0;
    }
}

void FrmDialManager::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(signedin::kManagerColor));
}

void FrmDialManager::resizeEvent(QResizeEvent* event) {
    SkinWindow::resizeEvent(event);
    layoutChildren();
}

void FrmDialManager::mouseMoveEvent(QMouseEvent* event) {
    dragMainWindow(this, event);
}

}  // namespace tellaro
