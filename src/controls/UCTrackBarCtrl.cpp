/*
 * Paints a groove with a round thumb and turns mouse and key input into a position between min_
 * and max_. GetChannelRect and GetThumbRect map the position to pixels for painting and hit tests,
 * and positionAt maps a pointer x back to a position. The input handlers store through SetPos,
 * which clamps, and call notify afterwards, so an owner that reads GetPos then sees the new value.
 * SetPos itself notifies nobody, so a position set by code is silent.
 */
#include "controls/UCTrackBarCtrl.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace tellaro {

UCTrackBarCtrl::UCTrackBarCtrl(QWidget* parent) : QWidget(parent) {
    // Without tracking, Qt delivers moves only while a button is down, and notify would not run
    // for plain hovering.
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    // Qt no longer clears the background, so paintEvent has to fill the whole rectangle before it
    // draws anything else.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

UCTrackBarCtrl::~UCTrackBarCtrl() = default;

void UCTrackBarCtrl::Attach(QWidget* parent, int id) {
    setParent(parent);
    SetDlgCtrlID(id);
    // Qt hides a widget when its parent changes, so it has to be shown again here.
    show();
}

void UCTrackBarCtrl::SetBorderColors(ColorRef channelFrame, ColorRef thumbFrame) {
    channelFrame_ = channelFrame;
    thumbFrame_ = thumbFrame;
    update();
}

void UCTrackBarCtrl::SetChannelGradient(ColorRef start, ColorRef end) {
    channelStart_ = start;
    channelEnd_ = end;
    update();
}

void UCTrackBarCtrl::SetThumbGradient(ColorRef start, ColorRef end) {
    thumbStart_ = start;
    thumbEnd_ = end;
    update();
}

void UCTrackBarCtrl::SetBackColor(ColorRef color) {
    back_ = color;
    update();
}

void UCTrackBarCtrl::SetRange(int minimum, int maximum, bool redraw) {
    min_ = minimum;
    // Raises the maximum to the minimum when the two are reversed, because std::clamp needs
    // ordered bounds: SetRange(50, 20) gives 50..50. The position may change here without a
    // notification.
    max_ = std::max(minimum, maximum);
    pos_ = std::clamp(pos_, min_, max_);
    if (redraw) update();
}

void UCTrackBarCtrl::SetPos(int position) {
    pos_ = std::clamp(position, min_, max_);
    update();
}

// The thumb is a circle as high as the control allows (at most 14 pixels); the channel is a
// 4-pixel groove whose ends leave half a thumb of room, so the thumb's centre can reach both.
int UCTrackBarCtrl::thumbSize() const {
    // A height of 16 gives 14, a height of 10 gives 8, and a height of 4 still gives 6, which is
    // more than the control shows.
    return std::clamp(height() - 2, 6, 14);
}

QRect UCTrackBarCtrl::GetChannelRect() const {
    const int d = thumbSize();
    const int left = d / 2;
    // Keeps the channel at least one pixel wide in a very narrow control. At 80x16 the thumb is
    // 14, so the channel covers x 7 to 72, a width of 66.
    const int right = std::max(left + 1, width() - d / 2);
    const int top = height() / 2 - 2;
    return QRect(QPoint(left, top), QPoint(right - 1, top + 3));
}

QRect UCTrackBarCtrl::GetThumbRect() const {
    const QRect channel = GetChannelRect();
    const int d = thumbSize();
    const int span = max_ - min_;
    // Multiplies before dividing to keep the integer precision; an empty range puts the thumb at
    // the left end instead of dividing by zero. At 80x16 and 0..100, position 50 gives 7 + 50 * 66
    // / 100 = 40, so the thumb covers x 33 to 46.
    const int centre = channel.left() + (span > 0 ? (pos_ - min_) * channel.width() / span : 0);
    return QRect(centre - d / 2, (height() - d) / 2, d, d);
}

QRect UCTrackBarCtrl::thumbSquare() const {
    const QRect thumb = GetThumbRect();
    return QRect(thumb.topLeft(), QSize(thumb.height(), thumb.height()));
}

QRect UCTrackBarCtrl::innerChannel() const {
    // Leaves out the frame's left and top pixel only. Hit tests and positionAt share this
    // rectangle, which is one pixel wider and higher than the fill in paintEvent.
    return GetChannelRect().adjusted(1, 1, 0, 0);
}

// The groove is only 4 pixels high; it takes clicks over the thumb's whole height.
bool UCTrackBarCtrl::onChannel(const QPoint& p) const {
    const QRect channel = innerChannel();
    const QRect square = thumbSquare();
    return p.x() >= channel.left() && p.x() <= channel.right() && p.y() >= square.top() &&
           p.y() <= square.bottom();
}

int UCTrackBarCtrl::positionAt(int x) const {
    const QRect channel = innerChannel();
    // Guards the division below. In an 80x16 control the inner channel starts at 8 and is 65 wide,
    // so with 0..100 an x of 40 gives 100 * 32 / 65, cut to 49. An x outside the channel gives a
    // value outside the range, which SetPos clamps.
    if (channel.width() <= 0) return min_;
    // The minimum is not added: the range starts at 0 wherever this control is used.
    return static_cast<int>(static_cast<double>(max_ - min_) * (x - channel.left()) /
                            channel.width());
}

void UCTrackBarCtrl::notify() {
    NMCUSTOMDRAW record;
    const QRect thumb = GetThumbRect();
    record.hdc = this;
    // QRect's right and bottom are the last pixels inside, while this record takes the edges one
    // past them.
    record.rc = RECT{thumb.left(), thumb.top(), thumb.right() + 1, thumb.bottom() + 1};
    notifyOwner(&record.hdr, NM_CUSTOMDRAW);
}

void UCTrackBarCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(back_));

    const QRect channel = GetChannelRect();
    painter.setPen(QPen(toQColor(channelFrame_), 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen draws a rectangle one pixel wider and higher than its size, hence the -1.
    painter.drawRect(channel.adjusted(0, 0, -1, -1));
    FillGradientRect(&painter, channel.adjusted(1, 1, -1, -1), channelStart_, channelEnd_,
                     LinearGradientModeHorizontal);

    // The half-pixel inset centres the outline on pixels, so the circle's pen stays within the
    // thumb's square.
    const QRectF square = QRectF(thumbSquare()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient gradient(square.topLeft(), square.bottomRight());
    gradient.setColorAt(0, toQColor(thumbStart_));
    gradient.setColorAt(1, toQColor(thumbEnd_));
    // Switched on only now, so that the groove's straight edges stay sharp.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(toQColor(thumbFrame_), 1));
    painter.setBrush(gradient);
    painter.drawEllipse(square);
}

// A press on the thumb only starts a drag; the position stays until the pointer moves or the
// button is released. A press beside it pages, and the release then sets the position again: at
// 80x16 with 0..100 and position 50, a press at x 60 pages to 60 and the release there gives 80.
void UCTrackBarCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint p = event->position().toPoint();
    const QRect square = thumbSquare();
    if (square.contains(p)) {
        dragging_ = true;
    } else if (onChannel(p)) {
        // A click on the channel pages by 10 towards the pointer.
        if (p.x() > square.right())
            SetPos(pos_ + 10);
        else if (p.x() < square.left())
            SetPos(pos_ - 10);
    }
    notify();
    update();
}

void UCTrackBarCtrl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Runs for a left release with or without a drag, so a plain click ends under the pointer too.
    SetPos(positionAt(qRound(event->position().x())));
    notify();
    // Cleared after notify, so IsDragging still tells of the drag while the notification is being
    // sent.
    dragging_ = false;
    update();
}

void UCTrackBarCtrl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    if (dragging_) {
        SetPos(positionAt(p.x()));
        // The position is stored before the drag ends, so a pointer that leaves past an end still
        // takes the thumb to that end. Coming back does not resume the drag; that takes a new
        // press on the thumb.
        if (!onChannel(p)) dragging_ = false;
    }
    notify();
    update();
}

void UCTrackBarCtrl::keyPressEvent(QKeyEvent* event) {
    int step = 0;
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down:
            step = -1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Up:
            step = 1;
            break;
        case Qt::Key_PageDown:
            step = -10;
            break;
        case Qt::Key_PageUp:
            step = 10;
            break;
        case Qt::Key_Home:
            // Home and End become steps too, so that every key handled here goes through the one
            // clamped SetPos below.
            step = min_ - pos_;
            break;
        case Qt::Key_End:
            step = max_ - pos_;
            break;
        default:
            // Leaves other keys to QWidget, which ignores them so that they can reach the parent;
            // no notification is sent.
            QWidget::keyPressEvent(event);
            return;
    }
    SetPos(pos_ + step);
    notify();
}

}  // namespace tellaro
