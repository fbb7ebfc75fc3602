#include "views/FrmDisplay.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/AppState.h"
#include "core/Messages.h"
#include "core/Timing.h"
#include "media/AudioEngine.h"
#include "media/SoundCues.h"
#include "phone/SipPhone.h"
#include "platform/Codepage.h"
#include "platform/MessageBox.h"
#include "platform/WindowMessages.h"
#include "service/Encoding.h"
#include "service/ServiceClient.h"
#include "system/SystemProbes.h"
#include "views/CallPanelState.h"
#include "views/ContactLists.h"
#include "views/FrmAddContact.h"
#include "views/NetworkLoad.h"
#include "views/RecentCalls.h"
#include "views/SignedInSupport.h"

namespace tellaro {
namespace {

using signedin::kBoxColor;
using signedin::kGrey;
using signedin::kLinkColor;
using signedin::kWhite;

constexpr int kCallBitmap = 221;
constexpr int kHangUpBitmap = 230;
constexpr int kSpeakerOn = 285;
constexpr int kSpeakerOff = 287;
constexpr int kMicOn = 284;
constexpr int kMicOff = 286;
constexpr int kClickSound = 329;
constexpr int kRingBackSound = 327;

// The heights the controls have in the panel's template; the layout keeps each control's own.
constexpr int kSmallLabelHeight = 14;
// The balance's face size, and the smallest it may take to be shown whole.
constexpr int kBalanceFontSize = 12;
constexpr int kSmallestBalanceFontSize = 8;
constexpr int kFieldHeight = 30;

std::mutex g_counterMutex;
std::string g_counterPath;

// A rectangle given by its edges, right and bottom exclusive.
QRect edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

AudioEngine& engine() {
    if (SipPhone* phone = sipPhone()) return phone->audioEngine();
    return AudioEngine::instance();
}

}  // namespace

void FrmDisplay::setSendCounterPathForPanels(const std::string& path) {
    std::lock_guard lock(g_counterMutex);
    g_counterPath = path;
}

FrmDisplay::FrmDisplay(QWidget* parent) : SkinWindow(parent) {
    resize(244, 238);
    setFocusPolicy(Qt::ClickFocus);
    createControls();

    speakerLevel_->SetRange(0, 100);
    micLevel_->SetRange(0, 100);
    // The audio engine is loaded at the first call: until then the sliders (hidden) wait for it.
    if (engine().loaded()) readLevels();

    numberFont_ = QFont(QStringLiteral("Arial"));
    numberFont_.setPixelSize(25);
    numberFont_.setBold(true);
    field_->edit()->setFont(numberFont_);
    field_->edit()->setFocus();

    layoutControls();
    resetLayout();

    clock_.setInterval(timing::scaled(std::chrono::milliseconds(1000)));
    idle_.setInterval(timing::scaled(std::chrono::milliseconds(5000)));
    idle_.setSingleShot(true);
    ringBack_.setInterval(2000);
    const std::pair<QTimer*, int> timers[] = {
        {&clock_, kClockTimer}, {&idle_, kIdleTimer}, {&ringBack_, kRingBackTimer}};
    for (const auto& [timer, id] : timers)
        connect(timer, &QTimer::timeout, this, [this, id = id] { onMessage(WM_TIMER, id, 0); });
    // The input monitor looks at the number field when it changes and after every message (what
    // it shows also depends on the call's state), instead of every 300 ms.
    connect(field_->edit(), &QLineEdit::textChanged, this, [this] { queueInputCheck(); });
    queueInputCheck();
}

FrmDisplay::~FrmDisplay() {
    signalMonitor_.stop();
    balanceReload_.stop();
    clock_.stop();
    idle_.stop();
    ringBack_.stop();
    // Mutes set here do not outlive the panel.
    if (speakerMuted_) engine().muteSpeaker(false);
    if (micMuted_) engine().muteMic(false);
    WindowHandle mine = handle();
    AppWindows::callPanel.compare_exchange_strong(mine, WindowHandle{});
}

UCLabel* FrmDisplay::makeLabel(int id, const std::string& text) {
    auto* label = new UCLabel(this);
    label->Attach(this, id, text);
    return label;
}

void FrmDisplay::createControls() {
    recharge_ = makeLabel(kRechargeId, "充值");
    settings_ = makeLabel(kSettingsId, "设置");
    help_ = makeLabel(kHelpId, "帮助");
    for (UCLabel* link : {recharge_, settings_, help_}) {
        link->SetBold(true).SetTextColor(kLinkColor).SetBackColor(kWhite);
        link->SetLink(true, true).UseHandCursor();
    }
    sepHelp_ = makeLabel(kSeparatorHelpId, "|");
    sepSettings_ = makeLabel(kSeparatorSettingsId, "|");
    for (UCLabel* sep : {sepHelp_, sepSettings_})
        sep->SetTextColor(kLinkColor).SetBackColor(kWhite);

    account_ = makeLabel(kAccountId, AppSession::account);
    account_->SetBold(true).SetTextColor(kLinkColor).SetBackColor(kWhite).SetFontSize(12);
    account_->resize(65, kSmallLabelHeight);
    balance_ = makeLabel(kBalanceId, "余额");
    balance_->SetTextColor(kGrey).SetBackColor(kWhite).SetFontSize(kBalanceFontSize);
    balance_->resize(80, kSmallLabelHeight);

    // Only the rectangle of the group box is used: the framed box is painted there.
    box_ = new QWidget(this);
    setControlId(box_, kBoxId);
    box_->hide();

    field_ = new UCBorderEdit(this);
    field_->Attach(this, kNumberFieldId);
    field_->resize(191, kFieldHeight);
    field_->CreateEdit(ES_NUMBER, kBoxColor, kBoxColor);

    hint_ = makeLabel(kHintId, "请输入电话号码");
    hint_->SetTextColor(kGrey).SetBackColor(kBoxColor).SetFontSize(17).SetFontFace("黑体");
    hint_->SetLink(true, true).UseHandCursor();

    clearButton_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    clearButton_->Attach(this, kClearNumberId);
    clearButton_->LoadImages(283, 20, 20, 1);

    suggestions_ = new UCBorderList(this);
    suggestions_->Attach(this, kSuggestionsId);
    suggestions_->SetBorderColor(kBoxColor);
    suggestions_->SetBackColor(kBoxColor);
    suggestions_->SetTextColor(RGB(0, 0, 0));
    suggestions_->SetHighlightColor(RGB(222, 39, 38));

    status_ = makeLabel(kStatusId, "STATUS");
    status_->SetBackColor(kBoxColor).SetFontSize(12);
    numberLabel_ = makeLabel(kNumberLabelId, "NUMBER");
    numberLabel_->SetBackColor(kBoxColor).SetFontSize(14);
    nameLabel_ = makeLabel(kNameLabelId, "NAME");
    nameLabel_->SetBackColor(kBoxColor).SetFontSize(12);

    speakerMute_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    speakerMute_->Attach(this, kSpeakerMuteId);
    speakerMute_->LoadImages(kSpeakerOn, 16, 16, 1);
    micMute_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    micMute_->Attach(this, kMicMuteId);
    micMute_->LoadImages(kMicOn, 16, 16, 1);
    speakerLevel_ = new UCTrackBarCtrl(this);
    speakerLevel_->Attach(this, kSpeakerLevelId);
    micLevel_ = new UCTrackBarCtrl(this);
    micLevel_->Attach(this, kMicLevelId);
    for (UCTrackBarCtrl* slider : {speakerLevel_, micLevel_}) {
        slider->SetBorderColors(RGB(102, 102, 102), RGB(152, 152, 152));
        slider->SetChannelGradient(RGB(255, 255, 255), RGB(178, 178, 178));
        slider->SetThumbGradient(RGB(241, 241, 241), RGB(229, 229, 229));
        slider->SetBackColor(kBoxColor);
    }

    save_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    save_->Attach(this, kSaveId);
    save_->LoadImages(223, 72, 37, 4);
    call_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    call_->Attach(this, kCallId);
    call_->LoadImages(kCallBitmap, 72, 37, 4);
    delete_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    delete_->Attach(this, kDeleteId);
    delete_->LoadImages(272, 72, 37, 4);
}

void FrmDisplay::layoutControls() {
    const int L = -1;
    const int T = 0;
    const int R = width();
    const int B = height();

    // The links in the top right corner, right to left.
    help_->setGeometry(edges(R - 40, T + 6, R - 10, T + 22));
    sepHelp_->setGeometry(edges(help_->x() - 8, T + 6, help_->x() - 2, T + 22));
    settings_->setGeometry(edges(sepHelp_->x() - 31, T + 6, sepHelp_->x() - 1, T + 22));
    sepSettings_->setGeometry(edges(settings_->x() - 8, T + 6, settings_->x() - 2, T + 22));
    recharge_->setGeometry(edges(sepSettings_->x() - 31, T + 6, sepSettings_->x() - 1, T + 22));

    account_->setGeometry(edges(L + 15, T + 32, L + 80, T + 32 + account_->height()));
    const int accountRight = L + 80;
    const int accountBottom = T + 32 + account_->height();
    balanceRect_ = edges(accountRight + 5, T + 32, accountRight + 85, T + 32 + balance_->height());
    balance_->setGeometry(balanceRect_);
    const int balanceRight = accountRight + 85;
    const int balanceBottom = T + 32 + balance_->height();
    indicatorRect_ = edges(balanceRight + 40, T + 32 - 5, R - 10, balanceBottom - 2);
    fitBalance();

    boxRect_ = edges(L + 10, accountBottom + 13, L + 236, accountBottom + 131);
    box_->setGeometry(boxRect_);
    const int boxLeft = L + 10;
    const int boxTop = accountBottom + 13;
    const int boxRight = L + 236;
    const int boxBottom = accountBottom + 131;

    const QRect field =
        edges(boxLeft + 5, boxTop + 10, boxRight - 30, boxTop + 10 + field_->height());
    field_->setGeometry(field);
    hint_->setGeometry(field);
    const int fieldRight = field.x() + field.width();
    const int fieldBottom = field.y() + field.height();
    clearButton_->setGeometry(
        edges(fieldRight - 1, field.y() + 5, fieldRight + 19, field.y() + 25));
    suggestions_->setGeometry(edges(boxLeft, fieldBottom - 1, boxRight, boxBottom));

    const QRect speaker = edges(boxLeft + 6, boxBottom - 21, boxLeft + 22, boxBottom - 5);
    speakerMute_->setGeometry(speaker);
    const int speakerRight = speaker.x() + speaker.width();
    speakerLevel_->setGeometry(
        edges(speakerRight + 5, speaker.y(), speakerRight + 85, speaker.y() + speaker.height()));
    const int sliderRight = speakerRight + 85;
    const QRect mic(sliderRight + 12, speaker.y(), 16, 16);
    micMute_->setGeometry(mic);
    const int micRight = mic.x() + mic.width();
    micLevel_->setGeometry(edges(micRight + 5, mic.y(), micRight + 85, mic.y() + mic.height()));

    status_->setGeometry(edges(boxLeft + 5, boxTop + 7, boxLeft + 155, boxTop + 22));
    const int statusBottom = boxTop + 22;
    numberLabel_->setGeometry(
        edges(boxLeft + 5, statusBottom + 5, boxLeft + 205, statusBottom + 25));
    const int numberBottom = statusBottom + 25;
    nameLabel_->setGeometry(edges(boxLeft + 5, numberBottom + 5, boxLeft + 155, numberBottom + 20));

    int x = L + 9;
    for (UCButtonBMP* button : {save_, call_, delete_}) {
        button->setGeometry(edges(x, B - 47, x + 72, B - 10));
        x += 72 + 6;
    }
    // The hint lies over the field, the suggestions over both.
    hint_->raise();
    suggestions_->raise();
}

// ---- layouts

void FrmDisplay::setStatus(const std::string& text, ColorRef color) {
    status_->SetText(text);
    status_->SetTextColor(color);
}

void FrmDisplay::showCallLabels() {
    status_->show();
    numberLabel_->SetText(state_.number());
    numberLabel_->show();
    nameLabel_->SetText(state_.name());
    nameLabel_->show();
}

void FrmDisplay::apply(const CallPanelState::Effects& e) {
    SipPhone* phone = sipPhone();
    if (e.stopIdle) idle_.stop();
    if (e.hangUp && phone) phone->hangUp();
    if (!e.call.empty() && phone) phone->call(e.call);
    if (e.recordCall)
        sendRecentAdd(AppWindows::recentView, formatNow("%m-%d %H:%M"), state_.number());
    if (e.resetRtpStats && phone) phone->resetRtpStats();
    if (!e.duration.empty()) sendCallDuration(AppWindows::recentView, e.duration);
    // The balance after the call; fetched on a worker so the window never waits for the service.
    if (e.reloadBalance) reloadBalance();
    if (!state_.clockRunning()) {
        clock_.stop();
    } else if (!clock_.isActive()) {
        clock_.start();
    }
    if (e.startIdle) idle_.start();
    setStatus(state_.status(), state_.statusColor());
}

void FrmDisplay::leaveCallLayout() {
    status_->hide();
    numberLabel_->hide();
    nameLabel_->hide();
    apply(state_.backToReady());
}

void FrmDisplay::setCallButtonInCall(bool inCall) {
    if (inCall)
        call_->LoadImages(kHangUpBitmap, 72, 37, 3);
    else
        call_->LoadImages(kCallBitmap, 72, 37, 4);
}

void FrmDisplay::showLevelControls(bool show) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{speakerMute_, micMute_, speakerLevel_, micLevel_})
        w->setVisible(show);
    if (!show || engine().loaded()) return;
    // The first call loads the engine: the sliders take the levels once it is there.
    QPointer<FrmDisplay> self(this);
    engine().prepare([self] {
        postToUiThread([self] {
            if (self) self->readLevels();
        });
    });
}

