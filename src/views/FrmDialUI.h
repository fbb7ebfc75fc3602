// The dial pad: twelve keys that build the number to dial and hand it to the call panel, with a
// key tone for each press; during a call each key goes out as DTMF instead.
#pragma once

#include <array>
#include <string>

#include "controls/Controls.h"

namespace tellaro {

class FrmDialUI : public SkinWindow {
  public:
    // Key buttons 1016-1027: 1 2 3 4 5 6 7 8 9 * 0 #.
    static constexpr int kFirstKeyId = 1016;
    static constexpr int kKeyCount = 12;
    struct Key {
        int id;
        char key;
        int bitmap;
        int tone;
    };
    static const std::array<Key, kKeyCount>& keys();
    // The button id of a key character, 0 for none.
    static int keyButtonId(char key);

    explicit FrmDialUI(QWidget* parent = nullptr);
    ~FrmDialUI() override;

    const std::string& numberText() const { return number_; }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void pressKey(const Key& key);

    std::string number_;
};

}  // namespace tellaro
