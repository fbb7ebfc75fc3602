// Signs the update host's files with Ed25519 (libsodium).
//   tellaro-sign keygen SECRET_KEY_FILE     new key pair; prints the public key (hex)
//   tellaro-sign pubkey SECRET_KEY_FILE     prints the public key of a secret key
//   tellaro-sign publish SECRET_KEY_FILE UPDATE_DIR [--min-version N] [--rotations FILE]
//       writes version.ini, manifest.json and manifest.json.sig for the programs in UPDATE_DIR
//       (tellaro, PhoneUpdate.exe_)
//   tellaro-sign rotate OLD_SECRET_KEY_FILE NEW_SECRET_KEY_FILE ROTATIONS_FILE
//       adds "the key after OLD is NEW", signed by OLD, to ROTATIONS_FILE (for publish)
//   tellaro-sign check PUBLIC_KEY_HEX UPDATE_DIR
//       exit status 0 when the manifest verifies and names exactly the programs in UPDATE_DIR
//   tellaro-sign sign SECRET_KEY_FILE FILE  writes FILE.sig (64-byte detached signature)
//   tellaro-sign verify PUBLIC_KEY_HEX FILE exit status 0 when FILE.sig verifies
#include <fcntl.h>
#include <json/json.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "system/SystemProbes.h"
#include "update/Manifest.h"

namespace {

using namespace tellaro;

// Reads the whole file as bytes. An empty file is a success with an empty string, so callers that
// care must test for that, as rotate() does.
bool readAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Temporary file and rename: a client never sees half a file.
bool writeAll(const std::string& path, const std::string& content, mode_t mode) {
    // The temporary file lies in the target's own folder, since rename() replaces a file in one
    // step only within a file system.
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // fsync and close come before && ok, so both run even after a short write; the data reaches
    // the disk before the rename gives it the final name.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    // On failure the target keeps its old content and the half-written copy goes.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// An Ed25519 secret key in libsodium's 64-byte form, wiped from memory when it goes out of scope.
// It is filled from outside, by loadSecret() or crypto_sign_keypair(), and must not be used before
// one of them has succeeded.
struct SecretKey {
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    ~SecretKey() { sodium_memzero(sk, sizeof sk); }
    PublicKey publicKey() const {
        PublicKey pk{};
        // The 64 bytes hold the public key as well, so no separate public key file is needed.
        crypto_sign_ed25519_sk_to_pk(pk.data(), sk);
        return pk;
    }
    std::string sign(const std::string& message) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk);
        return std::string(reinterpret_cast<char*>(sig), sizeof sig);
    }
};

// Accepts hex text with spaces and line breaks between the bytes. The null end pointer makes
// libsodium report an error on other trailing characters, and the length test turns down a short
// key: 128 hex digits are needed for 64 bytes.
bool loadSecret(const std::string& path, SecretKey& key) {
    std::string text;
    if (!readAll(path, text)) return false;
    size_t len = 0;
    return sodium_hex2bin(key.sk, sizeof key.sk, text.data(), text.size(), " \n", &len, nullptr) ==
               0 &&
           len == sizeof key.sk;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "tellaro-sign: %s\n", message.c_str());
    return 1;
}

// The program of `role` in the update folder as a manifest entry; "" or the reason it cannot be.
std::string describeProgram(const std::string& dir, FileRole role, long minVersion,
                            ManifestFile& entry) {
    const std::string path = dir + "/" + remoteName(role);
    struct stat st {};
    // lstat() does not follow links, so a symbolic link fails the regular-file test below.
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file (the update host serves none)";
    entry.role = role;
    entry.name = remoteName(role);
    entry.minVersion = minVersion;
    // Hashing also fills in the size, so the bounds can be tested only afterwards.
    auto digest = sha256File(path, &entry.size);
    if (!digest) return path + ": cannot be read";
    if (entry.size == 0 || entry.size > kMaxProgramBytes)
        return path + ": size " + std::to_string(entry.size) + " is out of bounds";
    entry.sha256 = *digest;
    const std::string digits = fileVersionDigits(path);
    if (digits.empty()) return path + ": carries no version stamp";
    entry.version = toLong(digits);
    return {};
}