void FrmDisplay::readLevels() {
    AudioEngine& audio = engine();
    // A device without levels reads -1: the slider shows 0, and 0 counts as applied already.
    speakerLevel_->SetPos(audio.speakerLevel());
    micLevel_->SetPos(audio.micLevel());
    appliedSpeaker_ = speakerLevel_->GetPos();
    appliedMic_ = micLevel_->GetPos();
}

void FrmDisplay::queueInputCheck() {
    if (inputCheckQueued_) return;
    inputCheckQueued_ = true;
    // After the event at hand, as the poll saw it: a handler's own changes are complete by then.
    QMetaObject::invokeMethod(
        this,
        [this] {
            inputCheckQueued_ = false;
            inputTick();
        },
        Qt::QueuedConnection);
}

void FrmDisplay::clearField() {
    field_->SetText("");
    // What is typed next is new typing, even the same number again.
    lastInput_.clear();
}

void FrmDisplay::hideNumberField() {
    const QWidget* focus = window()->focusWidget();
    const bool take = focus == nullptr || focus == field_ || focus == field_->edit();
    field_->hide();
    // Keys typed while the field is hidden still reach it (see keyPressEvent).
    if (take) setFocus(Qt::OtherFocusReason);
}

void FrmDisplay::showNumberField(bool focus) {
    field_->show();
    if (focus) field_->edit()->setFocus(Qt::OtherFocusReason);
}

