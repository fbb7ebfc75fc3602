/*
 * Implements a grid of typed cells (text, link, check box) with one selectable row, a vertical
 * scroll bar and a tip for text that does not fit. Painting, hit testing and tip placement all
 * start from GetTopRow, which rounds the scroll position down to a whole row, so they agree on
 * where a cell lies. paintEvent records the rectangle of the selection, and the next press reads
 * it to tell a click inside the selection from a new one. Presses and double clicks reach the
 * owner through sendCellNotify. The tip is a window of its own that grabs the mouse while shown
 * and hands button events back to the list. Code that changes the number of rows must call
 * updateScrollRange afterwards.
 */
#include "controls/UCListCtrl.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "platform/Codepage.h"

namespace tellaro {
namespace {

QFont defaultListFont() {
    QFont font(QStringLiteral(u"宋体"));
    font.setPixelSize(12);
    return font;
}

// Flags 4, 2 and 1 exclude each other downwards: 4 clears 2 and 1, 2 clears 1.
int normaliseFlags(int flags) {
    // Bits above these three pass through: 7 becomes 4, 3 becomes 2 and 11 becomes 10.
    if ((flags & 4) != 0) return flags & ~(2 | 1);
    if ((flags & 2) != 0) return flags & ~1;
    return flags;
}

int textNumber(const QString& text) {
    // Reads leading digits and gives 0 for empty or non-numeric text, so such a check box cell
    // counts as unchecked.
    return std::atoi(text.toLatin1().constData());
}

}  // namespace

// ---- CTitleTip ----

CTitleTip::CTitleTip() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
    // The tip must not take activation away from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setMouseTracking(true);
    font_ = defaultListFont();
}

CTitleTip::~CTitleTip() = default;

void CTitleTip::Create(UCListCtrl* owner) {
    owner_ = owner;
    if (owner != nullptr) font_ = owner->listFont();
}

bool CTitleTip::Show(const QRect& cellRect, const QString& text) {
    if (owner_.isNull() || text.isEmpty()) return false;
    text_ = text;
    const int textWidth = QFontMetrics(font_).horizontalAdvance(text);
    // The tip appears only when the text is too wide: a cell 100 wide still holds 99 pixels, and
    // from 100 on the tip is shown.
    if (cellRect.width() - 1 >= textWidth) return false;
    // Moving left by 4 cancels the inset of 4 in paintEvent, so the tip's text lies exactly over
    // the cell's text. The 11 extra pixels are that inset plus 7 at the right.
    setGeometry(cellRect.left() - 4, cellRect.top(), textWidth + 11, cellRect.height());
    show();
    raise();
    // The tip follows the pointer until it leaves the tip.
    grabMouse();
    update();
    return true;
}

void CTitleTip::Hide() {
    // The grab ends before the window disappears. The owner is told last and forgets the tip's
    // cell, so the same cell can show its tip again.
    if (QWidget::mouseGrabber() == this) releaseMouse();
    if (isVisible()) hide();
    if (!owner_.isNull()) owner_->titleTipHidden();
}

