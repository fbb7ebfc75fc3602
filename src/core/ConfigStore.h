// Where the program keeps its files, and the settings store over them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/AppState.h"
#include "platform/Profile.h"

namespace tellaro {

// An accessor bound to one INI file. It caches nothing: every call reads or writes the file, so
// a value written through one store is seen at once by every other store on the same file.
class ConfigStore {
  public:
    ConfigStore() = default;
    explicit ConfigStore(std::string path) : path_(std::move(path)) {}

    std::string readString(std::string_view section, std::string_view key) const;
    std::uint32_t readInt(std::string_view section, std::string_view key) const;
    bool writeString(std::string_view section, std::string_view key, std::string_view value) const;
    bool deleteSection(std::string_view section) const;
    // Several changes as one write of the file: all of them or none (profile::update).
    bool update(const std::function<void(profile::ProfileText&)>& edit) const;

    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }

  private:
    std::string path_;
};

// Process-wide paths; all but userInfoPath are set once by initPaths.
namespace AppPaths {
extern std::string exePath;
extern std::string dataDir;      // documents folder + "/My Phone"
extern std::string configPath;   // dataDir + "/Phone.cfg"
extern std::string usersDir;     // dataDir + "/Users/" (ends with "/")
extern SharedText userInfoPath;  // usersDir + account + "/Info.ini", set at each sign-in
}  // namespace AppPaths

// The store on Phone.cfg, bound by initPaths.
extern ConfigStore AppConfig;

// Fixes the paths, creates the data folders and stamps the first-run keys into Phone.cfg.
void initPaths();

// Starts the program with the desktop session (XDG autostart) or stops doing so.
bool setAutorun(bool on);

// An account name may become a folder name only when it cannot leave the users folder:
// not empty, no "/" or NUL, not "." or "..".
bool isSafeAccountName(std::string_view account);
// usersDir + account + "/Info.ini", or "" when the account name is not safe.
std::string accountInfoPath(std::string_view account);
// After a sign-in: create the account's folder, point userInfoPath at its Info.ini and record
// last_user. A name that is not safe creates nothing and keeps the previous userInfoPath.
void setUpAccountFolder(const std::string& account);

}  // namespace tellaro
