/*
 * Reads and edits INI text as a list of lines, so that comments, blank lines and unknown entries
 * survive a change. ProfileText does the parsing and editing in memory; the functions taking a
 * path wrap it in a cycle of read, edit and replace under one mutex. That mutex orders the threads
 * of this process only. A changed text goes to a temporary file that is renamed over the old one,
 * while an unchanged text leaves the content alone.
 */
#include "platform/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace tellaro::profile {
namespace {

// Read-modify-write of one file must not interleave with another thread's.
std::mutex g_mutex;

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Ignores case for ASCII letters only; a byte from 0x80 up must match exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x < 0x80 && y < 0x80) {
            if (std::tolower(x) != std::tolower(y)) return false;
        } else if (x != y) {
            return false;
        }
    }
    return true;
}

// Takes the name up to the first "]" and ignores what follows: "[ Main ] x" gives "Main". "[]" is
// a section with an empty name, whereas a line without "]" is no header at all.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(line.substr(1, close - 1));
}

// Splits at the first "=", so a value may contain more of them: "a = b=c" gives "a" and "b=c".
// Both results are views into `line`.
bool keyOf(std::string_view line, std::string_view& key, std::string_view& value) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
}

// Drops line ends, including the "\r" of CRLF: "a\r\nb\n" gives "a" and "b", with no empty line
// after the last. Since text() ends each line with "\n", a CRLF file counts as changed at its next
// write and is saved with plain "\n".
std::vector<std::string> splitLines(std::string_view content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string line(content.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The file's bytes; nothing when it cannot be opened.
std::optional<std::string> readContent(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string content;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
    return content;
}

// Asks for the rename itself to reach the disk, since fsync on the file does not cover its folder
// entry. A bare file name means ".", and "/x" means "/". This is best effort: by then the new file
// is already in place, so replaceFile ignores the result.
bool syncDirectory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    ::fsync(fd);
    ::close(fd);
    return true;
}

// Writes the lines to a temporary file beside `path` and renames it over `path`.
bool replaceFile(const std::string& path, const ProfileText& profile) {
    const std::string content = profile.text();
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // 0600 whatever the old file had: the files hold account data and a remembered password,
    // and a looser mode kept from before would show them to every user of the machine.
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        ::unlink(name.data());
        return false;
    }
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    // write may accept fewer bytes than asked, so `p` and `left` advance by what was really taken.
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    syncDirectory(path);
    return true;
}

// Replaces the file unless it holds that text already: the program writes the same values again
// and again (at every start, at every sign-in), and each replacement costs two fsyncs. The mode
// is still made 0600, as a write would leave it.
bool replaceIfChanged(const std::string& path, const std::optional<std::string>& before,
                      const ProfileText& profile) {
    // A file that could not be read is always written, even when the new text is empty.
    if (!before || *before != profile.text()) return replaceFile(path, profile);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600) return true;
    return ::chmod(path.c_str(), 0600) == 0;
}

