#include "views/RecentCalls.h"

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace tellaro {

std::vector<RecentCall> recentCalls;

namespace {
constexpr char kSection[] = "recent_list";
constexpr char kCountKey[] = "recent_count";

std::string entryKey(long long i) {
    return "recent" + std::to_string(i);
}
}  // namespace

int recentLimitFor(std::uint32_t setting) {
    switch (setting) {
        case 0:
            return 20;
        case 1:
            return 50;
        case 2:
            return 100;
        default:
            return 50;
    }
}

int recentLimit() {
    return recentLimitFor(AppConfig.readInt("normal_config", "recent_count"));
}

std::uint64_t nextRecentSerial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
}

bool parseRecentEntry(const std::string& text, RecentCall& entry) {
    // Split at each "|" from left to right. A double-byte character may have "|" (0x7C) as its
    // second byte: such a byte belongs to the name, not to the format.
    std::vector<std::string> fields;
    // The file trims blanks from the start of every value, and saves a line break as a blank: a
    // name that starts with either is read without them, so it reads back the same after a save.
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' ||
                                   text[start] == '\r' || text[start] == '\n'))
        ++start;
    for (size_t i = start; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x81 && byte <= 0xFE && i + 1 < text.size()) {
            ++i;
            continue;
        }
        if (text[i] != '|') continue;
        fields.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    const std::string rest = text.substr(start);
    // Nothing after the last "|" (a missing key reads as "") marks a value that is no entry.
    if (rest.empty()) return false;
    fields.push_back(rest);
    if (fields.size() < 4) return false;
    // The duration ends the stored text, and the file trims blanks from the end of every value:
    // trimmed here, the entry reads back the same after a save. A duration of blanks alone (only
    // possible with fields after it) would read back as no entry, so it is none now either.
    std::string& duration = fields[3];
    while (!duration.empty() &&
           (duration.back() == ' ' || duration.back() == '\t' || duration.back() == '\r'))
        duration.pop_back();
    if (duration.empty()) return false;
    entry.name = fields[0].empty() ? std::string(kRecentPlaceholderName) : fields[0];
    entry.number = fields[1];
    entry.time = fields[2];
    entry.duration = fields[3];
    return true;
}

std::string formatRecentEntry(const RecentCall& entry) {
    return entry.name + "|" + entry.number + "|" + entry.time + "|" + entry.duration;
}

namespace {
// The load and the section rewrite, for the account file and for its text in memory alike.
template <typename Store>
std::vector<RecentCall> loadFrom(const Store& store, int limit) {
    std::vector<RecentCall> calls;
    // The count is signed: a stored "-1" reads as a huge unsigned value and means no entries.
    int n = static_cast<std::int32_t>(store.readInt(kSection, kCountKey));
    if (n >= limit) n = limit;
    for (int i = n; i >= 1; --i) {
        RecentCall entry;
        if (!parseRecentEntry(store.readString(kSection, entryKey(i)), entry)) continue;
        entry.index = std::to_string(i);
        entry.serial = nextRecentSerial();
        calls.push_back(std::move(entry));
    }
    return calls;
}

template <typename Store>
bool saveTo(Store& store, const std::vector<RecentCall>& calls) {
    bool ok = store.deleteSection(kSection);
    const long long count = static_cast<long long>(calls.size());
    ok = store.writeString(kSection, kCountKey, std::to_string(count)) && ok;
    long long key = count;
    for (const RecentCall& entry : calls)
        ok = store.writeString(kSection, entryKey(key--), formatRecentEntry(entry)) && ok;
    return ok;
}
}  // namespace

std::vector<RecentCall> loadRecentCalls(const ConfigStore& store, int limit) {
    if (store.path().empty()) return {};
    return loadFrom(store, limit);
}

std::vector<RecentCall> loadRecentCalls(const profile::ProfileText& text, int limit) {
    return loadFrom(text, limit);
}

bool saveRecentCalls(const ConfigStore& store, const std::vector<RecentCall>& calls) {
    if (store.path().empty()) return false;
    const std::string& path = store.path();
    // The account's folder is made at sign-in; a history must not be lost when that failed.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // One write for the whole section: a disk that fills up on the way leaves the old history
    // whole instead of its first entries only.
    return store.update([&](profile::ProfileText& text) { saveRecentCalls(text, calls); });
}

void saveRecentCalls(profile::ProfileText& text, const std::vector<RecentCall>& calls) {
    // In memory every write succeeds; the section may or may not have been there.
    struct Writer {
        profile::ProfileText& text;
        bool deleteSection(std::string_view section) {
            text.deleteSection(section);
            return true;
        }
        bool writeString(std::string_view section, std::string_view key, std::string_view value) {
            text.writeString(section, key, value);
            return true;
        }
    } writer{text};
    saveTo(writer, calls);
}

std::string recentCallsPath(const std::string& account) {
    return accountInfoPath(account);
}

}  // namespace tellaro
