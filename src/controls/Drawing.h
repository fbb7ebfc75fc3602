// Colours, resource images and the drawing helpers the skin is painted with. Everything here runs
// on the window thread with a painter handed in by the caller.
#pragma once

#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QRect>
#include <cstdint>
#include <string>
#include <vector>

#include "controls/ColorRef.h"

class QPainter;
class QWidget;

namespace tellaro {

// Opaque ARGB (alpha 0xFF, red and blue in ARGB order).
constexpr std::uint32_t ToArgb(ColorRef c) {
    return 0xFF000000u | (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
           (static_cast<std::uint32_t>(GetGValue(c)) << 8) |
           static_cast<std::uint32_t>(GetBValue(c));
}
inline QColor toQColor(ColorRef c) {
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// The desktop colours the controls fall back on (the classic light scheme).
namespace syscolor {
constexpr ColorRef Window = RGB(255, 255, 255);
constexpr ColorRef WindowText = RGB(0, 0, 0);
constexpr ColorRef GrayText = RGB(109, 109, 109);
constexpr ColorRef ButtonFace = RGB(240, 240, 240);
constexpr ColorRef InfoBackground = RGB(255, 255, 225);
constexpr ColorRef InfoText = RGB(0, 0, 0);
}  // namespace syscolor

// The two kinds of image resource: PNG images (with alpha) and bitmap strips.
enum class ResourceType { Png, Bitmap };

// The decoded image of a resource, or a null image when there is none. Decoded once per process
// and kept: painting never decodes a PNG.
QImage LoadImageBitmap(int id, ResourceType type = ResourceType::Png);
// An image file (decoded at every call: files may change).
QImage LoadImageBitmap(const std::string& filePath);
// The same image as a pixmap, cached per resource; null when the resource is missing.
QPixmap ResourcePixmap(int id, ResourceType type = ResourceType::Png);
bool HasResourceImage(int id, ResourceType type = ResourceType::Png);
// How many resource images have been decoded so far (each resource at most once).
int ResourceDecodeCount();

// Draws the image scaled into (x, y, w, h), keeping its transparency. Nothing without a painter
// or an image.
void DrawResourceImage(QPainter* painter, ResourceType type, int id, int x, int y, int width,
                       int height);
// An icon of the given size from the image; its alpha channel decides the transparency.
QIcon CreateIconFromImage(ResourceType type, int id, int width, int height);

// Draws GBK text in 12-pixel regular "宋体" from the rectangle's top-left corner, unclipped.
void DrawTextAt(QPainter* painter, const QRect& rect, ColorRef color, const std::string& gbkText);

enum LinearGradientMode {
    LinearGradientModeHorizontal = 0,
    LinearGradientModeVertical = 1,
    LinearGradientModeForwardDiagonal = 2,
    LinearGradientModeBackwardDiagonal = 3,
};
void FillGradientRect(QPainter* painter, const QRect& rect, ColorRef first, ColorRef second,
                      LinearGradientMode mode);

// A rounded rectangle: four arcs of a d x d ellipse clockwise from the top-right corner, where
// d = percent of the width (at least 3). Coordinates may come in any order.
QPainterPath RoundRectPath(int left, int top, int right, int bottom, int percent);

// A brush holding a copy of the parent's own pixels under the child (the parent painted without
// its children), aligned to the child's top-left corner.
QBrush ParentBackgroundBrush(QWidget* child, QWidget* parent);

// Clips the window to a rectangle with 3 x 3 rounded corners (right and bottom exclusive).
void SetRoundRegion(QWidget* window, int left, int top, int right, int bottom);

// A row of equal frames cut from a bitmap strip, left to right. With a mask colour, pixels of that
// colour become transparent.
class ImageList {
  public:
    ImageList() = default;
    static ImageList FromResource(int id, int frameWidth, int frameHeight, int count = -1,
                                  ResourceType type = ResourceType::Bitmap);
    static ImageList FromResource(int id, int frameWidth, int frameHeight, ColorRef maskColor,
                                  ResourceType type = ResourceType::Bitmap);

    bool isEmpty() const { return frames_.empty(); }
    int count() const { return static_cast<int>(frames_.size()); }
    QSize frameSize() const { return frameSize_; }
    const QPixmap& frame(int index) const;
    // Draws frame `index` with its top-left corner at (x, y); nothing for an index out of range.
    void Draw(QPainter* painter, int index, int x, int y) const;

  private:
    std::vector<QPixmap> frames_;
    QSize frameSize_;
};

}  // namespace tellaro
