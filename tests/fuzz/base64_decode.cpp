// base64Decode on any text (the remembered password in Info.ini is Base64), and the proof reader
// built on it.
#include <string>

#include "FuzzCheck.h"
#include "service/Encoding.h"

using namespace tellaro;

namespace {
bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);

    // Three bytes for every whole group of four characters, whatever the characters.
    const std::string decoded = base64Decode(text);
    FUZZ_CHECK(decoded.size() == size / 4 * 3);

    // Whole groups of the alphabet alone encode back to themselves.
    const std::string_view whole = text.substr(0, size / 4 * 4);
    bool plain = true;
    for (char c : whole) plain = plain && inAlphabet(c);
    if (plain) FUZZ_CHECK(base64Encode(decoded) == whole);

    // Any bytes encode to text that decodes to them, followed by the padding's zero bytes.
    const std::string encoded = base64Encode(data, size);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    const std::string back = base64Decode(encoded);
    FUZZ_CHECK(back.size() == encoded.size() / 4 * 3);
    FUZZ_CHECK(back.compare(0, size, text) == 0);
    for (size_t i = size; i < back.size(); ++i) FUZZ_CHECK(back[i] == '\0');

    // The proof reader takes any text; a proof of the text comes back as that text.
    const std::string_view key = text.substr(0, std::min<size_t>(size, 16));
    linkDecipher(text, key);
    FUZZ_CHECK(linkDecipher(linkCipher(text, key), key) == text);
    return 0;
}
