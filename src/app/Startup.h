// The process skeleton: the order in which the entry point brings up the platform, the settings
// and the engine objects, the single-copy test, and runApplication with its update gate.
#pragma once

namespace tellaro {

// The entry point's work; returns the process's exit code (2, -1, 0, 16 or 1).
int tellaroMain(int argc, char** argv);

// Creates and shows the main window, lets the update check veto the start (-1), then runs the
// message loop and returns its quit code; 0 when the window could not be created. Needs the
// application object, the settings and the engine objects.
int runApplication();

}  // namespace tellaro
