/*
 * Keeps the image table as constant data and looks entries up in it by id. Both functions work on
 * one table, which is built on the first call and not changed afterwards, so callers on several
 * threads can read it without a lock. findImage() goes through inventory() and hands out a pointer
 * into that table, not a copy.
 */
#include "Inventory.h"

namespace tellaro::images {

const std::vector<ImageEntry>& inventory() {
    // Being local to the function, the table is ready whenever it is first asked for, even from
    // another file's static initializer. The values of a row follow the field order of ImageEntry,
    // so reordering the fields means reordering every row. Row 221, for example, has 4 frames of
    // 72 by 37 pixels, and its width() is 288. The PNG rows all have one frame and no magenta key.
    // By their labels, the frames of the signing-in animation play in the order 297, 299, 298.
    static const std::vector<ImageEntry> table = {
        // PNG images.
        {217, true, 246, 187, 1, false, "login view: product mark"},
        {218, true, 16, 16, 1, false, "main window icon"},
        {227, true, 32, 32, 1, false, "about dialog icon"},
        {248, true, 16, 16, 1, false, "notification-area icon, signed in"},
        {249, true, 16, 16, 1, false, "notification-area icon, signed out"},
        {253, true, 252, 4, 1, false, "main window bottom edge"},
        {254, true, 4, 497, 1, false, "main window left edge"},
        {255, true, 4, 497, 1, false, "main window right edge"},
        {256, true, 252, 24, 1, false, "main window top strip"},
        {273, true, 24, 14, 1, false, "login view: account icon"},
        {274, true, 24, 14, 1, false, "login view: password icon"},
        {289, true, 300, 30, 1, false, "add-contact dialog bottom strip"},
        {290, true, 4, 146, 1, false, "add-contact dialog left edge"},
        {291, true, 4, 146, 1, false, "add-contact dialog right edge"},
        {292, true, 300, 24, 1, false, "add-contact dialog top strip"},
        {301, true, 450, 24, 1, false, "settings dialog top strip with its title"},
        {305, true, 4, 332, 1, false, "settings dialog right edge"},
        {306, true, 450, 32, 1, false, "settings dialog bottom strip"},
        {307, true, 4, 332, 1, false, "settings dialog left edge"},
        // Bitmap strips.
        {221, false, 72, 37, 4, false, "call panel: call"},
        {223, false, 72, 37, 4, false, "call panel: save as contact"},
        {230, false, 72, 37, 3, false, "call panel: hang up"},
        {235, false, 13, 14, 3, true, "recent calls: row icons"},
        {239, false, 16, 16, 2, true, "contacts: check boxes"},
        {244, false, 16, 16, 2, true, "contacts: fold arrows"},
        {257, false, 29, 19, 3, false, "minimize button"},
        {258, false, 30, 19, 3, false, "close button"},
        {259, false, 101, 35, 3, false, "login button"},
        {260, false, 72, 37, 3, false, "dial pad: *"},
        {261, false, 72, 37, 3, false, "dial pad: 0"},
        {262, false, 72, 37, 3, false, "dial pad: 1"},
        {263, false, 72, 37, 3, false, "dial pad: 2"},
        {264, false, 72, 37, 3, false, "dial pad: 3"},
        {265, false, 72, 37, 3, false, "dial pad: 4"},
        {266, false, 72, 37, 3, false, "dial pad: 5"},
        {267, false, 72, 37, 3, false, "dial pad: 6"},
        {268, false, 72, 37, 3, false, "dial pad: 7"},
        {269, false, 72, 37, 3, false, "dial pad: 8"},
        {270, false, 72, 37, 3, false, "dial pad: 9"},
        {271, false, 72, 37, 3, false, "dial pad: #"},
        {272, false, 72, 37, 4, false, "call panel: delete"},
        {275, false, 81, 31, 3, false, "tab: dial pad"},
        {276, false, 81, 31, 3, false, "tab: contacts"},
        {277, false, 82, 31, 3, false, "tab: recent calls"},
        {278, false, 101, 35, 3, false, "login button while signing in"},
        {283, false, 20, 20, 1, false, "call panel: clear number"},
        {284, false, 16, 16, 1, false, "call panel: microphone"},
        {285, false, 16, 16, 1, false, "call panel: speaker"},
        {286, false, 16, 16, 1, false, "call panel: microphone muted"},
        {287, false, 16, 16, 1, false, "call panel: speaker muted"},
        {294, false, 59, 20, 3, false, "dialog button: cancel"},
        {295, false, 59, 20, 3, false, "dialog button: save"},
        {297, false, 63, 16, 1, false, "signing-in animation, first frame"},
        {298, false, 63, 16, 1, false, "signing-in animation, third frame"},
        {299, false, 63, 16, 1, false, "signing-in animation, second frame"},
    };
    return table;
}

// Searches row by row, because the ids have gaps and rise only within each half of the table: PNG
// row 307 comes before bitmap row 221. If an id stood in two rows, the first would win. The
// pointer stays valid until the program's statics are destroyed.
const ImageEntry* findImage(int id) {
    for (const ImageEntry& entry : inventory())
        if (entry.id == id) return &entry;
    // An id without a row, such as 219, ends here, so callers have to check for null.
    return nullptr;
}

}  // namespace tellaro::images
