/*
 * One table of keys drives the pad: the constructor builds a button from each row, and onMessage
 * matches a click's command id against the same rows. A match goes to pressKey, which sounds the
 * tone and then either sends DTMF or extends number_ and sends it to the call panel. The panel in
 * turn empties or shortens number_ with WM_DIALPAD_CLEAR and WM_DIALPAD_BACKSPACE.
 */
#include "views/FrmDialUI.h"

#include <QMouseEvent>
#include <QPainter>

#include "core/AppState.h"
#include "core/Messages.h"
#include "media/SoundCues.h"
#include "phone/SipPhone.h"
#include "views/SignedInSupport.h"

namespace tellaro {

const std::array<FrmDialUI::Key, FrmDialUI::kKeyCount>& FrmDialUI::keys() {
    static const std::array<Key, kKeyCount> table = {{
        {1016, '1', 262, 316},
        {1017, '2', 263, 317},
        {1018, '3', 264, 318},
        {1019, '4', 265, 319},
        {1020, '5', 266, 320},
        {1021, '6', 267, 321},
        {1022, '7', 268, 322},
        {1023, '8', 269, 323},
        {1024, '9', 270, 324},
        {1025, '*', 260, 315},
        {1026, '0', 261, 325},
        {1027, '#', 271, 326},
    }};
    return table;
}

int FrmDialUI::keyButtonId(char key) {
    for (const Key& k : keys())
        if (k.key == key) return k.id;
    return 0;
}

FrmDialUI::FrmDialUI(QWidget* parent) : SkinWindow(parent) {
    resize(244, 175);
    // Four rows of three: 1 2 3 / 4 5 6 / 7 8 9 / * 0 #.
    constexpr int kColumns[] = {10, 88, 166};
    constexpr int kRows[] = {0, 43, 86, 129};
    int i = 0;
    for (const Key& k : keys()) {
        auto* button = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
        button->Attach(this, k.id);
        button->LoadImages(k.bitmap, 72, 37, 3);
        // The table's order is the layout: '0' has index 10, so column 10 % 3 = 1 and row 10 / 3 =
        // 3 put it at 88, 129.
        button->setGeometry(kColumns[i % 3], kRows[i / 3], 72, 37);
        ++i;
    }
    number_.clear();
}

FrmDialUI::~FrmDialUI() {
    // Late messages for the dial pad must find no window rather than a stale one.
    WindowHandle mine = handle();
    // Clears the shared handle only while it still names this window, so a pad registered later
    // keeps its entry.
    AppWindows::dialPad.compare_exchange_strong(mine, WindowHandle{});
}

void FrmDialUI::pressKey(const Key& key) {
    playWaveResource(key.tone);
    // In a call number_ stays as it is, and without a phone the key only sounds.
    if (AppState::inCall) {
        if (SipPhone* phone = sipPhone()) phone->sendDtmf(key.key);
        return;
    }
    number_.push_back(key.key);
    // The panel reads the text during the send; a copy keeps it stable whatever it does.
    const std::string text = number_;
    // The panel replaces its field's text, so it needs the whole number: pressing 1 then 2 sends
    // "1", then "12".
    sendText(AppWindows::callPanel, WM_DIAL_NUMBER, text);
}

std::intptr_t FrmDialUI::onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    switch (message) {
        case WM_COMMAND: {
            if (CommandCode(wParam) != BN_CLICKED) return 0;
            const int id = CommandId(wParam);
            for (const Key& k : keys()) {
                if (k.id == id) {
                    pressKey(k);
                    break;
                }
            }
            return 0;
        }
        case WM_DIALPAD_CLEAR:
            number_.clear();
            return 0;
        case WM_DIALPAD_BACKSPACE:
            // Deleting the panel's last digit sends a clear before the backspace, so an empty
            // number_ is normal here, and pop_back must not run on it.
            if (number_.empty()) return -1;
            number_.pop_back();
            return 0;
        default:
            return 0;
    }
}

void FrmDialUI::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

void FrmDialUI::mouseMoveEvent(QMouseEvent* event) {
    dragMainWindow(this, event);
}

}  // namespace tellaro
