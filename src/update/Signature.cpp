/*
 * Converts keys, digests and signatures between hex and bytes, chooses the update key, and hashes
 * and verifies through libsodium. The parsers share one template, so a wrong length or a stray
 * character gives nothing in each of them. Hashing and verification go through one shared
 * initialisation of the library first.
 */
#include "update/Signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tellaro {
namespace {

// The release key. Its secret half is kept by whoever publishes releases, never in this tree;
// development and test builds point TELLARO_UPDATE_PUBKEY at keys of their own.
constexpr const char* kBuiltInPublicKey =
    "5ac444f39ba34fc3722e1bd14797f84c28b74f6685c0e9304194c8f9e7b3cab0";

bool sodiumReady() {
    // The static is set once even when several threads arrive together. sodium_init gives 1 when
    // the library is already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseHex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    size_t len = 0;
    // Without an end pointer sodium_hex2bin fails at a character that is not a hex digit instead
    // of stopping there with a shorter result.
    if (hex.size() != 2 * N ||
        sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) !=
            0 ||
        len != N)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view hex) {
    return parseHex<32>(hex);
}

std::optional<Sha256> parseSha256(std::string_view hex) {
    return parseHex<32>(hex);
}

std::optional<std::string> parseSignatureHex(std::string_view hex) {
    auto bytes = parseHex<kSignatureBytes>(hex);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    // Two digits a byte and the terminating null: 32 bytes need 65 characters.
    std::vector<char> out(size * 2 + 1);
    sodium_bin2hex(out.data(), out.size(), data, size);
    return out.data();
}

PublicKey updatePublicKey() {
    const char* configured = std::getenv("TELLARO_UPDATE_PUBKEY");
    if (configured && *configured) {
        if (auto key = parsePublicKey(configured)) return *key;
    }
    // The dereference relies on the constant being exactly 64 hex digits.
    return *parsePublicKey(kBuiltInPublicKey);
}

bool verifySignature(std::string_view message, std::string_view signature, const PublicKey& key) {
    // The verify call takes no signature length and reads 64 bytes regardless, so the length must
    // be checked before it.
    if (!sodiumReady() || signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

Sha256 sha256(std::string_view data) {
    Sha256 out{};
    sodiumReady();
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
    return out;
}

std::optional<Sha256> sha256File(const std::string& path, std::uint64_t* size) {
    if (!sodiumReady()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    Sha256 out{};
    crypto_hash_sha256_final(&state, out.data());
    // Counted from the bytes hashed, so size and digest describe the same read.
    if (size) *size = total;
    return out;
}

}  // namespace tellaro
