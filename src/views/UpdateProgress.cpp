#include "views/UpdateProgress.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/Codepage.h"
#include "platform/Termination.h"

namespace tellaro {
namespace {

// How often the window thread looks at the worker's progress.
constexpr int kPollMs = 50;
// After its bound, the start-up check is asked to stop; it gets this long to do so.
constexpr std::chrono::milliseconds kGrace{5000};

QString megabytes(std::uint64_t bytes) {
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + " MB";
}

// The worker's reports, read by the window thread on its own time.
class ProgressState : public UpdateSink {
  public:
    void downloadStarted(FileRole, long, std::uint64_t size) override {
        size_ = size;
        received_ = 0;
        downloading_ = true;
    }
    void downloadProgress(std::uint64_t received, std::uint64_t size) override {
        size_ = size;
        received_ = received;
    }
    void downloadEnded(bool) override { downloading_ = false; }

    bool downloading() const { return downloading_; }
    std::uint64_t received() const { return received_; }
    std::uint64_t size() const { return size_; }

  private:
    std::atomic<bool> downloading_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> size_{0};
};

// Runs `job` on a worker and the window thread's events until it ends. The dialog is shown while
// `showDialog()` says so; with it hidden, input waits (as the start-up always had it).
template <typename Job>
void runWithProgress(QWidget* owner, ProgressState& state, std::stop_source& stop,
                     const std::function<bool()>& showDialog,
                     std::chrono::milliseconds boundWithoutDialog, Job job) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job();
        done = true;
    });
    UpdateProgressDlg dialog(owner);
    QElapsedTimer elapsed;
    elapsed.start();
    std::chrono::milliseconds dialogTime{0};
    while (!done) {
        const bool show = showDialog();
        if (show && !dialog.isVisible()) {
            dialog.show();
            std::fprintf(stderr, "update: progress shown\n");
        } else if (!show && dialog.isVisible()) {
            dialog.hide();
        }
        if (dialog.isVisible()) dialog.showProgress(state.received(), state.size());
        // Cancelled by the user, or the program was asked to end (a termination signal).
        if (dialog.cancelRequested() || termination::requested()) stop.request_stop();
        // The bound counts only the time without a download the user can see and cancel.
        const auto spent = std::chrono::milliseconds(elapsed.elapsed()) - dialogTime;
        if (boundWithoutDialog.count() > 0 && spent > boundWithoutDialog) stop.request_stop();
        QEventLoop loop;
        QTimer::singleShot(kPollMs, &loop, &QEventLoop::quit);
        const auto before = elapsed.elapsed();
        loop.exec(dialog.isVisible() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
        if (dialog.isVisible()) dialogTime += std::chrono::milliseconds(elapsed.elapsed() - before);
    }
    worker.join();
    dialog.hide();
}

}  // namespace

UpdateProgressDlg::UpdateProgressDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Tellaro"));
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedWidth(260);
    auto* layout = new QVBoxLayout(this);
    caption_ = new QLabel(toQt("正在下载更新…"), this);
    amount_ = new QLabel(this);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    cancel_ = new QPushButton(toQt("取消"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    layout->addWidget(caption_);
    layout->addWidget(bar_);
    layout->addWidget(amount_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] { requestCancel(); });
    showProgress(0, 0);
}

void UpdateProgressDlg::showProgress(std::uint64_t received, std::uint64_t size) {
    if (size == 0) {
        bar_->setValue(0);
        amount_->setText(QString());
        return;
    }
    bar_->setValue(static_cast<int>(std::min<std::uint64_t>(received, size) * 1000 / size));
    amount_->setText(megabytes(received) + " / " + megabytes(size));
}

void UpdateProgressDlg::reject() {
    requestCancel();
}

void UpdateProgressDlg::requestCancel() {
    cancelRequested_ = true;
    cancel_->setEnabled(false);
}

bool runStartupUpdateGate(QWidget* window) {
    ProgressState state;
    std::stop_source stop;
    runWithProgress(
        window, state, stop, [&] { return state.downloading(); },
        updateLimits().checkBound + kGrace, [&] { runStartupCheck(&state, stop.get_token()); });
    return updaterLaunched.load();
}

UpgradeResult runUpgradeWithProgress(QWidget* owner, std::string* why) {
    ProgressState state;
    std::stop_source stop;
    UpgradeResult result = UpgradeResult::Failed;
    runWithProgress(
        owner, state, stop, [] { return true; }, std::chrono::milliseconds(0),
        [&] { result = upgradeNow(&state, stop.get_token(), why); });
    return result;
}

}  // namespace tellaro
