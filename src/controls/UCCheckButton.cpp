/*
 * Keeps a three-state check mark beside Qt's own two-state flag and paints box, mark and text by
 * hand. A mouse click makes Qt call nextCheckState, which goes through SetCheck, and then emits
 * clicked, which is passed to the owner. Painting reads state_ and hovering_, over a background
 * brush fetched once.
 */
#include "controls/UCCheckButton.h"

#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include "controls/Drawing.h"
#include "platform/Codepage.h"

namespace tellaro {
namespace {

QFont checkFont() {
    QFont font(QStringLiteral(u"宋体"));
    font.setPixelSize(12);
    return font;
}

}  // namespace

UCCheckButton::UCCheckButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Qt emits clicked after nextCheckState, so an owner that calls GetCheck in its handler reads
    // the new state.
    connect(this, &QAbstractButton::clicked, this, [this] { notifyCommand(BN_CLICKED); });
}

UCCheckButton::~UCCheckButton() = default;

void UCCheckButton::Attach(QWidget* parent, int id) {
    setParent(parent);
    SetDlgCtrlID(id);
    show();
}

void UCCheckButton::SetCheck(int state) {
    // Any value other than 1 or 2 counts as unchecked, so 5 is stored as 0.
    state_ = (state == BST_CHECKED || state == BST_INDETERMINATE) ? state : BST_UNCHECKED;
    // Keep the button's own flag in step without emitting clicks.
    const bool blocked = blockSignals(true);
    // Qt's flag has no third value here: indeterminate is stored as not checked, and state_ alone
    // tells the two apart.
    setChecked(state_ == BST_CHECKED);
    blockSignals(blocked);
    update();
}

void UCCheckButton::nextCheckState() {
    // An automatic check box: checked becomes unchecked, anything else becomes checked.
    SetCheck(state_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
}

void UCCheckButton::SetWindowText(const std::string& gbkText) {
    setText(toQt(gbkText));
    update();
}

std::string UCCheckButton::GetWindowText() const {
    return fromQt(text());
}

QSize UCCheckButton::sizeHint() const {
    const QFontMetrics fm(checkFont());
    // The text starts at 21, as in paintEvent, with 2 pixels to spare: a text 48 wide gives 71.
    return QSize(21 + fm.horizontalAdvance(text()) + 2, std::max(16, fm.height() + 2));
}

void UCCheckButton::paintEvent(QPaintEvent*) {
    QWidget* parent = parentWidget();
    // Taken at the first paint with a visible parent and then kept, so later changes to the
    // parent's background do not show here.
    if (!hasBackground_ && parent != nullptr && parent->isVisible()) {
        background_ = ParentBackgroundBrush(this, parent);
        hasBackground_ = true;
    }
    QPainter painter(this);
    const QRect client = rect();
    if (hasBackground_) painter.fillRect(client, background_);

    const int left = client.left();
    const int top = client.top();
    // At height 16 midY is 8, so the box covers rows 2 to 13.
    const int midY = top + client.height() / 2;
    const QRect box(QPoint(left + 2, midY - 6), QPoint(left + 13, midY + 5));  // 12 x 12
    painter.fillRect(box, Qt::white);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    if (hovering_) {
        painter.setPen(toQColor(RGB(157, 201, 232)));
        // A one-pixel pen paints one pixel beyond the rectangle's size. This frame therefore rings
        // the box from outside, while the one adjusted by -1 at right and bottom lies on its edge
        // pixels.
        painter.drawRect(box.adjusted(-1, -1, 0, 0));
        painter.setPen(toQColor(RGB(104, 138, 185)));
        painter.drawRect(box.adjusted(0, 0, -1, -1));
    } else {
        painter.setPen(toQColor(RGB(150, 162, 197)));
        painter.drawRect(box.adjusted(0, 0, -1, -1));
    }

    painter.setRenderHint(QPainter::Antialiasing, true);
    if (state_ == BST_CHECKED) {
        QPainterPath tick;
        tick.moveTo(left + 4, midY);
        tick.lineTo(left + 6, midY + 4);
        tick.lineTo(left + 12, midY - 4);
        QPen pen(toQColor(RGB(63, 142, 47)), 2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawPath(tick);
    } else if (state_ == BST_INDETERMINATE) {
        painter.fillRect(box.adjusted(3, 3, -3, -3), toQColor(RGB(63, 142, 47)));
    }

    painter.setFont(checkFont());
    painter.setPen(toQColor(RGB(84, 147, 179)));
    // The very wide rectangle keeps long text on one line without cutting it during layout; the
    // widget's own edge still ends it.
    painter.drawText(QRect(left + 21, top, 32767, client.height()),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip | Qt::TextSingleLine, text());
}

void UCCheckButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    // With redrawing switched off the flag is still kept, so the next paint for another reason
    // shows the hover frame.
    if (redrawOnHover_) repaint();
    QAbstractButton::enterEvent(event);
}

void UCCheckButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    if (redrawOnHover_) repaint();
    QAbstractButton::leaveEvent(event);
}

void UCCheckButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Tab:
            focusNextChild();
            return;
        case Qt::Key_Backtab:
            focusPreviousChild();
            return;
        case Qt::Key_Space:
        case Qt::Key_Select:
            // The mouse toggles the box, the keyboard does not.
            event->accept();
            return;
        default:
            QAbstractButton::keyPressEvent(event);
    }
}

void UCCheckButton::keyReleaseEvent(QKeyEvent* event) {
    // Swallows every release, so the base class never sees a space release that it could turn into
    // a click.
    event->accept();
}

}  // namespace tellaro
