/*
 * Turns images compiled into the program into pixmaps, icons and frame strips, and paints text,
 * gradients, rounded shapes and parent backgrounds. Drawing asks for a pixmap, which is built from
 * a decoded image; both stages have a cache keyed by type and id. The decoded images and their
 * counter share a mutex, while the pixmap cache has no lock and must stay on the window thread. A
 * missing image travels through as a null value, and nothing is drawn.
 */
#include "controls/Drawing.h"

#include <QBitmap>
#include <QFile>
#include <QFont>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QRegion>
#include <QWidget>
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Codepage.h"

namespace tellaro {
namespace {

using Key = std::pair<int, int>;

Key keyOf(int id, ResourceType type) {
    return {static_cast<int>(type), id};
}

// Both kinds are stored as .png files and differ only in folder: id 130 as a bitmap gives
// :/images/bmp/130.png.
QString resourcePath(int id, ResourceType type) {
    return QStringLiteral(":/images/%1/%2.png")
        .arg(type == ResourceType::Png ? QStringLiteral("png") : QStringLiteral("bmp"))
        .arg(id);
}

// Decoded images are kept for the life of the process; the whole skin is well under a megabyte.
std::mutex g_imageMutex;
std::map<Key, QImage> g_images;
int g_decodes = 0;
// Pixmaps belong to the window thread; only it paints.
std::map<Key, QPixmap> g_pixmaps;

}  // namespace

QImage LoadImageBitmap(int id, ResourceType type) {
    // The lock is held through the decode, so two threads asking for the same new image cannot
    // both decode it.
    std::lock_guard lock(g_imageMutex);
    auto it = g_images.find(keyOf(id, type));
    if (it != g_images.end()) return it->second;
    QImage image;
    const QString path = resourcePath(id, type);
    if (QFile::exists(path)) {
        // The skin is PNG and nothing else: with the format fixed and detection off, the reader
        // goes straight to the built-in decoder instead of loading every image plug-in to ask it.
        QImageReader reader(path, "png");
        reader.setAutoDetectImageFormat(false);
        reader.read(&image);
        ++g_decodes;
        if (!image.isNull()) image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // A null image is stored too, so a missing or unreadable resource is tried only once.
    g_images.emplace(keyOf(id, type), image);
    return image;
}

QImage LoadImageBitmap(const std::string& filePath) {
    QImage image;
    if (!filePath.empty()) image.load(toQt(filePath));
    return image;
}

QPixmap ResourcePixmap(int id, ResourceType type) {
    auto it = g_pixmaps.find(keyOf(id, type));
    if (it != g_pixmaps.end()) return it->second;
    const QImage image = LoadImageBitmap(id, type);
    QPixmap pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    g_pixmaps.emplace(keyOf(id, type), pixmap);
    return pixmap;
}

bool HasResourceImage(int id, ResourceType type) {
    return !LoadImageBitmap(id, type).isNull();
}

int ResourceDecodeCount() {
    std::lock_guard lock(g_imageMutex);
    return g_decodes;
}

void DrawResourceImage(QPainter* painter, ResourceType type, int id, int x, int y, int width,
                       int height) {
    if (painter == nullptr) return;
    const QPixmap pixmap = ResourcePixmap(id, type);
    if (pixmap.isNull()) return;
    const QRect target(x, y, width, height);
    // Smoothing is needed only when scaling; save and restore keep the hint from leaking into the
    // caller's painter.
    if (target.size() != pixmap.size()) {
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter->drawPixmap(target, pixmap);
        painter->restore();
    } else {
        painter->drawPixmap(target.topLeft(), pixmap);
    }
}

QIcon CreateIconFromImage(ResourceType type, int id, int width, int height) {
    const QPixmap pixmap = ResourcePixmap(id, type);
    if (pixmap.isNull()) return QIcon();
    if (pixmap.width() == width && pixmap.height() == height) return QIcon(pixmap);
    return QIcon(pixmap.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void DrawTextAt(QPainter* painter, const QRect& rect, ColorRef color, const std::string& gbkText) {
    if (painter == nullptr || gbkText.empty()) return;
    painter->save();
    QFont font(QStringLiteral(u"宋体"));
    font.setPixelSize(12);
    painter->setFont(font);
    painter->setPen(toQColor(color));
    painter->setRenderHint(QPainter::TextAntialiasing, true);
    // Only the top-left corner of rect counts: the huge layout box keeps right and bottom from
    // limiting the text.
    painter->drawText(QRect(rect.topLeft(), QSize(32767, 32767)),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, toQt(gbkText));
    painter->restore();
}

void FillGradientRect(QPainter* painter, const QRect& rect, ColorRef first, ColorRef second,
                      LinearGradientMode mode) {
    if (painter == nullptr || rect.isEmpty()) return;
    // QRectF puts the far edge at left plus width, where QRect stops one pixel short: for x 0 and
    // width 10 the gradient ends at 10, not 9.
    const QRectF r(rect);
    QPointF from = r.topLeft();
    QPointF to;
    switch (mode) {
        case LinearGradientModeVertical:
            to = r.bottomLeft();
            break;
        case LinearGradientModeForwardDiagonal:
            to = r.bottomRight();
            break;
        case LinearGradientModeBackwardDiagonal:
            from = r.topRight();
            to = r.bottomLeft();
            break;
        case LinearGradientModeHorizontal:
        default:
            to = r.topRight();
            break;
    }
    QLinearGradient gradient(from, to);
    gradient.setColorAt(0, toQColor(first));
    gradient.setColorAt(1, toQColor(second));
    painter->fillRect(rect, gradient);
}

QPainterPath RoundRectPath(int left, int top, int right, int bottom, int percent) {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    // The ellipse size follows the width alone: 200 wide at 10 percent gives 20, a corner radius
    // of 10; 20 wide gives 2, which is raised to 3.
    const int d = std::max(3, percent * (right - left) / 100);
    // Angles run clockwise on screen, as in the arcs' description; Qt counts the other way.
    QPainterPath path;
    const QRectF topRight(right - d, top, d, d);
    path.arcMoveTo(topRight, 90);
    path.arcTo(topRight, 90, -90);
    // arcTo first draws a straight line from the current point to the arc's start, which supplies
    // the sides between the corners.
    path.arcTo(QRectF(right - d, bottom - d, d, d), 0, -90);
    path.arcTo(QRectF(left, bottom - d, d, d), 270, -90);
    path.arcTo(QRectF(left, top, d, d), 180, -90);
    path.closeSubpath();
    return path;
}

QBrush ParentBackgroundBrush(QWidget* child, QWidget* parent) {
    if (child == nullptr || parent == nullptr) return QBrush();
    const QRect area(child->mapTo(parent, QPoint(0, 0)), child->size());
    QPixmap copy(child->size());
    // Gives a defined colour to pixels the parent leaves unpainted; a new pixmap starts with
    // undefined content.
    copy.fill(parent->palette().color(parent->backgroundRole()));
    // The parent alone (its background and its own painting), never its children: the child is
    // being painted when it asks, and would otherwise paint itself into its own background.
    parent->render(&copy, QPoint(), QRegion(area),
                   QWidget::RenderFlags(QWidget::DrawWindowBackground));
    return QBrush(copy);
}

void SetRoundRegion(QWidget* window, int left, int top, int right, int bottom) {
    if (window == nullptr) return;
    // QRect's corner points are inclusive, hence the minus one: 0 to 100 becomes pixels 0 to 99,
    // width 100.
    const QRect r(QPoint(left, top), QPoint(right - 1, bottom - 1));
    QRegion region(r);
    if (r.width() > 2 && r.height() > 2) {
        // A 3 x 3 corner ellipse takes off exactly the corner pixel.
        region -= QRegion(r.left(), r.top(), 1, 1);
        region -= QRegion(r.right(), r.top(), 1, 1);
        region -= QRegion(r.left(), r.bottom(), 1, 1);
        region -= QRegion(r.right(), r.bottom(), 1, 1);
    }
    window->setMask(region);
    window->update();
}

ImageList ImageList::FromResource(int id, int frameWidth, int frameHeight, int count,
                                  ResourceType type) {
    ImageList list;
    const QImage strip = LoadImageBitmap(id, type);
    if (strip.isNull() || frameWidth <= 0 || frameHeight <= 0) return list;
    // Integer division drops a partial last frame: a 100-pixel strip with 16-pixel frames yields
    // 6. A negative count takes all of them, a larger one is cut to what exists.
    const int available = strip.width() / frameWidth;
    const int n = count < 0 ? available : std::min(count, available);
    list.frameSize_ = QSize(frameWidth, frameHeight);
    for (int i = 0; i < n; ++i)
        list.frames_.push_back(
            QPixmap::fromImage(strip.copy(i * frameWidth, 0, frameWidth, frameHeight)));
    return list;
}

// The type of the fourth argument picks the overload: a ColorRef is unsigned and lands here, an
// int is a frame count. A masked strip yields every whole frame.
ImageList ImageList::FromResource(int id, int frameWidth, int frameHeight, ColorRef maskColor,
                                  ResourceType type) {
    ImageList list;
    QImage strip = LoadImageBitmap(id, type);
    if (strip.isNull() || frameWidth <= 0 || frameHeight <= 0) return list;
    // Undoes the premultiplied alpha, so pixel words compare directly with the mask; the writes
    // below go to this copy and leave the cached image unchanged.
    strip = strip.convertToFormat(QImage::Format_ARGB32);
    const QRgb mask = ToArgb(maskColor);
    for (int y = 0; y < strip.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(strip.scanLine(y));
        // Alpha is forced to opaque for the comparison only, so a pixel matches by colour:
        // RGB(255, 128, 0) is looked for as 0xFFFF8000. A match becomes 0, fully transparent.
        for (int x = 0; x < strip.width(); ++x)
            if ((line[x] | 0xFF000000u) == mask) line[x] = 0;
    }
    list.frameSize_ = QSize(frameWidth, frameHeight);
    for (int i = 0; i < strip.width() / frameWidth; ++i)
        list.frames_.push_back(
            QPixmap::fromImage(strip.copy(i * frameWidth, 0, frameWidth, frameHeight)));
    return list;
}

const QPixmap& ImageList::frame(int index) const {
    // A static empty pixmap gives a bad index something lasting to refer to; a valid reference
    // lives only as long as the list's frames.
    static const QPixmap none;
    if (index < 0 || index >= count()) return none;
    return frames_[static_cast<std::size_t>(index)];
}

void ImageList::Draw(QPainter* painter, int index, int x, int y) const {
    if (painter == nullptr || index < 0 || index >= count()) return;
    painter->drawPixmap(x, y, frames_[static_cast<std::size_t>(index)]);
}

}  // namespace tellaro
