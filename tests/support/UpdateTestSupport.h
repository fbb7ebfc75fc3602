// What the update tests share: keys, programs with version stamps, and a release published on a
// test host as the signing tool would publish it.
#pragma once

#include <sodium.h>

#include <string>

#include "ScriptedHttpServer.h"
#include "update/Manifest.h"

namespace tellaro::testing {

struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    PublicKey publicKey() const {
        PublicKey key{};
        std::copy(std::begin(pk), std::end(pk), key.begin());
        return key;
    }
    std::string publicHex() const { return toHex(publicKey()); }
    std::string sign(const std::string& content) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                             content.size(), sk);
        return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    }
    // "The key after this one is `next`".
    KeyRotation rotateTo(const KeyPair& next) const {
        return {next.publicKey(), sign(rotationMessage(next.publicKey()))};
    }
};

// A version stamp as the programs carry it, put together here so that the test binary does not
// carry a second stamp of its own (the first one in a file is the one that counts).
inline std::string versionStamp(long version) {
    return std::string("@@TELLARO-FILE-") + "VERSION@@0.0.0." + std::to_string(version) + "@@";
}

// A shell script that carries a version stamp and appends "<tag> <arguments>" to `marker` when run.
inline std::string scriptProgram(long version, const std::string& tag, const std::string& marker) {
    return "#!/bin/sh\n# " + versionStamp(version) + "\necho " + tag + " \"$@\" >> '" + marker +
           "'\n";
}

inline ManifestFile entryFor(FileRole role, const std::string& bytes, long version,
                             long minVersion = 0) {
    ManifestFile f;
    f.role = role;
    f.name = remoteName(role);
    f.version = version;
    f.size = bytes.size();
    f.sha256 = sha256(bytes);
    f.minVersion = minVersion;
    return f;
}

// A release: the two programs, and the manifest that names them.
struct Release {
    std::string main, updater;
    long mainVersion = 0, updaterVersion = 0;
    long minVersion = 0;
    std::vector<KeyRotation> rotations;

    Manifest manifest() const {
        Manifest m;
        m.main = mainVersion;
        m.update = updaterVersion;
        m.files = {entryFor(FileRole::Main, main, mainVersion, minVersion),
                   entryFor(FileRole::Updater, updater, updaterVersion)};
        m.rotations = rotations;
        return m;
    }
};

inline std::string versionIni(long main, long update) {
    return "[version]\nmain=" + std::to_string(main) + "\nupdate=" + std::to_string(update) + "\n";
}

// Serves the release as published: version.ini, the manifest signed by `key`, the programs.
inline void publish(ScriptedHttpServer& host, const Release& release, const KeyPair& key) {
    const std::string text = formatManifest(release.manifest());
    host.serve("/update/version.ini", versionIni(release.mainVersion, release.updaterVersion));
    host.serve("/update/manifest.json", text);
    host.serve("/update/manifest.json.sig", key.sign(text));
    host.serve("/update/tellaro", release.main);
    host.serve("/update/PhoneUpdate.exe_", release.updater);
}

}  // namespace tellaro::testing
