/*
 * Keeps two independent sections of one ini file, opening a ConfigStore for each call and holding
 * nothing in memory between calls. The keys section pairs the configured key with the one adopted
 * after it; the undelivered section holds a single manifest digest with a version and a failure
 * count per role. recordDeliveryFailure writes what deliveryRemembered later compares.
 */
#include "update/UpdateState.h"

#include <algorithm>

#include "core/ConfigStore.h"

namespace tellaro {
namespace {

constexpr const char* kKeys = "keys";
constexpr const char* kUndelivered = "undelivered";

std::string versionKey(FileRole role) {
    return roleName(role);
}
std::string failuresKey(FileRole role) {
    return std::string(roleName(role)) + "_failures";
}

}  // namespace

std::string updateStatePath() {
    return AppPaths::dataDir + "/update.ini";
}

PublicKey trustedUpdateKey() {
    const PublicKey configured = updatePublicKey();
    ConfigStore state(updateStatePath());
    // A rotation counts only on top of the key it started from: pointing the program at another
    // key (a development key) starts afresh.
    if (state.readString(kKeys, "base") != toHex(configured)) return configured;
    // A current key that is missing or does not parse falls back to the configured one.
    if (auto current = parsePublicKey(state.readString(kKeys, "current"))) return *current;
    return configured;
}

void adoptUpdateKey(const PublicKey& signer) {
    const PublicKey configured = updatePublicKey();
    ConfigStore(updateStatePath()).update([&](profile::ProfileText& file) {
        // base stays the configured key over several rotations: after A to B to C the file holds A
        // and C.
        file.writeString(kKeys, "base", toHex(configured));
        file.writeString(kKeys, "current", toHex(signer));
    });
}

bool deliveryRemembered(FileRole role, long version, const Sha256& manifest) {
    ConfigStore state(updateStatePath());
    return state.readString(kUndelivered, "manifest") == toHex(manifest) &&
           state.readString(kUndelivered, versionKey(role)) == std::to_string(version) &&
           static_cast<int>(state.readInt(kUndelivered, failuresKey(role))) >= kDeliveryAttempts;
}

void recordDeliveryFailure(FileRole role, long version, const Sha256& manifest, bool definite) {
    ConfigStore(updateStatePath()).update([&](profile::ProfileText& file) {
        const std::string digest = toHex(manifest);
        if (file.readString(kUndelivered, "manifest") != digest) {
            // Another manifest: what failed under the old one does not count.
            file.deleteSection(kUndelivered);
            file.writeString(kUndelivered, "manifest", digest);
        }
        int failures = 0;
        // A count left by another version is ignored, so the new version starts from 0.
        if (file.readString(kUndelivered, versionKey(role)) == std::to_string(version))
            failures = static_cast<int>(file.readInt(kUndelivered, failuresKey(role)));
        // With two attempts allowed, ordinary failures count 1, 2 and stay at 2; a definite one
        // goes to 2 at once.
        failures = definite ? kDeliveryAttempts : std::min(failures + 1, kDeliveryAttempts);
        file.writeString(kUndelivered, versionKey(role), std::to_string(version));
        file.writeString(kUndelivered, failuresKey(role), std::to_string(failures));
    });
}

void forgetDeliveryFailures() {
    // The rotation keys in the other section stay.
    ConfigStore(updateStatePath()).deleteSection(kUndelivered);
}

}  // namespace tellaro
