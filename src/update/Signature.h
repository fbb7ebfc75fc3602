// Downloaded programs are run only after their Ed25519 signature verifies. The signature of
// <file> is the 64-byte detached signature stored in <file>.sig; the public key is the setting
// TELLARO_UPDATE_PUBKEY (64 hex digits), by default the release key built in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tellaro {

using PublicKey = std::array<std::uint8_t, 32>;

// The configured public key: TELLARO_UPDATE_PUBKEY when it is valid hex, else the built-in one.
PublicKey updatePublicKey();
std::optional<PublicKey> parsePublicKey(const std::string& hex);

// True when `signaturePath` holds a valid signature of the file at `path` under `key`.
bool verifyFileSignature(const std::string& path, const std::string& signaturePath,
                         const PublicKey& key);

}  // namespace tellaro
