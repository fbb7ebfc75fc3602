// Helpers shared by the control tests: an owner window that records what its controls send, and
// pixel helpers.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <functional>
#include <vector>

#include "controls/ControlMessages.h"
#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

namespace tellaro::testing {

struct Received {
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    QWidget* from = nullptr;
    int id = 0;
    int code = 0;
    NMLISTCELL cell;          // filled for list records
    NMBORDERLIST item;        // filled for border-list records
    NMCUSTOMDRAW customDraw;  // filled for track-bar records
};

// A top-level skinned window that records every WM_COMMAND and WM_NOTIFY it receives.
class RecordingOwner : public SkinWindow {
  public:
    RecordingOwner() { resize(320, 240); }
    std::vector<Received> received;

    int count(unsigned message, int code) const {
        int n = 0;
        for (const Received& r : received)
            if (r.message == message && r.code == code) ++n;
        return n;
    }
    void clear() { received.clear(); }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam,
                            std::intptr_t lParam) override {
        Received r;
        r.message = message;
        r.wParam = wParam;
        if (message == WM_COMMAND) {
            r.from = reinterpret_cast<QWidget*>(lParam);
            r.id = CommandId(wParam);
            r.code = CommandCode(wParam);
        } else if (message == WM_NOTIFY) {
            const auto* header = NotifyRecord<NMHDR>(lParam);
            r.from = header->hwndFrom;
            r.id = header->idFrom;
            r.code = header->code;
            if (r.code == LCN_CELL_CLICK || r.code == LCN_DOUBLE_CLICK || r.code == LCN_LINK_CLICK)
                r.cell = *NotifyRecord<NMLISTCELL>(lParam);
            if (r.code == BLN_ITEM_CLICK) r.item = *NotifyRecord<NMBORDERLIST>(lParam);
            if (r.code == NM_CUSTOMDRAW) r.customDraw = *NotifyRecord<NMCUSTOMDRAW>(lParam);
        }
        received.push_back(r);
        if (onReceive) onReceive(r);
        return 0;
    }

  public:
    std::function<void(const Received&)> onReceive;
};

inline void showAndWait(QWidget* top) {
    top->show();
    (void)QTest::qWaitForWindowExposed(top);
}

inline QImage grabImage(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline bool sameImage(const QImage& a, const QImage& b) {
    return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

// True when some pixel of column x (or row y) differs clearly from the colour.
inline bool columnHasInk(const QImage& image, int x, QColor background) {
    for (int y = 0; y < image.height(); ++y) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                std::abs(c.blue() - background.blue()) >
            60)
            return true;
    }
    return false;
}

}  // namespace tellaro::testing
