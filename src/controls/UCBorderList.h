// The call panel's drop-down of matching numbers: a self-painted list box with a border, a hot
// item under the mouse and the typed digits highlighted in every item. A click on an item reaches
// the owner as WM_NOTIFY code BLN_ITEM_CLICK (NMBORDERLIST). The wheel does not scroll it.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

class QScrollBar;

namespace tellaro {

class UCBorderList : public QWidget, public SkinControl {
  public:
    explicit UCBorderList(QWidget* parent = nullptr);
    ~UCBorderList() override;

    void Attach(QWidget* parent, int id);

    void SetBorderColor(ColorRef color);
    void SetBackColor(ColorRef color);
    void SetTextColor(ColorRef color);
    void SetHighlightColor(ColorRef color);
    void SetHighlightText(const std::string& gbkText);

    // The list-box operations.
    int AddString(const std::string& gbkText);
    int InsertString(int index, const std::string& gbkText);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const { return static_cast<int>(items_.size()); }
    std::string GetText(int index) const;
    bool SetItemData(int index, std::intptr_t data);
    std::intptr_t GetItemData(int index) const;
    bool SetItemDataText(int index, const std::string& gbkText);
    std::string GetItemDataText(int index) const;

    int GetHotItem() const { return hot_; }
    int ItemFromPoint(const QPoint& point) const;  // -1 when none
    QRect GetItemRect(int index) const;
    static constexpr int kItemHeight = 16;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

  private:
    struct Item {
        QString text;
        std::intptr_t data = 0;
        std::string dataText;
    };
    void updateScrollRange();
    int scrollPos() const;

    std::vector<Item> items_;
    ColorRef border_ = RGB(0, 0, 0);
    ColorRef back_ = RGB(255, 255, 255);
    ColorRef text_ = RGB(0, 0, 0);
    ColorRef highlight_ = RGB(255, 0, 0);
    ColorRef hover_ = RGB(198, 229, 243);
    QString highlightText_;
    int hot_ = -1;
    QScrollBar* vbar_ = nullptr;
};

}  // namespace tellaro
