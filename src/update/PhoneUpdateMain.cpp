// The updater. Started as `PhoneUpdate <pid>+<executable path>` from the data folder by the
// softphone, after the softphone downloaded and checked the new program (tellaro.staged beside
// this updater). It waits for that process to end, checks the new program once more against the
// signed manifest kept in the data folder (role, size, SHA-256, version stamp, newer than the
// installed one), replaces the executable atomically, checks the version stamp of what is now
// installed (putting the old program back if it is wrong) and starts the program again. It never
// touches the network. If anything fails the old executable stays, the failure is remembered for
// this manifest, and the program is started with TELLARO_UPDATE_FAILED=1, so that it does not hand
// over to the updater again in a loop. A program that a Debian package installed is left to the
// package manager: the updater says so, and the program starts with TELLARO_UPDATE_FAILED=package
// and tells the user.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigStore.h"
#include "platform/VersionStamp.h"
#include "system/SystemProbes.h"
#include "update/Manifest.h"
#include "update/UpdateCheck.h"
#include "update/UpdateState.h"

TELLARO_VERSION_STAMP(0, 0, 0, 215)

extern char** environ;

namespace {

using namespace tellaro;

void say(const std::string& text) {
    std::fprintf(stderr, "PhoneUpdate: %s\n", text.c_str());
}

bool waitForExit(pid_t pid, std::chrono::seconds budget) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The folder this updater was started from: the data folder.
std::string ownFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return ::dirname(buf);
}

bool copyFile(const std::string& from, int toFd) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(toFd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    return ok;
}

// A copy of `from` beside `beside`, whole on the disk; its path, or "" on failure.
std::string copyBeside(const std::string& from, const std::string& beside, const char* tag) {
    std::string pattern = beside + tag + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return {};
    bool ok = copyFile(from, fd) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(name.data());
        return {};
    }
    return name.data();
}

// The reason the staged program may not be installed over `exe`, or "" when it may.
std::string checkStaged(const VerifiedManifest& v, const std::string& staged,
                        const std::string& exe) {
    const ManifestFile* entry = v.manifest.file(FileRole::Main);
    if (!entry) return "the manifest names no main program";
    if (!fileMatches(staged, *entry)) return "the new program is not the manifest's";
    const long stamp = toLong(fileVersionDigits(staged));
    if (stamp != entry->version) return "the new program's version stamp is not the manifest's";
    const long installed = toLong(fileVersionDigits(exe));
    if (entry->version <= installed)
        return "version " + std::to_string(entry->version) + " is not newer than the installed " +
               std::to_string(installed);
    if (installed < entry->minVersion)
        return "the installed version is older than the manifest allows to replace";
    return {};
}

