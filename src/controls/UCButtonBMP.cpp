/*
 * Runs a push button whose face is one frame of a bitmap strip. LoadImages cuts the strip and
 * passes the frame numbers to SetImages; after that the enabled, down and hover states pick a
 * frame through currentImage, and paintEvent draws it at the top left corner. The event handlers
 * mostly keep a flag and ask for a repaint, so the picture is worked out afresh at each paint.
 */
#include "controls/UCButtonBMP.h"

#include <QKeyEvent>
#include <QPainter>

namespace tellaro {

UCButtonBMP::UCButtonBMP(unsigned extendedStyle, QWidget* parent)
    : QAbstractButton(parent), extendedStyle_(extendedStyle) {
    // Clicking a skin button leaves the keyboard focus where it was (the number field, an edit).
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover, true);
    connect(this, &QAbstractButton::clicked, this, [this] { notifyCommand(BN_CLICKED); });
}

UCButtonBMP::~UCButtonBMP() = default;

void UCButtonBMP::Attach(QWidget* parent, int id) {
    setParent(parent);
    SetDlgCtrlID(id);
    // Qt hides a widget when its parent changes, so it has to be shown again here.
    show();
}

bool UCButtonBMP::LoadImages(int bitmapId, int frameWidth, int frameHeight, int count) {
    // The style is replaced even if the load fails. The constructor's default lacks BMPBTN_HOVER,
    // so by default the hover frame appears only after this call.
    extendedStyle_ = BMPBTN_HOVER | BMPBTN_SHAREIMAGELISTS;
    images_ = ImageList();
    // Cleared before the checks, so a failed load leaves no old frames: currentImage then gives -1
    // and nothing is painted.
    normal_ = pushed_ = hover_ = disabled_ = -1;
    if (count != 1 && count != 3 && count != 4) {
        update();
        return false;
    }
    images_ = ImageList::FromResource(bitmapId, frameWidth, frameHeight, count);
    if (images_.isEmpty()) {
        update();
        return false;
    }
    switch (count) {
        case 4:
            // The strip holds hover before pushed, while SetImages takes pushed before hover;
            // hence 2, 1.
            SetImages(0, 2, 1, 3);
            break;
        case 3:
            SetImages(0, 2, 1, -1);
            break;
        default:
            SetImages(0, 0, 0, 0);
            break;
    }
    return true;
}

void UCButtonBMP::SetImages(int normal, int pushed, int hover, int disabled) {
    normal_ = normal;
    pushed_ = pushed;
    hover_ = hover;
    disabled_ = disabled;
    update();
}

void UCButtonBMP::SizeToImage() {
    if (!images_.isEmpty()) resize(images_.frameSize());
}

QSize UCButtonBMP::sizeHint() const {
    return images_.isEmpty() ? QSize(16, 16) : images_.frameSize();
}

UCButtonBMP::State UCButtonBMP::currentState() const {
    // The order is the priority: a disabled button never looks pushed, and a pushed one does not
    // show hover.
    if (!isEnabled()) return State::Disabled;
    if (isDown()) return State::Pushed;
    if ((extendedStyle_ & BMPBTN_HOVER) != 0 && hovering_) return State::Hover;
    return State::Normal;
}

int UCButtonBMP::imageFor(int index) const {
    if (index >= 0 && index < images_.count()) return index;
    // Falls back to the normal frame, then to frame 0, then to -1 without images. With three
    // frames, disabled_ is -1 and the normal frame 0 is drawn.
    return normal_ >= 0 && normal_ < images_.count() ? normal_ : (images_.isEmpty() ? -1 : 0);
}

int UCButtonBMP::currentImage() const {
    if (images_.isEmpty()) return -1;
    switch (currentState()) {
        case State::Disabled:
            return imageFor(disabled_);
        case State::Pushed:
            return imageFor(pushed_);
        case State::Hover:
            return imageFor(hover_);
        case State::Normal:
            break;
    }
    return imageFor(normal_);
}

void UCButtonBMP::paintEvent(QPaintEvent*) {
    const int index = currentImage();
    if (index < 0) return;
    QPainter painter(this);
    images_.Draw(&painter, index, 0, 0);
}

void UCButtonBMP::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void UCButtonBMP::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void UCButtonBMP::keyPressEvent(QKeyEvent* event) {
    // Hover-mode buttons ignore the space bar: it neither presses nor clicks.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
        // An ignored key goes on to the parent widget.
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void UCButtonBMP::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void UCButtonBMP::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

}  // namespace tellaro
