#include "platform/Codepage.h"

#include <iconv.h>

#include <QString>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tellaro {
namespace {

// One converter per direction and thread: iconv descriptors carry state and are not thread-safe.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts the whole input. When a sequence cannot be converted, `onBad` appends a
    // replacement to the output and the input moves on by `skip(src, left)` bytes.
    template <typename Skip, typename OnBad>
    std::string run(const char* in, size_t inLen, Skip skip, OnBad onBad) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        out.resize(inLen * 2 + 16);
        char* src = const_cast<char*>(in);
        size_t srcLeft = inLen;
        size_t used = 0;
        while (srcLeft > 0) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
            } else {
                // EILSEQ or EINVAL (truncated sequence at the end): replace and step over it.
                out.resize(used);
                onBad(out);
                used = out.size();
                out.resize(used + srcLeft * 2 + 16);
                size_t step = skip(src, srcLeft);
                if (step == 0 || step > srcLeft) step = srcLeft < 1 ? srcLeft : 1;
                src += step;
                srcLeft -= step;
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        out.resize(used);
        return out;
    }

  private:
    iconv_t cd_;
};

Converter& gbkToU16() {
    thread_local Converter c("UTF-16LE", "GBK");
    return c;
}
Converter& u16ToGbk() {
    thread_local Converter c("GBK", "UTF-16LE");
    return c;
}
Converter& gbkToU8() {
    thread_local Converter c("UTF-8", "GBK");
    return c;
}
Converter& u8ToGbk() {
    thread_local Converter c("GBK", "UTF-8");
    return c;
}

size_t skipOne(const char*, size_t) {
    return 1;
}

// A whole UTF-16LE unit, or a whole surrogate pair.
size_t skipUtf16(const char* p, size_t left) {
    if (left >= 4) {
        unsigned unit = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8);
        if (unit >= 0xD800 && unit < 0xDC00) return 4;
    }
    return left >= 2 ? 2 : left;
}

// A whole well-formed UTF-8 sequence (a valid character the target lacks), else one byte.
size_t skipUtf8(const char* p, size_t left) {
    unsigned char lead = static_cast<unsigned char>(p[0]);
    size_t len = lead >= 0xF0 && lead < 0xF5   ? 4
                 : lead >= 0xE0                ? 3
                 : lead >= 0xC2 && lead < 0xE0 ? 2
                                               : 1;
    if (lead >= 0xF5) return 1;
    size_t have = len < left ? len : left;
    for (size_t i = 1; i < have; ++i)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 1;
    return have;  // a sequence cut off by the end of the text goes as one
}

bool isAscii(std::string_view s) {
    for (unsigned char ch : s)
        if (ch >= 0x80) return false;
    return true;
}

}  // namespace

std::u16string gbkToUtf16(std::string_view gbk) {
    std::string bytes = gbkToU16().run(gbk.data(), gbk.size(), skipOne, [](std::string& out) {
        out.push_back(static_cast<char>(0xFD));
        out.push_back(static_cast<char>(0xFF));
    });
    std::u16string result(bytes.size() / 2, u'\0');
    std::memcpy(result.data(), bytes.data(), result.size() * 2);
    return result;
}

std::string utf16ToGbk(std::u16string_view text) {
    return u16ToGbk().run(reinterpret_cast<const char*>(text.data()), text.size() * 2, skipUtf16,
                          [](std::string& o) { o.push_back('?'); });
}

std::string gbkToUtf8(std::string_view gbk) {
    if (isAscii(gbk)) return std::string(gbk);
    return gbkToU8().run(gbk.data(), gbk.size(), skipOne,
                         [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string utf8ToGbk(std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    return u8ToGbk().run(utf8.data(), utf8.size(), skipUtf8,
                         [](std::string& out) { out.push_back('?'); });
}

QString toQt(std::string_view gbk) {
    std::u16string u = gbkToUtf16(gbk);
    return QString(reinterpret_cast<const QChar*>(u.data()), static_cast<qsizetype>(u.size()));
}

std::string fromQt(const QString& text) {
    return utf16ToGbk(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<size_t>(text.size())));
}

}  // namespace tellaro
