// The account page of the settings dialog: the signed-in account, its balance, the links to the
// call records and the password change on the web site, and the hidden international-calls switch
// (section account_config of Phone.cfg).
#pragma once

#include <memory>
#include <string>

#include "platform/Thread.h"
#include "views/FrmSysConfig.h"

namespace tellaro {

class FrmAccountConfig : public ConfigPage {
  public:
    static constexpr int IDC_HEAD_ACCOUNT = 1152;
    static constexpr int IDC_ACCOUNT = 1138;
    static constexpr int IDC_BALANCE = 1139;
    static constexpr int IDC_BILL_LINK = 1141;
    static constexpr int IDC_HEAD_SECURITY = 1153;
    static constexpr int IDC_PASSWORD_LINK = 1142;
    static constexpr int IDC_COMBO_TIME = 1140;
    static constexpr int IDC_DIAL_INTERNET = 1114;

    explicit FrmAccountConfig(QWidget* frame);
    ~FrmAccountConfig() override;

    void save();

    // Shows the signed-in account and asks for its balance, unless the page already shows that
    // account. A page built before sign-in is brought up to date this way when it is selected.
    void refreshAccount();

    // The balance request still running (tests wait for it).
    bool balancePending() const { return balancePending_; }

    // The web pages the two links open (signed for the current account).
    static std::string billListUrl();
    static std::string changePasswordUrl();

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;

  private:
    void showBalance(const std::string& account, const std::string& text);

    std::string shownAccount_;
    bool loaded_ = false;
    bool balancePending_ = false;
    WorkerThread balanceThread_;
};

}  // namespace tellaro
