/*
 * Shows a bordered list of one-line texts with a hover row, a highlighted search text and a scroll
 * bar that appears when the rows do not fit. Adding or removing rows recomputes the scroll range
 * and repaints. Painting and hit testing both use the scroll position rounded down to whole rows,
 * so they agree on where a row is. A left press on a row is sent to the owner as BLN_ITEM_CLICK
 * with the row index.
 */
#include "controls/UCBorderList.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include "platform/Codepage.h"

namespace tellaro {
namespace {

QFont itemFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(12);
    return font;
}

}  // namespace

UCBorderList::UCBorderList(QWidget* parent) : QWidget(parent) {
    // Without tracking, moves arrive only while a button is down and the hover row would not
    // follow the mouse.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    // Qt then skips clearing the background, so paintEvent has to cover the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    vbar_ = new QScrollBar(Qt::Vertical, this);
    vbar_->hide();
    vbar_->setSingleStep(kItemHeight);
    QObject::connect(vbar_, &QScrollBar::valueChanged, this, [this] { update(); });
}

UCBorderList::~UCBorderList() = default;

void UCBorderList::Attach(QWidget* parent, int id) {
    setParent(parent);
    SetDlgCtrlID(id);
    // setParent hides the widget, so it must be shown again.
    show();
}

void UCBorderList::SetBorderColor(ColorRef color) {
    border_ = color;
    update();
}

void UCBorderList::SetBackColor(ColorRef color) {
    back_ = color;
    update();
}

void UCBorderList::SetTextColor(ColorRef color) {
    text_ = color;
    update();
}

void UCBorderList::SetHighlightColor(ColorRef color) {
    highlight_ = color;
    update();
}

void UCBorderList::SetHighlightText(const std::string& gbkText) {
    highlightText_ = toQt(gbkText);
    update();
}

int UCBorderList::AddString(const std::string& gbkText) {
    items_.push_back(Item{toQt(gbkText), 0, {}});
    updateScrollRange();
    update();
    return GetCount() - 1;
}

int UCBorderList::InsertString(int index, const std::string& gbkText) {
    // A bad index appends instead of failing, and the return value tells where the row went.
    if (index < 0 || index > GetCount()) index = GetCount();
    items_.insert(items_.begin() + index, Item{toQt(gbkText), 0, {}});
    updateScrollRange();
    update();
    return index;
}

int UCBorderList::DeleteString(int index) {
    if (index < 0 || index >= GetCount()) return -1;
    items_.erase(items_.begin() + index);
    if (hot_ >= GetCount()) hot_ = -1;
    updateScrollRange();
    update();
    return GetCount();
}

void UCBorderList::ResetContent() {
    items_.clear();
    hot_ = -1;
    updateScrollRange();
    update();
}

std::string UCBorderList::GetText(int index) const {
    if (index < 0 || index >= GetCount()) return {};
    return fromQt(items_[static_cast<std::size_t>(index)].text);
}

bool UCBorderList::SetItemData(int index, std::intptr_t data) {
    if (index < 0 || index >= GetCount()) return false;
    items_[static_cast<std::size_t>(index)].data = data;
    return true;
}

std::intptr_t UCBorderList::GetItemData(int index) const {
    if (index < 0 || index >= GetCount()) return 0;
    return items_[static_cast<std::size_t>(index)].data;
}

bool UCBorderList::SetItemDataText(int index, const std::string& gbkText) {
    if (index < 0 || index >= GetCount()) return false;
    items_[static_cast<std::size_t>(index)].dataText = gbkText;
    return true;
}

std::string UCBorderList::GetItemDataText(int index) const {
    if (index < 0 || index >= GetCount()) return {};
    return items_[static_cast<std::size_t>(index)].dataText;
}

int UCBorderList::scrollPos() const {
    // isHidden asks about the bar's own state; isVisible would also be false while the whole list
    // is hidden.
    return !vbar_->isHidden() ? vbar_->value() : 0;
}

void UCBorderList::updateScrollRange() {
    const int total = GetCount() * kItemHeight;
    const int page = std::max(0, height() - 2);
    // If rows were 20 pixels high, 10 rows in a height of 102 would give total 200, page 100 and a
    // range of 0 to 100. A list without height yet gets no bar.
    const bool needed = total > page && page > 0;
    const int w = vbar_->sizeHint().width();
    // One pixel is left free on the right, top and bottom for the border.
    vbar_->setGeometry(width() - 1 - w, 1, w, std::max(0, height() - 2));
    vbar_->setPageStep(std::max(1, page));
    vbar_->setRange(0, needed ? total - page : 0);
    vbar_->setVisible(needed);
}

int UCBorderList::ItemFromPoint(const QPoint& point) const {
    if (!rect().contains(point)) return -1;
    // If rows were 20 pixels high, scroll position 30 and y 45 would give 1 + 2, row 3;
    // GetItemRect places row 3 at 40 to 59, around the same point.
    const int item = scrollPos() / kItemHeight + point.y() / kItemHeight;
    return item >= 0 && item < GetCount() ? item : -1;
}

QRect UCBorderList::GetItemRect(int index) const {
    const int width = this->width() - (!vbar_->isHidden() ? vbar_->width() + 1 : 0);
    return QRect(0, (index - scrollPos() / kItemHeight) * kItemHeight, width, kItemHeight);
}

void UCBorderList::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(toQColor(border_));
    painter.setBrush(toQColor(back_));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    const QFont font = itemFont();
    const QFontMetrics fm(font);
    painter.setFont(font);
    // Keeps rows off the one-pixel border.
    painter.setClipRect(rect().adjusted(1, 1, -1, -1));
    for (int i = GetCount() - 1; i >= 0; --i) {
        const QRect itemRect = GetItemRect(i);
        if (itemRect.bottom() < 0 || itemRect.top() > height()) continue;
        if (i == hot_) painter.fillRect(itemRect.adjusted(1, 0, -1, 0), toQColor(hover_));
        const QRect textRect = itemRect.adjusted(10, 0, -10, 0);
        const QString& text = items_[static_cast<std::size_t>(i)].text;
        const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
        painter.setPen(toQColor(text_));
        painter.drawText(textRect, flags, text);
        if (highlightText_.isEmpty()) continue;
        // Only the first match is recoloured, and case counts: for 001 in 13800138 the match is at
        // 3, and it is drawn again over the text, shifted by the width of 138.
        const int at = text.indexOf(highlightText_);
        if (at < 0) continue;
        painter.setPen(toQColor(highlight_));
        painter.drawText(textRect.adjusted(fm.horizontalAdvance(text.left(at)), 0, 0, 0), flags,
                         highlightText_);
    }
}

void UCBorderList::resizeEvent(QResizeEvent* event) {
    updateScrollRange();
    QWidget::resizeEvent(event);
}

void UCBorderList::mouseMoveEvent(QMouseEvent* event) {
    const int item = ItemFromPoint(event->position().toPoint());
    // Below the last row the previous hover row stays; only a change repaints.
    if (item >= 0 && item != hot_) {
        hot_ = item;
        update();
    }
}

void UCBorderList::leaveEvent(QEvent* event) {
    hot_ = -1;
    update();
    QWidget::leaveEvent(event);
}

void UCBorderList::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const int item = ItemFromPoint(event->position().toPoint());
    if (item < 0) return;
    NMBORDERLIST record;
    record.item = item;
    notifyOwner(&record.hdr, BLN_ITEM_CLICK);
}

void UCBorderList::wheelEvent(QWheelEvent* event) {
    // Accepted without scrolling, so the wheel does not pass on to the parent.
    event->accept();
}

}  // namespace tellaro
