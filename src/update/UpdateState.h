// What the update code keeps between runs in the data folder's update.ini: the release key that a
// rotation led to, and the programs a host announced but could not deliver (by manifest and
// version), so that a start does not try them again until the manifest changes.
#pragma once

#include <string>

#include "update/Manifest.h"

namespace tellaro {

// A file that failed this many times under one manifest is not asked for again.
constexpr int kDeliveryAttempts = 2;

std::string updateStatePath();  // dataDir + "/update.ini"

// The key manifests are checked with: the one a rotation led to from the configured key, else the
// configured key (TELLARO_UPDATE_PUBKEY or the built-in one).
PublicKey trustedUpdateKey();
// Remembers `signer` as the key after the configured one (after a manifest verified through a
// rotation); from then on the older key is no longer accepted.
void adoptUpdateKey(const PublicKey& signer);

// True when the file of `role` announced by this manifest at this version failed to arrive whole
// kDeliveryAttempts times, or once for a reason that does not go away (wrong size or digest).
bool deliveryRemembered(FileRole role, long version, const Sha256& manifest);
// Counts a failed delivery; `definite` counts it as all attempts at once.
void recordDeliveryFailure(FileRole role, long version, const Sha256& manifest, bool definite);
void forgetDeliveryFailures();

}  // namespace tellaro
