#include "update/UpdateCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <cstdlib>

#include "app/ConfigStore.h"
#include "platform/Codepage.h"
#include "system/SystemProbes.h"
#include "update/HttpDownloader.h"
#include "update/Signature.h"

namespace tellaro {

std::atomic<bool> updaterLaunched{false};

namespace {

const char* kUpdaterRemotePath = "/update/PhoneUpdate.exe_";

void removeUpdater() {
    ::unlink(updaterPath().c_str());
    ::unlink((updaterPath() + ".sig").c_str());
}

// Fetches the updater and its signature and keeps them only when the signature verifies.
void fetchUpdater() {
    const std::string target = updaterPath();
    const std::string fresh = target + ".download", freshSig = target + ".download.sig";
    HttpDownloader downloader;
    downloader.start(AppEndpoints::updateHost, AppEndpoints::updatePort, kUpdaterRemotePath, fresh);
    downloader.wait();
    downloader.start(AppEndpoints::updateHost, AppEndpoints::updatePort,
                     std::string(kUpdaterRemotePath) + ".sig", freshSig);
    downloader.wait();
    if (!fileExists(fresh)) {
        ::unlink(freshSig.c_str());
        return;  // nothing new arrived; whatever was there stays
    }
    if (!verifyFileSignature(fresh, freshSig, updatePublicKey())) {
        std::fprintf(stderr,
                     "update: the downloaded updater is not signed by the update key; deleted\n");
        ::unlink(fresh.c_str());
        ::unlink(freshSig.c_str());
        return;
    }
    ::chmod(fresh.c_str(), 0755);
    if (::rename(freshSig.c_str(), (target + ".sig").c_str()) != 0 ||
        ::rename(fresh.c_str(), target.c_str()) != 0) {
        ::unlink(fresh.c_str());
        ::unlink(freshSig.c_str());
    }
}

}  // namespace

std::string updaterPath() {
    return AppPaths::dataDir + "/PhoneUpdate";
}
std::string versionFilePath() {
    return AppPaths::dataDir + "/version.ini";
}

std::string updaterArgument() {
    return std::to_string(::getpid()) + "+" + AppPaths::exePath;
}

long announcedMainVersion() {
    return static_cast<long>(ConfigStore(versionFilePath()).readInt("version", "main"));
}

long runningVersion() {
    return toLong(fileVersionDigits(AppPaths::exePath));
}

bool launchUpdater() {
    const std::string updater = updaterPath();
    if (!verifyFileSignature(updater, updater + ".sig", updatePublicKey())) {
        if (fileExists(updater))
            std::fprintf(stderr, "update: the updater is not signed by the update key; deleted\n");
        removeUpdater();
        return false;
    }
    return QProcess::startDetached(toQt(updater), {toQt(updaterArgument())});
}

int updateCheckThread() {
    HttpDownloader downloader;
    downloader.start(AppEndpoints::updateHost, AppEndpoints::updatePort, "/update/version.ini",
                     versionFilePath());
    downloader.wait();

    const std::string updater = updaterPath();
    long mainVersion = 0;
    if (fileExists(updater)) {
        ConfigStore version(versionFilePath());
        long updateVersion = static_cast<long>(version.readInt("version", "update"));
        mainVersion = static_cast<long>(version.readInt("version", "main"));
        if (toLong(fileVersionDigits(updater)) < updateVersion) fetchUpdater();
    } else {
        // First start: fetch the updater; version.ini is not consulted in this run.
        fetchUpdater();
    }
    // After an update that failed, the updater starts us again with this set: do not loop.
    const char* failed = std::getenv("TELLARO_UPDATE_FAILED");
    if ((!failed || !*failed) && runningVersion() < mainVersion && launchUpdater())
        updaterLaunched = true;
    return 0;
}

}  // namespace tellaro
