// The skin's image resources: every id the windows draw, its kind and its size. The PNG files
// under png/ and bmp/ are drawn by tools/skingen from this table and compiled in as Qt resources
// (":/images/png/<id>.png", ":/images/bmp/<id>.png").
#pragma once

#include <vector>

namespace tellaro::images {

struct ImageEntry {
    int id;
    bool png;        // a PNG image (with alpha); otherwise a bitmap strip
    int frameWidth;  // one frame; a PNG has one frame
    int frameHeight;
    int frames;
    bool magentaKey;  // RGB(255, 0, 255) marks the transparent pixels
    const char* what;
    int width() const { return frameWidth * frames; }
};

const std::vector<ImageEntry>& inventory();
const ImageEntry* findImage(int id);

}  // namespace tellaro::images