void FrmDisplay::resetLayout() {
    status_->hide();
    numberLabel_->hide();
    nameLabel_->hide();
    apply(state_.backToReady());
    suggestionPicked_ = false;
    hint_->show();
    clearButton_->hide();
    clearField();
    hideNumberField();
    suggestions_->hide();
    enableControl(kCallId, true);
    enableControl(kSaveId, false);
    enableControl(kDeleteId, false);
    showLevelControls(false);
    sendMessage(AppWindows::dialPad, WM_DIALPAD_CLEAR);
}

void FrmDisplay::placeCall(const std::string& typed) {
    if (typed.empty() || state_.inCall()) {
        idle_.stop();
        return;
    }
    const CallPanelState::Effects effects = state_.place(typed, contactNameForNumber);
    clearField();
    hideNumberField();
    clearButton_->hide();
    suggestions_->hide();
    hint_->hide();
    showCallLabels();
    if (state_.phase() == CallPanelState::Phase::Calling) {
        setCallButtonInCall(true);
        enableControl(kSaveId, true);
        enableControl(kDeleteId, false);
        showLevelControls(true);
    }
    apply(effects);
}

// The layout after a call ended, was refused as a wrong number or stopped for the balance.
void FrmDisplay::callOverLayout(const CallPanelState::Effects& effects) {
    ringBack_.stop();
    setCallButtonInCall(false);
    showCallLabels();
    showLevelControls(false);
    clearField();
    hideNumberField();
    clearButton_->hide();
    if (state_.phase() == CallPanelState::Phase::Ended) suggestionPicked_ = false;
    apply(effects);
}

