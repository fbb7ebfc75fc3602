// The signed update manifest: the one file of the update host the client believes. It names, for
// each program the host offers, its role, its name on the host, its version, its size, its SHA-256
// and the oldest installed version it may replace, and carries the versions version.ini must
// agree with. It is signed with Ed25519 over its exact bytes (manifest.json.sig beside it); a new
// release key is introduced by a rotation statement signed by the key before it.
//
//   {
//     "format": "tellaro-update-manifest-1",
//     "main": 216, "update": 216,
//     "files": [
//       {"role": "main", "name": "tellaro", "version": 216, "size": 9123456,
//        "sha256": "<64 hex digits>", "min_version": 0},
//       {"role": "updater", "name": "PhoneUpdate.exe_", "version": 216, ...}
//     ],
//     "key_rotations": [{"key": "<64 hex digits>", "signature": "<128 hex digits>"}]
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/Signature.h"

namespace tellaro {

// Limits applied before anything is parsed or stored.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr std::size_t kMaxVersionFileBytes = 4 * 1024;
constexpr std::uint64_t kMaxProgramBytes = 256ull << 20;
constexpr const char* kManifestFormat = "tellaro-update-manifest-1";

enum class FileRole { Main, Updater };
// "main" / "updater", as the manifest spells them.
const char* roleName(FileRole role);
// The file's name under /update/ on the host: "tellaro" / "PhoneUpdate.exe_".
const char* remoteName(FileRole role);

struct ManifestFile {
    FileRole role = FileRole::Main;
    std::string name;
    long version = 0;
    std::uint64_t size = 0;
    Sha256 sha256{};
    long minVersion = 0;  // an installed version below this may not be replaced by this file
};

// "The key after `previous` is `key`", signed by `previous`.
struct KeyRotation {
    PublicKey key{};
    std::string signature;  // 64 bytes
};

struct Manifest {
    long main = 0;    // the main program's version, as version.ini's main must say
    long update = 0;  // the updater's version, as version.ini's update must say
    std::vector<ManifestFile> files;
    std::vector<KeyRotation> rotations;

    const ManifestFile* file(FileRole role) const;
};

// Reads a manifest's text without checking its signature. Anything malformed, oversized or
// inconsistent (a file under another role's name, a version that differs from main/update) gives
// nothing and, in `why`, the reason.
std::optional<Manifest> parseManifest(std::string_view text, std::string* why = nullptr);
// A list of rotation statements as the manifest's "key_rotations" holds them.
std::optional<std::vector<KeyRotation>> parseKeyRotations(std::string_view text,
                                                          std::string* why = nullptr);
// The manifest as JSON text, for the signing tool.
std::string formatManifest(const Manifest& manifest);
// The bytes a rotation statement signs.
std::string rotationMessage(const PublicKey& next);

struct VerifiedManifest {
    Manifest manifest;
    PublicKey signer{};  // `trusted`, or the key a chain of rotations from it led to
    Sha256 digest{};     // of the manifest's bytes: which manifest this is
};

// Checks `signature` over `text` under `trusted` or, failing that, under the key that the
// manifest's rotation statements lead to from `trusted` (each signed by the key before it).
std::optional<VerifiedManifest> verifyManifest(std::string_view text, std::string_view signature,
                                               const PublicKey& trusted,
                                               std::string* why = nullptr);

}  // namespace tellaro
