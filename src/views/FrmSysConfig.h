// The settings dialog: a skinned pop-up with a navigation column on the left and three pages on
// the right (general, audio and devices, account). Save writes all three pages to Phone.cfg and
// applies what can be applied at once; Cancel and the close button only hide the window, so the
// pages keep whatever the user left in them until the window is destroyed.
#pragma once

#include <QCheckBox>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <string>

#include "controls/SkinWindow.h"

class QButtonGroup;
class QRadioButton;

namespace tellaro {

class UCButtonBMP;
class UCLabel;
class FrmNormalConfig;
class FrmAudioConfig;
class FrmAccountConfig;

// A plain check box that takes the three states of the platform's check box (0 unchecked,
// 1 checked, 2 indeterminate). A click only ever toggles between checked and unchecked.
class ConfigCheckBox : public QCheckBox {
  public:
    explicit ConfigCheckBox(QWidget* parent = nullptr) : QCheckBox(parent) {}
    // Any number but 0 and 1 shows the indeterminate state: the stored value is no boolean.
    void SetCheck(std::uint32_t state);
    int GetCheck() const;

  protected:
    void nextCheckState() override;
};

// What the three pages share: a white child dialog with bold headings, plain check boxes and
// radio buttons in 12-pixel "宋体" on a transparent background.
class ConfigPage : public SkinWindow {
  public:
    explicit ConfigPage(QWidget* frame);
    ~ConfigPage() override;

    // The check state of a check box or radio button of this page (-1 for an unknown id).
    int checkState(int id) const;
    void setCheckState(int id, std::uint32_t state);

  protected:
    void paintEvent(QPaintEvent* event) override;

    UCLabel* addHeading(int id, const std::string& gbkText, int x, int y);
    ConfigCheckBox* addCheckBox(int id, const std::string& gbkText, int x, int y,
                                bool visible = true);
    QRadioButton* addRadio(QButtonGroup* group, int id, const std::string& gbkText, int x, int y);
    // A check box's key in `section`, read as a number and shown as its state.
    void loadCheckBox(int id, const char* section, const char* key);
    // "1" when checked, "0" for any other state.
    void saveCheckBox(int id, const char* section, const char* key) const;
    bool isChecked(int id) const { return checkState(id) == 1; }
};

class FrmSysConfig : public SkinWindow {
  public:
    static constexpr int kWidth = 450;
    static constexpr int kHeight = 388;
    static constexpr int IDC_CLOSE = 1131;
    static constexpr int IDC_CANCEL = 1046;
    static constexpr int IDC_SAVE = 1132;

    enum class Page { General, Audio, Account };

    // A top-level window: without owner when opened from the login view, owned by (and
    // destroyed with) the call panel when opened from there.
    explicit FrmSysConfig(QWidget* owner = nullptr);
    ~FrmSysConfig() override;

    // Shows the window (again) and brings it to the front.
    void showDialog();

    Page selectedPage() const;
    // What a click in the navigation column does: the account page only while signed in.
    void selectPage(Page page);

    // What the Save button does: writes the three pages, applies them and hides the window.
    void save();

    FrmNormalConfig* normalPage() const { return normal_; }
    FrmAudioConfig* audioPage() const { return audio_; }
    FrmAccountConfig* accountPage() const { return account_; }

    // The navigation column's click areas, in client coordinates.
    static QRect navigationArea(Page page);
    // Where the pages sit.
    static QRect pageArea() { return QRect(QPoint(150, 24), QPoint(404, 323)); }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void centreOnOwner();
    void placeButtons();

    UCButtonBMP* close_ = nullptr;
    UCButtonBMP* cancel_ = nullptr;
    UCButtonBMP* save_ = nullptr;
    FrmNormalConfig* normal_ = nullptr;
    FrmAudioConfig* audio_ = nullptr;
    FrmAccountConfig* account_ = nullptr;
    // Exactly one is set; the general page is selected when the window is created.
    bool generalSelected_ = true;
    bool audioSelected_ = false;
    bool accountSelected_ = false;
    // Dragging the window by its client area.
    bool dragArmed_ = false;
    bool systemMove_ = false;
    QPoint dragOffset_;
};

}  // namespace tellaro
