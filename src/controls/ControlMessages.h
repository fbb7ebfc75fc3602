// The messages controls use to talk to the window that owns them, in the platform's own shape:
// WM_COMMAND for button clicks and WM_NOTIFY with a record for everything richer. Both travel
// through the message layer (sendMessage to the owner's handle), so a view handles them in the
// same handler as the program's own messages.
#pragma once

#include <cstdint>

#include "core/Messages.h"

class QWidget;

namespace tellaro {

// WM_COMMAND: wParam = notification code << 16 | control id, lParam = the control (QWidget*).
constexpr int BN_CLICKED = 0;

constexpr std::uintptr_t MakeCommandParam(int controlId, int code) {
    return (static_cast<std::uintptr_t>(static_cast<std::uint16_t>(code)) << 16) |
           static_cast<std::uint16_t>(controlId);
}
constexpr int CommandId(std::uintptr_t wParam) {
    return static_cast<int>(wParam & 0xFFFF);
}
constexpr int CommandCode(std::uintptr_t wParam) {
    return static_cast<int>(static_cast<std::int16_t>((wParam >> 16) & 0xFFFF));
}

// Dialog results of modal dialogs.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// WM_NOTIFY: wParam = control id, lParam = pointer to a record that starts with this header.
// The record lives for the duration of the send only.
struct NMHDR {
    QWidget* hwndFrom = nullptr;  // the control that notifies
    int idFrom = 0;               // its control id
    int code = 0;                 // notification code
};

// Notification codes.
constexpr int NM_CUSTOMDRAW = -12;               // track bar: pressed, released or moved over
constexpr int UCN_LABEL_CLICK = 0x8000 + 0x200;  // label clicked (WM_APP + 0x200 = 0x8200)
constexpr int LCN_CELL_CLICK = -1502;            // list: left click on a cell
constexpr int LCN_DOUBLE_CLICK = -1504;          // list: double click on a cell
constexpr int LCN_LINK_CLICK = -1507;            // list: click on an active link cell
constexpr int BLN_ITEM_CLICK = 2000;             // suggestion list: item clicked

// The list's record (codes -1502, -1504, -1507).
struct NMLISTCELL {
    NMHDR hdr;
    int row = -1;
    int column = -1;
    int previousRow = -1;
    int previousColumn = -1;
    std::uint8_t reserved = 0;
    int reservedInt = 0;
};

// The suggestion list's record (code 2000).
struct NMBORDERLIST {
    NMHDR hdr;
    int item = -1;
};

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The track bar's record (NM_CUSTOMDRAW). `hdc` stands for the control's device context: here the
// control widget itself. `rc` is the thumb rectangle; the other fields are zero.
struct NMCUSTOMDRAW {
    NMHDR hdr;
    unsigned drawStage = 0;
    QWidget* hdc = nullptr;
    RECT rc;
    std::uintptr_t itemSpec = 0;
    unsigned itemState = 0;
    std::intptr_t itemlParam = 0;
};

template <class Record>
inline const Record* NotifyRecord(std::intptr_t lParam) {
    return reinterpret_cast<const Record*>(lParam);
}

}  // namespace tellaro