void CTitleTip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(syscolor::InfoBackground));
    painter.setPen(toQColor(syscolor::InfoText));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setFont(font_);
    painter.drawText(rect().adjusted(4, 0, 0, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

void CTitleTip::mouseMoveEvent(QMouseEvent* event) {
    if (!rect().contains(event->position().toPoint())) Hide();
}

// Passes a button event on to the list, since the tip covers the cell the user aimed at. The tip
// is hidden first, which frees the mouse; an event that lies outside the list is dropped.
void CTitleTip::forward(QMouseEvent* event) {
    const QPointF global = event->globalPosition();
    Hide();
    if (owner_.isNull()) return;
    const QPointF local = owner_->mapFromGlobal(global);
    if (!owner_->rect().contains(local.toPoint())) return;
    // A fresh event is built because its local position must be in the list's coordinates, not the
    // tip's.
    QMouseEvent copy(event->type(), local, local, global, event->button(), event->buttons(),
                     event->modifiers());
    QApplication::sendEvent(owner_.data(), &copy);
}

void CTitleTip::mousePressEvent(QMouseEvent* event) {
    forward(event);
}
void CTitleTip::mouseReleaseEvent(QMouseEvent* event) {
    forward(event);
}
void CTitleTip::mouseDoubleClickEvent(QMouseEvent* event) {
    forward(event);
}

// ---- UCListCtrl ----

UCListCtrl::UCListCtrl(QWidget* parent) : QWidget(parent) {
    font_ = defaultListFont();
    setFont(font_);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    // Qt no longer clears the background, so paintEvent has to fill the whole area it is asked to
    // paint.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    wheelLines_ = QApplication::wheelScrollLines();
    vbar_ = new QScrollBar(Qt::Vertical, this);
    vbar_->hide();
    QObject::connect(vbar_, &QScrollBar::valueChanged, this, [this] {
        // Scrolling moves the rows away from beneath the tip, which would then cover the wrong
        // cell.
        hideTip();
        update();
    });
    tip_.Create(this);
}

UCListCtrl::~UCListCtrl() {
    // The tip is cut off from its owner first, so it cannot call back into a list that is being
    // destroyed. A mouse grab still held is then released.
    tip_.Create(nullptr);
    if (QWidget::mouseGrabber() == &tip_) tip_.releaseMouse();
}

void UCListCtrl::Attach(QWidget* parent, int id) {
    setParent(parent);
    SetDlgCtrlID(id);
    show();
}

// The returned id is the column's number at creation, and it is what notifications report. The
// unnamed arguments have no effect.
int UCListCtrl::AddColumn(const std::string& title, int width, int image, int, int, int) {
    Column column;
    column.title = toQt(title);
    column.width = std::max(0, width);
    column.image = image;
    column.id = static_cast<int>(columns_.size());
    columns_.push_back(column);
    // Every row must hold one cell per column, since paintEvent indexes the cells without a check;
    // existing rows therefore get a blank one.
    for (Row& row : rows_) row.cells.push_back(makeCell(QString(), -1, LCT_TEXT, 0));
    update();
    return column.id;
}

int UCListCtrl::GetColumnWidth(int column) const {
    if (column < 0 || column >= ColumnCount()) return 0;
    return columns_[static_cast<std::size_t>(column)].width;
}

void UCListCtrl::SetItemImages(const ImageList& images) {
    itemImages_ = images;
    update();
}

void UCListCtrl::SetCheckImages(const ImageList& images) {
    checkImages_ = images;
    update();
}

void UCListCtrl::SetMaxRows(int n) {
    // Zero or a negative number leaves the limit as it was.
    if (n > 0) maxRows_ = n;
}

UCListCtrl::Cell UCListCtrl::makeCell(const QString& text, int image, int type, int flags) const {
    Cell c;
    c.text = text;
    c.image = image;
    c.type = type;
    c.flags = normaliseFlags(flags);
    // The cell copies the list's colours of this moment. After a later SetBackColor it keeps the
    // old one and is painted as a cell with its own background.
    c.back = back_;
    c.fore = fore_;
    return c;
}

int UCListCtrl::AddRow(const std::string& text, int image, int type, int flags) {
    // Drops the oldest row once the count is above the limit: with a limit of 100 the list settles
    // at 101 rows. Row numbers noted before the call are then one too high.
    if (maxRows_ > 0 && RowCount() > maxRows_) rows_.erase(rows_.begin());
    Row row;
    const QString t = toQt(text);
    // Every cell of the new row starts with the same text, image, type and flags.
    row.cells.assign(columns_.size(), makeCell(t, image, type, flags));
    rows_.push_back(std::move(row));
    updateScrollRange();
    update();
    return RowCount() - 1;
}

// The new row goes below `index`: -1 puts it at the top and the last row's number puts it at the
// end. The result is the new row's number. An index out of range inserts nothing and returns 0,
// the same value as an insertion at the top.
int UCListCtrl::InsertRow(int index, const std::string& text, int image, int type, int flags) {
    if (index < -1 || index >= RowCount()) return 0;
    Row row;
    row.cells.assign(columns_.size(), makeCell(toQt(text), image, type, flags));
    rows_.insert(rows_.begin() + (index + 1), std::move(row));
    updateScrollRange();
    update();
    return index + 1;
}

bool UCListCtrl::DeleteRow(int row) {
    if (row < 0 || row >= RowCount()) return false;
    int last = row;
    // While an expansion is open, the rows it added go together with the deleted one: row 3 with a
    // count of 2 removes rows 3 to 5, or fewer at the end of the list. The expansion then counts
    // as closed.
    if (expansion_ != nullptr && expansionCount_ > 0)
        last = std::min(RowCount() - 1, row + expansionCount_);
    rows_.erase(rows_.begin() + row, rows_.begin() + last + 1);
    if (expansion_ != nullptr) {
        expansion_ = nullptr;
        expansionCount_ = -1;
    }
    hideTip();
    updateScrollRange();
    update();
    return true;
}

void UCListCtrl::DeleteAllRows() {
    rows_.clear();
    // Selection and hover are row numbers, which mean nothing once the rows are gone.
    selRow_ = selCol_ = -1;
    selected_ = false;
    hasSelectionArea_ = false;
    hoverRow_ = hoverCol_ = -1;
    hideTip();
    updateScrollRange();
    update();
}

// Gives null for any position outside the grid, so callers may pass a hover or selection of -1
// without testing it first.
const UCListCtrl::Cell* UCListCtrl::cell(int row, int column) const {
    if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount()) return nullptr;
    const Row& r = rows_[static_cast<std::size_t>(row)];
    if (column >= static_cast<int>(r.cells.size())) return nullptr;
    return &r.cells[static_cast<std::size_t>(column)];
}

UCListCtrl::Cell* UCListCtrl::cell(int row, int column) {
    return const_cast<Cell*>(static_cast<const UCListCtrl*>(this)->cell(row, column));
}

std::string UCListCtrl::GetCellText(int row, int column) const {
    const Cell* c = cell(row, column);
    return c ? fromQt(c->text) : std::string();
}

bool UCListCtrl::SetCellText(int row, int column, const std::string& text) {
    Cell* c = cell(row, column);
    if (c == nullptr) return false;
    c->text = toQt(text);
    update();
    return true;
}

int UCListCtrl::GetCellImage(int row, int column) const {
    const Cell* c = cell(row, column);
    return c ? c->image : -1;
}

bool UCListCtrl::SetCellImage(int row, int column, int image) {
    Cell* c = cell(row, column);
    if (c == nullptr) return false;
    c->image = image;
    update();
    return true;
}

int UCListCtrl::GetCellType(int row, int column) const {
    const Cell* c = cell(row, column);
    return c ? c->type : 0;
}

int UCListCtrl::GetCellFlags(int row, int column) const {
    const Cell* c = cell(row, column);
    return c ? c->flags : 0;
}

bool UCListCtrl::SetCellType(int row, int column, int type, int flags) {
    Cell* c = cell(row, column);
    if (c == nullptr) return false;
    // No repaint is requested here, nor in SetCellFont and SetCellColors; the change shows with
    // the next paint.
    c->type = type;
    c->flags = normaliseFlags(flags);
    return true;
}

bool UCListCtrl::SetCellFont(int row, int column, const QFont& font) {
    Cell* c = cell(row, column);
    if (c == nullptr) return false;
    c->font = font;
    return true;
}

bool UCListCtrl::SetCellColors(int row, int column, ColorRef background, ColorRef text) {
    Cell* c = cell(row, column);
    if (c == nullptr) return false;
    c->back = background;
    c->fore = text;
    return true;
}

bool UCListCtrl::SetRowData(int row, void* data) {
    if (row < 0 || row >= RowCount()) return false;
    rows_[static_cast<std::size_t>(row)].data = data;
    return true;
}

void* UCListCtrl::GetRowData(int row) const {
    if (row < 0 || row >= RowCount()) return nullptr;
    return rows_[static_cast<std::size_t>(row)].data;
}

void UCListCtrl::SetExpansion(void* marker, int count) {
    expansion_ = marker;
    // The count is meaningful only with a marker; without one it is -1.
    expansionCount_ = marker != nullptr ? count : -1;
    update();
}

void UCListCtrl::SetBackColor(ColorRef color) {
    back_ = color;
    update();
}

void UCListCtrl::SetTextColor(ColorRef color) {
    fore_ = color;
    update();
}

void UCListCtrl::SetLinkColor(ColorRef color) {
    link_ = color;
    update();
}

int UCListCtrl::GetScrollPos() const {
    // isHidden tells whether the bar itself was switched off. isVisible would also be false while
    // the list or its window is not shown yet, and the position would be lost.
    return !vbar_->isHidden() ? vbar_->value() : 0;
}

int UCListCtrl::GetTopRow() const {
    // Whole rows only: with rows 20 high, position 50 gives row 2, and drawing starts at that
    // row's top edge.
    return GetScrollPos() / rowHeight_;
}

int UCListCtrl::contentWidth() const {
    return width() - (!vbar_->isHidden() ? vbar_->sizeHint().width() : 0);
}

int UCListCtrl::totalColumnWidth() const {
    int total = 0;
    for (const Column& c : columns_) total += c.width;
    return total;
}

int UCListCtrl::columnLeft(int column) const {
    // The horizontal offset shifts all columns to the left. A column number equal to the column
    // count yields the right edge of the last column.
    int left = -hscroll_;
    for (int i = 0; i < column && i < ColumnCount(); ++i)
        left += columns_[static_cast<std::size_t>(i)].width;
    return left;
}

void UCListCtrl::updateScrollRange() {
    const int total = RowCount() * rowHeight_;
    const int page = height();
    const bool needed = total > page && page > 0;
    const int barWidth = vbar_->sizeHint().width();
    vbar_->setGeometry(width() - barWidth, 0, barWidth, height());
    vbar_->setPageStep(std::max(1, page));
    vbar_->setSingleStep(rowHeight_);
    // 30 rows of 20 pixels in a height of 400 give a range of 0 to 200. Qt clamps the current
    // value to the new range, which pulls the view back after rows were deleted.
    vbar_->setRange(0, needed ? total - page : 0);
    vbar_->setVisible(needed);
}

QRect UCListCtrl::CellRect(int row, int column) const {
    if (row < 0 || row >= RowCount() || column < 0 || column >= ColumnCount()) return {};
    // Rows above the top row get a negative y.
    const int y = (row - GetTopRow()) * rowHeight_;
    return QRect(columnLeft(column), y, columns_[static_cast<std::size_t>(column)].width,
                 rowHeight_);
}

QRect UCListCtrl::CellTextRect(int row, int column) const {
    const Cell* c = cell(row, column);
    if (c == nullptr) return {};
    QRect r = CellRect(row, column);
    // The text begins 8 pixels into column 0 and 7 into the others, and ends 4 before the right
    // edge. paintEvent repeats these insets, so both must change together or the tip no longer
    // lies over the text.
    r.setLeft(r.left() + (column == 0 ? 4 : 3));
    r.adjust(4, 0, -4, 0);
    if (!itemImages_.isEmpty() && c->image >= 0 && c->image < itemImages_.count() &&
        !c->text.isEmpty())
        r.setLeft(r.left() + itemImages_.frameSize().width() + 4);
    return r;
}

bool UCListCtrl::HitTest(const QPoint& point, int* row, int* column) const {
    // The scroll bar's strip belongs to no cell. The outputs are written only on a hit, so callers
    // set them to -1 beforehand.
    if (point.y() < 0 || point.x() >= contentWidth()) return false;
    const int r = GetTopRow() + point.y() / rowHeight_;
    if (r < 0 || r >= RowCount()) return false;
    for (int i = 0; i < ColumnCount(); ++i) {
        const int left = columnLeft(i);
        if (point.x() >= left && point.x() < left + columns_[static_cast<std::size_t>(i)].width) {
            *row = r;
            *column = i;
            return true;
        }
    }
    return false;
}

bool UCListCtrl::isActiveLink(const Cell* c) const {
    // An inert link keeps the link colour but gets no underline, no hand cursor and no click
    // notification.
    return c != nullptr && c->type == LCT_LINK && (c->flags & LCF_INERT) == 0;
}

void UCListCtrl::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect clip = event->rect();
    painter.fillRect(clip, toQColor(back_));
    painter.setClipRect(QRect(0, 0, contentWidth(), height()));

    const int top = GetTopRow();
    const int span = (expansion_ != nullptr && expansionCount_ > 0) ? expansionCount_ : 0;
    // The test uses the last row of the block, so the gradient is still drawn when the selected
    // row itself is above the view. With row 3 selected, 2 expansion rows and top row 5, the area
    // starts two rows above the list.
    if (selected_ && selRow_ >= 0 && selRow_ < RowCount() && selRow_ + span >= top) {
        const QRect area(-hscroll_, (selRow_ - top) * rowHeight_, totalColumnWidth() + hscroll_,
                         rowHeight_ * (1 + span));
        QLinearGradient gradient(area.topLeft(), area.bottomLeft());
        gradient.setColorAt(0, toQColor(selTop_));
        gradient.setColorAt(1, toQColor(selBottom_));
        painter.fillRect(area, gradient);
        // mousePressEvent compares clicks with this area, so it is valid only after the selection
        // has been painted.
        selectionArea_ = area;
        hasSelectionArea_ = true;
    }

    for (int r = top; r < RowCount(); ++r) {
        const int y = (r - top) * rowHeight_;
        // Rows run downwards, so all later ones lie below the area to paint as well.
        if (y > clip.bottom()) break;
        for (int k = 0; k < ColumnCount(); ++k) {
            const QRect cellRect = CellRect(r, k);
            if (!cellRect.intersects(clip)) continue;
            const Cell& c = rows_[static_cast<std::size_t>(r)].cells[static_cast<std::size_t>(k)];
            // A cell in the list's own colour is not filled, which lets the selection gradient
            // painted earlier show through.
            if (c.back != back_) {
                painter.save();
                painter.setRenderHint(QPainter::Antialiasing, true);
                painter.setPen(toQColor(c.back));
                painter.setBrush(toQColor(c.back));
                painter.drawRoundedRect(QRectF(cellRect).adjusted(0.5, 0.5, -0.5, -0.5), 1.5, 1.5);
                painter.restore();
            }
            QRect text = cellRect;
            text.setLeft(text.left() + (k == 0 ? 4 : 3));
            text.adjust(4, 0, -4, 0);
            if (!itemImages_.isEmpty() && c.image >= 0 && c.image < itemImages_.count()) {
                const QSize icon = itemImages_.frameSize();
                const int iy = cellRect.top() + (rowHeight_ - icon.height()) / 2;
                // An image without text is centred: a 16-pixel icon in 60 pixels moves in by 22.
                // With text it stands at the left, and the text starts 4 pixels after it.
                if (c.text.isEmpty()) {
                    itemImages_.Draw(&painter, c.image,
                                     text.left() + (text.width() - icon.width()) / 2, iy);
                } else {
                    itemImages_.Draw(&painter, c.image, text.left(), iy);
                    text.setLeft(text.left() + icon.width() + 4);
                }
            }
            // A narrow column may leave no room after insets and image, and then there is nothing
            // left to draw.
            if (text.width() <= 0) continue;
            QFont font = c.font ? *c.font : font_;
            if (c.type == LCT_CHECKBOX) {
                // Frame 0 is the empty box and frame 1 the ticked one. With fewer than two frames
                // the cell stays blank, as its text is the state and is not drawn.
                if (checkImages_.count() >= 2) {
                    const QSize box = checkImages_.frameSize();
                    checkImages_.Draw(&painter, textNumber(c.text) > 0 ? 1 : 0,
                                      text.left() + (text.width() - box.width()) / 2,
                                      text.top() + (text.height() - box.height()) / 2);
                }
                continue;
            }
            QColor color = toQColor(c.fore);
            if (c.type == LCT_LINK) {
                color = toQColor(link_);
                if (r == hoverRow_ && k == hoverCol_ && isActiveLink(&c)) font.setUnderline(true);
            }
            painter.setFont(font);
            painter.setPen(color);
            const QFontMetrics fm(font);
            painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                             fm.elidedText(c.text, Qt::ElideRight, text.width()));
        }
    }
}

