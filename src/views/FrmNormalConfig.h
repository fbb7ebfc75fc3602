// The general page of the settings dialog: start-up, display, close button and the number of
// recent calls (section normal_config of Phone.cfg).
#pragma once

#include "views/FrmSysConfig.h"

namespace tellaro {

class FrmNormalConfig : public ConfigPage {
  public:
    static constexpr int IDC_HEAD_LOGIN = 1127;
    static constexpr int IDC_AUTO_RUN = 1114;
    static constexpr int IDC_AUTO_LOGIN = 1115;
    static constexpr int IDC_HEAD_DISPLAY = 1128;
    static constexpr int IDC_DISPLAY_FORE = 1116;
    static constexpr int IDC_DISPLAY_ICON = 1117;
    static constexpr int IDC_HEAD_CLOSE = 1130;
    static constexpr int IDC_CLOSE_HIDE = 1119;
    static constexpr int IDC_CLOSE_EXIT = 1120;
    static constexpr int IDC_HEAD_RECENT = 1129;
    static constexpr int IDC_RECENT_20 = 1121;
    static constexpr int IDC_RECENT_50 = 1123;
    static constexpr int IDC_RECENT_100 = 1122;

    // Builds the page and shows the stored values.
    explicit FrmNormalConfig(QWidget* frame);
    ~FrmNormalConfig() override;

    // Writes the page's keys (auto_run also switches the autostart entry).
    void save();

  private:
    QButtonGroup* closeGroup_ = nullptr;
    QButtonGroup* recentGroup_ = nullptr;
};

}  // namespace tellaro
