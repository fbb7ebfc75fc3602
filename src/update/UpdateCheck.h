// The check for a newer version that runs at every start before the message loop, and the
// start of the separate updater program.
#pragma once

#include <atomic>
#include <string>

namespace tellaro {

// Set by the update check when it started the updater; start-up then ends the program with -1.
extern std::atomic<bool> updaterLaunched;

// The check's thread body: fetch version.ini, keep the updater current and signed, and start it
// when version.ini names a newer main program. Returns 0.
int updateCheckThread();

// dataDir + "/PhoneUpdate" and its signature file.
std::string updaterPath();
std::string versionFilePath();
// "<process id>+<executable path>", the updater's one argument.
std::string updaterArgument();
// Starts the updater when its signature verifies; an updater that does not verify is deleted
// and never run. True when it was started.
bool launchUpdater();

// The newest main version named by version.ini (0 when the file or key is missing) and the
// running executable's own version as a number.
long announcedMainVersion();
long runningVersion();

}  // namespace tellaro
