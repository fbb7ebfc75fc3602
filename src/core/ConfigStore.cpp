/*
 * Forwards settings access to one INI file and sets up the program's data folder. initPaths has to
 * run first: it fixes the paths, binds AppConfig to Phone.cfg and stamps the first-run keys. After
 * a sign-in, setUpAccountFolder creates the account's folder and moves userInfoPath to it. A store
 * without a path touches no file and returns empty, zero or false.
 */
#include "core/ConfigStore.h"

#include "platform/Desktop.h"
#include "platform/Profile.h"
#include "system/SystemProbes.h"

namespace tellaro {

std::string ConfigStore::readString(std::string_view section, std::string_view key) const {
    if (path_.empty()) return {};
    return profile::readString(path_, section, key);
}

std::uint32_t ConfigStore::readInt(std::string_view section, std::string_view key) const {
    // The same 0 can be a stored value, so a caller cannot tell an unbound store by it.
    if (path_.empty()) return 0;
    return profile::readInt(path_, section, key);
}

bool ConfigStore::writeString(std::string_view section, std::string_view key,
                              std::string_view value) const {
    if (path_.empty()) return false;
    return profile::writeString(path_, section, key, value);
}

bool ConfigStore::deleteSection(std::string_view section) const {
    if (path_.empty()) return false;
    return profile::deleteSection(path_, section);
}

bool ConfigStore::update(const std::function<void(profile::ProfileText&)>& edit) const {
    // Without a path, edit is never called, so callers must not rely on its side effects.
    if (path_.empty()) return false;
    return profile::update(path_, edit);
}

namespace AppPaths {
std::string exePath;
std::string dataDir;
std::string configPath;
std::string usersDir;
SharedText userInfoPath;
}  // namespace AppPaths

// Has no path until initPaths binds it; reads before that give empty values and writes return
// false.
ConfigStore AppConfig;

void initPaths() {
    AppPaths::exePath = desktop::executablePath();
    AppPaths::dataDir = desktop::documentsDir() + "/My Phone";
    if (!fileExists(AppPaths::dataDir)) createDirectory(AppPaths::dataDir);
    AppPaths::configPath = AppPaths::dataDir + "/Phone.cfg";
    // Must come before the update below, which does nothing while the store has no path.
    AppConfig.setPath(AppPaths::configPath);
    // The first-run keys as one change of the file: one read, at most one replace (none when
    // they are there already), and never a file with only some of them.
    AppConfig.update([](profile::ProfileText& file) {
        // A filled last_update leaves the file as it is. While it is empty, main_version is
        // written at each start, but first_open and source only when they have no value yet.
        if (!file.readString("application", "last_update").empty()) return;
        file.writeString("application", "main_version", fileVersionDigits(AppPaths::exePath));
        if (file.readString("application", "first_open").empty())
            file.writeString("application", "first_open", "0");
        if (file.readString("application", "source").empty())
            file.writeString("application", "source", "official");
    });
    AppPaths::usersDir = AppPaths::dataDir + "/Users/";
    createDirectory(AppPaths::dataDir + "/Users");
}

bool setAutorun(bool on) {
    // Registers exePath, so initPaths must have run before.
    return desktop::setAutostart(on, AppPaths::exePath);
}

bool isSafeAccountName(std::string_view account) {
    // Only the exact names "." and ".." are refused, since as folders they would mean usersDir
    // itself and its parent; "a..b" passes, and "../x" fails on its slash.
    if (account.empty() || account == "." || account == "..") return false;
    return account.find('/') == std::string_view::npos &&
           account.find('\0') == std::string_view::npos;
}

std::string accountInfoPath(std::string_view account) {
    // Without the check for an empty usersDir, a call before initPaths would give a path relative
    // to the working directory.
    if (!isSafeAccountName(account) || AppPaths::usersDir.empty()) return {};
    return AppPaths::usersDir + std::string(account) + "/Info.ini";
}

void setUpAccountFolder(const std::string& account) {
    if (isSafeAccountName(account)) {
        std::string folder = AppPaths::usersDir + account + "/";
        // userInfoPath moves only when createDirectory reports success; otherwise it keeps
        // pointing at the previous account's file.
        if (createDirectory(AppPaths::usersDir + account))
            AppPaths::userInfoPath = folder + "Info.ini";
    }
    // Written whatever happened above, so last_user can name an account that has no folder.
    AppConfig.writeString("application", "last_user", account);
}

}  // namespace tellaro