void FrmDisplay::balanceLackingLayout() {
    const bool wasReady = state_.ready();
    const CallPanelState::Effects effects = state_.balanceLacking();
    ringBack_.stop();
    status_->show();
    numberLabel_->hide();
    nameLabel_->hide();
    setCallButtonInCall(false);
    showLevelControls(false);
    if (wasReady) {
        clearField();
        hideNumberField();
        hint_->hide();
        clearButton_->hide();
        suggestions_->hide();
    }
    apply(effects);
}

// ---- handlers

void FrmDisplay::dialNumber(const char* text) {
    if (!state_.ready()) leaveCallLayout();
    hint_->hide();
    showNumberField(false);
    if (text != nullptr && *text != '\0') {
        showNumberField(true);
        field_->SetText(text);
        field_->edit()->end(false);
    }
}

void FrmDisplay::dialRequest(const char* text) {
    state_.setNumber(text != nullptr ? text : "");
    placeCall(state_.number());
}

void FrmDisplay::callButton() {
    playWaveResource(kClickSound);
    if (state_.inCall()) {
        callOverLayout(state_.hangUpPressed());
    } else {
        const std::string typed = field_->GetText();
        if (typed.empty()) {
            if (recentCalls.empty()) {
                sendMessage(AppWindows::dialManager, WM_SHOW_LIST_TAB, 0, 1);
                return;
            }
            sendMessage(AppWindows::dialManager, WM_SHOW_LIST_TAB, 0, 0);
            state_.setNumber(recentCalls.back().number);
        } else {
            placeCall(typed);
        }
    }
    sendMessage(AppWindows::dialPad, WM_DIALPAD_CLEAR);
}

