/*
 * Reads two settings and passes each to its setter only when its length is exact and, for the key,
 * every character is a hex digit; otherwise that setter is not called.
 */
#include "service/Secrets.h"

#include <cctype>

#include "core/ConfigStore.h"
#include "service/Encoding.h"

namespace tellaro {

void loadServiceSecrets() {
    std::string keyHex = AppConfig.readString("security", "password_key");
    if (keyHex.size() == 16) {
        DesKey key{};
        bool ok = true;
        for (size_t i = 0; i < 8 && ok; ++i) {
            auto nibble = [&](char c) -> int {
                if (std::isdigit(static_cast<unsigned char>(c))) return c - '0';
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                // Ends the loop and keeps a half-filled key from being set.
                ok = false;
                return 0;
            };
            // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
            key[i] =
                static_cast<std::uint8_t>(nibble(keyHex[2 * i]) * 16 + nibble(keyHex[2 * i + 1]));
        }
        if (ok) setPasswordKey(key);
    }
    std::string constant = AppConfig.readString("security", "client_key");
    if (constant.size() == 15) setClientConstant(constant);
}

}  // namespace tellaro