// Replaces `exe` with the staged program; checks what is installed afterwards and puts the old
// program back when it is not the manifest's.
std::string install(const VerifiedManifest& v, const std::string& staged, const std::string& exe) {
    const ManifestFile& entry = *v.manifest.file(FileRole::Main);
    // The copy is made in the executable's folder so that the rename is atomic.
    const std::string fresh = copyBeside(staged, exe, ".update-");
    if (fresh.empty()) return "the new program could not be written beside " + exe;
    if (!fileMatches(fresh, entry)) {
        ::unlink(fresh.c_str());
        return "the copy of the new program differs from it";
    }
    // The old program stays reachable under another name until the new one has been checked.
    std::string previous = exe + ".previous";
    ::unlink(previous.c_str());
    if (::link(exe.c_str(), previous.c_str()) != 0) {
        previous = copyBeside(exe, exe, ".previous-");
        if (previous.empty()) {
            ::unlink(fresh.c_str());
            return "the old program could not be kept aside";
        }
    }
    if (::rename(fresh.c_str(), exe.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(fresh.c_str());
        ::unlink(previous.c_str());
        return "the program could not be replaced: " + why;
    }
    const long installed = toLong(fileVersionDigits(exe));
    if (installed != entry.version || !fileMatches(exe, entry)) {
        ::rename(previous.c_str(), exe.c_str());
        return "the installed program carries version " + std::to_string(installed) + ", not " +
               std::to_string(entry.version) + "; the old one was put back";
    }
    ::unlink(previous.c_str());
    return {};
}

// The Debian package that installed `path`, or "" when dpkg lists no package for it. dpkg keeps
// the files of each package in <admin dir>/info/<package>.list (DPKG_ADMINDIR names another
// database, as it does for dpkg itself). Bounded: a database larger than any real one is not read
// further.
std::string owningPackage(const std::string& path) {
    const char* admin = std::getenv("DPKG_ADMINDIR");
    const std::string info = std::string(admin && *admin ? admin : "/var/lib/dpkg") + "/info";
    char resolved[PATH_MAX];
    const std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
    DIR* dir = ::opendir(info.c_str());
    if (!dir) return {};
    constexpr size_t kMaxLists = 100000;
    constexpr std::streamsize kMaxListBytes = 64 << 20;
    std::string owner;
    size_t lists = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".list") != 0) continue;
        if (++lists > kMaxLists) break;
        std::ifstream list(info + "/" + name);
        std::streamsize read = 0;
        for (std::string line; owner.empty() && read < kMaxListBytes && std::getline(list, line);) {
            read += static_cast<std::streamsize>(line.size()) + 1;
            if (line == path || line == real) owner = name.substr(0, name.size() - 5);
        }
        if (!owner.empty()) break;
    }
    ::closedir(dir);
    // "tellaro:amd64" names the package tellaro.
    return owner.substr(0, owner.find(':'));
}

int startProgram(const std::string& exe, const char* failure) {
    if (failure) ::setenv("TELLARO_UPDATE_FAILED", failure, 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
    pid_t child = 0;
    int rc = ::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: PhoneUpdate <pid>+<executable path>\n");
        return 2;
    }
    std::string arg = argv[1];
    size_t plus = arg.find('+');
    if (plus == std::string::npos || plus == 0) {
        say("bad argument");
        return 2;
    }
    pid_t pid = static_cast<pid_t>(std::strtol(arg.substr(0, plus).c_str(), nullptr, 10));
    std::string exe = arg.substr(plus + 1);
    if (pid <= 0 || exe.empty() || exe.front() != '/') {
        say("bad argument");
        return 2;
    }
    AppPaths::dataDir = ownFolder();
    if (!waitForExit(pid, std::chrono::seconds(60))) {
        say("process " + std::to_string(pid) + " did not end; nothing was changed");
        return 3;
    }
    const std::string staged = stagedProgramPath();
    auto v = savedManifest();
    // A program the package manager installed is the package manager's to replace: files of a
    // package changed behind its back would be put back (or clash) at its next upgrade.
    if (const std::string package = owningPackage(exe); !package.empty()) {
        say(exe + " belongs to the Debian package " + package +
            "; nothing was changed. Upgrade it with the package manager (apt upgrade " + package +
            ")");
        ::unlink(staged.c_str());
        if (v) {
            if (const ManifestFile* entry = v->manifest.file(FileRole::Main))
                recordDeliveryFailure(FileRole::Main, entry->version, v->digest, true);
        }
        return startProgram(exe, "package");
    }
    std::string why =
        v ? checkStaged(*v, staged, exe) : "no verified manifest in " + AppPaths::dataDir;
    if (why.empty()) why = install(*v, staged, exe);
    ::unlink(staged.c_str());
    if (!why.empty()) {
        say(why + "; keeping " + exe);
        if (v) {
            if (const ManifestFile* entry = v->manifest.file(FileRole::Main))
                recordDeliveryFailure(FileRole::Main, entry->version, v->digest, true);
        }
        return startProgram(exe, "1");
    }
    forgetDeliveryFailures();
    say("installed version " + std::to_string(v->manifest.main) + " as " + exe);
    return startProgram(exe, nullptr);
}
