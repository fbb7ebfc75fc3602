// The client keeps its text in the double-byte Chinese code page (GBK); the service speaks UTF-8
// and Qt speaks UTF-16. These are the only conversions between them.
#pragma once

#include <string>
#include <string_view>

class QString;

namespace tellaro {

// GBK bytes to UTF-16. A byte sequence that is not GBK becomes U+FFFD.
std::u16string gbkToUtf16(std::string_view gbk);
// UTF-16 to GBK. A character the code page lacks becomes "?".
std::string utf16ToGbk(std::u16string_view text);

// GBK to UTF-8 and back, both correct for every length of UTF-8 sequence.
// Invalid input bytes become "?" (GBK side) or U+FFFD (UTF-8 side).
std::string gbkToUtf8(std::string_view gbk);
std::string utf8ToGbk(std::string_view utf8);

// The one place GBK text crosses into Qt, and back.
QString toQt(std::string_view gbk);
std::string fromQt(const QString& text);

}  // namespace tellaro
