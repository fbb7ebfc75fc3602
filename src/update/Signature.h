// Keys, signatures and digests of the update files (Ed25519 and SHA-256, libsodium). The public key
// is the setting TELLARO_UPDATE_PUBKEY (64 hex digits), by default the release key built in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tellaro {

using PublicKey = std::array<std::uint8_t, 32>;
using Sha256 = std::array<std::uint8_t, 32>;
constexpr std::size_t kSignatureBytes = 64;

// The configured public key: TELLARO_UPDATE_PUBKEY when it is valid hex, else the built-in one.
PublicKey updatePublicKey();
std::optional<PublicKey> parsePublicKey(std::string_view hex);
std::string toHex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string toHex(const std::array<std::uint8_t, N>& bytes) {
    return toHex(bytes.data(), bytes.size());
}
// Exactly 2 * N hex digits; nothing otherwise.
std::optional<Sha256> parseSha256(std::string_view hex);
// A signature in hex (128 digits) as its 64 bytes.
std::optional<std::string> parseSignatureHex(std::string_view hex);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under `key`.
bool verifySignature(std::string_view message, std::string_view signature, const PublicKey& key);

Sha256 sha256(std::string_view data);
// The digest and size of a file, read in pieces; nothing when it cannot be read.
std::optional<Sha256> sha256File(const std::string& path, std::uint64_t* size = nullptr);

}  // namespace tellaro
