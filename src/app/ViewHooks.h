// Connects the main window and the login view to the dialogs other views provide (the settings
// dialog, the about box) when the program has them.
#pragma once

namespace tellaro {

void installViewHooks();

}  // namespace tellaro
