// The call panel, the upper half of the signed-in main window: the account and its balance, the
// links, the network-load indicator, and the framed box where the number is typed or picked, the
// call's progress and time are shown, the levels are set and the call is placed and hung up. It
// receives the SIP engine's call messages and the service's balance notifications.
#pragma once

#include <QTimer>
#include <string>

#include "controls/Controls.h"
#include "platform/Thread.h"
#include "views/CallPanelState.h"

namespace tellaro {

class FrmDisplay : public SkinWindow {
  public:
    // Controls.
    static constexpr int kRechargeId = 1097;
    static constexpr int kSettingsId = 1098;
    static constexpr int kHelpId = 1099;
    static constexpr int kSeparatorHelpId = 1107;
    static constexpr int kSeparatorSettingsId = 1108;
    static constexpr int kAccountId = 1028;
    static constexpr int kBalanceId = 1029;
    static constexpr int kBoxId = 1062;
    static constexpr int kHintId = 1030;
    static constexpr int kNumberFieldId = 1045;
    static constexpr int kClearNumberId = 1046;
    static constexpr int kSuggestionsId = 1049;
    static constexpr int kStatusId = 1109;
    static constexpr int kNumberLabelId = 1110;
    static constexpr int kNameLabelId = 1111;
    static constexpr int kSpeakerMuteId = 1103;
    static constexpr int kSpeakerLevelId = 1050;
    static constexpr int kMicMuteId = 1105;
    static constexpr int kMicLevelId = 1051;
    static constexpr int kSaveId = 1013;
    static constexpr int kCallId = 1014;
    static constexpr int kDeleteId = 1015;
    // Timers.
    static constexpr int kClockTimer = 10000;
    static constexpr int kIdleTimer = 10001;
    static constexpr int kRingBackTimer = 10002;
    // Colours of the status texts.
    static constexpr ColorRef kStatusBlack = CallPanelState::kBlack;
    static constexpr ColorRef kWrongNumberRed = CallPanelState::kWrongNumberRed;
    static constexpr ColorRef kBalanceLackingRed = CallPanelState::kBalanceLackingRed;

    explicit FrmDisplay(QWidget* parent = nullptr);
    // Ends both monitors (without waiting) and any balance reload still under way.
    ~FrmDisplay() override;

    // Where the send counter is read from for panels made after this call ("" = the counter of
    // the interface calls most likely leave by). Tests point it at a file of their own.
    static void setSendCounterPathForPanels(const std::string& path);

    // State, as the layout shows it.
    bool ready() const { return state_.ready(); }
    const CallPanelState& call() const { return state_; }
    bool suggestionPicked() const { return suggestionPicked_; }
    bool untouched() const { return untouched_; }
    int seconds() const { return state_.seconds(); }
    unsigned sendRate() const { return sendRate_; }
    // Samples of the send rate received from the signal monitor so far.
    int sendSamples() const { return sendSamples_; }
    const std::string& number() const { return state_.number(); }
    const std::string& name() const { return state_.name(); }
    QRect boxRect() const { return boxRect_; }
    QRect indicatorRect() const { return indicatorRect_; }
    int greenBars() const;
    bool timerActive(int id) const;
    bool speakerMuted() const { return speakerMuted_; }
    bool micMuted() const { return micMuted_; }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void createControls();
    void layoutControls();
    UCLabel* makeLabel(int id, const std::string& text);

    // The layouts.
    void resetLayout();
    void placeCall(const std::string& typed);
    void callOverLayout(const CallPanelState::Effects& effects);
    void balanceLackingLayout();
    // Leaves a call's layout for typing (the status and the call's labels go).
    void leaveCallLayout();
    // Carries out what the call's state asks and shows its status line.
    void apply(const CallPanelState::Effects& effects);
    void showCallLabels();
    void setCallButtonInCall(bool inCall);
    void showLevelControls(bool show);
    void clearField();
    void hideNumberField();
    void showNumberField(bool focus);
    void setStatus(const std::string& text, ColorRef color);

    // Handlers.
    void dialNumber(const char* text);
    void dialRequest(const char* text);
    void callButton();
    void callAnswered();
    void clockTick();
    void ringBackTick();
    void idleTick();
    void inputTick();
    // The input monitor's look at the field, once after the event at hand.
    void queueInputCheck();
    std::intptr_t dispatchPanelMessage(unsigned message, std::uintptr_t wParam,
                                       std::intptr_t lParam);
    // The sliders take the devices' levels (the engine is loaded).
    void readLevels();
    void escapePressed();
    void deletePressed();
    void clearPressed();
    void savePressed();
    void hintClicked();
    void suggestionPicked(int item);
    void toggleSpeakerMute();
    void toggleMicMute();
    void levelChanged(int id);
    void openRecharge();
    void openHelp();
    void reloadBalance();
    void showBalance(const char* text);
    void fitBalance();
    void startSignalMonitor();

    UCLabel* recharge_ = nullptr;
    UCLabel* settings_ = nullptr;
    UCLabel* help_ = nullptr;
    UCLabel* sepHelp_ = nullptr;
    UCLabel* sepSettings_ = nullptr;
    UCLabel* account_ = nullptr;
    UCLabel* balance_ = nullptr;
    QWidget* box_ = nullptr;
    UCLabel* hint_ = nullptr;
    UCBorderEdit* field_ = nullptr;
    UCButtonBMP* clearButton_ = nullptr;
    UCBorderList* suggestions_ = nullptr;
    UCLabel* status_ = nullptr;
    UCLabel* numberLabel_ = nullptr;
    UCLabel* nameLabel_ = nullptr;
    UCButtonBMP* speakerMute_ = nullptr;
    UCTrackBarCtrl* speakerLevel_ = nullptr;
    UCButtonBMP* micMute_ = nullptr;
    UCTrackBarCtrl* micLevel_ = nullptr;
    UCButtonBMP* save_ = nullptr;
    UCButtonBMP* call_ = nullptr;
    UCButtonBMP* delete_ = nullptr;

    CallPanelState state_;
    bool forwardingKey_ = false;  // a typed key is on its way to the hidden number field
    bool suggestionPicked_ = false;
    bool untouched_ = true;
    unsigned sendRate_ = 0;
    int sendSamples_ = 0;
    QRect indicatorRect_;
    QRect balanceRect_;  // the balance label's place in the layout (its width may grow)
    QRect boxRect_;
    QFont numberFont_;
    bool speakerMuted_ = false;
    bool micMuted_ = false;
    // The levels last applied (or read from the engine at creation).
    int appliedSpeaker_ = -1;
    int appliedMic_ = -1;
    // The last non-empty field text the input monitor acted on.
    std::string lastInput_;
    bool inputCheckQueued_ = false;

    QTimer clock_;
    QTimer idle_;
    QTimer ringBack_;
    WorkerThread signalMonitor_;
    WorkerThread balanceReload_;
};

}  // namespace tellaro
