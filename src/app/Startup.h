// The process skeleton: the order in which the entry point brings up the platform, the settings
// and the engine objects, the single-copy test, and runApplication with its update gate.
#pragma once

#include <optional>
#include <string>

namespace tellaro {

// The entry point's work; returns the process's exit code (2, -1, 0, 16 or 1; 3 when the
// single-copy guard could not be checked, 64 for a link without a number). A termination signal
// ends the process by that signal after the orderly exit.
int tellaroMain(int argc, char** argv);

// Creates and shows the main window (with the number of a link for its dial field), lets the
// update check veto the start (-1), then runs the message loop and returns its quit code; 0 when
// the window could not be created. Needs the application object, the settings and the engine
// objects.
int runApplication(const std::optional<std::string>& number = std::nullopt);

}  // namespace tellaro
