// Utf8ToAnsi on any text (names in the service's answers are UTF-8), and AnsiToUtf8 on what it
// makes and on any bytes.
#include <string>

#include "FuzzCheck.h"
#include "service/Encoding.h"

using namespace tellaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);

    std::string ansi(text);
    Utf8ToAnsi(ansi);
    // Never more bytes than came in: two bytes at most for every character of two or more.
    FUZZ_CHECK(ansi.size() <= size);

    // What the client made of an answer goes back to the service as UTF-8 and returns unchanged.
    std::string utf8 = ansi;
    AnsiToUtf8(utf8);
    FUZZ_CHECK(fuzz::isUtf8(utf8));
    std::string again = utf8;
    Utf8ToAnsi(again);
    FUZZ_CHECK(again == ansi);

    // Any bytes taken as GBK become well-formed UTF-8.
    std::string raw(text);
    AnsiToUtf8(raw);
    FUZZ_CHECK(fuzz::isUtf8(raw));
    return 0;
}
