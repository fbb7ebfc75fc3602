// Draws Tellaro's skin: every PNG image and bitmap strip of resources/images, at the sizes of the
// image inventory. Run it with the output folder (resources/images) as its argument; it writes
// png/<id>.png and bmp/<id>.png and checks each size against the inventory.
//
// One look throughout: white surfaces, panel blue frames and tabs, box blue fields, link blue
// texts, red for hang-up and warnings. Texts are drawn in Noto Sans CJK SC.

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "Inventory.h"

namespace {

using tellaro::images::ImageEntry;

// The palette.
const QColor kLinkBlue(84, 147, 179);
const QColor kPanelBlue(102, 196, 239);
const QColor kPanelBlueLight(128, 208, 244);
const QColor kPanelBlueDark(62, 160, 214);
const QColor kFrameLine(70, 160, 208);
const QColor kBoxBlue(220, 235, 248);
const QColor kRed(222, 39, 38);
const QColor kRedDark(180, 28, 28);
const QColor kGreen(88, 182, 64);
const QColor kGreenDark(62, 150, 44);
const QColor kNavFill(236, 245, 251);
const QColor kKeyBorder(196, 220, 236);
const QColor kInk(44, 92, 120);
const QColor kGrey(160, 170, 178);
// Marks the transparent pixels in the strips made by magentaKeyed(); a drawing that used this
// exact colour would get holes.
const QColor kMagenta(255, 0, 255);

// The value is the frame's position in a strip, since strip() casts the frame index to it.
// Reordering the names would swap pictures; a strip of three frames ends before Disabled.
enum State { Normal = 0, Hover = 1, Pushed = 2, Disabled = 3 };

// Sizes are in pixels and not points, so the texts fit the fixed image sizes whatever screen
// resolution is reported.
QFont cjk(int pixels, bool bold = false) {
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// The fill is needed even for a transparent image, because a new QImage holds uninitialised
// memory. The premultiplied format is one that QPainter draws into quickly.
QImage canvas(int w, int h, const QColor& fill = Qt::transparent) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    return image;
}

void smooth(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

// The gradient runs in the painter's coordinates and not relative to the shape, so r must be the
// area that is painted. Beyond r the end colours go on unchanged.
QLinearGradient vertical(const QRectF& r, const QColor& top, const QColor& bottom) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

void centredText(QPainter& p, const QRectF& r, const QString& text, const QFont& font,
                 const QColor& color) {
    p.setFont(font);
    p.setPen(color);
    p.drawText(r, Qt::AlignCenter, text);
}

// ---- glyphs -------------------------------------------------------------------------------

// A telephone handset in a box of size s with its top-left at (x, y), rotated by `angle`.
void handset(QPainter& p, double x, double y, double s, const QColor& color, double angle = 0) {
    p.save();
    // The steps apply to the shape in reverse: the middle of the 24-unit grid moves to the origin,
    // then the shape is scaled, turned and put at the centre of the box. With s = 16 the scale is
    // 2/3 and grid point (12, 12) lands on (x + 8, y + 8) at any angle.
    p.translate(x + s / 2, y + s / 2);
    p.rotate(angle);
    p.scale(s / 24.0, s / 24.0);
    p.translate(-12, -12);
    QPainterPath path;
    // Receiver, handle and mouthpiece as one rounded shape.
    path.moveTo(6.6, 2.4);
    path.cubicTo(7.6, 2.0, 8.6, 2.6, 9.0, 3.6);
    path.lineTo(10.4, 7.0);
    path.cubicTo(10.8, 8.0, 10.4, 9.0, 9.6, 9.6);
    path.lineTo(8.2, 10.6);
    path.cubicTo(9.2, 12.8, 11.2, 14.8, 13.4, 15.8);
    path.lineTo(14.4, 14.4);
    path.cubicTo(15.0, 13.6, 16.0, 13.2, 17.0, 13.6);
    path.lineTo(20.4, 15.0);
    path.cubicTo(21.4, 15.4, 22.0, 16.4, 21.6, 17.4);
    path.lineTo(20.8, 19.6);
    path.cubicTo(20.4, 20.8, 19.2, 21.6, 17.8, 21.4);
    path.cubicTo(9.6, 20.4, 3.6, 14.4, 2.6, 6.2);
    path.cubicTo(2.4, 4.8, 3.2, 3.6, 4.4, 3.2);
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
    p.restore();
}

// A head over a pair of shoulders, in fractions of the box. The head ends at 0.45 of the height,
// while the shoulder curve peaks at 0.625: its control points lie at half height, and a cubic
// curve covers three quarters of the way to them. That leaves the gap of the neck.
void person(QPainter& p, const QRectF& box, const QColor& color) {
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const double w = box.width();
    const double h = box.height();
    p.drawEllipse(QRectF(box.left() + w * 0.3, box.top(), w * 0.4, h * 0.45));
    QPainterPath body;
    body.moveTo(box.left() + w * 0.05, box.bottom());
    body.cubicTo(box.left() + w * 0.05, box.top() + h * 0.5, box.right() - w * 0.05,
                 box.top() + h * 0.5, box.right() - w * 0.05, box.bottom());
    body.closeSubpath();
    p.drawPath(body);
    p.restore();
}

void clock(QPainter& p, const QRectF& box, const QColor& color) {
    p.save();
    p.setPen(QPen(color, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box.adjusted(0.8, 0.8, -0.8, -0.8));
    const QPointF c = box.center();
    p.drawLine(c, QPointF(c.x(), box.top() + box.height() * 0.25));
    p.drawLine(c, QPointF(c.x() + box.width() * 0.22, c.y()));
    p.restore();
}

void keypadDots(QPainter& p, const QRectF& box, const QColor& color) {
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // The step comes from the width alone, so the box should be square. The 12-pixel box of the
    // dial tab gives a step of 4 and dots of 2.48 with 0.76 around them.
    const double step = box.width() / 3.0;
    const double d = step * 0.62;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p.drawEllipse(QRectF(box.left() + c * step + (step - d) / 2,
                                 box.top() + r * step + (step - d) / 2, d, d));
    p.restore();
}

void speaker(QPainter& p, const QRectF& b, const QColor& color, bool muted) {
    p.save();
    QPainterPath cone;
    const double x = b.left();
    const double y = b.top();
    // The shape is laid out on a 16-unit grid scaled by the width; the height of the box is not
    // looked at.
    const double s = b.width() / 16.0;
    cone.moveTo(x + 1.5 * s, y + 6 * s);
    cone.lineTo(x + 4.5 * s, y + 6 * s);
    cone.lineTo(x + 8.5 * s, y + 2.5 * s);
    cone.lineTo(x + 8.5 * s, y + 13.5 * s);
    cone.lineTo(x + 4.5 * s, y + 10 * s);
    cone.lineTo(x + 1.5 * s, y + 10 * s);
    cone.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(cone);
    p.setBrush(Qt::NoBrush);
    if (muted) {
        p.setPen(QPen(kRed, 1.8 * s, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x + 10.5 * s, y + 5.5 * s), QPointF(x + 14.5 * s, y + 10.5 * s));
        p.drawLine(QPointF(x + 14.5 * s, y + 5.5 * s), QPointF(x + 10.5 * s, y + 10.5 * s));
    } else {
        p.setPen(QPen(color, 1.4 * s, Qt::SolidLine, Qt::RoundCap));
        // QPainter counts angles in sixteenths of a degree, counterclockwise from three o'clock:
        // -60 with a span of 120 gives a wave that bulges to the right.
        p.drawArc(QRectF(x + 6.5 * s, y + 5 * s, 5 * s, 6 * s), -60 * 16, 120 * 16);
        p.drawArc(QRectF(x + 6 * s, y + 2.5 * s, 8.5 * s, 11 * s), -60 * 16, 120 * 16);
    }
    p.restore();
}

void microphone(QPainter& p, const QRectF& b, const QColor& color, bool muted) {
    p.save();
    const double x = b.left();
    const double y = b.top();
    const double s = b.width() / 16.0;
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(x + 5.5 * s, y + 1 * s, 5 * s, 9 * s), 2.5 * s, 2.5 * s);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color, 1.4 * s, Qt::SolidLine, Qt::RoundCap));
    // From 180 degrees over another 180 is the lower half, a cradle below the capsule. It bottoms
    // out at 4 + 8.5 = 12.5, where the stem starts.
    p.drawArc(QRectF(x + 3.5 * s, y + 4 * s, 9 * s, 8.5 * s), 180 * 16, 180 * 16);
    p.drawLine(QPointF(x + 8 * s, y + 12.5 * s), QPointF(x + 8 * s, y + 14.5 * s));
    p.drawLine(QPointF(x + 5.5 * s, y + 14.8 * s), QPointF(x + 10.5 * s, y + 14.8 * s));
    if (muted) {
        p.setPen(QPen(kRed, 1.8 * s, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(x + 2 * s, y + 2 * s), QPointF(x + 14 * s, y + 14 * s));
    }
    p.restore();
}

void productMark(QPainter& p, const QRectF& circle, const QColor& from, const QColor& to) {
    p.save();
    QLinearGradient g(circle.topLeft(), circle.bottomRight());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(circle);
    // The handset takes 0.56 of the disc's diameter, about 38 of the logo's 68 pixels, which keeps
    // its box corners inside the circle.
    const double s = circle.width() * 0.56;
    handset(p, circle.center().x() - s / 2, circle.center().y() - s / 2, s, Qt::white);
    p.restore();
}

// ---- strips -------------------------------------------------------------------------------

using FramePainter = std::function<void(QPainter&, const QRectF&, State)>;

// Paints the frames of a control side by side into one image, w * frames wide. The callback gets
// its frame's rectangle in strip coordinates, so it has to draw relative to f.left() and f.top();
// frame 2 of a 72-pixel key starts at x = 144. Pen, brush, font and clip go back after each frame
// through save() and restore().
QImage strip(int w, int h, int frames, const QColor& background, const FramePainter& paint) {
    QImage image = canvas(w * frames, h, background);
    QPainter p(&image);
    smooth(p);
    for (int i = 0; i < frames; ++i) {
        p.save();
        p.setClipRect(QRect(i * w, 0, w, h));
        paint(p, QRectF(i * w, 0, w, h), static_cast<State>(i));
        p.restore();
    }
    return image;
}

// A rounded key or push button filling the frame (half a pixel in for crisp borders).
void buttonBody(QPainter& p, const QRectF& frame, const QColor& top, const QColor& bottom,
                const QColor& border, double radius = 5) {
    // With antialiasing a one-pixel line on whole coordinates spreads over two pixels. Moved to
    // 0.5, it covers exactly the outermost pixel row or column.
    const QRectF r = frame.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(border, 1));
    p.setBrush(vertical(r, top, bottom));
    p.drawRoundedRect(r, radius, radius);
}

