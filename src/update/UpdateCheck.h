// The check for a newer version that runs at every start before the message loop, the upgrade the
// login view asks for, and the start of the separate updater program.
//
// The update host's files are believed only as far as its signed manifest (update/Manifest.h)
// vouches for them: version.ini's numbers count only when the manifest carries the same ones, and
// a program is kept only when its role, size, SHA-256 and version stamp are the manifest's. The
// new main program is downloaded here, where the window can show the progress, and left in the
// data folder for the updater, which checks it again and puts it in place once the program ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "update/Manifest.h"

namespace tellaro {

// Set by the update check when it started the updater; start-up then ends the program with -1.
extern std::atomic<bool> updaterLaunched;

// Time limits of the update transfers. Every transfer also has a size cap: the manifest's size for
// a program, fixed caps for version.ini, the manifest and its signature.
struct UpdateLimits {
    std::chrono::milliseconds connect{10000};      // to open a connection (one retry if refused)
    std::chrono::milliseconds stall{30000};        // without a byte
    std::chrono::milliseconds smallFile{10000};    // version.ini, the manifest, its signature: each
    std::chrono::milliseconds checkBound{20000};   // all of them at start-up together
    std::chrono::milliseconds programBase{60000};  // a program: this plus its size at programRate
    std::uint64_t programRate = 32 * 1024;         // bytes per second
    std::chrono::milliseconds retryDelay{250};     // before the retry of a refused connection
};
void setUpdateLimits(const UpdateLimits& limits);  // process-wide; tests shorten them
UpdateLimits updateLimits();
// The total time a program of `size` bytes may take to arrive.
std::chrono::milliseconds programTimeLimit(std::uint64_t size);

// What the update code tells the program while a program downloads; called on the worker that
// runs the check or the upgrade.
class UpdateSink {
  public:
    virtual ~UpdateSink() = default;
    virtual void downloadStarted(FileRole role, long version, std::uint64_t size) = 0;
    virtual void downloadProgress(std::uint64_t received, std::uint64_t size) = 0;
    virtual void downloadEnded(bool complete) = 0;
};

// The check at start: fetch version.ini and the manifest, keep the updater current, and when a
// newer main program is announced (and agreed on), download it and start the updater, setting
// updaterLaunched. The small files together take at most limits.checkBound; a program download
// is reported to `sink` (may be null) and ends early when `stop` is triggered.
void runStartupCheck(UpdateSink* sink, std::stop_token stop);
// The same without a sink or a stop; returns 0.
int updateCheckThread();

// The login view's upgrade, after the user agreed: download what is missing and start the
// updater. Started means the program should end now so that the updater can replace it.
enum class UpgradeResult { Started, Cancelled, Failed };
UpgradeResult upgradeNow(UpdateSink* sink, std::stop_token stop, std::string* why = nullptr);

// Files in the data folder.
std::string updaterPath();        // dataDir + "/PhoneUpdate"
std::string versionFilePath();    // dataDir + "/version.ini"
std::string manifestPath();       // dataDir + "/manifest.json" (+ ".sig"), the last verified
std::string stagedProgramPath();  // dataDir + "/tellaro.staged", the verified new main program

// "<process id>+<executable path>", the updater's one argument.
std::string updaterArgument();
// Starts the updater when it is the one the verified manifest names; another file in its place
// is deleted and never run. True when it was started.
bool launchUpdater();

// The newest main version the update host announced and can be believed: version.ini's `main`
// when the verified manifest says the same (and the same `update`), the manifest's main program
// may replace this one and has not been found undeliverable. 0 otherwise.
long announcedMainVersion();
// The running executable's own version as a number.
long runningVersion();

// The manifest last fetched and verified, read again from the data folder and checked again.
std::optional<VerifiedManifest> savedManifest();
// True when the file at `path` is exactly the manifest's `entry` (size and SHA-256).
bool fileMatches(const std::string& path, const ManifestFile& entry);

}  // namespace tellaro
