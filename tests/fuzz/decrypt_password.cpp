// decryptPassword on any text read from the password key of Info.ini, and the stored form of
// every password that fits it.
#include <string>

#include "FuzzCheck.h"
#include "service/Encoding.h"

using namespace tellaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);

    // At most the 64 bytes of the stored form, up to the first zero byte.
    const std::string password = decryptPassword(text);
    FUZZ_CHECK(password.size() <= 64);
    FUZZ_CHECK(password.find('\0') == std::string::npos);

    // A password of up to 64 bytes without a zero byte is stored in 88 characters and comes back
    // whole; a longer one is not stored at all.
    const std::string stored = encryptPassword(text);
    if (size > 64) {
        FUZZ_CHECK(stored.empty());
    } else if (text.find('\0') == std::string_view::npos) {
        FUZZ_CHECK(stored.size() == 88);
        FUZZ_CHECK(decryptPassword(stored) == text);
    }
    return 0;
}
