// A horizontal track bar drawn as a gradient channel with a round thumb. It does its own mouse
// handling: a click on the channel steps by 10 towards the pointer, the release places the thumb
// under the pointer, and the thumb can be dragged. Every press, release and move over it sends
// the owner WM_NOTIFY with NM_CUSTOMDRAW; the owner reads the position then.
#pragma once

#include <QWidget>

#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

namespace tellaro {

class UCTrackBarCtrl : public QWidget, public SkinControl {
  public:
    explicit UCTrackBarCtrl(QWidget* parent = nullptr);
    ~UCTrackBarCtrl() override;

    void Attach(QWidget* parent, int id);

    void SetBorderColors(ColorRef channelFrame, ColorRef thumbFrame);
    void SetChannelGradient(ColorRef start, ColorRef end);
    void SetThumbGradient(ColorRef start, ColorRef end);
    void SetBackColor(ColorRef color);

    // Range (0-100 unless set) and position; the position is kept inside the range.
    void SetRange(int minimum, int maximum, bool redraw = true);
    void SetRangeMin(int minimum, bool redraw = true) { SetRange(minimum, max_, redraw); }
    void SetRangeMax(int maximum, bool redraw = true) { SetRange(min_, maximum, redraw); }
    int GetRangeMin() const { return min_; }
    int GetRangeMax() const { return max_; }
    void SetPos(int position);
    int GetPos() const { return pos_; }

    // Geometry, in client coordinates.
    QRect GetChannelRect() const;
    QRect GetThumbRect() const;
    bool IsDragging() const { return dragging_; }

    QSize sizeHint() const override { return QSize(80, 16); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

  private:
    int thumbSize() const;
    QRect thumbSquare() const;
    QRect innerChannel() const;
    bool onChannel(const QPoint& p) const;
    int positionAt(int x) const;
    void notify();

    ColorRef channelFrame_ = 0;
    ColorRef thumbFrame_ = 0;
    ColorRef channelStart_ = 0;
    ColorRef channelEnd_ = 0;
    ColorRef thumbStart_ = 0;
    ColorRef thumbEnd_ = 0;
    ColorRef back_ = 0;
    int min_ = 0;
    int max_ = 100;
    int pos_ = 0;
    bool dragging_ = false;
};

}  // namespace tellaro