void FrmDisplay::callAnswered() {
    if (!state_.inCall()) return;
    ringBack_.stop();
    apply(state_.answered());
    status_->show();
    numberLabel_->show();
    nameLabel_->show();
}

void FrmDisplay::clockTick() {
    apply(state_.tick());
}

void FrmDisplay::ringBackTick() {
    playWaveResource(kRingBackSound);
}

void FrmDisplay::idleTick() {
    idle_.stop();
    resetLayout();
}

void FrmDisplay::inputTick() {
    const std::string text = field_->GetText();
    if (!text.empty()) {
        if (text == lastInput_) return;
        lastInput_ = text;
        idle_.stop();
        // Typing after a call (or a lacking balance) leaves that layout, as the dial pad does.
        if (!state_.ready() && !state_.inCall()) leaveCallLayout();
        enableControl(kSaveId, true);
        enableControl(kCallId, true);
        enableControl(kDeleteId, true);
        hint_->hide();
        // The panel held the focus for the hidden field: the field takes it now that it shows,
        // so that the next key goes into it as well.
        if (hasFocus()) {
            showNumberField(true);
            field_->edit()->end(false);
        } else {
            showNumberField(false);
        }
        untouched_ = false;
        if (!suggestionPicked_ && !state_.inCall()) {
            suggestions_->show();
            suggestions_->ResetContent();
            suggestions_->SetHighlightText(text);
            for (const Contact& c : searchContactsByNumber(text)) {
                const int item = suggestions_->AddString(c.number + " " + c.name);
                suggestions_->SetItemDataText(item, c.number);
            }
        }
        clearButton_->setVisible(!state_.inCall());
        return;
    }
    // Typing the same number again after clearing the field counts as new typing.
    lastInput_.clear();
    if (!untouched_ && state_.ready()) {
        hideNumberField();
        clearButton_->hide();
        hint_->show();
    }
    suggestions_->hide();
    enableControl(kDeleteId, false);
    enableControl(kSaveId, state_.inCall());
}

