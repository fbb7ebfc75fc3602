// Profile (INI) files with the semantics the program relies on: case-insensitive sections and
// keys, reads cut at 255 bytes, missing values read as "" (and 0), writes that create the file and
// the section. Every write that changes the file replaces it whole and atomically (temporary file,
// fsync, rename), so a crash or a full disk never leaves half a file, and a failed write leaves
// the old one intact. A write that would leave the same text leaves the file alone (but 0600).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tellaro::profile {

constexpr size_t kMaxValueBytes = 255;

// The value, or "" when the file, the section or the key is missing; at most 255 bytes.
std::string readString(const std::string& path, std::string_view section, std::string_view key);
// The value as an unsigned 32-bit number from its leading digits ("" and "abc" give 0; a leading
// minus wraps, so "-1" gives 4294967295).
std::uint32_t readInt(const std::string& path, std::string_view section, std::string_view key);
// Writes one value (line breaks in it become blanks). False when the file could not be replaced.
bool writeString(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value);
// Removes every section of that name. False when the file could not be replaced.
bool deleteSection(const std::string& path, std::string_view section);

// The number conversion of readInt, on its own.
std::uint32_t parseUnsigned(std::string_view text);

class ProfileText;
// Several changes to one file as one write: `edit` changes the file's text in memory, and the
// file is replaced once with the result, so that it holds either all of them or none (a disk
// that fills up half-way through a series of writes would otherwise keep the first ones).
// False when the file could not be replaced.
bool update(const std::string& path, const std::function<void(ProfileText&)>& edit);

// A profile file's text in memory, read and edited by the same rules as the functions above
// (which are this applied to the file's content). Whatever the text holds, it is only data.
class ProfileText {
  public:
    ProfileText() = default;
    explicit ProfileText(std::string_view content);

    std::string readString(std::string_view section, std::string_view key) const;
    std::uint32_t readInt(std::string_view section, std::string_view key) const;
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    // True when a section of that name was there.
    bool deleteSection(std::string_view section);

    // The lines as the file holds them, each ended by "\n".
    std::string text() const;
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
};

}  // namespace tellaro::profile
