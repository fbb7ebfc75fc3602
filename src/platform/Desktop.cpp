/*
 * Resolves the user's folders from the environment and user-dirs.dirs, and acts on the desktop
 * through plain files and xdg-open. Path lookups build on each other: configHome falls back to
 * homeDir, and both the documents lookup and the autostart entry start from configHome. Nothing is
 * cached, so a changed environment variable takes effect at the next call. Failures come back as
 * false or an empty string, not as exceptions of this code's own.
 */
#include "platform/Desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Codepage.h"

namespace tellaro::desktop {
namespace {

std::string homeDir() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, so the paths built on this start with "/tmp" instead of
    // becoming "/.config".
    return home && *home ? home : "/tmp";
}

std::string configHome() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG rules ask; otherwise the folder would depend on the
    // working directory.
    if (x && *x == '/') return x;
    return homeDir() + "/.config";
}

// Creates each missing parent in turn: "/a/b" makes "/a", then "/a/b". EEXIST also covers a plain
// file of that name, so the closing stat decides whether the result is really a folder.
bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs, with $HOME expanded; "" when absent.
std::string documentsFromUserDirs() {
    std::ifstream in(configHome() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        // Matches only at the start of a line, so a commented-out entry is passed over. The first
        // match decides the result, even when its value is rejected.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With HOME=/home/u, "$HOME/Docs" becomes "/home/u/Docs"; 5 is the length of "$HOME".
        if (value.rfind("$HOME", 0) == 0) value = homeDir() + value.substr(5);
        if (value.empty() || value.front() != '/') return {};
        // A documents folder that is the home folder itself is how "unset" is written.
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (value == homeDir()) return {};
        return value;
    }
    return {};
}

// Quotes an Exec argument as desktop entries require when it holds reserved characters.
std::string execArgument(const std::string& path) {
    bool plain = path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos;
    if (plain) return path;
    std::string quoted = "\"";
    // Inside quotes, " ` $ \ take a backslash, and the file's own escaping doubles every
    // backslash again; % is doubled for the field-code rule.
    for (char c : path) {
        if (c == '\\') {
            // Four backslashes for one: quoting makes two, the file's escaping doubles them. By
            // the same count "$" becomes two backslashes and "$", while "50%" becomes "50%%".
            quoted += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string documentsDir() {
    std::string dir = documentsFromUserDirs();
    if (dir.empty()) dir = homeDir() + "/Documents";
    makeDirs(dir);
    return dir;
}

std::string autostartEntryPath() {
    return configHome() + "/autostart/Tellaro.desktop";
}

bool setAutostart(bool on, const std::string& exePath) {
    std::string path = autostartEntryPath();
    // An entry that is already gone counts as removed, so switching off twice succeeds.
    if (!on) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (!makeDirs(configHome() + "/autostart")) return false;
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Tellaro\n"
          << "Exec=" << execArgument(exePath) << "\n"
          << "Icon=tellaro\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    // Like every file of the client: 0600 whatever an older entry had, written whole or not at
    // all.
    const std::string text = entry.str();
    // The temporary file sits in the same folder because rename is atomic only within one file
    // system.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    // write may take only part of the text, so the loop goes on from `off`; an interrupted call is
    // repeated.
    for (size_t off = 0; ok && off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.data(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.data());
    return ok;
}

bool openUrl(const std::string& url) {
    if (url.empty()) return false;
    return QProcess::startDetached(QStringLiteral("xdg-open"), {toQt(url)});
}

std::string executablePath() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tellaro::desktop
