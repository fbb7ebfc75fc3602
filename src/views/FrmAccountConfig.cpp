#include "views/FrmAccountConfig.h"

#include "controls/UCLabel.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "core/Messages.h"
#include "platform/WindowMessages.h"
#include "service/Encoding.h"
#include "service/ServiceClient.h"
#include "system/SystemProbes.h"

namespace tellaro {

namespace {

constexpr char kSection[] = "account_config";
// The balance request's answer, sent by its worker to the page: lParam points to a BalanceAnswer.

struct BalanceAnswer {
    std::string account;
    std::string text;
};
constexpr ColorRef kLinkColor = RGB(84, 147, 179);
constexpr ColorRef kWhite = RGB(255, 255, 255);

UCLabel* addText(QWidget* page, int id, const std::string& gbkText, int x, int y) {
    auto* label = new UCLabel();
    label->Attach(page, id, gbkText);
    label->SetBackColor(kWhite);
    label->setGeometry(x, y, 225, 16);
    return label;
}

UCLabel* addLink(QWidget* page, int id, const std::string& gbkText, int x, int y) {
    auto* link = new UCLabel();
    link->Attach(page, id, gbkText);
    link->SetTextColor(kLinkColor).SetBackColor(kWhite).SetLink(true, true).UseHandCursor();
    link->move(x, y);
    link->SizeToText();
    return link;
}

std::string signedPage(const char* path) {
    return signedUrl(AppEndpoints::webSiteHost + path, AppSession::account.get(),
                     AppSession::password.get());
}

}  // namespace

FrmAccountConfig::FrmAccountConfig(QWidget* frame) : ConfigPage(frame) {
    addHeading(IDC_HEAD_ACCOUNT, "账户信息", 10, 14);
    addText(this, IDC_ACCOUNT, "账户:", 20, 40);
    addText(this, IDC_BALANCE, {}, 20, 62);
    addLink(this, IDC_BILL_LINK, "查看通话记录", 20, 86);
    addHeading(IDC_HEAD_SECURITY, "安全", 10, 122);
    addLink(this, IDC_PASSWORD_LINK, "修改密码", 20, 146);

    // Stored and shown back, without effect elsewhere.
    addText(this, IDC_COMBO_TIME, "套餐可用时长", 20, 182)->hide();
    addText(this, 0, "呼叫权限", 10, 206)->hide();
    addCheckBox(IDC_DIAL_INTERNET, "允许拨打国际长途", 20, 228, false);
    loadCheckBox(IDC_DIAL_INTERNET, kSection, "dial_internet");

    refreshAccount();
}

FrmAccountConfig::~FrmAccountConfig() = default;

void FrmAccountConfig::refreshAccount() {
    const std::string account = AppSession::account.get();
    if (loaded_ && account == shownAccount_) return;
    shownAccount_ = account;
    if (auto* label = controlAs<UCLabel>(IDC_ACCOUNT)) label->SetText("账户:" + account);
    if (auto* label = controlAs<UCLabel>(IDC_BALANCE)) label->SetText({});
    balancePending_ = false;
    balanceThread_.stop();
    // Before sign-in there is no account to ask about, and asking would make the web client sign
    // in with whatever the login view holds. The page is not reachable then anyway.
    ServiceClient* client = serviceClient();
    if (!AppState::online.load() || client == nullptr) return;
    loaded_ = true;
    // The request runs on a worker: a slow or unreachable service must not freeze the dialog.
    // The answer is sent to the page's handle: a page that is gone by then never sees it, and one
    // that shows another account by then drops it.
    const WindowHandle page = handle();
    balancePending_ = balanceThread_.start(
        [page, client, account](const StopToken&) {
            BalanceAnswer answer{account, client->getBalanceText(account)};
            sendMessage(page, WM_BALANCE_ANSWER, 0, objectParam(&answer));
        },
        "settings balance");
}

void FrmAccountConfig::showBalance(const std::string& account, const std::string& text) {
    if (account != shownAccount_) return;
    balancePending_ = false;
    if (auto* label = controlAs<UCLabel>(IDC_BALANCE)) label->SetText(text);
}

void FrmAccountConfig::save() {
    saveCheckBox(IDC_DIAL_INTERNET, kSection, "dial_internet");
}

std::string FrmAccountConfig::billListUrl() {
    return signedPage("/bill/list");
}

std::string FrmAccountConfig::changePasswordUrl() {
    return signedPage("/user/changePassword");
}

std::intptr_t FrmAccountConfig::onMessage(unsigned message, std::uintptr_t, std::intptr_t lParam) {
    if (message == WM_BALANCE_ANSWER) {
        const auto* answer = paramObject<const BalanceAnswer>(lParam);
        showBalance(answer->account, answer->text);
        return 1;
    }
    if (message != WM_NOTIFY) return 0;
    const NMHDR* header = NotifyRecord<NMHDR>(lParam);
    if (header == nullptr || header->code != UCN_LABEL_CLICK) return 0;
    if (header->idFrom == IDC_BILL_LINK) {
        openInBrowser(billListUrl());
        return 1;
    }
    if (header->idFrom == IDC_PASSWORD_LINK) {
        openInBrowser(changePasswordUrl());
        return 1;
    }
    return 0;
}

}  // namespace tellaro