// A line break inside a name or value would start a new line in the file, which could then be read
// as another key or section.
std::string oneLine(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace

std::uint32_t parseUnsigned(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Wraps modulo 2^32 without an error: "4294967297" gives 1. Parsing stops at the first
        // non-digit, so "12abc" gives 12.
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

ProfileText::ProfileText(std::string_view content) : lines_(splitLines(content)) {}

std::string ProfileText::text() const {
    std::string content;
    for (const auto& line : lines_) {
        content += line;
        content += '\n';
    }
    return content;
}

std::string ProfileText::readString(std::string_view section, std::string_view key) const {
    bool inSection = false;
    // Lines before the first header belong to no section and are never returned, not even for an
    // empty section name.
    for (const auto& line : lines_) {
        if (auto name = sectionName(line)) {
            if (inSection) break;  // the first section of that name is the one read
            inSection = sameName(*name, section);
            continue;
        }
        std::string_view k, v;
        if (inSection && keyOf(line, k, v) && sameName(k, key)) {
            // The cut counts bytes, not characters, and applies to reading only; writeString
            // stores longer values whole.
            if (v.size() > kMaxValueBytes) v = v.substr(0, kMaxValueBytes);
            return std::string(v);
        }
    }
    return {};
}

std::uint32_t ProfileText::readInt(std::string_view section, std::string_view key) const {
    return parseUnsigned(readString(section, key));
}

void ProfileText::writeString(std::string_view section, std::string_view key,
                              std::string_view value) {
    std::vector<std::string>& lines = lines_;
    std::string sec = oneLine(section), k = oneLine(key);
    std::string newLine = k + "=" + oneLine(value);
    bool inSection = false;
    bool found = false;
    size_t insertAt = std::string::npos;  // after the last non-blank line of the section
    for (size_t i = 0; i < lines.size(); ++i) {
        if (auto name = sectionName(lines[i])) {
            // Stops at the end of the first matching section, the same one readString looks in, so
            // a written value is the one read back.
            if (inSection) break;
            inSection = sameName(*name, sec);
            // Covers a section that has no entries yet: the new key goes right below the header.
            if (inSection) insertAt = i + 1;
            continue;
        }
        if (!inSection) continue;
        std::string_view lk, lv;
        if (keyOf(lines[i], lk, lv) && sameName(lk, k)) {
            lines[i] = std::string(lk) + "=" + oneLine(value);  // keep the key's own spelling
            found = true;
            break;
        }
        if (!trim(lines[i]).empty()) insertAt = i + 1;
    }
    if (!found) {
        if (insertAt != std::string::npos) {
            // Keeps the blank lines that separate sections: adding y to "[A]", "x=1", "", "[B]"
            // inserts at index 2, directly after "x=1".
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
        } else {
            lines.push_back("[" + sec + "]");
            lines.push_back(newLine);
        }
    }
}

bool ProfileText::deleteSection(std::string_view section) {
    std::vector<std::string> kept;
    bool skipping = false;
    bool changed = false;
    for (auto& line : lines_) {
        // Decided afresh at each header, so all sections of that name go, and a different header
        // ends the skipping. Lines before the first header are kept.
        if (auto name = sectionName(line)) skipping = sameName(*name, section);
        if (skipping) {
            changed = true;
            continue;
        }
        kept.push_back(std::move(line));
    }
    // The kept lines were moved out of lines_, so the old list must be replaced even when nothing
    // was deleted.
    lines_ = std::move(kept);
    return changed;
}

std::string readString(const std::string& path, std::string_view section, std::string_view key) {
    std::lock_guard lock(g_mutex);
    const std::optional<std::string> content = readContent(path);
    return content ? ProfileText(*content).readString(section, key) : std::string();
}

std::uint32_t readInt(const std::string& path, std::string_view section, std::string_view key) {
    // Takes no lock of its own: readString locks g_mutex, which is not recursive.
    return parseUnsigned(readString(path, section, key));
}

bool writeString(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value) {
    std::lock_guard lock(g_mutex);
    const std::optional<std::string> before = readContent(path);
    ProfileText profile = before ? ProfileText(*before) : ProfileText();
    profile.writeString(section, key, value);
    return replaceIfChanged(path, before, profile);
}

bool update(const std::string& path, const std::function<void(ProfileText&)>& edit) {
    std::lock_guard lock(g_mutex);
    const std::optional<std::string> before = readContent(path);
    ProfileText profile = before ? ProfileText(*before) : ProfileText();
    // Runs with g_mutex held, so `edit` must work on the ProfileText it is given; calling this
    // namespace's functions that take a path would lock the mutex twice. If it throws, nothing has
    // been written yet.
    edit(profile);
    return replaceIfChanged(path, before, profile);
}

bool deleteSection(const std::string& path, std::string_view section) {
    std::lock_guard lock(g_mutex);
    const std::optional<std::string> before = readContent(path);
    // With no file to open there is no section to remove, so this succeeds without creating one.
    if (!before) return true;
    ProfileText profile(*before);
    profile.deleteSection(section);
    return replaceIfChanged(path, before, profile);
}

}  // namespace tellaro::profile
