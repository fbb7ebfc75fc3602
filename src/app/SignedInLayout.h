// The signed-in layout of the main window: the call panel above the dial manager. The main window
// creates it when a registration is accepted and removes it at every sign-out.
#pragma once

class QWidget;

namespace tellaro {

// Creates the signed-in views as children of the main window and shows them.
void createSignedInLayout(QWidget* mainWindow);
// Hides and destroys them again.
void removeSignedInLayout(QWidget* mainWindow);
// Empties the account's in-memory lists (contacts, recent calls) at a log out.
void clearAccountData();

}  // namespace tellaro
