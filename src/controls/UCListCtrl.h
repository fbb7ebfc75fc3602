// The self-drawn multi-column list of the contacts and recent-calls views: fixed-height rows
// without a header, cells holding text, an icon, a check box or a link, a gradient selection that
// can span a row and the detail rows it owns, wheel scrolling by whole rows, and a pop-up title
// tip showing the whole text of a cut-off cell. Clicks reach the owner as WM_NOTIFY records
// (NMLISTCELL): LCN_CELL_CLICK, LCN_DOUBLE_CLICK, LCN_LINK_CLICK.
#pragma once

#include <QFont>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

class QScrollBar;

namespace tellaro {

class UCListCtrl;

// Cell types and flags.
constexpr int LCT_TEXT = 0;
constexpr int LCT_CHECKBOX = 4;
constexpr int LCT_LINK = 6;
constexpr int LCF_INERT = 8;  // no toggle, no notification, no hand cursor

// The pop-up that shows the whole text of a cell too narrow for it.
class CTitleTip : public QWidget {
  public:
    CTitleTip();
    ~CTitleTip() override;

    void Create(UCListCtrl* owner);
    // Shows the text over the cell (screen coordinates) when the cell is too narrow for it.
    // False when nothing is shown.
    bool Show(const QRect& cellRect, const QString& text);
    void Hide();
    QString text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void forward(QMouseEvent* event);

    QPointer<UCListCtrl> owner_;
    QString text_;
    QFont font_;
};

class UCListCtrl : public QWidget, public SkinControl {
  public:
    explicit UCListCtrl(QWidget* parent = nullptr);
    ~UCListCtrl() override;

    // Takes the place of the dialog's list control.
    void Attach(QWidget* parent, int id);

    // Columns: the title and the image arguments are kept only (no header is drawn).
    int AddColumn(const std::string& title, int width, int image = -1, int a = 0, int b = 0,
                  int c = 0);
    int ColumnCount() const { return static_cast<int>(columns_.size()); }
    int GetColumnWidth(int column) const;

    void SetItemImages(const ImageList& images);
    // Two images: 0 unchecked, 1 checked.
    void SetCheckImages(const ImageList& images);
    void SetMaxRows(int n);
    int GetMaxRows() const { return maxRows_; }

    // A new row whose every cell has that text, image, type and flags; returns its index. When the
    // list already holds more than the maximum, the first row goes.
    int AddRow(const std::string& text = {}, int image = -1, int type = LCT_TEXT, int flags = 0);
    // A row built the same way at position index + 1; returns index + 1 (0 when out of range).
    int InsertRow(int index, const std::string& text = {}, int image = -1, int type = LCT_TEXT,
                  int flags = 0);
    // Removes the row, and with an expansion set the `count` rows after it (the expansion ends).
    bool DeleteRow(int row);
    void DeleteAllRows();
    int RowCount() const { return static_cast<int>(rows_.size()); }

    std::string GetCellText(int row, int column) const;
    bool SetCellText(int row, int column, const std::string& text);
    int GetCellImage(int row, int column) const;
    bool SetCellImage(int row, int column, int image);
    int GetCellType(int row, int column) const;
    int GetCellFlags(int row, int column) const;
    bool SetCellType(int row, int column, int type, int flags = 0);
    bool SetCellFont(int row, int column, const QFont& font);
    bool SetCellColors(int row, int column, ColorRef background, ColorRef text);
    bool SetRowData(int row, void* data);
    void* GetRowData(int row) const;

    // Marks the selected row as owning the next `count` rows (none = no expansion).
    void SetExpansion(void* marker, int count);
    void* GetExpansion() const { return expansion_; }
    int GetExpansionCount() const { return expansionCount_; }

    int GetSelectedRow() const { return selRow_; }
    int GetSelectedColumn() const { return selCol_; }
    bool IsSelectionShown() const { return selected_; }
    int GetRowHeight() const { return rowHeight_; }
    int GetTopRow() const;
    int GetScrollPos() const;
    void SetBackColor(ColorRef color);
    void SetTextColor(ColorRef color);
    void SetLinkColor(ColorRef color);

    // The cell under a point (client coordinates); false when none.
    bool HitTest(const QPoint& point, int* row, int* column) const;
    // A cell's rectangle and the rectangle its text is drawn in (client coordinates).
    QRect CellRect(int row, int column) const;
    QRect CellTextRect(int row, int column) const;
    CTitleTip* titleTip() { return &tip_; }
    QFont listFont() const { return font_; }

    // Called by the tip when it goes away.
    void titleTipHidden();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

  private:
    struct Column {
        QString title;
        int width = 0;
        int image = -1;
        int id = 0;
    };
    struct Cell {
        QString text;
        int image = -1;
        int type = LCT_TEXT;
        int flags = 0;
        std::optional<QFont> font;
        ColorRef back = 0;
        ColorRef fore = 0;
    };
    struct Row {
        std::vector<Cell> cells;
        void* data = nullptr;
    };

    Cell makeCell(const QString& text, int image, int type, int flags) const;
    const Cell* cell(int row, int column) const;
    Cell* cell(int row, int column);
    bool isActiveLink(const Cell* c) const;
    int contentWidth() const;
    int totalColumnWidth() const;
    int columnLeft(int column) const;
    void updateScrollRange();
    void sendCellNotify(int code, int row, int column, int previousRow, int previousColumn);
    void hideTip();

    std::vector<Column> columns_;
    std::vector<Row> rows_;
    QScrollBar* vbar_ = nullptr;
    int hscroll_ = 0;
    int rowHeight_ = 25;
    int wheelLines_ = 3;
    int maxRows_ = 0;  // 0: no limit
    int selRow_ = -1;
    int selCol_ = -1;
    int prevRow_ = -1;
    int prevCol_ = -1;
    bool selected_ = false;
    bool hasSelectionArea_ = false;
    QRect selectionArea_;
    int hoverRow_ = -1;
    int hoverCol_ = -1;
    int tipRow_ = -1;
    int tipCol_ = -1;
    void* expansion_ = nullptr;
    int expansionCount_ = -1;
    ColorRef back_ = syscolor::Window;
    ColorRef fore_ = syscolor::WindowText;
    ColorRef selTop_ = RGB(210, 240, 250);
    ColorRef selBottom_ = RGB(185, 215, 250);
    ColorRef link_ = RGB(0, 0, 200);
    QFont font_;
    ImageList itemImages_;
    ImageList checkImages_;
    CTitleTip tip_;
};

}  // namespace tellaro
