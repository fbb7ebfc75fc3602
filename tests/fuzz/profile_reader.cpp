// The profile-file reader (Phone.cfg, Info.ini): any file content, read with the program's
// sections and keys, written and rewritten by the same rules as the files on disk.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "platform/Profile.h"

using namespace tellaro;

namespace {

struct Name {
    const char* section;
    const char* key;
};
// Names the program reads and writes (a few of each file), spelt as the program spells them.
const Name kNames[] = {
    {"application", "last_update"},
    {"application", "source"},
    {"application", "last_user"},
    {"normal_config", "auto_login"},
    {"normal_config", "recent_count"},
    {"audio_config", "capture_index"},
    {"user", "save_password"},
    {"user", "account"},
    {"user", "password"},
    {"recent_list", "recent_count"},
    {"recent_list", "recent1"},
    {"recent_list", "recent20"},
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// What a read gives back for a written value: line breaks became blanks, the ends are trimmed
// as every value's are, and reads stop at 255 bytes.
std::string readBack(std::string_view value) {
    std::string s(value);
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    size_t begin = 0;
    while (begin < s.size() && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
    size_t end = s.size();
    while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
    s = s.substr(begin, end - begin);
    if (s.size() > profile::kMaxValueBytes) s.resize(profile::kMaxValueBytes);
    return s;
}

std::vector<std::string> readAll(const profile::ProfileText& text) {
    std::vector<std::string> values;
    for (const Name& n : kNames) values.push_back(text.readString(n.section, n.key));
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = fuzz::bytes(data, size);
    profile::ProfileText text(content);

    const std::vector<std::string> before = readAll(text);
    for (size_t i = 0; i < kNameCount; ++i) {
        FUZZ_CHECK(before[i].size() <= profile::kMaxValueBytes);
        FUZZ_CHECK(before[i].find('\n') == std::string::npos);
        text.readInt(kNames[i].section, kNames[i].key);
    }

    // The text as the file would be written reads the same.
    profile::ProfileText rewritten(text.text());
    FUZZ_CHECK(readAll(rewritten) == before);

    // A write is read back (the value: the content's first line), and touches no other name
    // of another section.
    const Name& target = kNames[size ? data[0] % kNameCount : 0];
    const std::string_view value = content.substr(0, std::min(content.find('\n'), content.size()));
    profile::ProfileText written = text;
    written.writeString(target.section, target.key, value);
    FUZZ_CHECK(written.readString(target.section, target.key) == readBack(value));
    const std::vector<std::string> afterWrite = readAll(written);
    for (size_t i = 0; i < kNameCount; ++i) {
        if (std::string_view(kNames[i].section) == target.section) continue;
        FUZZ_CHECK(afterWrite[i] == before[i]);
    }

    // Deleting a section empties it and leaves every other section as it was.
    profile::ProfileText deleted = written;
    deleted.deleteSection(target.section);
    const std::vector<std::string> afterDelete = readAll(deleted);
    for (size_t i = 0; i < kNameCount; ++i) {
        if (std::string_view(kNames[i].section) == target.section)
            FUZZ_CHECK(afterDelete[i].empty());
        else
            FUZZ_CHECK(afterDelete[i] == afterWrite[i]);
    }
    return 0;
}
