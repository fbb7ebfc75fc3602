// The lower half of the signed-in main window: three tab buttons switching between the dial pad,
// the contacts view and the recent-calls view, with the banner's room under them.
#pragma once

#include <QPointer>

#include "controls/Controls.h"

namespace tellaro {

class FrmDialUI;
class FrmContact;
class FrmRecent;

class FrmDialManager : public SkinWindow {
  public:
    enum Tab { DialPadTab = 0, ContactsTab = 1, RecentTab = 2 };
    // Tab buttons.
    static constexpr int kDialPadTabId = 1100;
    static constexpr int kContactsTabId = 1102;
    static constexpr int kRecentTabId = 1101;

    // Creates the three views (dial pad shown, the lists hidden) and records their handles.
    explicit FrmDialManager(QWidget* parent = nullptr);
    // Destroys the views that still exist (the recent-calls view saves its list as it goes).
    ~FrmDialManager() override;

    Tab currentTab() const { return current_; }
    void showTab(Tab tab);

    FrmDialUI* dialPad() const;
    FrmContact* contactsView() const;
    FrmRecent* recentView() const;
    QWidget* banner() const { return banner_; }
    UCButtonBMP* tabButton(Tab tab) const;

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void layoutChildren();

    QPointer<FrmDialUI> dialPad_;
    QPointer<FrmContact> contacts_;
    QPointer<FrmRecent> recent_;
    UCButtonBMP* tabs_[3] = {nullptr, nullptr, nullptr};
    QPointer<QWidget> banner_;
    Tab current_ = DialPadTab;
};

}  // namespace tellaro