void FrmDisplay::escapePressed() {
    if (state_.inCall()) return;
    if (!state_.ready()) {
        // The balance-lacking text stays until typing or Esc.
        if (state_.phase() == CallPanelState::Phase::BalanceLacking) resetLayout();
        return;
    }
    clearField();
    hideNumberField();
    hint_->show();
    sendMessage(AppWindows::dialPad, WM_DIALPAD_CLEAR);
    suggestionPicked_ = false;
}

void FrmDisplay::deletePressed() {
    if (!state_.ready()) return;
    suggestionPicked_ = false;
    std::string text = field_->GetText();
    if (text.empty()) {
        resetLayout();
        return;
    }
    text.pop_back();
    field_->SetText(text);
    field_->edit()->end(false);
    if (text.empty()) resetLayout();
    sendMessage(AppWindows::dialPad, WM_DIALPAD_BACKSPACE);
}

void FrmDisplay::clearPressed() {
    if (state_.inCall()) return;
    suggestionPicked_ = false;
    resetLayout();
}

void FrmDisplay::savePressed() {
    std::string number = field_->GetText();
    // During and after a call the field is empty: the number is the call's.
    if (number.empty() && !state_.ready()) number = state_.number();
    runAfterEvent(this, [number] {
        FrmAddContact dialog(QApplication::activeWindow(), number);
        dialog.runModal();
    });
}

void FrmDisplay::hintClicked() {
    hint_->hide();
    showNumberField(true);
}

void FrmDisplay::suggestionPicked(int item) {
    if (item < 0 || item >= suggestions_->GetCount()) return;
    const std::string number = suggestions_->GetItemDataText(item);
    field_->SetText(number);
    field_->edit()->end(false);
    suggestions_->ResetContent();
    suggestions_->hide();
    suggestionPicked_ = true;
}

void FrmDisplay::toggleSpeakerMute() {
    speakerMuted_ = !speakerMuted_;
    engine().muteSpeaker(speakerMuted_);
    speakerMute_->LoadImages(speakerMuted_ ? kSpeakerOff : kSpeakerOn, 16, 16, 1);
}

void FrmDisplay::toggleMicMute() {
    micMuted_ = !micMuted_;
    engine().muteMic(micMuted_);
    micMute_->LoadImages(micMuted_ ? kMicOff : kMicOn, 16, 16, 1);
}

void FrmDisplay::levelChanged(int id) {
    // The slider reports every press, release and move over it; the level changes only when its
    // position did (a pass of the mouse over a slider of a device without levels must not turn
    // that device down to the slider's 0).
    if (id == kSpeakerLevelId) {
        const int position = speakerLevel_->GetPos();
        if (position == appliedSpeaker_) return;
        appliedSpeaker_ = position;
        engine().setSpeakerLevel(position);
    } else if (id == kMicLevelId) {
        const int position = micLevel_->GetPos();
        if (position == appliedMic_) return;
        appliedMic_ = position;
        engine().setMicLevel(position);
    }
}

void FrmDisplay::openRecharge() {
    openInBrowser(signedUrl(AppEndpoints::webSiteHost + "/bill/combo", AppSession::account.get(),
                            AppSession::password.get()));
}

void FrmDisplay::openHelp() {
    openInBrowser(AppEndpoints::webSiteHost + "/help");
}

void FrmDisplay::reloadBalance() {
    // A newer request makes an older one's answer pointless.
    balanceReload_.stop();
    const WindowHandle self = handle();
    const std::string account = AppSession::account;
    int error = 0;
    const bool started = balanceReload_.start(
        [self, account](const StopToken&) {
            ServiceClient* client = serviceClient();
            if (client == nullptr) return;
            const std::string text = client->getBalanceText(account);
            sendText(self, WM_VIEW_BALANCE_TEXT, text);
        },
        "balance", &error);
    if (!started)
        messageBox(self, "Error in creating balance-reload thread: " + std::to_string(error),
                   "Warning");
}

void FrmDisplay::showBalance(const char* text) {
    balance_->SetText(text != nullptr ? text : "");
    fitBalance();
    update();
}

