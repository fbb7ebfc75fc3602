// The about box: the program's name and version, its licence and where to reach its makers.
#pragma once

#include "controls/SkinWindow.h"

namespace tellaro {

class CAboutDlg : public SkinDialog {
  public:
    static constexpr int IDC_ABOUT_TEXT = 1143;
    static constexpr int IDC_OK = IDOK;

    // `parent` is the window the box is centred on (the active window when it is opened).
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

  protected:
    void showEvent(QShowEvent* event) override;
};

// Runs the about box modally over the active window; returns how it was closed (IDOK, IDCANCEL).
int showAboutDialog();

}  // namespace tellaro