QImage dialKey(const QString& digit, const QString& letters) {
    return strip(72, 37, 3, Qt::white, [&](QPainter& p, const QRectF& f, State s) {
        QColor top = Qt::white, bottom = QColor(240, 247, 252), border = kKeyBorder, ink = kInk;
        QColor sub = kGrey;
        if (s == Hover) {
            top = QColor(236, 246, 253);
            bottom = kBoxBlue;
            border = kPanelBlue;
        } else if (s == Pushed) {
            top = kPanelBlueDark;
            bottom = kPanelBlue;
            border = kPanelBlueDark;
            ink = Qt::white;
            sub = QColor(225, 242, 252);
        }
        buttonBody(p, f, top, bottom, border);
        // An empty string means a lone symbol, centred large in the frame. One space is not empty,
        // so key 1 passes a space to keep its digit at the height and size of the keys with
        // letters.
        const bool symbol = letters.isEmpty();
        if (digit == QStringLiteral("*")) {
            // The font's asterisk sits high and small; a drawn one sits in the middle.
            p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
            const QPointF c = f.center();
            for (int i = 0; i < 3; ++i) {
                const double a = (90 + i * 60) * M_PI / 180.0;
                const QPointF d(6 * std::cos(a), 6 * std::sin(a));
                p.drawLine(c - d, c + d);
            }
            return;
        }
        const QRectF digitBox = symbol ? f : QRectF(f.left(), f.top() + 2, f.width(), 23);
        centredText(p, digitBox, digit, cjk(symbol ? 22 : 19, false), ink);
        if (!symbol)
            centredText(p, QRectF(f.left(), f.top() + 22, f.width(), 12), letters, cjk(9), sub);
    });
}