// The balance is read whole or it is a wrong figure: 80 pixels cut "余额: 1234.56元". The label
// keeps its place and takes the free space beside it up to the network-load indicator; only a
// text that does not fit there either is drawn smaller. The full text is also its tool tip.
void FrmDisplay::fitBalance() {
    const int room =
        std::max(balanceRect_.width(), indicatorRect_.left() - 2 - balanceRect_.left());
    int size = kBalanceFontSize;
    balance_->SetFontSize(size);
    while (balance_->sizeHint().width() > room && size > kSmallestBalanceFontSize)
        balance_->SetFontSize(--size);
    const int width = std::clamp(balance_->sizeHint().width(), balanceRect_.width(), room);
    balance_->setGeometry(balanceRect_.x(), balanceRect_.y(), width, balanceRect_.height());
    balance_->setToolTip(toQt(balance_->GetText()));
}

void FrmDisplay::startSignalMonitor() {
    // One monitor at a time; the one stopped sends nothing more.
    signalMonitor_.stop();
    std::string path;
    {
        std::lock_guard lock(g_counterMutex);
        path = g_counterPath;
    }
    const WindowHandle self = handle();
    int error = 0;
    const bool started = signalMonitor_.start(
        [self, path](const StopToken& token) {
            const SendCounter counter(path.empty() ? sendCounterPath(sendInterfaceName()) : path);
            std::optional<std::uint64_t> last = counter.read();
            // No interface or no counter: the indicator keeps its last state.
            if (!last) return;
            // The window hears of a rate only when the bars change: most seconds nothing does.
            int shownBars = -1;
            while (token.sleepFor(std::chrono::milliseconds(1000))) {
                const std::optional<std::uint64_t> now = counter.read();
                if (!now) return;
                const std::uint64_t sent = *now >= *last ? *now - *last : 0;
                last = now;
                const auto rate = static_cast<unsigned>(std::min<std::uint64_t>(sent / 1024, ~0u));
                const int bars = greenBarsForRate(rate);
                if (bars == shownBars) continue;
                shownBars = bars;
                sendMessage(self, WM_VIEW_SEND_RATE, rate, 0);
            }
        },
        "signal-monitor", &error);
    if (!started)
        messageBox(self, "Error in creating signal-monitor thread: " + std::to_string(error),
                   "Warning");
}

int FrmDisplay::greenBars() const {
    return greenBarsForRate(sendRate_);
}

bool FrmDisplay::timerActive(int id) const {
    switch (id) {
        case kClockTimer:
            return clock_.isActive();
        case kIdleTimer:
            return idle_.isActive();
        case kRingBackTimer:
            return ringBack_.isActive();
        default:
            return false;
    }
}

std::intptr_t FrmDisplay::onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    const std::intptr_t result = dispatchPanelMessage(message, wParam, lParam);
    // What the input monitor shows for an empty field depends on the call's state, which
    // messages change; the indicator's samples change neither.
    if (message != WM_VIEW_SEND_RATE) queueInputCheck();
    return result;
}

