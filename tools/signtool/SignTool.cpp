// Signs update files with Ed25519 (libsodium).
//   tellaro-sign keygen SECRET_KEY_FILE    new key pair; prints the public key (hex)
//   tellaro-sign pubkey SECRET_KEY_FILE    prints the public key of a secret key
//   tellaro-sign sign SECRET_KEY_FILE FILE writes FILE.sig (64-byte detached signature)
//   tellaro-sign verify PUBLIC_KEY_HEX FILE exit status 0 when FILE.sig verifies
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool readAll(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeAll(const std::string& path, const void* data, size_t size, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

std::string hex(const unsigned char* data, size_t size) {
    std::vector<char> out(size * 2 + 1);
    sodium_bin2hex(out.data(), out.size(), data, size);
    return out.data();
}

bool loadSecret(const std::string& path, unsigned char sk[crypto_sign_SECRETKEYBYTES]) {
    std::vector<unsigned char> text;
    if (!readAll(path, text)) return false;
    size_t len = 0;
    return sodium_hex2bin(sk, crypto_sign_SECRETKEYBYTES,
                          reinterpret_cast<const char*>(text.data()), text.size(), " \n", &len,
                          nullptr) == 0 &&
           len == crypto_sign_SECRETKEYBYTES;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tellaro-sign keygen SECRET_KEY_FILE | pubkey SECRET_KEY_FILE |\n"
                 "       sign SECRET_KEY_FILE FILE | verify PUBLIC_KEY_HEX FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0 || argc < 3) return usage();
    std::string cmd = argv[1];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    if (cmd == "keygen") {
        crypto_sign_keypair(pk, sk);
        std::string text = hex(sk, sizeof sk) + "\n";
        if (!writeAll(argv[2], text.data(), text.size(), 0600)) {
            std::perror(argv[2]);
            return 1;
        }
        std::printf("%s\n", hex(pk, sizeof pk).c_str());
        return 0;
    }
    if (cmd == "pubkey") {
        if (!loadSecret(argv[2], sk)) return std::fprintf(stderr, "bad secret key file\n"), 1;
        crypto_sign_ed25519_sk_to_pk(pk, sk);
        std::printf("%s\n", hex(pk, sizeof pk).c_str());
        return 0;
    }
    if (cmd == "sign" && argc == 4) {
        std::vector<unsigned char> content;
        if (!loadSecret(argv[2], sk)) return std::fprintf(stderr, "bad secret key file\n"), 1;
        if (!readAll(argv[3], content)) return std::perror(argv[3]), 1;
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, content.data(), content.size(), sk);
        sodium_memzero(sk, sizeof sk);
        return writeAll(std::string(argv[3]) + ".sig", sig, sizeof sig, 0644) ? 0 : 1;
    }
    if (cmd == "verify" && argc == 4) {
        std::vector<unsigned char> content, sig;
        size_t len = 0;
        if (sodium_hex2bin(pk, sizeof pk, argv[2], std::strlen(argv[2]), nullptr, &len, nullptr) !=
                0 ||
            len != sizeof pk)
            return std::fprintf(stderr, "bad public key\n"), 1;
        if (!readAll(argv[3], content) || !readAll(std::string(argv[3]) + ".sig", sig) ||
            sig.size() != crypto_sign_BYTES)
            return 1;
        return crypto_sign_verify_detached(sig.data(), content.data(), content.size(), pk) == 0 ? 0
                                                                                                : 1;
    }
    return usage();
}
