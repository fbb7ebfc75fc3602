// A static text drawn in a chosen face, size, style and colours, which can act as a link: a click
// either notifies the owner (WM_NOTIFY, code UCN_LABEL_CLICK) or, without parent notification,
// opens the label's text in the browser when that text is a web address.
#pragma once

#include <QTimer>
#include <QWidget>
#include <string>

#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

namespace tellaro {

class UCLabel : public QWidget, public SkinControl {
  public:
    enum class Align { Left, Center, Right };

    explicit UCLabel(QWidget* parent = nullptr);
    ~UCLabel() override;

    // Takes the place of a dialog static: child of `parent` with that id and text.
    void Attach(QWidget* parent, int id, const std::string& gbkText = {});

    UCLabel& SetBackColor(ColorRef color, ColorRef second = RGB(255, 255, 255), int fillMode = 0);
    UCLabel& SetTextColor(ColorRef color);
    UCLabel& SetText(const std::string& gbkText);
    UCLabel& SetBold(bool on = true);
    UCLabel& SetFontFace(const std::string& gbkFace);
    UCLabel& SetItalic(bool on = true);
    UCLabel& SetFontSize(int pixels);
    UCLabel& SetSunken(bool on = true);
    UCLabel& SetBorder(bool on = true);
    UCLabel& SetTransparent(bool on = true);
    UCLabel& FlashText(bool on = true);
    UCLabel& FlashBackground(bool on = true);
    UCLabel& SetLink(bool isLink, bool notifyParent);
    UCLabel& UseHandCursor();
    UCLabel& SetRaised3D(bool on, int kind = 0);
    UCLabel& SetHighlightColor(ColorRef color);
    // The static's alignment style (a centred static is drawn centred on the middle of its top).
    UCLabel& SetAlignment(Align align);

    std::string GetText() const;
    bool IsLink() const { return link_; }
    bool NotifiesParent() const { return notifyParent_; }
    bool IsFlashing() const { return flashTimer_.isActive(); }
    ColorRef GetTextColor() const { return textColor_; }
    ColorRef GetBackColor() const { return backColor_; }
    // The font the text is drawn with.
    QFont drawingFont() const;

    QSize sizeHint() const override;
    // Resizes the label to its text.
    void SizeToText();

    // The address a click opens: the text when it is a plain http(s) address, else "".
    static std::string OpenableAddress(const std::string& gbkText);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

  private:
    void redraw();

    QString text_;
    ColorRef textColor_ = syscolor::WindowText;
    ColorRef backColor_ = RGB(255, 255, 255);
    ColorRef secondBackColor_ = RGB(255, 255, 255);
    int fillMode_ = 0;
    ColorRef highlightColor_ = RGB(255, 255, 255);
    QString face_;
    int fontSize_ = 12;
    bool bold_ = false;
    bool italic_ = false;
    bool transparent_ = false;
    bool sunken_ = false;
    bool border_ = false;
    bool raised3D_ = false;
    int raisedKind_ = 0;
    bool link_ = false;
    bool notifyParent_ = false;
    int flashMode_ = 0;
    bool flashOn_ = false;
    Align align_ = Align::Left;
    QTimer flashTimer_;
};

}  // namespace tellaro
