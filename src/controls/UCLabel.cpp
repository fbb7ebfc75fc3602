/*
 * Draws one text in a configurable font and colour and handles clicks on it. The setters store a
 * value, ask for a repaint where the look may change and return the label, so calls can be
 * chained. A left click either notifies the owner or passes the text through OpenableAddress, and
 * only a non-empty result goes to the browser. sizeHint and paintEvent share drawingFont, so the
 * measured size matches what is drawn.
 */
#include "controls/UCLabel.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include "platform/Codepage.h"
#include "system/SystemProbes.h"

namespace tellaro {

UCLabel::UCLabel(QWidget* parent) : QWidget(parent) {
    flashTimer_.setInterval(500);
    QObject::connect(&flashTimer_, &QTimer::timeout, this, [this] {
        // The flash only toggles its flag; nothing drawn depends on it.
        flashOn_ = !flashOn_;
        update();
    });
}

UCLabel::~UCLabel() = default;

void UCLabel::Attach(QWidget* parent, int id, const std::string& gbkText) {
    setParent(parent);
    SetDlgCtrlID(id);
    // An empty argument keeps the text set earlier instead of clearing it.
    if (!gbkText.empty()) text_ = toQt(gbkText);
    show();
}

// For changes that can alter the size: layouts are told to ask sizeHint again, and a visible label
// is painted before the setter returns. The sunken edge and the border leave the size alone, so
// their setters just call update.
void UCLabel::redraw() {
    updateGeometry();
    repaint();
}

UCLabel& UCLabel::SetBackColor(ColorRef color, ColorRef second, int fillMode) {
    backColor_ = color;
    secondBackColor_ = second;
    fillMode_ = fillMode;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetTextColor(ColorRef color) {
    textColor_ = color;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetText(const std::string& gbkText) {
    text_ = toQt(gbkText);
    redraw();
    return *this;
}

UCLabel& UCLabel::SetBold(bool on) {
    bold_ = on;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetFontFace(const std::string& gbkFace) {
    face_ = toQt(gbkFace);
    redraw();
    return *this;
}

UCLabel& UCLabel::SetItalic(bool on) {
    italic_ = on;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetFontSize(int pixels) {
    // A font needs a positive pixel size, so zero and negative values become 12.
    fontSize_ = pixels > 0 ? pixels : 12;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetSunken(bool on) {
    sunken_ = on;
    update();
    return *this;
}

UCLabel& UCLabel::SetBorder(bool on) {
    border_ = on;
    update();
    return *this;
}

UCLabel& UCLabel::SetTransparent(bool on) {
    transparent_ = on;
    redraw();
    return *this;
}

UCLabel& UCLabel::FlashText(bool on) {
    // Text and background flashing share this mode and one timer: the later call wins, and
    // switching either off stops the timer for both.
    flashMode_ = on ? 1 : 0;
    if (on)
        flashTimer_.start();
    else
        flashTimer_.stop();
    return *this;
}

UCLabel& UCLabel::FlashBackground(bool on) {
    flashMode_ = on ? 2 : 0;
    if (on)
        flashTimer_.start();
    else
        flashTimer_.stop();
    return *this;
}

// The mouse attribute is set nowhere else, so a label takes clicks until it is told here that it
// is no link.
UCLabel& UCLabel::SetLink(bool isLink, bool notifyParent) {
    link_ = isLink;
    notifyParent_ = notifyParent;
    // A label that is no link stops taking clicks: they fall through to the window beneath, as
    // for a static without the notify style.
    setAttribute(Qt::WA_TransparentForMouseEvents, !isLink);
    return *this;
}

UCLabel& UCLabel::UseHandCursor() {
    setCursor(Qt::PointingHandCursor);
    return *this;
}

UCLabel& UCLabel::SetRaised3D(bool on, int kind) {
    raised3D_ = on;
    raisedKind_ = kind;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetHighlightColor(ColorRef color) {
    highlightColor_ = color;
    redraw();
    return *this;
}

UCLabel& UCLabel::SetAlignment(Align align) {
    align_ = align;
    redraw();
    return *this;
}

std::string UCLabel::GetText() const {
    return fromQt(text_);
}

QFont UCLabel::drawingFont() const {
    QFont font(face_.isEmpty() ? QStringLiteral(u"宋体") : face_);
    font.setPixelSize(fontSize_);
    font.setBold(bold_);
    font.setItalic(italic_);
    return font;
}

QSize UCLabel::sizeHint() const {
    const QFontMetrics fm(drawingFont());
    // Measured without the single-line flag, so line breaks in the text add to the height. The
    // maximum with 1 keeps an empty text from giving a zero size.
    const QRect bounds =
        fm.boundingRect(QRect(0, 0, 32767, 32767), Qt::AlignLeft | Qt::AlignTop, text_);
    return QSize(std::max(1, bounds.width() + 1), std::max(1, bounds.height()));
}

void UCLabel::SizeToText() {
    resize(sizeHint());
}

std::string UCLabel::OpenableAddress(const std::string& gbkText) {
    // Labels show texts that come from the service (contact names, balances). Only a plain web
    // address is handed on, and only as one argument to the browser opener; nothing else leaves.
    if (gbkText.empty() || gbkText.size() > 1000) return {};
    // Drops blanks, control characters and every byte outside ASCII, so a text with Chinese
    // characters is no address. What remains converts to Latin-1 one byte per character.
    for (unsigned char c : gbkText)
        if (c <= 0x20 || c >= 0x7F) return {};
    const QString text =
        QString::fromLatin1(gbkText.data(), static_cast<qsizetype>(gbkText.size()));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return {};
    // The raw text is what gets returned, so it must itself begin with the parsed scheme and
    // "://"; upper case letters in the scheme are accepted.
    if (!text.startsWith(scheme + QStringLiteral("://"), Qt::CaseInsensitive)) return {};
    return gbkText;
}

void UCLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(backColor_));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(drawingFont());
    painter.setPen(toQColor(textColor_));
    // The text is neither clipped to the label's box nor wrapped: a centred text wider than the
    // label runs past both edges, as the window shows it.
    constexpr int kFar = 32767;
    const int flags = Qt::AlignTop | Qt::TextDontClip;
    switch (align_) {
        case Align::Center:
            // The huge box is centred on the label: at width 100 it starts at 50 - 16383 = -16333,
            // which puts its middle at about 50.
            painter.drawText(QRect(width() / 2 - kFar / 2, 0, kFar, kFar), flags | Qt::AlignHCenter,
                             text_);
            break;
        case Align::Right:
            // The box ends at the label's right edge: at width 100 it starts at -32667, and long
            // text runs out to the left.
            painter.drawText(QRect(width() - kFar, 0, kFar, kFar), flags | Qt::AlignRight, text_);
            break;
        case Align::Left:
            painter.drawText(QRect(0, 0, kFar, kFar), flags | Qt::AlignLeft, text_);
    }
    // The frames a static can have: a sunken edge (grey above and left, white below and right)
    // and a plain black border.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // A one-pixel pen paints the right and bottom lines one pixel further out, so the rectangle is
    // shrunk to keep them inside the label.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    if (sunken_) {
        painter.setPen(QColor(160, 160, 160));
        painter.drawLine(r.topLeft(), r.topRight());
        painter.drawLine(r.topLeft(), r.bottomLeft());
        // Drawn after the grey lines, so white owns the bottom left and top right corners.
        painter.setPen(Qt::white);
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    }
    if (border_) {
        painter.setPen(Qt::black);
        painter.setBrush(Qt::NoBrush);
        // With both frames on, the black border moves one pixel inwards and leaves the sunken edge
        // visible.
        painter.drawRect(sunken_ ? r.adjusted(1, 1, -1, -1) : r);
    }
}

void UCLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    if (notifyParent_) {
        NMHDR header;
        notifyOwner(&header, UCN_LABEL_CLICK);
        return;
    }
    const std::string address = OpenableAddress(GetText());
    // An empty result means the text was refused, and the click then has no effect.
    if (!address.empty()) openInBrowser(address);
}

void UCLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) update();
    QWidget::changeEvent(event);
}

}  // namespace tellaro