std::intptr_t FrmDisplay::dispatchPanelMessage(unsigned message, std::uintptr_t wParam,
                                               std::intptr_t lParam) {
    switch (message) {
        case WM_DIAL_NUMBER:
            dialNumber(textOf(lParam));
            return 0;
        case WM_DIAL_REQUEST:
            dialRequest(textOf(lParam));
            return 0;
        case WM_CALL_RINGING:
            if (!state_.inCall()) return 0;
            apply(state_.ringing());
            showCallLabels();
            return 0;
        case WM_CALL_ANSWERED:
            callAnswered();
            return 0;
        case WM_CALL_ENDED:
            // After a hang-up here, a wrong number or a lacking balance the call is over already.
            if (state_.inCall()) callOverLayout(state_.ended());
            return 0;
        case WM_CALL_NOT_FOUND:
            if (state_.inCall()) callOverLayout(state_.notFound());
            return 0;
        case WM_BALANCE_LACKING:
            balanceLackingLayout();
            return 0;
        case WM_RELOAD_BALANCE:
            reloadBalance();
            return 0;
        case WM_KEY_ESCAPE:
            escapePressed();
            return 0;
        case WM_KEY_RETURN:
            callButton();
            return 0;
        case WM_CALL_UNUSED_4027:
            return 0;
        case WM_VIEW_BALANCE_TEXT:
            showBalance(textOf(lParam));
            return 0;
        case WM_VIEW_SEND_RATE:
            sendRate_ = static_cast<unsigned>(wParam);
            ++sendSamples_;
            update(indicatorRect_);
            return 0;
        case WM_TIMER:
            if (wParam == kClockTimer) clockTick();
            if (wParam == kIdleTimer) idleTick();
            if (wParam == kRingBackTimer) ringBackTick();
            return 0;
        case WM_COMMAND:
            if (CommandCode(wParam) != BN_CLICKED) return 0;
            switch (CommandId(wParam)) {
                case kCallId:
                    callButton();
                    break;
                case kDeleteId:
                    deletePressed();
                    break;
                case kClearNumberId:
                    clearPressed();
                    break;
                case kSaveId:
                    savePressed();
                    break;
                case kSpeakerMuteId:
                    toggleSpeakerMute();
                    break;
                case kMicMuteId:
                    toggleMicMute();
                    break;
                default:
                    break;
            }
            return 0;
        case WM_NOTIFY: {
            const auto* header = NotifyRecord<NMHDR>(lParam);
            if (header == nullptr) return 0;
            if (header->code == UCN_LABEL_CLICK) {
                switch (header->idFrom) {
                    case kRechargeId:
                        openRecharge();
                        break;
                    case kHelpId:
                        openHelp();
                        break;
                    case kSettingsId:
                        openSettingsFromPanel(this);
                        break;
                    case kHintId:
                        hintClicked();
                        break;
                    default:
                        break;
                }
            } else if (header->code == NM_CUSTOMDRAW) {
                levelChanged(header->idFrom);
            } else if (header->code == BLN_ITEM_CLICK && header->idFrom == kSuggestionsId) {
                suggestionPicked(NotifyRecord<NMBORDERLIST>(lParam)->item);
            }
            return 0;
        }
        default:
            return 0;
    }
}

// ---- painting and input

void FrmDisplay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QColor(204, 204, 204));
    painter.setBrush(toQColor(kBoxColor));
    painter.drawPath(RoundRectPath(boxRect_.left(), boxRect_.top(),
                                   boxRect_.left() + boxRect_.width(),
                                   boxRect_.top() + boxRect_.height(), 4));
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int green = greenBars();
    const int bottom = indicatorRect_.top() + indicatorRect_.height();
    for (int i = 0; i < 5; ++i) {
        const int h = 3 * (i + 1);
        const QRect bar(indicatorRect_.left() + 5 * i, bottom - h, 3, h);
        painter.fillRect(bar, i < green ? QColor(143, 195, 31) : QColor(204, 204, 204));
    }
}

// The indicator is sampled only while it can be seen: a panel hidden (the window in the
// notification area, or signed out) reads nothing and wakes nobody.
void FrmDisplay::showEvent(QShowEvent* event) {
    SkinWindow::showEvent(event);
    startSignalMonitor();
}

void FrmDisplay::hideEvent(QHideEvent* event) {
    SkinWindow::hideEvent(event);
    signalMonitor_.stop();
}

void FrmDisplay::resizeEvent(QResizeEvent* event) {
    SkinWindow::resizeEvent(event);
    layoutControls();
}

void FrmDisplay::mouseMoveEvent(QMouseEvent* event) {
    dragMainWindow(this, event);
}

void FrmDisplay::keyPressEvent(QKeyEvent* event) {
    // While the field is hidden the panel holds the focus for it: what is typed goes into it, and
    // the input monitor then shows it.
    // A key the field does not take comes back up to the panel; it must not go round again.
    const QString text = event->text();
    if (field_->isHidden() && !forwardingKey_ && !text.isEmpty() && text.at(0).isPrint()) {
        forwardingKey_ = true;
        QApplication::sendEvent(field_->edit(), event);
        forwardingKey_ = false;
        return;
    }
    SkinWindow::keyPressEvent(event);
}

}  // namespace tellaro
