// The audio page of the settings dialog: capture and playback devices with their levels, and the
// hidden audio switches (section audio_config of Phone.cfg).
#pragma once

#include <string>
#include <vector>

#include "views/FrmSysConfig.h"

class QComboBox;

namespace tellaro {

class UCTrackBarCtrl;

class FrmAudioConfig : public ConfigPage {
  public:
    static constexpr int IDC_HEAD_DEVICE = 1147;
    static constexpr int IDC_HEAD_INPUT = 1148;
    static constexpr int IDC_CAPTURE_LIST = 1134;
    static constexpr int IDC_HEAD_INPUT_LEVEL = 1149;
    static constexpr int IDC_CAPTURE_LEVEL = 1133;
    static constexpr int IDC_HEAD_OUTPUT = 1150;
    static constexpr int IDC_PLAYBACK_LIST = 1136;
    static constexpr int IDC_HEAD_OUTPUT_LEVEL = 1151;
    static constexpr int IDC_PLAYBACK_LEVEL = 1135;
    static constexpr int IDC_AUTO_ADJUST = 1114;
    static constexpr int IDC_MIC_DENOISE = 1115;
    static constexpr int IDC_MIC_AGC = 1116;
    static constexpr int IDC_DEDUCT_ECHO = 1117;
    static constexpr int IDC_USB_DEVICE = 1118;
    static constexpr int IDC_KEY_SOUND = 1119;
    static constexpr int IDC_VOICE_TEST = 1137;

    // Builds the page: device lists and levels from the audio engine, switches from the file.
    explicit FrmAudioConfig(QWidget* frame);
    ~FrmAudioConfig() override;

    // Writes the device positions and switches, chooses the devices and sets both levels.
    void save();

    QComboBox* captureList() const { return captureList_; }
    QComboBox* playbackList() const { return playbackList_; }
    UCTrackBarCtrl* captureLevel() const { return captureLevel_; }
    UCTrackBarCtrl* playbackLevel() const { return playbackLevel_; }

  private:
    void fillList(QComboBox* list, const std::vector<std::string>& utf8Names,
                  std::uint32_t storedIndex);
    // The engine's own name of the list's selected device ("" without a selection).
    static std::string selectedDevice(const QComboBox* list);

    QComboBox* captureList_ = nullptr;
    QComboBox* playbackList_ = nullptr;
    UCTrackBarCtrl* captureLevel_ = nullptr;
    UCTrackBarCtrl* playbackLevel_ = nullptr;
};

}  // namespace tellaro
