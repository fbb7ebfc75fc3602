// The floor the program's idle cost is set against: the least a Qt widgets program of the same
// window costs on this machine. One window of the main window's size (252 x 525) holding one
// Chinese label in the program's font, nothing else: no timers, no threads of its own. It reports
// its first paint and its message loop as the program does (TELLARO_REPORT_FIRST_PAINT), so the
// benchmark measures both with the same code.
#include <time.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPaintEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Window : public QWidget {
  protected:
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (painted_) return;
        painted_ = true;
        std::fprintf(stderr, "first-paint-monotonic-ms=%lld\n", monotonicMs());
        std::fflush(stderr);
    }

  private:
    bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Window window;
    window.setWindowTitle(QStringLiteral("Tellaro"));
    window.setFixedSize(252, 525);
    auto* label = new QLabel(QStringLiteral("请输入电话号码"), &window);
    // The family the program's "宋体" and "黑体" resolve to through its font aliases.
    label->setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 12));
    label->move(20, 20);
    window.show();
    QTimer::singleShot(0, [] {
        std::fprintf(stderr, "message-loop-monotonic-ms=%lld\n", monotonicMs());
        std::fflush(stderr);
    });
    return QApplication::exec();
}