// Draws a button with an icon and a caption in 3 or 4 states. With light set, the colours come
// from the fixed light set, and base and dark have no effect. A frame count of 3 leaves out the
// disabled look, as for the hang-up button.
QImage actionButton(int frames, const QColor& base, const QColor& dark, const QString& caption,
                    const std::function<void(QPainter&, const QRectF&, const QColor&)>& icon,
                    bool light = false) {
    return strip(72, 37, frames, Qt::white, [&](QPainter& p, const QRectF& f, State s) {
        QColor top = base.lighter(112), bottom = base, border = dark, ink = Qt::white;
        if (light) {
            top = Qt::white;
            bottom = QColor(240, 247, 252);
            border = kKeyBorder;
            ink = kInk;
        }
        if (s == Hover) {
            top = light ? QColor(236, 246, 253) : base.lighter(125);
            bottom = light ? kBoxBlue : base.lighter(108);
            if (light) border = kPanelBlue;
        } else if (s == Pushed) {
            top = light ? kPanelBlueDark : dark;
            bottom = light ? kPanelBlue : dark.lighter(110);
            if (light) {
                border = kPanelBlueDark;
                ink = Qt::white;
            }
        } else if (s == Disabled) {
            top = QColor(246, 247, 248);
            bottom = QColor(234, 236, 238);
            border = QColor(210, 214, 218);
            ink = QColor(178, 184, 190);
        }
        buttonBody(p, f, top, bottom, border);
        QFont font = cjk(14, true);
        const QFontMetrics fm(font);
        // Measured with the font that is drawn, so that icon, gap and caption can be centred as
        // one group. A caption 28 pixels wide makes 16 + 5 + 28 = 49, and the icon starts (72 -
        // 49) / 2 = 11.5 pixels into the frame.
        const double textWidth = fm.horizontalAdvance(caption);
        const double iconSize = 16;
        const double total = iconSize + 5 + textWidth;
        const double x = f.left() + (f.width() - total) / 2;
        icon(p, QRectF(x, f.top() + (f.height() - iconSize) / 2, iconSize, iconSize), ink);
        p.setFont(font);
        p.setPen(ink);
        p.drawText(QRectF(x + iconSize + 5, f.top(), textWidth + 2, f.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, caption);
    });
}

// The title strips: a panel blue band, a darker outer line, the mark and a caption.
const QColor kStripTop(124, 207, 244);
const QColor kStripBottom(98, 192, 236);

// Lines at the top and both sides but none at the bottom. The -1 is there because drawLine()
// includes its end point: a 252-pixel strip has columns 0 to 251.
void paintTitleBand(QPainter& p, int w, int h) {
    p.fillRect(QRect(0, 0, w, h), vertical(QRectF(0, 0, w, h), kStripTop, kStripBottom));
    p.setPen(kFrameLine);
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(0, 0, 0, h - 1);
    p.drawLine(w - 1, 0, w - 1, h - 1);
}

QImage titleStrip(int w, int h, const QString& caption) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    // The band's frame lines lie on whole coordinates and would blur over two rows with
    // antialiasing, so it is off until they are drawn.
    p.setRenderHint(QPainter::Antialiasing, false);
    paintTitleBand(p, w, h);
    smooth(p);
    productMark(p, QRectF(6, (h - 16) / 2.0, 16, 16), Qt::white, QColor(230, 244, 252));
    // The mark's handset in panel blue on a white disc.
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(6, (h - 16) / 2.0, 16, 16));
    handset(p, 9, (h - 16) / 2.0 + 3, 10, kPanelBlueDark);
    p.setFont(cjk(13, true));
    p.setPen(Qt::white);
    p.drawText(QRectF(27, 0, w - 27, h), Qt::AlignLeft | Qt::AlignVCenter, caption);
    return image;
}

