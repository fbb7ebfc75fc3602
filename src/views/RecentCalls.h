// The calls placed from this client, per account: the entry, the process-wide list in memory and
// its section "recent_list" in the account's Info.ini (GBK; recent1 is the newest entry, each
// value name|number|time|duration).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ConfigStore.h"
#include "platform/Profile.h"

namespace tellaro {

// The name an entry gets when its number is not among the contacts; a click on it saves the
// number as a contact.
inline constexpr char kRecentPlaceholderName[] = "加入通讯录";

struct RecentCall {
    std::string name;
    std::string number;
    std::string time;      // "%m-%d %H:%M" of the moment the call was placed
    std::string duration;  // "00:00" until the call's duration is known
    // For an entry read from the file the number of its key; for one added during the run the
    // count of entries the list held just before it was added.
    std::string index;
    // Not stored: tells this entry apart from every other of the run (0 for none), so that a late
    // duration or a click finds exactly the entry it belongs to.
    std::uint64_t serial = 0;

    bool empty() const { return name.empty() && number.empty(); }
};

// Oldest first, newest last; at most recentLimit() entries.
extern std::vector<RecentCall> recentCalls;

// The entry count the list keeps, from recent_count in "normal_config" of AppConfig:
// 0 -> 20, 1 -> 50, 2 -> 100, anything else -> 50.
int recentLimit();
int recentLimitFor(std::uint32_t setting);

// A new serial for an entry.
std::uint64_t nextRecentSerial();

// Reads one entry's text: fields split at "|" (never at the second byte of a double-byte
// character), an empty name becomes the placeholder, a fifth field and beyond are ignored, the
// duration loses trailing blanks (as the file would on saving). False for a text with fewer than
// four fields, an empty last field or a blank duration (such a value cannot be an entry).
bool parseRecentEntry(const std::string& text, RecentCall& entry);
// name|number|time|duration.
std::string formatRecentEntry(const RecentCall& entry);

// The entries of the account file's section, oldest first: the min(recent_count, limit) newest
// keys, recentn down to recent1. A missing or unreadable key is skipped (the keys after it are
// still read), so no good entry is lost to a bad one at the next save.
std::vector<RecentCall> loadRecentCalls(const ConfigStore& store, int limit);
// The same from a file's text held in memory.
std::vector<RecentCall> loadRecentCalls(const profile::ProfileText& text, int limit);
// Rewrites the section from `calls` (oldest first): recent_count, then recent1 = the newest ...
// recentN = the oldest. Creates the account's folder when it is missing. False when a write
// failed.
bool saveRecentCalls(const ConfigStore& store, const std::vector<RecentCall>& calls);
// The same section rewrite on a text held in memory.
void saveRecentCalls(profile::ProfileText& text, const std::vector<RecentCall>& calls);

// The account's Info.ini, or "" when the account name cannot be a folder name.
std::string recentCallsPath(const std::string& account);

}  // namespace tellaro
