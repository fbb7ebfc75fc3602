/*
 * Connects the device lists, level sliders and switches of the page with the audio engine and
 * AppConfig. The constructor takes levels and device names from the engine, and the stored
 * positions and switches from the configuration. A device the user picks goes to the engine at
 * once; save() stores the positions and switches, chooses the selected devices again and sets both
 * levels. Each list entry carries two names, the displayed one and the engine's own, and
 * selectedDevice() returns the second.
 */
#include "views/FrmAudioConfig.h"

#include <QComboBox>

#include "controls/UCLabel.h"
#include "controls/UCTrackBarCtrl.h"
#include "core/ConfigStore.h"
#include "media/AudioEngine.h"
#include "platform/Codepage.h"
#include "service/Encoding.h"

namespace tellaro {

namespace {

constexpr char kSection[] = "audio_config";
// The stored position -1 (read as an unsigned number) stands for the first device.
constexpr std::uint32_t kFirstDevice = 4294967295u;

// Gives both level sliders one look and the range 0 to 100, which is set before SetPos puts the
// engine's level in.
void styleSlider(UCTrackBarCtrl* slider) {
    slider->SetBorderColors(RGB(102, 102, 102), RGB(152, 152, 152));
    slider->SetChannelGradient(RGB(255, 255, 255), RGB(178, 178, 178));
    slider->SetThumbGradient(RGB(241, 241, 241), RGB(229, 229, 229));
    slider->SetBackColor(RGB(255, 255, 255));
    slider->SetRange(0, 100);
}

}  // namespace

FrmAudioConfig::FrmAudioConfig(QWidget* frame) : ConfigPage(frame) {
    AudioEngine& engine = AudioEngine::instance();

    addHeading(IDC_HEAD_DEVICE, "设备", 10, 14);
    addHeading(IDC_HEAD_INPUT, "输入", 20, 38);
    captureList_ = new QComboBox(this);
    setControlId(captureList_, IDC_CAPTURE_LIST);
    captureList_->setGeometry(20, 56, 215, 22);
    addHeading(IDC_HEAD_INPUT_LEVEL, "音量调节", 20, 92);
    captureLevel_ = new UCTrackBarCtrl();
    captureLevel_->Attach(this, IDC_CAPTURE_LEVEL);
    captureLevel_->setGeometry(84, 89, 151, 18);

    addHeading(IDC_HEAD_OUTPUT, "输出", 20, 126);
    playbackList_ = new QComboBox(this);
    setControlId(playbackList_, IDC_PLAYBACK_LIST);
    playbackList_->setGeometry(20, 144, 215, 22);
    addHeading(IDC_HEAD_OUTPUT_LEVEL, "音量调节", 20, 180);
    playbackLevel_ = new UCTrackBarCtrl();
    playbackLevel_->Attach(this, IDC_PLAYBACK_LEVEL);
    playbackLevel_->setGeometry(84, 177, 151, 18);

    // Levels act on the first capable devices' mixers; -1 (no device) leaves the slider at 0.
    styleSlider(captureLevel_);
    styleSlider(playbackLevel_);
    captureLevel_->SetPos(engine.micLevel());
    playbackLevel_->SetPos(engine.speakerLevel());

    // The voice test has no action; its label stays hidden.
    auto* voiceTest = new UCLabel(this);
    voiceTest->Attach(this, IDC_VOICE_TEST, "进行语音测试");
    voiceTest->SetBackColor(RGB(255, 255, 255));
    voiceTest->setGeometry(20, 214, 100, 14);
    voiceTest->hide();

    std::vector<std::string> names;
    engine.listPlaybackCards(names);
    fillList(playbackList_, names, AppConfig.readInt(kSection, "play_index"));
    // The vector is reused, so the playback names are dropped before the capture names are listed.
    names.clear();
    engine.listCaptureCards(names);
    fillList(captureList_, names, AppConfig.readInt(kSection, "capture_index"));

    // Switches that are stored and shown back, and nothing more.
    auto* audioHeading = new UCLabel(this);
    audioHeading->Attach(this, 0, "音频");
    audioHeading->move(10, 236);
    audioHeading->SizeToText();
    audioHeading->hide();
    const struct {
        int id;
        const char* text;
        const char* key;
    } switches[] = {{IDC_AUTO_ADJUST, "智能调节", "auto_adjust"},
                    {IDC_MIC_DENOISE, "麦克风降噪", "mic_denoise"},
                    {IDC_MIC_AGC, "麦克风自动增益", "mic_agc"},
                    {IDC_DEDUCT_ECHO, "消除回声", "deduct_echo"},
                    {IDC_USB_DEVICE, "使用USB外设", "usb_device"},
                    {IDC_KEY_SOUND, "启用按键声音", "key_sound"}};
    int row = 0;
    for (const auto& s : switches) {
        // Two columns, filled left to right: the fourth switch has row 3, so x = 20 + 1 * 110 =
        // 130 and y = 252 + 1 * 16 = 268.
        addCheckBox(s.id, s.text, 20 + (row % 2) * 110, 252 + (row / 2) * 16, false);
        loadCheckBox(s.id, kSection, s.key);
        ++row;
    }

    // A choice in either list applies at once, saved or not.
    connect(captureList_, &QComboBox::activated, this, [this] {
        // activated comes only from a choice by the user, not from setCurrentIndex. An empty name
        // means nothing is selected, and the engine is left alone.
        const std::string name = selectedDevice(captureList_);
        if (!name.empty()) AudioEngine::instance().selectCaptureCard(name);
    });
    connect(playbackList_, &QComboBox::activated, this, [this] {
        const std::string name = selectedDevice(playbackList_);
        if (!name.empty()) AudioEngine::instance().selectPlaybackCard(name);
    });
}

FrmAudioConfig::~FrmAudioConfig() = default;

void FrmAudioConfig::fillList(QComboBox* list, const std::vector<std::string>& utf8Names,
                              std::uint32_t storedIndex) {
    for (const std::string& utf8 : utf8Names) {
        std::string shown = utf8;
        Utf8ToAnsi(shown);
        // The list shows the name in the code page; the engine is handed its own name back, so a
        // device whose name the code page cannot hold can still be chosen.
        list->addItem(toQt(shown), QByteArray::fromStdString(utf8));
    }
    // The unsigned -1 has to become 0 before the bounds check, which would otherwise reject it as
    // too large.
    const std::uint32_t index = storedIndex == kFirstDevice ? 0 : storedIndex;
    // A position past the end selects nothing: with two devices a stored 2 gives -1, while 1 gives
    // the second device. The explicit -1 is needed because a combo box selects its first entry by
    // itself when items are added.
    list->setCurrentIndex(
        index < static_cast<std::uint32_t>(list->count()) ? static_cast<int>(index) : -1);
}

std::string FrmAudioConfig::selectedDevice(const QComboBox* list) {
    if (list->currentIndex() < 0) return {};
    return list->currentData().toByteArray().toStdString();
}

void FrmAudioConfig::save() {
    AudioEngine& engine = AudioEngine::instance();
    const struct {
        QComboBox* list;
        const char* key;
        bool playback;
    } lists[] = {{playbackList_, "play_index", true}, {captureList_, "capture_index", false}};
    for (const auto& l : lists) {
        const int index = l.list->currentIndex();
        if (index < 0) {
            // Nothing is selected when there are no devices or the stored position was past the
            // end: 0 is stored and no device is chosen in the engine.
            AppConfig.writeString(kSection, l.key, "0");
            continue;
        }
        AppConfig.writeString(kSection, l.key, std::to_string(index));
        const std::string name = selectedDevice(l.list);
        if (l.playback)
            engine.selectPlaybackCard(name);
        else
            engine.selectCaptureCard(name);
    }
    // The keys must match the constructor's table, or a switch would be stored under one name and
    // read back under another.
    saveCheckBox(IDC_AUTO_ADJUST, kSection, "auto_adjust");
    saveCheckBox(IDC_MIC_DENOISE, kSection, "mic_denoise");
    saveCheckBox(IDC_MIC_AGC, kSection, "mic_agc");
    saveCheckBox(IDC_DEDUCT_ECHO, kSection, "deduct_echo");
    saveCheckBox(IDC_USB_DEVICE, kSection, "usb_device");
    saveCheckBox(IDC_KEY_SOUND, kSection, "key_sound");
    // The levels go to the engine and not into the configuration; the constructor reads them back
    // from there.
    engine.setMicLevel(captureLevel_->GetPos());
    engine.setSpeakerLevel(playbackLevel_->GetPos());
}

}  // namespace tellaro