// Collects and checks the whole release in memory first, then writes. A missing program, a broken
// rotation list or a step back in version ends the command before a file in the folder has
// changed.
int publish(int argc, char** argv) {
    if (argc < 4)
        return fail("publish SECRET_KEY_FILE UPDATE_DIR [--min-version N] [--rotations FILE]");
    SecretKey key;
    if (!loadSecret(argv[2], key)) return fail("bad secret key file");
    const std::string dir = argv[3];
    long minVersion = 0;
    std::string rotationsFile;
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--min-version" && i + 1 < argc) {
            minVersion = std::strtol(argv[++i], nullptr, 10);
        } else if (option == "--rotations" && i + 1 < argc) {
            rotationsFile = argv[++i];
        } else {
            return fail("unknown option " + option);
        }
    }
    Manifest m;
    for (FileRole role : {FileRole::Main, FileRole::Updater}) {
        ManifestFile entry;
        std::string why = describeProgram(dir, role, minVersion, entry);
        if (!why.empty()) return fail(why);
        m.files.push_back(entry);
    }
    m.main = m.file(FileRole::Main)->version;
    m.update = m.file(FileRole::Updater)->version;
    if (!rotationsFile.empty()) {
        std::string text;
        if (!readAll(rotationsFile, text)) return fail(rotationsFile + ": cannot be read");
        std::string why;
        auto rotations = parseKeyRotations(text, &why);
        if (!rotations) return fail(rotationsFile + ": " + why);
        m.rotations = std::move(*rotations);
        // The chain has to end at the signing key: after rotations from A to B and B to C, only
        // C's secret key can publish with that list.
        if (m.rotations.empty() || m.rotations.back().key != key.publicKey())
            return fail("the last rotation does not lead to this secret key's public key");
    }
    // A release never goes back: clients refuse it anyway, and it would stop their updates.
    std::string previous;
    // With no earlier manifest, or one that does not parse, there is nothing to compare. An equal
    // version passes, so 215 can be published again over 215 but not over 216.
    if (readAll(dir + "/manifest.json", previous)) {
        if (auto old = parseManifest(previous); old && old->main > m.main)
            return fail("the folder's manifest announces " + std::to_string(old->main) +
                        ", newer than this tellaro (" + std::to_string(m.main) + ")");
    }
    // One string is parsed back, signed and written. The signature covers these exact bytes, so
    // the manifest must not be formatted a second time after signing.
    const std::string text = formatManifest(m);
    std::string why;
    if (!parseManifest(text, &why)) return fail("manifest not valid: " + why);
    const std::string version =
        "[version]\nmain=" + std::to_string(m.main) + "\nupdate=" + std::to_string(m.update) + "\n";
    // Per-file signatures as clients before the manifest check them, so that they can still
    // reach a release that has it.
    for (FileRole role : {FileRole::Main, FileRole::Updater}) {
        std::string program;
        const std::string path = dir + "/" + remoteName(role);
        if (!readAll(path, program) || !writeAll(path + ".sig", key.sign(program), 0644))
            return fail(path + ".sig: cannot be written");
    }
    // The order matters: || stops at the first failure, so version.ini names the new release only
    // once the manifest and its signature are in place.
    if (!writeAll(dir + "/manifest.json.sig", key.sign(text), 0644) ||
        !writeAll(dir + "/manifest.json", text, 0644) ||
        !writeAll(dir + "/version.ini", version, 0644))
        return fail(dir + ": cannot be written");
    std::printf("published main %ld, updater %ld in %s\n", m.main, m.update, dir.c_str());
    return 0;
}

// Adds one link to the chain. The new secret key is loaded just for its public half; the signature
// comes from the old key, so whoever trusts the old key can check the new one.
int rotate(int argc, char** argv) {
    if (argc != 5) return fail("rotate OLD_SECRET_KEY_FILE NEW_SECRET_KEY_FILE ROTATIONS_FILE");
    SecretKey oldKey, newKey;
    if (!loadSecret(argv[2], oldKey) || !loadSecret(argv[3], newKey))
        return fail("bad secret key file");
    Json::Value list(Json::arrayValue);
    std::string text;
    if (readAll(argv[4], text) && !text.empty()) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &list, &errors) ||
            !list.isArray())
            return fail(std::string(argv[4]) + ": not a list of rotations");
    }
    const PublicKey next = newKey.publicKey();
    const std::string signature = oldKey.sign(rotationMessage(next));
    Json::Value entry(Json::objectValue);
    entry["key"] = toHex(next);
    entry["signature"] =
        toHex(reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size());
    // Appended at the end, because publish() takes the last entry as the current key.
    list.append(entry);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    if (!writeAll(argv[4], Json::writeString(writer, list) + "\n", 0644))
        return fail(std::string(argv[4]) + ": cannot be written");
    std::printf("%s\n", toHex(next).c_str());
    return 0;
}

