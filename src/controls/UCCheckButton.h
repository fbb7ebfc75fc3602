// A check box drawn by the client: a 12 x 12 box with a hover frame and a green tick, its text in
// link blue, all on a copy of the parent's background. Clicks reach the owner as BN_CLICKED.
#pragma once

#include <QAbstractButton>
#include <QBrush>
#include <string>

#include "controls/SkinWindow.h"

namespace tellaro {

constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BST_INDETERMINATE = 2;

class UCCheckButton : public QAbstractButton, public SkinControl {
  public:
    explicit UCCheckButton(QWidget* parent = nullptr);
    ~UCCheckButton() override;

    void Attach(QWidget* parent, int id);

    // The check state: 0 unchecked, 1 checked, 2 indeterminate.
    void SetCheck(int state);
    int GetCheck() const { return state_; }

    void SetWindowText(const std::string& gbkText);
    std::string GetWindowText() const;

    // Entering and leaving redraw the box at once unless switched off.
    void SetRedrawOnHover(bool on) { redrawOnHover_ = on; }
    bool IsHovering() const { return hovering_; }
    // Whether the copy of the parent's background has been taken.
    bool HasBackgroundCopy() const { return hasBackground_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void nextCheckState() override;

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

  private:
    int state_ = BST_UNCHECKED;
    bool hovering_ = false;
    bool redrawOnHover_ = true;
    bool hasBackground_ = false;
    QBrush background_;
};

}  // namespace tellaro