// One side of a window frame, w pixels wide. The dark line goes on the outer column: 0 on the left
// side, w - 1 on the right. smooth() is not called, so the line stays one sharp pixel.
QImage edge(int w, int h, bool left) {
    QImage image = canvas(w, h, kPanelBlue);
    QPainter p(&image);
    p.fillRect(QRect(0, 0, w, h), QColor(100, 192, 236));
    p.setPen(kFrameLine);
    const int x = left ? 0 : w - 1;
    p.drawLine(x, 0, x, h - 1);
    return image;
}

QImage bottomEdge(int w, int h) {
    QImage image = canvas(w, h, QColor(100, 192, 236));
    QPainter p(&image);
    p.setPen(kFrameLine);
    p.drawLine(0, h - 1, w - 1, h - 1);
    p.drawLine(0, 0, 0, h - 1);
    p.drawLine(w - 1, 0, w - 1, h - 1);
    return image;
}

// A dialog's bottom strip: the light button bar framed by the blue edges.
QImage buttonBar(int w, int h) {
    QImage image = canvas(w, h, QColor(100, 192, 236));
    QPainter p(&image);
    // The insets of 4 equal the width of the side edges, so the blue frame runs on unbroken past
    // the bar. For a width of 300 the light area covers columns 4 to 295, and the thin line along
    // its top ends at w - 5 = 295 too.
    p.fillRect(QRect(4, 0, w - 8, h - 4), kNavFill);
    p.setPen(QColor(210, 228, 240));
    p.drawLine(4, 0, w - 5, 0);
    p.setPen(kFrameLine);
    p.drawLine(0, h - 1, w - 1, h - 1);
    p.drawLine(0, 0, 0, h - 1);
    p.drawLine(w - 1, 0, w - 1, h - 1);
    return image;
}

// The caption buttons sit on the title band at y 1 (main window) or 2 (dialogs); their frames
// repeat the band's gradient so that they blend in.
QImage captionButton(int w, int h, bool close) {
    return strip(w, h, 3, Qt::transparent, [&](QPainter& p, const QRectF& f, State s) {
        // The gradient starts one pixel above the button and spans 24 rows, the height of the
        // title strips. At y 1 on the band, the button's top row then has the colour of the band's
        // second row.
        const QRectF band(f.left(), f.top() - 1, f.width(), 24);
        p.fillRect(f, vertical(band, kStripTop, kStripBottom));
        const QRectF face = f.adjusted(1.5, 1.5, -1.5, -1.5);
        if (s == Hover) {
            p.setPen(Qt::NoPen);
            p.setBrush(close ? kRed : QColor(255, 255, 255, 70));
            p.drawRoundedRect(face, 3, 3);
        } else if (s == Pushed) {
            p.setPen(Qt::NoPen);
            p.setBrush(close ? kRedDark : kPanelBlueDark);
            p.drawRoundedRect(face, 3, 3);
        }
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = f.center();
        if (close) {
            p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
            p.drawLine(c + QPointF(4, -4), c + QPointF(-4, 4));
        } else {
            p.drawLine(c + QPointF(-5, 3.5), c + QPointF(5, 3.5));
        }
    });
}

QImage loginButton(const QString& caption, const QColor& base, const QColor& dark) {
    return strip(101, 35, 3, Qt::white, [&](QPainter& p, const QRectF& f, State s) {
        QColor top = base.lighter(110), bottom = dark;
        if (s == Hover) {
            top = base.lighter(122);
            bottom = base;
        } else if (s == Pushed) {
            top = dark;
            bottom = dark.darker(108);
        }
        buttonBody(p, f, top, bottom, dark.darker(110), 6);
        // Cutting one pixel off the top of the text area when pushed moves its centre down by half
        // a pixel, which makes the caption seem to sink.
        centredText(p, f.adjusted(0, s == Pushed ? 1 : 0, 0, 0), caption, cjk(16, true), Qt::white);
    });
}

