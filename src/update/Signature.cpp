#include "update/Signature.h"

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace tellaro {
namespace {

// The release key. Its secret half is kept by whoever publishes releases, never in this tree;
// development and test builds point TELLARO_UPDATE_PUBKEY at keys of their own.
constexpr const char* kBuiltInPublicKey =
    "5ac444f39ba34fc3722e1bd14797f84c28b74f6685c0e9304194c8f9e7b3cab0";

bool readAll(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::optional<PublicKey> parsePublicKey(const std::string& hex) {
    PublicKey key{};
    size_t len = 0;
    if (hex.size() != 64 ||
        sodium_hex2bin(key.data(), key.size(), hex.c_str(), hex.size(), nullptr, &len, nullptr) !=
            0 ||
        len != key.size())
        return std::nullopt;
    return key;
}

PublicKey updatePublicKey() {
    const char* configured = std::getenv("TELLARO_UPDATE_PUBKEY");
    if (configured && *configured) {
        if (auto key = parsePublicKey(configured)) return *key;
    }
    return *parsePublicKey(kBuiltInPublicKey);
}

bool verifyFileSignature(const std::string& path, const std::string& signaturePath,
                         const PublicKey& key) {
    if (sodium_init() < 0) return false;
    std::vector<unsigned char> content, signature;
    if (!readAll(path, content) || !readAll(signaturePath, signature)) return false;
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), content.data(), content.size(),
                                       key.data()) == 0;
}

}  // namespace tellaro
