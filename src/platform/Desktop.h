// The desktop services the program uses: the documents folder, starting with the desktop
// session, opening addresses in the user's browser and the running executable's path.
#pragma once

#include <string>

namespace tellaro::desktop {

// The user's documents folder (XDG_DOCUMENTS_DIR from user-dirs.dirs, else $HOME/Documents),
// created when missing. Paths use "/" and carry no trailing slash.
std::string documentsDir();

// The autostart entry ($XDG_CONFIG_HOME/autostart/Tellaro.desktop) that starts `exePath` with the
// desktop session; `on` false removes it. False when the entry could not be written or removed.
bool setAutostart(bool on, const std::string& exePath);
std::string autostartEntryPath();

// Starts `xdg-open` with the address as its one argument (never through a shell).
// True when the opener was started.
bool openUrl(const std::string& url);

// The running executable's full path (/proc/self/exe).
std::string executablePath();

}  // namespace tellaro::desktop