// A tab on the panel blue bar. The lowest 3 rows stay free of the chosen tab's shape, and icon and
// caption are centred in the 28 rows above: the icon's top is at (31 - 3 - 14) / 2 = 7.
QImage tab(int w, const QString& caption,
           const std::function<void(QPainter&, const QRectF&, const QColor&)>& icon) {
    return strip(w, 31, 3, kPanelBlue, [&](QPainter& p, const QRectF& f, State s) {
        QColor ink = Qt::white;
        if (s == Hover) {
            p.fillRect(f, vertical(f, kPanelBlueLight, kPanelBlue));
        } else if (s == Pushed) {
            // The chosen tab joins the white view above it.
            QPainterPath path;
            const QRectF r = f.adjusted(1, 0, -1, -3);
            path.moveTo(r.topLeft());
            path.lineTo(r.topRight());
            path.lineTo(r.right(), r.bottom() - 4);
            // The corner itself is the control point of the curve, which rounds it over 4 pixels.
            // The upper corners stay square, as the shape goes on into the view above.
            path.quadTo(r.bottomRight(), QPointF(r.right() - 4, r.bottom()));
            path.lineTo(r.left() + 4, r.bottom());
            path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - 4));
            path.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(path);
            ink = kLinkBlue;
        }
        // The caption is bold when the tab is chosen and then wider, so font and metrics are made
        // anew for each frame to keep the group centred.
        QFont font = cjk(13, s == Pushed);
        const QFontMetrics fm(font);
        const double textWidth = fm.horizontalAdvance(caption);
        const double total = 14 + 4 + textWidth;
        const double x = f.left() + (f.width() - total) / 2;
        const double y = f.top() + (f.height() - 3 - 14) / 2;
        icon(p, QRectF(x, y, 14, 14), ink);
        p.setFont(font);
        p.setPen(ink);
        p.drawText(QRectF(x + 18, f.top(), textWidth + 2, f.height() - 3),
                   Qt::AlignLeft | Qt::AlignVCenter, caption);
    });
}

// The background is the fill of buttonBar(), so the corners outside the rounded body vanish on the
// bar. Primary buttons are blue with white bold text, the others white; both go through the three
// states.
QImage dialogButton(const QString& caption, bool primary) {
    return strip(59, 20, 3, kNavFill, [&](QPainter& p, const QRectF& f, State s) {
        QColor top = Qt::white, bottom = QColor(244, 248, 251), border = QColor(178, 200, 216);
        QColor ink = kInk;
        if (primary) {
            top = kPanelBlue.lighter(108);
            bottom = kPanelBlueDark;
            border = kPanelBlueDark.darker(110);
            ink = Qt::white;
        }
        if (s == Hover) {
            if (primary) {
                top = kPanelBlueLight;
                bottom = kPanelBlue;
            } else {
                top = QColor(240, 248, 254);
                bottom = kBoxBlue;
                border = kPanelBlue;
            }
        } else if (s == Pushed) {
            if (primary) {
                top = kPanelBlueDark.darker(110);
                bottom = kPanelBlueDark;
            } else {
                top = kBoxBlue;
                bottom = QColor(200, 224, 242);
                border = kPanelBlueDark;
            }
        }
        buttonBody(p, f, top, bottom, border, 4);
        centredText(p, f, caption, cjk(12, primary), ink);
    });
}

// Images whose transparent colour is magenta: drawn on transparency, then the half-covered
// pixels are settled on white (the lists are white) and the uncovered ones become magenta.
QImage magentaKeyed(int w, int h, int frames,
                    const std::function<void(QPainter&, const QRectF&, int)>& paint) {
    // Drawn on transparency first, because edge pixels must be told apart from full ones; painting
    // straight onto magenta would mix pink into the edges.
    QImage image = canvas(w * frames, h);
    {
        // The inner block ends the painter before the pixels are read below.
        QPainter p(&image);
        smooth(p);
        for (int i = 0; i < frames; ++i) {
            p.save();
            p.setClipRect(QRect(i * w, 0, w, h));
            paint(p, QRectF(i * w, 0, w, h), i);
            p.restore();
        }
    }
    QImage out(image.size(), QImage::Format_RGB32);
    // Back from premultiplied to plain colour values: mix() applies the alpha itself, and it would
    // count twice otherwise.
    const QImage src = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < src.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < src.width(); ++x) {
            const int a = qAlpha(in[x]);
            // Pixels under about 9 percent coverage count as empty; kept, they would leave a
            // nearly white rim around the shape on a ground that is not white.
            if (a < 24) {
                line[x] = kMagenta.rgb();
                continue;
            }
            // Blends with white in whole numbers: a black pixel with alpha 128 gives 255 * 127 /
            // 255 = 127, and full alpha returns the colour unchanged.
            auto mix = [a](int c) { return (c * a + 255 * (255 - a)) / 255; };
            line[x] = qRgb(mix(qRed(in[x])), mix(qGreen(in[x])), mix(qBlue(in[x])));
        }
    }
    return out;
}

enum class IconLook { Plain, Online, Offline };

