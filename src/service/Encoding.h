// Stateless helpers the web client and the views share: Base64, MD5, the code-page conversions,
// signed page addresses, the password cipher, and duration and time texts. All work on bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tellaro {

using Md5Digest = std::array<std::uint8_t, 16>;
using DesKey = std::array<std::uint8_t, 8>;

std::string base64Encode(const void* data, size_t length);
inline std::string base64Encode(std::string_view bytes) {
    return base64Encode(bytes.data(), bytes.size());
}
// Three bytes for every whole group of four characters; characters outside the alphabet are not
// rejected and "=" counts as zero bits, so padding is not removed.
std::string base64Decode(std::string_view text);

Md5Digest md5Digest(const void* data, size_t length);
inline Md5Digest md5Digest(std::string_view bytes) {
    return md5Digest(bytes.data(), bytes.size());
}
std::string digestToHex(const Md5Digest& digest);
inline std::string md5Hex(std::string_view bytes) {
    return digestToHex(md5Digest(bytes));
}

// GBK to UTF-8 and back, replacing the caller's string.
void AnsiToUtf8(std::string& text);
void Utf8ToAnsi(std::string& text);

// page + "?u=" + account + "&h=" + proof; the web site recognises the user by the proof.
std::string signedUrl(std::string_view page, std::string_view account, std::string_view password);
// The proof: the text interleaved with a random mask and masked with MD5(key), in Base64.
std::string linkCipher(std::string_view text, std::string_view key);
// Undoes linkCipher for whoever knows the key (the web site's side; also used by tests).
std::string linkDecipher(std::string_view proof, std::string_view key);

// DES in ECB mode (FIPS 46-3). Encrypting pads a last partial block with zeros, so the output is
// the length rounded up to a multiple of 8; decrypting needs a multiple of 8. False on bad input.
bool desEcb(const std::uint8_t* input, std::uint8_t* output, int length, const DesKey& key,
            bool encrypt);

// The key of the password cipher: a setting whose default is the built-in key.
DesKey passwordKey();
void setPasswordKey(const DesKey& key);
DesKey builtInPasswordKey();

// The remembered-password form: 88 characters of Base64 over 64 bytes. Passwords longer than
// 64 bytes do not fit that form and give "" (they are not remembered).
std::string encryptPassword(std::string_view password);
// The password, or "" when the text does not decrypt.
std::string decryptPassword(std::string_view text);

// The 15-character constant mixed into the client registration's digest: a setting whose
// default is the built-in value; the service must use the same one.
std::string clientConstant();
void setClientConstant(std::string value);
std::string builtInClientConstant();

// "HH:MM:SS", each field at least two digits.
std::string formatDuration(long long seconds);
// The current local time in a strftime format.
std::string formatNow(const char* format);

}  // namespace tellaro
