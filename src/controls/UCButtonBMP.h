// A push button drawn from a bitmap strip: one frame per state (normal, hover, pushed, disabled).
// A click reaches the owner as WM_COMMAND with BN_CLICKED; the space bar does nothing.
#pragma once

#include <QAbstractButton>

#include "controls/Drawing.h"
#include "controls/SkinWindow.h"

namespace tellaro {

// Extended style bits of the bitmap button.
constexpr unsigned BMPBTN_HOVER = 0x01;
constexpr unsigned BMPBTN_AUTO3D_SINGLE = 0x02;
constexpr unsigned BMPBTN_AUTOSIZE = 0x08;
constexpr unsigned BMPBTN_SHAREIMAGELISTS = 0x10;

class UCButtonBMP : public QAbstractButton, public SkinControl {
  public:
    enum class State { Normal, Hover, Pushed, Disabled };

    explicit UCButtonBMP(unsigned extendedStyle = BMPBTN_AUTOSIZE | BMPBTN_AUTO3D_SINGLE,
                         QWidget* parent = nullptr);
    ~UCButtonBMP() override;

    // Takes the place of a dialog button: becomes a child of `parent` with that control id.
    void Attach(QWidget* parent, int id);

    // Loads the strip `bitmapId` cut into `count` frames of w x h and assigns the state images:
    // 4 frames normal/hover/pushed/disabled, 3 frames normal/hover/pushed, 1 frame for all.
    // False for another count or a missing strip; the button then has no images.
    bool LoadImages(int bitmapId, int frameWidth, int frameHeight, int count);
    // Pins the frames per state; -1 (or an index outside the strip) means the normal frame.
    void SetImages(int normal, int pushed = -1, int hover = -1, int disabled = -1);

    unsigned GetBitmapButtonExtendedStyle() const { return extendedStyle_; }
    int GetImageCount() const { return images_.count(); }
    QSize GetImageSize() const { return images_.frameSize(); }
    // Resizes the button to one frame.
    void SizeToImage();

    State currentState() const;
    // The frame index painted now (-1 when the button has no images).
    int currentImage() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

    QWidget* widget() override { return this; }
    const QWidget* widget() const override { return this; }

  private:
    int imageFor(int index) const;

    unsigned extendedStyle_;
    ImageList images_;
    int normal_ = -1;
    int pushed_ = -1;
    int hover_ = -1;
    int disabled_ = -1;
    bool hovering_ = false;
};

}  // namespace tellaro
