/*
 * Turns byte strings into the forms used for page links, stored passwords and display texts. A
 * signed link runs from the password through MD5 and linkCipher to Base64; a remembered password
 * runs through desEcb to Base64, and decryptPassword takes the same path backwards. The Base64,
 * MD5 and DES routines work on their arguments alone. The random generator, the password key and
 * the client constant are shared between threads, each behind its own mutex, and the two settings
 * are handed out as copies.
 */
#include "service/Encoding.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

#include "platform/Codepage.h"

namespace tellaro {

// ---------------------------------------------------------------- Base64

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padding counts as zero bits, so a padded group still decodes to three bytes. 255 marks a foreign
// character, but base64Decode does not test for it: its set bits are simply merged into the output
// bytes.
unsigned base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return 255;
}
}  // namespace

std::string base64Encode(const void* data, size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string out;
    // Rounds up to whole groups of three: 64 bytes give 66 / 3 * 4 = 88 characters, the length
    // decryptPassword reads.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. The missing low bits are zero and "=" fills the group: the
    // single byte 0x4D gives the indexes 19 and 16, hence "TQ==".
    if (length - i == 1) {
        unsigned v = p[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // One to three characters after the last whole group are ignored. "TQ==" comes back as 4D 00
    // 00, so a caller that needs the exact length must drop the padding bytes itself, as
    // linkDecipher does.
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        unsigned a = base64Value(text[i]), b = base64Value(text[i + 1]);
        unsigned c = base64Value(text[i + 2]), d = base64Value(text[i + 3]);
        out += static_cast<char>(((a << 2) | (b >> 4)) & 0xFF);
        out += static_cast<char>(((b << 4) | (c >> 2)) & 0xFF);
        out += static_cast<char>(((c << 6) | d) & 0xFF);
    }
    return out;
}

// ---------------------------------------------------------------- MD5 (RFC 1321)

namespace {
const std::uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit value. The entries
// of kMd5Shift run from 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Folds one 64-byte block into state. Blocks must be passed in message order, since each starts
// from the state the previous one left. All additions wrap modulo 2^32, which the unsigned type
// provides.
void md5Block(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t x[16];
    // The bytes are assembled lowest first, whatever the machine's byte order. The top byte is
    // widened before its shift, because as a promoted int it could reach the sign bit.
    for (int i = 0; i < 16; ++i)
        x[i] = block[i * 4] | (block[i * 4 + 1] << 8) | (block[i * 4 + 2] << 16) |
               (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        // Each group of 16 steps has its own mixing function and its own order of reading the
        // message words. Step 16, for example, takes word (5 * 16 + 1) % 16 = 1, and step 32 takes
        // word (3 * 32 + 5) % 16 = 5.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four words move along one place per step. The old d is kept until the end because it
        // becomes the new a, while the new b still needs the old a.
        std::uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kMd5T[i] + x[g], kMd5Shift[i]);
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
}  // namespace

Md5Digest md5Digest(const void* data, size_t length) {
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* p = static_cast<const std::uint8_t*>(data);
    size_t full = length / 64;
    for (size_t i = 0; i < full; ++i) md5Block(state, p + i * 64);
    // Two blocks are enough for the remaining 0 to 63 bytes, the 0x80 marker and the 8-byte bit
    // count. A length that is a multiple of 64, zero included, still gets a block of padding
    // alone.
    std::uint8_t tail[128] = {};
    size_t rest = length - full * 64;
    if (rest) std::memcpy(tail, p + full * 64, rest);
    tail[rest] = 0x80;
    // With 55 bytes left, 55 + 1 + 8 = 64 fits one block; with 56 the count no longer fits and a
    // second block is used.
    size_t tailLen = rest + 1 + 8 <= 64 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
    // The bit count goes into the last 8 bytes, lowest byte first: a 3-byte message has 24 bits,
    // so tail[56] is 0x18 and the rest stay zero.
    for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    md5Block(state, tail);
    if (tailLen == 128) md5Block(state, tail + 64);
    Md5Digest digest;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[i * 4 + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
    return digest;
}

std::string digestToHex(const Md5Digest& digest) {
    std::string out;
    // Two digits and the terminating zero. The result has 32 lower-case characters, and the link
    // functions depend on that when they index it modulo 32.
    char buf[3];
    for (std::uint8_t b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// ---------------------------------------------------------------- code page

void AnsiToUtf8(std::string& text) {
    text = gbkToUtf8(text);
}
void Utf8ToAnsi(std::string& text) {
    text = utf8ToGbk(text);
}

// ---------------------------------------------------------------- signed addresses

std::string linkCipher(std::string_view text, std::string_view key) {
    // The generator is seeded once and changes its state with every draw, so threads must take
    // turns.
    static std::mutex rngMutex;
    static std::mt19937 rng{std::random_device{}()};
    unsigned r;
    {
        std::lock_guard lock(rngMutex);
        r = std::uniform_int_distribution<unsigned>(0, 32767)(rng);
    }
    const std::string R = md5Hex(std::to_string(r));
    std::string mixed;
    mixed.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char k = R[i % 32];
        mixed += k;
        mixed += static_cast<char>(text[i] ^ k);
    }
    const std::string M = md5Hex(key);
    // The second mask covers the whole sequence, mask characters included, and runs over byte
    // positions in mixed rather than over text characters. linkDecipher must therefore remove it
    // before it splits the pairs.
    for (size_t j = 0; j < mixed.size(); ++j) mixed[j] = static_cast<char>(mixed[j] ^ M[j % 32]);
    return base64Encode(mixed);
}

std::string linkDecipher(std::string_view proof, std::string_view key) {
    std::string mixed = base64Decode(proof);
    // Base64 decoding keeps padding bytes: the masked text is 2 bytes per character. Only the
    // padding of whole groups counts (a proof of one "=" has no group to take it from).
    const std::string_view whole = proof.substr(0, proof.size() / 4 * 4);
    size_t pad = 0;
    // A non-empty whole holds at least four characters, so looking at the last two is valid, and
    // mixed has at least three bytes to shorten. One text character makes 2 bytes and one "=": 3
    // decoded bytes less 1 leaves the pair.
    if (!whole.empty() && whole.back() == '=') pad = whole[whole.size() - 2] == '=' ? 2 : 1;
    mixed.resize(mixed.size() - pad);
    const std::string M = md5Hex(key);
    for (size_t j = 0; j < mixed.size(); ++j) mixed[j] = static_cast<char>(mixed[j] ^ M[j % 32]);
    std::string text;
    // Starts at the second byte of the first pair; an odd byte at the end has no partner and is
    // passed over. A wrong key is not reported, it just yields other characters.
    for (size_t i = 1; i < mixed.size(); i += 2) text += static_cast<char>(mixed[i] ^ mixed[i - 1]);
    return text;
}

std::string signedUrl(std::string_view page, std::string_view account, std::string_view password) {
    const std::string D = md5Hex(password);
    std::string K;
    // Takes the characters at 0, 2, up to 30 of the password's digest, so the key has 16
    // characters. The site must derive it the same way to read the proof.
    for (size_t i = 0; i < D.size(); i += 2) K += D[i];
    const std::string proof = linkCipher(D, K);
    std::string url(page);
    url += "?u=";
    url += account;
    url += "&h=";
    url += proof;
    return url;
}

// ---------------------------------------------------------------- DES (FIPS 46-3)

namespace {
// The permutation tables list, for each output bit from the top, the 1-based number of the input
// bit it comes from. kFP undoes kIP: kIP sends bit 58 to place 1, and kFP sends bit 1 back to
// place 58.
const std::uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const std::uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                              38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                              36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                              34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const std::uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                               10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                               63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                               14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations before each round's subkey is taken. They add up to 28, the width of each key
// half.
const std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n (1-based, from the most significant bit) of a value `width` bits wide.
inline std::uint64_t bitOf(std::uint64_t value, int n, int width) {
    return (value >> (width - n)) & 1u;
}

// Output bits are pushed in from the right, so the first table entry ends up highest. inBits must
// be the width the table was numbered for, otherwise every position is off.
std::uint64_t permute(std::uint64_t value, const std::uint8_t* table, int outBits, int inBits) {
    std::uint64_t out = 0;
    for (int i = 0; i < outBits; ++i) out = (out << 1) | bitOf(value, table[i], inBits);
    return out;
}

void keySchedule(const DesKey& key, std::uint64_t subkeys[16]) {
    std::uint64_t k = 0;
    for (std::uint8_t b : key) k = (k << 8) | b;
    // kPC1 leaves out bits 8, 16, up to 64, the lowest bit of each key byte; keys that differ only
    // there encrypt alike.
    std::uint64_t cd = permute(k, kPC1, 56, 64);
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFF;
    std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            // The halves live in 32-bit variables, so the mask cuts off what moves past bit 27.
            // Rotations carry over from round to round, and the subkeys must be made in order.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        subkeys[round] = permute((static_cast<std::uint64_t>(c) << 28) | d, kPC2, 48, 56);
    }
}

std::uint32_t feistel(std::uint32_t r, std::uint64_t subkey) {
    std::uint64_t x = permute(r, kE, 48, 32) ^ subkey;
    std::uint32_t out = 0;
    for (int s = 0; s < 8; ++s) {
        // Splits the 48 bits into eight groups of six, the highest first. The outer two bits
        // choose the row and the inner four the column: 100101 gives row 3, column 2, entry 50 of
        // that box.
        unsigned six = static_cast<unsigned>((x >> (42 - 6 * s)) & 0x3F);
        unsigned row = ((six & 0x20) >> 4) | (six & 1);
        unsigned col = (six >> 1) & 0x0F;
        out = (out << 4) | kS[s][row * 16 + col];
    }
    return static_cast<std::uint32_t>(permute(out, kP, 32, 32));
}

void desBlock(const std::uint8_t in[8], std::uint8_t out[8], const DesKey& key, bool encrypt) {
    // The key schedule is derived afresh for every block.
    std::uint64_t subkeys[16];
    keySchedule(key, subkeys);
    std::uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block = (block << 8) | in[i];
    block = permute(block, kIP, 64, 64);
    std::uint32_t l = static_cast<std::uint32_t>(block >> 32),
                  r = static_cast<std::uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        // Decryption runs the same rounds with the subkeys in reverse order, so feistel never has
        // to be inverted.
        std::uint32_t next = l ^ feistel(r, subkeys[encrypt ? round : 15 - round]);
        l = r;
        r = next;
    }
    // The halves are joined in swapped order, r first. Without that swap, running the rounds with
    // reversed subkeys would not restore the block.
    block = permute((static_cast<std::uint64_t>(r) << 32) | l, kFP, 64, 64);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(block);
        block >>= 8;
    }
}
}  // namespace

// Each block is read completely before its output is written, so input and output may be the same
// buffer. The output needs room for the rounded-up length when encrypting: 13 bytes of input write
// 16.
bool desEcb(const std::uint8_t* input, std::uint8_t* output, int length, const DesKey& key,
            bool encrypt) {
    if (!input || !output || length <= 0) return false;
    if (!encrypt && length % 8 != 0) return false;
    int whole = length / 8;
    for (int i = 0; i < whole; ++i) desBlock(input + i * 8, output + i * 8, key, encrypt);
    int rest = length % 8;
    // Reached only when encrypting, since decryption has already refused a partial block. The zero
    // fill is not recorded anywhere; the caller must be able to recognise it.
    if (rest) {
        std::uint8_t last[8] = {};
        std::memcpy(last, input + whole * 8, static_cast<size_t>(rest));
        desBlock(last, output + whole * 8, key, encrypt);
    }
    return true;
}

// ---------------------------------------------------------------- password cipher

namespace {
std::mutex g_keyMutex;
DesKey g_passwordKey = builtInPasswordKey();
constexpr size_t kStoredBytes = 64;
}  // namespace

DesKey builtInPasswordKey() {
    return {'T', 'l', '#', '9', 'x', 'Q', '!', '7'};
}

DesKey passwordKey() {
    std::lock_guard lock(g_keyMutex);
    return g_passwordKey;
}

void setPasswordKey(const DesKey& key) {
    std::lock_guard lock(g_keyMutex);
    g_passwordKey = key;
}

std::string encryptPassword(std::string_view password) {
    // 64 bytes fill the stored form exactly; anything longer is refused rather than cut short.
    if (password.size() > kStoredBytes) return {};
    std::uint8_t buffer[256] = {};
    // The result is not needed: an empty password makes desEcb return false and leaves the buffer
    // all zeros, which decryptPassword reads back as "". A 13-byte password fills two blocks and
    // leaves 48 zero bytes.
    desEcb(reinterpret_cast<const std::uint8_t*>(password.data()), buffer,
           static_cast<int>(password.size()), passwordKey(), true);
    return base64Encode(buffer, kStoredBytes);
}

std::string decryptPassword(std::string_view text) {
    // 88 characters decode to 66 bytes, the last two of them from the padding, so the copy below
    // stops at 64. Shorter text leaves zeros in cipher, which then count as fill.
    std::string decoded = base64Decode(text.substr(0, 88));
    std::uint8_t cipher[kStoredBytes] = {};
    std::memcpy(cipher, decoded.data(), std::min(decoded.size(), kStoredBytes));
    // The stored form does not record the ciphertext's length; it is followed by zero bytes, and
    // a ciphertext block of eight zero bytes is as good as impossible, so trailing zero blocks are
    // the fill.
    int blocks = static_cast<int>(kStoredBytes / 8);
    while (blocks > 0) {
        bool zero = true;
        for (int i = 0; i < 8; ++i) zero = zero && cipher[(blocks - 1) * 8 + i] == 0;
        if (!zero) break;
        --blocks;
    }
    // The extra byte keeps a terminating zero behind a full 64-byte password.
    std::uint8_t plain[kStoredBytes + 1] = {};
    // The length is a multiple of 8 by construction, so this fails only when no block is left.
    if (!desEcb(cipher, plain, blocks * 8, passwordKey(), false)) return {};
    // The string ends at the first zero byte, which removes the zeros desEcb added to the last
    // block. A password containing a zero byte would come back shortened there.
    return std::string(reinterpret_cast<const char*>(plain));
}

namespace {
std::mutex g_constantMutex;
std::string g_clientConstant = builtInClientConstant();
}  // namespace

std::string builtInClientConstant() {
    return "TellaroClient15";
}

// The copy is made while the lock is held, as a string being replaced by setClientConstant on
// another thread must not be read.
std::string clientConstant() {
    std::lock_guard lock(g_constantMutex);
    return g_clientConstant;
}

void setClientConstant(std::string value) {
    std::lock_guard lock(g_constantMutex);
    g_clientConstant = std::move(value);
}

// ---------------------------------------------------------------- durations and times

std::string formatDuration(long long seconds) {
    // Negative durations show as 00:00:00. Hours are not wrapped into days: 3725 gives 01:02:05
    // and 360000 gives 100:00:00.
    if (seconds < 0) seconds = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, (seconds % 3600) / 60,
                  seconds % 60);
    return buf;
}

std::string formatNow(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills a local structure; plain localtime may share one result between threads.
    localtime_r(&now, &local);
    char buf[256];
    // strftime returns 0 when the text does not fit in 256 bytes, and the buffer is then
    // unspecified. Building the string from n gives "" in that case.
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace tellaro
