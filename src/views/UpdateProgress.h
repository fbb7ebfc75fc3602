// The update's window side: the progress dialog shown while a program downloads ("正在下载更新…"
// with a 取消 button), the start-up's update check run with the window kept responsive, and the
// login view's upgrade.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <string>

#include "update/UpdateCheck.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tellaro {

class UpdateProgressDlg : public QDialog {
  public:
    explicit UpdateProgressDlg(QWidget* parent);
    void showProgress(std::uint64_t received, std::uint64_t size);
    bool cancelRequested() const { return cancelRequested_; }

    QPushButton* cancelButton() const { return cancel_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* caption() const { return caption_; }

  protected:
    // Escape or the window's close box ask for a cancel; the dialog closes when the transfer ends.
    void reject() override;

  private:
    void requestCancel();

    QLabel* caption_ = nullptr;
    QLabel* amount_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool cancelRequested_ = false;
};

// The update check at start (runStartupCheck) on a worker while the window thread goes on
// painting; a program download shows the progress dialog over `window`, whose 取消 stops it.
// Other input waits until the check has ended, as before. Returns true when the updater was
// started (the program then ends with -1).
bool runStartupUpdateGate(QWidget* window);

// The login view's upgrade (upgradeNow) with the progress dialog over `owner` from the start.
UpgradeResult runUpgradeWithProgress(QWidget* owner, std::string* why = nullptr);

}  // namespace tellaro