// Verifies the signature over the manifest's bytes as read, then describes each listed program
// afresh from the disk and compares. Version 215 in the manifest with a 216 program in the folder
// fails, as does a changed byte, through the digest.
int check(int argc, char** argv) {
    if (argc != 4) return fail("check PUBLIC_KEY_HEX UPDATE_DIR");
    auto key = parsePublicKey(argv[2]);
    if (!key) return fail("bad public key");
    const std::string dir = argv[3];
    std::string text, signature;
    if (!readAll(dir + "/manifest.json", text) || !readAll(dir + "/manifest.json.sig", signature))
        return fail(dir + ": no manifest.json and manifest.json.sig");
    std::string why;
    auto v = verifyManifest(text, signature, *key, &why);
    if (!v) return fail("manifest: " + why);
    for (const ManifestFile& entry : v->manifest.files) {
        ManifestFile found;
        why = describeProgram(dir, entry.role, entry.minVersion, found);
        if (!why.empty()) return fail(why);
        if (found.size != entry.size || found.sha256 != entry.sha256 ||
            found.version != entry.version)
            return fail(entry.name + " is not the file the manifest names");
    }
    std::printf("manifest verified: main %ld, updater %ld, signed by %s\n", v->manifest.main,
                v->manifest.update, toHex(v->signer).c_str());
    return 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: tellaro-sign keygen SECRET_KEY_FILE | pubkey SECRET_KEY_FILE |\n"
        "       publish SECRET_KEY_FILE UPDATE_DIR [--min-version N] [--rotations FILE] |\n"
        "       rotate OLD_SECRET_KEY_FILE NEW_SECRET_KEY_FILE ROTATIONS_FILE |\n"
        "       check PUBLIC_KEY_HEX UPDATE_DIR |\n"
        "       sign SECRET_KEY_FILE FILE | verify PUBLIC_KEY_HEX FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before its other functions are used. It returns 1 when that
    // was done already, so only a negative value is an error. The argc test covers argv[1] and
    // argv[2] for the commands below.
    if (sodium_init() < 0 || argc < 3) return usage();
    const std::string cmd = argv[1];
    if (cmd == "keygen") {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        SecretKey key;
        crypto_sign_keypair(pk, key.sk);
        const std::string text = toHex(key.sk, sizeof key.sk) + "\n";
        // Mode 0600, since this is the secret half; the comma expression prints the reason and
        // returns 1.
        if (!writeAll(argv[2], text, 0600)) return std::perror(argv[2]), 1;
        std::printf("%s\n", toHex(pk, sizeof pk).c_str());
        return 0;
    }
    if (cmd == "pubkey") {
        SecretKey key;
        if (!loadSecret(argv[2], key)) return fail("bad secret key file");
        std::printf("%s\n", toHex(key.publicKey()).c_str());
        return 0;
    }
    if (cmd == "publish") return publish(argc, argv);
    if (cmd == "rotate") return rotate(argc, argv);
    if (cmd == "check") return check(argc, argv);
    // publish, rotate and check count their own arguments; sign and verify with a wrong count fall
    // through to the usage text.
    if (cmd == "sign" && argc == 4) {
        SecretKey key;
        std::string content;
        if (!loadSecret(argv[2], key)) return fail("bad secret key file");
        if (!readAll(argv[3], content)) return std::perror(argv[3]), 1;
        return writeAll(std::string(argv[3]) + ".sig", key.sign(content), 0644) ? 0 : 1;
    }
    if (cmd == "verify" && argc == 4) {
        auto key = parsePublicKey(argv[2]);
        if (!key) return fail("bad public key");
        std::string content, signature;
        if (!readAll(argv[3], content) || !readAll(std::string(argv[3]) + ".sig", signature))
            return 1;
        return verifySignature(content, signature, *key) ? 0 : 1;
    }
    return usage();
}