// The measures follow from size, so the same code gives 16 and 32 pixels. The offline look swaps
// the blue gradient for a grey one; the plain and online looks differ just by the dot.
QImage appIcon(int size, IconLook look) {
    QImage image = canvas(size, size);
    QPainter p(&image);
    smooth(p);
    const bool grey = look == IconLook::Offline;
    const QColor from = grey ? QColor(178, 184, 190) : kPanelBlueLight;
    const QColor to = grey ? QColor(128, 136, 144) : QColor(40, 132, 190);
    productMark(p, QRectF(0.5, 0.5, size - 1, size - 1), from, to);
    if (look == IconLook::Online) {
        // Signed in: a green dot at the lower right.
        const double d = size * 0.42;
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(kGreen);
        // For size 16 the dot is 6.72 across and runs from 8.78 to 15.5, half a pixel short of the
        // edge, so the outer half of its white outline still fits.
        p.drawEllipse(QRectF(size - d - 0.5, size - d - 0.5, d, d));
    }
    return image;
}

QImage logo() {
    QImage image = canvas(246, 187, Qt::white);
    QPainter p(&image);
    smooth(p);
    // A soft halo behind the mark.
    QRadialGradient halo(QPointF(123, 70), 86);
    halo.setColorAt(0, QColor(220, 235, 248, 255));
    halo.setColorAt(1, QColor(255, 255, 255, 0));
    // The gradient fills the whole image, as beyond its radius of 86 it is fully transparent and
    // leaves the white canvas.
    p.fillRect(image.rect(), halo);
    // Sound waves either side of the mark.
    p.setPen(QPen(QColor(102, 196, 239, 150), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 2; ++i) {
        // Radii of 50 and 61 around (123, 66), the centre of the 68-pixel mark drawn below at (89,
        // 32). The first arc spans -35 to 35 degrees on the right, the second 145 to 215 on the
        // left.
        const double r = 50 + i * 11;
        p.drawArc(QRectF(123 - r, 66 - r, 2 * r, 2 * r), -35 * 16, 70 * 16);
        p.drawArc(QRectF(123 - r, 66 - r, 2 * r, 2 * r), 145 * 16, 70 * 16);
    }
    productMark(p, QRectF(89, 32, 68, 68), kPanelBlueLight, QColor(40, 132, 190));
    QFont word = cjk(30, true);
    word.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    centredText(p, QRectF(0, 104, 246, 40), QStringLiteral("Tellaro"), word, kLinkBlue);
    centredText(p, QRectF(0, 144, 246, 22), QStringLiteral(u"网络电话 · 随时畅聊"), cjk(13),
                QColor(140, 160, 172));
    return image;
}

QImage fieldIcon(bool password) {
    QImage image = canvas(24, 14, Qt::white);
    QPainter p(&image);
    smooth(p);
    if (password) {
        p.setPen(QPen(kLinkBlue, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(4.5, 0.8, 7, 9), 0, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(kLinkBlue);
        p.drawRoundedRect(QRectF(3, 5.5, 10, 8), 1.5, 1.5);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(7, 8, 2, 2.5));
    } else {
        person(p, QRectF(2.5, 0.5, 11, 13), kLinkBlue);
    }
    return image;
}

// Five dots, of which the first ones up to the count are blue; the newest is darker and 3 pixels
// larger. The last dot spans 52 to 60 and grows to 61.5, still inside the 63 pixels.
QImage animationFrame(int lit) {
    QImage image = canvas(63, 16, Qt::white);
    QPainter p(&image);
    smooth(p);
    for (int i = 0; i < 5; ++i) {
        const QRectF dot(4 + i * 12, 4, 8, 8);
        p.setPen(Qt::NoPen);
        p.setBrush(i < lit ? (i == lit - 1 ? kPanelBlueDark : kPanelBlue) : QColor(214, 232, 244));
        p.drawEllipse(i == lit - 1 ? dot.adjusted(-1.5, -1.5, 1.5, 1.5) : dot);
    }
    return image;
}

QImage clearButton() {
    QImage image = canvas(20, 20, kBoxBlue);
    QPainter p(&image);
    smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(166, 190, 206));
    p.drawEllipse(QRectF(3, 3, 14, 14));
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7.2, 7.2), QPointF(12.8, 12.8));
    p.drawLine(QPointF(12.8, 7.2), QPointF(7.2, 12.8));
    return image;
}

QImage smallIcon(bool mic, bool muted) {
    QImage image = canvas(16, 16, kBoxBlue);
    QPainter p(&image);
    smooth(p);
    if (mic)
        microphone(p, QRectF(0, 0, 16, 16), kLinkBlue, muted);
    else
        speaker(p, QRectF(0, 0, 16, 16), kLinkBlue, muted);
    return image;
}