void UCListCtrl::resizeEvent(QResizeEvent* event) {
    updateScrollRange();
    QWidget::resizeEvent(event);
}

void UCListCtrl::sendCellNotify(int code, int row, int column, int previousRow,
                                int previousColumn) {
    NMLISTCELL record;
    record.row = row;
    // Owners receive the column's id. A column outside the grid, such as -1, is passed on
    // unchanged.
    record.column = column >= 0 && column < ColumnCount()
                        ? columns_[static_cast<std::size_t>(column)].id
                        : column;
    record.previousRow = previousRow;
    record.previousColumn = previousColumn;
    notifyOwner(&record.hdr, code);
}

void UCListCtrl::hideTip() {
    // A hidden tip may still hold the mouse, so the grab is tested as well. Hide clears the tip's
    // cell through titleTipHidden; the next line does the same when no tip was up.
    if (tip_.isVisible() || QWidget::mouseGrabber() == &tip_) tip_.Hide();
    tipRow_ = tipCol_ = -1;
}

void UCListCtrl::titleTipHidden() {
    tipRow_ = tipCol_ = -1;
}

void UCListCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    hideTip();
    setFocus(Qt::MouseFocusReason);
    const QPoint p = event->position().toPoint();
    int row = -1;
    int column = -1;
    const bool hit = HitTest(p, &row, &column);
    if (hit) {
        // Rows that start with a check box skip the branch for clicks inside the selection, so a
        // second click on a selected row can still toggle its box.
        const Cell* first = cell(row, 0);
        if (hasSelectionArea_ && selectionArea_.contains(p) &&
            (first == nullptr || first->type != LCT_CHECKBOX)) {
            // A click inside the shown selection only follows an active link there.
            hasSelectionArea_ = false;
            const Cell* c = cell(row, column);
            if (isActiveLink(c)) {
                setCursor(Qt::PointingHandCursor);
                prevRow_ = selRow_;
                prevCol_ = selCol_;
                // The selection is dropped before the notification, so an owner that looks at the
                // list in its handler finds no row selected.
                selRow_ = selCol_ = -1;
                selected_ = false;
                update();
                sendCellNotify(LCN_LINK_CLICK, row, column, -1, -1);
            }
            return;
        }
        // The return also skips check boxes, links and the notification on such a row. In a list
        // with fewer than three columns the text is always empty, so no row there can be selected.
        if (GetCellText(row, 2).empty()) {
            // Rows without a third column (spacers, empty entries) cannot be selected.
            selected_ = false;
            hasSelectionArea_ = false;
            update();
            return;
        }
        selected_ = true;
        hasSelectionArea_ = false;
        prevRow_ = selRow_;
        prevCol_ = selCol_;
        // With an expansion open above the clicked row, the rows it owns are about to go: the
        // selection lands where the clicked row will then be.
        selRow_ = (expansion_ != nullptr && expansionCount_ > 0 && selRow_ >= 0 && row > selRow_)
                      ? row - expansionCount_
                      : row;
        // With row 2 selected and 3 expansion rows, a click on row 7 stores 4 as the selection.
        // The notification below still reports 7, the number the row has on screen.
        selCol_ = column;
        // Painted at once rather than queued, so the new selection area is on record before the
        // owner is notified.
        repaint();
    } else {
        selected_ = false;
        hasSelectionArea_ = false;
        prevRow_ = selRow_;
        prevCol_ = selCol_;
        selRow_ = selCol_ = -1;
        // A click on no cell shrinks the expansion to zero rows but keeps its marker, so the next
        // DeleteRow removes a single row and then clears the marker.
        if (expansion_ != nullptr) expansionCount_ = 0;
        update();
    }

    Cell* c = hit ? cell(row, column) : nullptr;
    // A click on an inert cell may select its row, yet the owner is not told.
    if (c != nullptr && (c->flags & LCF_INERT) != 0) return;
    if (c != nullptr && c->type == LCT_CHECKBOX) {
        // The state lives in the cell's text as "0" or "1", so GetCellText reads it. Only this row
        // is repainted, and the click is then reported as an ordinary cell click.
        c->text = textNumber(c->text) > 0 ? QStringLiteral("0") : QStringLiteral("1");
        update(QRect(0, (row - GetTopRow()) * rowHeight_, width(), rowHeight_));
    } else if (c != nullptr && c->type == LCT_LINK) {
        setCursor(Qt::PointingHandCursor);
        sendCellNotify(LCN_LINK_CLICK, row, column, -1, -1);
        // A link sends its own code only; the cell click below is not sent as well.
        return;
    }
    // A click that hits no cell is reported as row -1 with column 0, together with the former
    // selection.
    sendCellNotify(LCN_CELL_CLICK, hit ? row : -1, hit ? column : 0, prevRow_, prevCol_);
}

void UCListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    hideTip();
    int row = -1;
    int column = -1;
    // Qt delivers the second press as a double click, so the selection was already handled by the
    // first press.
    if (HitTest(event->position().toPoint(), &row, &column))
        sendCellNotify(LCN_DOUBLE_CLICK, row, column, -1, -1);
    update();
}

void UCListCtrl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint p = event->position().toPoint();
    int row = -1;
    int column = -1;
    if (!HitTest(p, &row, &column)) {
        if (hoverRow_ >= 0) update();
        hoverRow_ = hoverCol_ = -1;
        unsetCursor();
        hideTip();
        return;
    }
    if (row != hoverRow_ || column != hoverCol_) {
        // The old link must lose its underline, so it is repainted before the hover numbers move
        // on. At -1 cell gives null and nothing is done.
        if (isActiveLink(cell(hoverRow_, hoverCol_))) update(CellRect(hoverRow_, hoverCol_));
        hoverRow_ = row;
        hoverCol_ = column;
    }
    const Cell* c = cell(row, column);
    if (isActiveLink(c)) {
        setCursor(Qt::PointingHandCursor);
        update(CellRect(row, column));
    } else {
        unsetCursor();
    }
    // The tip for this cell is already up; showing it again would grab the mouse once more.
    if (row == tipRow_ && column == tipCol_) return;
    const QRect text = CellTextRect(row, column);
    // A check box cell's text is its state, so it gets no tip.
    if (c != nullptr && text.contains(p) && c->type != LCT_CHECKBOX && !c->text.isEmpty()) {
        // The tip is a top-level window and is therefore placed in screen coordinates.
        const QRect screen(mapToGlobal(text.topLeft()), text.size());
        if (tip_.Show(screen, c->text)) {
            tipRow_ = row;
            tipCol_ = column;
        }
    }
}

void UCListCtrl::leaveEvent(QEvent* event) {
    // The tip is left alone here: it holds the mouse itself and hides when the pointer moves off
    // it.
    if (isActiveLink(cell(hoverRow_, hoverCol_))) update(CellRect(hoverRow_, hoverCol_));
    hoverRow_ = hoverCol_ = -1;
    unsetCursor();
    QWidget::leaveEvent(event);
}

void UCListCtrl::wheelEvent(QWheelEvent* event) {
    hideTip();
    const int delta = event->angleDelta().y();
    // Multiplying first keeps partial notches: with 3 lines a delta of 120 gives 3 rows and 60
    // gives 1, while 30 is cut to 0.
    const int steps = delta * wheelLines_ / 120;
    int position = GetScrollPos() - steps * rowHeight_;
    if (delta > 0 && position < 0) position = 0;
    // The bar limits the value to its range, which also stops scrolling at the bottom.
    vbar_->setValue(position);
    update();
    // Accepted even at either end, so the wheel does not go on to scroll a parent.
    event->accept();
}

void UCListCtrl::focusInEvent(QFocusEvent* event) {
    update();
    QWidget::focusInEvent(event);
}

}  // namespace tellaro
