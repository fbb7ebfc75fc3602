/*
 * Builds the settings for start-up, display, the close button and the history size, shows what
 * AppConfig holds and writes it back on request. The constructor creates the controls first and
 * loads the values afterwards, because loading finds a control by its id. Clicks change only the
 * controls; nothing is stored until save() runs. The number codes for the radio buttons appear in
 * both the constructor and save(), so the two mappings have to change together.
 */
#include "views/FrmNormalConfig.h"

#include <QButtonGroup>
#include <QRadioButton>

#include "core/ConfigStore.h"

namespace tellaro {

namespace {
constexpr char kSection[] = "normal_config";
}

FrmNormalConfig::FrmNormalConfig(QWidget* frame) : ConfigPage(frame) {
    // All radio buttons share this page as parent. Without a group each, the close choice and the
    // history size would exclude one another.
    closeGroup_ = new QButtonGroup(this);
    recentGroup_ = new QButtonGroup(this);

    addHeading(IDC_HEAD_LOGIN, "登录", 10, 14);
    // Starting with the desktop session is what this option does on Linux; the text says so.
    addCheckBox(IDC_AUTO_RUN, "登录桌面时自动运行", 20, 36);
    addCheckBox(IDC_AUTO_LOGIN, "启动后自动登录", 20, 58);
    addHeading(IDC_HEAD_DISPLAY, "显示", 10, 88);
    addCheckBox(IDC_DISPLAY_FORE, "保持在其他窗口前端", 20, 110);
    addCheckBox(IDC_DISPLAY_ICON, "最小化时在任务栏通知区域显示图标", 20, 132);
    addHeading(IDC_HEAD_CLOSE, "关闭主面板时：", 10, 162);
    addRadio(closeGroup_, IDC_CLOSE_HIDE, "隐藏到任务栏通知区域，不退出程序", 20, 184);
    addRadio(closeGroup_, IDC_CLOSE_EXIT, "退出程序", 20, 206);
    addHeading(IDC_HEAD_RECENT, "通话记录显示数目：", 10, 236);
    addRadio(recentGroup_, IDC_RECENT_20, "20", 20, 258);
    addRadio(recentGroup_, IDC_RECENT_50, "50", 80, 258);
    addRadio(recentGroup_, IDC_RECENT_100, "100", 140, 258);

    loadCheckBox(IDC_AUTO_RUN, kSection, "auto_run");
    loadCheckBox(IDC_AUTO_LOGIN, kSection, "auto_login");
    loadCheckBox(IDC_DISPLAY_FORE, kSection, "display_fore");
    loadCheckBox(IDC_DISPLAY_ICON, kSection, "display_icon");
    // Only 0 means hide; a stored 1 or 7 both select exit, and save() then writes "1".
    setCheckState(
        AppConfig.readInt(kSection, "close_option") == 0 ? IDC_CLOSE_HIDE : IDC_CLOSE_EXIT, 1);
    // Any number but 0 and 2 counts as 50, as the recent-calls view counts it.
    const std::uint32_t recent = AppConfig.readInt(kSection, "recent_count");
    setCheckState(recent == 0 ? IDC_RECENT_20 : recent == 2 ? IDC_RECENT_100 : IDC_RECENT_50, 1);
}

FrmNormalConfig::~FrmNormalConfig() = default;

void FrmNormalConfig::save() {
    saveCheckBox(IDC_AUTO_RUN, kSection, "auto_run");
    setAutorun(isChecked(IDC_AUTO_RUN));
    saveCheckBox(IDC_AUTO_LOGIN, kSection, "auto_login");
    saveCheckBox(IDC_DISPLAY_FORE, kSection, "display_fore");
    saveCheckBox(IDC_DISPLAY_ICON, kSection, "display_icon");
    AppConfig.writeString(kSection, "close_option", isChecked(IDC_CLOSE_HIDE) ? "0" : "1");
    // The codes are positions, not counts: "0" is 20 calls, "1" is 50 and "2" is 100. With neither
    // 20 nor 100 checked, "1" is written.
    AppConfig.writeString(kSection, "recent_count",
                          isChecked(IDC_RECENT_20)    ? "0"
                          : isChecked(IDC_RECENT_100) ? "2"
                                                      : "1");
}

}  // namespace tellaro