QImage recentIcons() {
    return magentaKeyed(13, 14, 3, [](QPainter& p, const QRectF& f, int i) {
        const QColor arrow = i == 0 ? kGreen : (i == 1 ? kPanelBlueDark : kRed);
        handset(p, f.left(), f.top() + 2, 11, kLinkBlue);
        p.setPen(QPen(arrow, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The shaft runs between the same two points in the three frames; the head sits at the
        // upper right end b for an outgoing call and at the lower left end a, next to the handset,
        // for the others.
        const QPointF a(f.left() + 8, f.top() + 6);
        const QPointF b(f.left() + 12, f.top() + 2);
        if (i == 0) {  // placed: arrow out
            p.drawLine(a, b);
            p.drawLine(b, b + QPointF(-3, 0));
            p.drawLine(b, b + QPointF(0, 3));
        } else {  // received or missed: arrow in
            p.drawLine(a, b);
            p.drawLine(a, a + QPointF(3, 0));
            p.drawLine(a, a + QPointF(0, -3));
        }
    });
}

QImage checkImages() {
    return magentaKeyed(16, 16, 2, [](QPainter& p, const QRectF& f, int i) {
        const QRectF box(f.left() + 2.5, f.top() + 2.5, 11, 11);
        p.setPen(QPen(QColor(150, 162, 197), 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(box, 1.5, 1.5);
        if (i == 1) {
            QPainterPath tick;
            tick.moveTo(f.left() + 4.5, f.top() + 8);
            tick.lineTo(f.left() + 7, f.top() + 10.8);
            tick.lineTo(f.left() + 11.8, f.top() + 4.8);
            p.setPen(QPen(QColor(63, 142, 47), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick);
        }
    });
}

QImage foldImages() {
    return magentaKeyed(16, 16, 2, [](QPainter& p, const QRectF& f, int i) {
        p.setPen(Qt::NoPen);
        p.setBrush(i == 1 ? kPanelBlue : QColor(170, 200, 220));
        p.drawEllipse(f.adjusted(2, 2, -2, -2));
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF c = f.center();
        // 1: folded (more numbers below, open it); 0: unfolded (close it).
        const double dy = i == 1 ? 1.5 : -1.5;
        // y grows downwards, so a dy of 1.5 puts the middle point 3 pixels below the ends and the
        // arrow points down; -1.5 turns it up.
        p.drawLine(c + QPointF(-3, -dy), c + QPointF(0, dy));
        p.drawLine(c + QPointF(0, dy), c + QPointF(3, -dy));
    });
}

void backspaceIcon(QPainter& p, const QRectF& b, const QColor& ink) {
    // A box with its point at the left. The cross is moved 2.5 pixels right of the centre, since
    // the tip takes up the left part.
    QPainterPath path;
    path.moveTo(b.left() + 1, b.center().y());
    path.lineTo(b.left() + 5.5, b.top() + 3);
    path.lineTo(b.right() - 1, b.top() + 3);
    path.lineTo(b.right() - 1, b.bottom() - 3);
    path.lineTo(b.left() + 5.5, b.bottom() - 3);
    path.closeSubpath();
    p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    const QPointF c(b.center().x() + 2.5, b.center().y());
    p.drawLine(c + QPointF(-2.5, -2.5), c + QPointF(2.5, 2.5));
    p.drawLine(c + QPointF(2.5, -2.5), c + QPointF(-2.5, 2.5));
}

void addPersonIcon(QPainter& p, const QRectF& b, const QColor& ink) {
    person(p, QRectF(b.left(), b.top() + 1, 11, 14), ink);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(b.right() - 2.5, b.top() + 3), QPointF(b.right() - 2.5, b.top() + 9));
    // The plus reaches half a pixel past the box, into the 5-pixel gap that actionButton() leaves
    // before the caption.
    p.drawLine(QPointF(b.right() - 5.5, b.top() + 6), QPointF(b.right() + 0.5, b.top() + 6));
}

// Maps image ids to finished images. The ids must match the inventory, and so must the sizes,
// which are partly arguments here and partly fixed in the drawing functions; main() compares both
// and reports what differs. Needs a running QGuiApplication, since texts are drawn.
std::map<int, QImage> drawAll() {
    std::map<int, QImage> out;
    out[217] = logo();
    out[218] = appIcon(16, IconLook::Plain);
    out[227] = appIcon(32, IconLook::Plain);
    out[248] = appIcon(16, IconLook::Online);
    out[249] = appIcon(16, IconLook::Offline);
    out[253] = bottomEdge(252, 4);
    out[254] = edge(4, 497, true);
    out[255] = edge(4, 497, false);
    out[256] = titleStrip(252, 24, QStringLiteral("Tellaro"));
    out[273] = fieldIcon(false);
    out[274] = fieldIcon(true);
    out[289] = buttonBar(300, 30);
    out[290] = edge(4, 146, true);
    out[291] = edge(4, 146, false);
    out[292] = titleStrip(300, 24, QStringLiteral(u"联系人"));
    out[301] = titleStrip(450, 24, QStringLiteral(u"设置"));
    out[305] = edge(4, 332, false);
    out[306] = buttonBar(450, 32);
    out[307] = edge(4, 332, true);

    auto callIcon = [](QPainter& p, const QRectF& b, const QColor& ink) {
        handset(p, b.left(), b.top(), b.width(), ink);
    };
    auto hangIcon = [](QPainter& p, const QRectF& b, const QColor& ink) {
        handset(p, b.left(), b.top() + 1, b.width(), ink, 135);
    };
    auto deleteIcon = [](QPainter& p, const QRectF& b, const QColor& ink) {
        backspaceIcon(p, b, ink);
    };
    out[221] = actionButton(4, kGreen, kGreenDark, QStringLiteral(u"呼叫"), callIcon);
    out[230] = actionButton(3, kRed, kRedDark, QStringLiteral(u"挂断"), hangIcon);
    out[223] =
        actionButton(4, kPanelBlue, kPanelBlueDark, QStringLiteral(u"保存"), addPersonIcon, true);
    out[272] =
        actionButton(4, kPanelBlue, kPanelBlueDark, QStringLiteral(u"删除"), deleteIcon, true);
    out[235] = recentIcons();
    out[239] = checkImages();
    out[244] = foldImages();
    out[257] = captionButton(29, 19, false);
    out[258] = captionButton(30, 19, true);
    out[259] = loginButton(QStringLiteral(u"登录"), kPanelBlue, kPanelBlueDark);
    out[278] = loginButton(QStringLiteral(u"取消"), QColor(150, 172, 188), QColor(118, 140, 158));

    // Indexed by digit minus one: key 2 takes letters[1], ABC. Key 1 passes a space instead of the
    // empty first entry, which would make dialKey() draw it as a lone symbol.
    const char* letters[] = {"", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
    out[260] = dialKey(QStringLiteral("*"), QString());
    out[261] = dialKey(QStringLiteral("0"), QStringLiteral("+"));
    // Keys 1 to 9 get the ids 262 to 270, between 0 at 261 and # at 271.
    for (int d = 1; d <= 9; ++d)
        out[261 + d] = dialKey(QString::number(d),
                               d == 1 ? QStringLiteral(" ") : QString::fromLatin1(letters[d - 1]));
    out[271] = dialKey(QStringLiteral("#"), QString());

    out[275] = tab(81, QStringLiteral(u"拨号"), [](QPainter& p, const QRectF& b, const QColor& c) {
        keypadDots(p, b.adjusted(1, 1, -1, -1), c);
    });
    out[276] = tab(81, QStringLiteral(u"联系人"),
                   [](QPainter& p, const QRectF& b, const QColor& c) { person(p, b, c); });
    // One pixel wider than the other two: 81 + 81 + 82 = 244, the 252 of the title strip less the
    // two 4-pixel edges.
    out[277] = tab(82, QStringLiteral(u"通话记录"),
                   [](QPainter& p, const QRectF& b, const QColor& c) { clock(p, b, c); });

    out[283] = clearButton();
    out[284] = smallIcon(true, false);
    out[285] = smallIcon(false, false);
    out[286] = smallIcon(true, true);
    out[287] = smallIcon(false, true);
    out[294] = dialogButton(QStringLiteral(u"取消"), false);
    out[295] = dialogButton(QStringLiteral(u"保存"), true);
    // The view shows 297, 299, 298 in turn: one, three, then five dots lit.
    out[297] = animationFrame(1);
    out[299] = animationFrame(3);
    out[298] = animationFrame(5);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the application object exists, which loads the platform plugin.
    // Offscreen lets the tool run without a display; a value from the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: skingen <resources/images folder>\n");
        return 2;
    }
    // Qt would quietly take another font in its place, and the size check below would not notice,
    // since the image sizes do not depend on the text.
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC"))) {
        std::fprintf(stderr, "skingen: the font Noto Sans CJK SC (fonts-noto-cjk) is needed\n");
        return 1;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    root.mkpath(QStringLiteral("png"));
    root.mkpath(QStringLiteral("bmp"));
    const auto images = drawAll();
    int failures = 0;
    // Goes by the inventory, so an id without a drawing is found. Failures are counted and passed
    // over, so that one run reports them together.
    for (const ImageEntry& entry : tellaro::images::inventory()) {
        auto it = images.find(entry.id);
        if (it == images.end()) {
            std::fprintf(stderr, "skingen: no drawing for image %d\n", entry.id);
            ++failures;
            continue;
        }
        const QImage& image = it->second;
        // The width is that of the whole strip: a dial key is 3 * 72 = 216 by 37.
        if (image.width() != entry.width() || image.height() != entry.frameHeight) {
            std::fprintf(stderr, "skingen: image %d is %dx%d, expected %dx%d\n", entry.id,
                         image.width(), image.height(), entry.width(), entry.frameHeight);
            ++failures;
            continue;
        }
        const QString path =
            root.filePath(QStringLiteral("%1/%2.png").arg(entry.png ? "png" : "bmp").arg(entry.id));
        // Bitmap strips carry no alpha channel; PNG images keep theirs.
        const QImage out = entry.png ? image.convertToFormat(QImage::Format_ARGB32)
                                     : image.convertToFormat(QImage::Format_RGB32);
        if (!out.save(path, "PNG")) {
            std::fprintf(stderr, "skingen: cannot write %s\n", qPrintable(path));
            ++failures;
        }
    }
    std::printf("skingen: %zu images written to %s\n",
                images.size() - static_cast<size_t>(failures), argv[1]);
    // 1 tells a calling script that an image is missing or wrong; the 2 above is for a missing
    // argument.
    return failures == 0 ? 0 : 1;
}
