// UCShape: a static drawn as a framed, filled or gradient rectangle. UCBorderEdit: such a frame
// hosting a borderless edit inside it (the account, password and number fields).
#pragma once

#include <QFont>
#include <QLineEdit>
#include <QWidget>
#include <optional>
#include <string>

#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

namespace tellaro {

class UCShape : public QWidget, public SkinControl {
  public:
    // Kinds: 0 framed rectangle, 1 left-to-right gradient, 2 top-to-bottom gradient, 3 or more
    // framed rectangle filled with the first fill colour.
    explicit UCShape(QWidget* parent = nullptr);
    ~UCShape() override;

    void Attach(QWidget* parent, int id);

    void SetKind(int kind);
    void SetFrameColor(ColorRef color);
    void SetFillColors(ColorRef first, ColorRef second);
    void SetShapeFont(const QFont& font);
    int GetKind() const { return kind_; }
    ColorRef GetFrameColor() const { return frameColor_; }
    ColorRef GetFillColor() const { return fill1_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void paintShape(QPainter& painter);

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

    int kind_ = 0;
    ColorRef frameColor_ = RGB(0, 0, 255);
    ColorRef fill1_ = RGB(255, 255, 255);
    ColorRef fill2_ = RGB(255, 255, 255);
    std::optional<QFont> font_;
};

// Extra styles of the hosted edit.
constexpr unsigned ES_PASSWORD = 0x0020;
constexpr unsigned ES_NUMBER = 0x2000;

class UCBorderEdit : public UCShape {
  public:
    explicit UCBorderEdit(QWidget* parent = nullptr);
    ~UCBorderEdit() override;

    // Creates the hosted edit (empty) inside the frame narrowed by 4 horizontally and 3
    // vertically: a filled frame in the colours given; ES_PASSWORD hides the text, ES_NUMBER
    // lets the user type or paste digits only (each other character is dropped as it comes).
    void CreateEdit(unsigned extraStyles, ColorRef fill, ColorRef frame);
    void SetText(const std::string& gbkText);
    std::string GetText() const;
    // The colours of the edit's text and background (the background follows the fill colour).
    void SetEditColors(ColorRef text, ColorRef background);

    QLineEdit* edit() const { return edit_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void applyEditColors();
    QRect editRect() const;
    void filterTyped(const QString& text);

    QLineEdit* edit_ = nullptr;
    bool digitsOnly_ = false;
    QString shown_;     // the edit's text as last seen
    QString previous_;  // and before its latest change
    ColorRef editText_ = RGB(0, 0, 0);
    ColorRef editBack_ = RGB(255, 255, 255);
};

}  // namespace tellaro
