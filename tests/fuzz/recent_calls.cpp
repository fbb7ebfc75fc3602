// The recent-call section of an account's Info.ini: any file content loaded as the recent-calls
// view loads it, for each of the list limits, saved again and reloaded.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "platform/Profile.h"
#include "views/RecentCalls.h"

using namespace tellaro;

namespace {

// Under a compiler that keeps literals in UTF-8 the placeholder is not GBK, and its last byte
// may swallow the "|" after it; entries named with it are then compared without the name.
bool placeholderSplitsCleanly() {
    RecentCall e;
    return parseRecentEntry(std::string(kRecentPlaceholderName) + "|1|2|3", e) &&
           e.name == kRecentPlaceholderName && e.number == "1";
}

// A value is written on one line: a line break inside a field becomes a blank.
std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

bool sameEntry(const RecentCall& a, const RecentCall& b, bool compareNames) {
    return (!compareNames || oneLine(a.name) == oneLine(b.name)) &&
           oneLine(a.number) == oneLine(b.number) && oneLine(a.time) == oneLine(b.time) &&
           oneLine(a.duration) == oneLine(b.duration);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool placeholderClean = placeholderSplitsCleanly();
    if (size == 0) return 0;
    // The first byte picks the setting recent_count (0 to 3), the rest is the file.
    const int limit = recentLimitFor(data[0] % 4);
    const profile::ProfileText file(fuzz::bytes(data + 1, size - 1));

    const std::vector<RecentCall> calls = loadRecentCalls(file, limit);
    FUZZ_CHECK(calls.size() <= static_cast<size_t>(limit));
    long long previousIndex = limit + 1LL;
    for (const RecentCall& c : calls) {
        // Oldest first: the key numbers fall, and stay within the limit.
        FUZZ_CHECK(fuzz::isDecimalInt(c.index));
        const long long index = std::stoll(c.index);
        FUZZ_CHECK(index >= 1 && index < previousIndex);
        previousIndex = index;
        FUZZ_CHECK(!c.name.empty() && !c.duration.empty());
        // An entry's own text reads back as the same entry.
        const bool compareNames = placeholderClean || c.name != kRecentPlaceholderName;
        RecentCall again;
        if (compareNames) {
            FUZZ_CHECK(parseRecentEntry(formatRecentEntry(c), again));
            FUZZ_CHECK(sameEntry(c, again, true));
        }
    }

    // Saved and loaded again: the same entries in the same order. (Where the placeholder is not
    // GBK, entries named with it are saved under a plain name instead.)
    std::vector<RecentCall> toSave = calls;
    if (!placeholderClean)
        for (RecentCall& c : toSave)
            if (c.name == kRecentPlaceholderName) c.name = "unnamed";
    profile::ProfileText saved = file;
    saveRecentCalls(saved, toSave);
    const std::vector<RecentCall> reloaded = loadRecentCalls(saved, limit);
    // Reads stop at 255 bytes; an entry whose text grew past that (an empty name that became
    // the placeholder) comes back cut, or not at all.
    bool fits = true;
    for (const RecentCall& c : toSave)
        fits = fits && formatRecentEntry(c).size() <= profile::kMaxValueBytes;
    if (!fits) {
        FUZZ_CHECK(reloaded.size() <= toSave.size());
        return 0;
    }
    FUZZ_CHECK(reloaded.size() == toSave.size());
    for (size_t i = 0; i < toSave.size(); ++i) FUZZ_CHECK(sameEntry(toSave[i], reloaded[i], true));
    return 0;
}
