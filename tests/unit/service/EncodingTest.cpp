/*
 * Checks the service's hashing, encryption and text conversion against published vectors, against
 * coreutils and openssl run as commands, and by round trips. Byte strings travel as hex through
 * small helpers so that failures print readably, and inputs for the outside tools are written to a
 * temporary directory first. The password key, the client constant and the configuration path are
 * process-wide, so the tests that change a key put the built-in one back for those that run after
 * them. The literals with Chinese or Greek text are expected to be GBK bytes, which the conversion
 * tests depend on.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "TestUtil.h"
#include "service/Encoding.h"

using namespace tellaro;
using tellaro::testing::runCommand;
using tellaro::testing::TempDir;
using tellaro::testing::u8s;
using tellaro::testing::writeFile;

namespace {

// Writes the high half of each byte first. The loop variable is unsigned because a byte such as
// 0xE9 in a signed char would shift to a negative index into the digit table.
std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes the digits in pairs, so "4e6f" gives two bytes and an odd last digit is dropped. Writing
// the bound as i + 1 < size() also keeps an empty text from wrapping below zero. A pair that
// starts with no hex digit makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The copy is bounded by the decoded bytes and not by the key, so h must hold at most 16 hex
// digits. A shorter text leaves the remaining key bytes zero.
DesKey keyFromHex(const std::string& h) {
    DesKey k{};
    std::string b = unhex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// The output is rounded up to whole blocks of eight, so 3 bytes of input get 8 of output and 8
// stay 8. desEcb is still told the real input length, which leaves the padding of a partial block
// to it.
std::string des(const std::string& in, const DesKey& key, bool encrypt) {
    std::string out((in.size() + 7) / 8 * 8, '\0');
    EXPECT_TRUE(desEcb(reinterpret_cast<const std::uint8_t*>(in.data()),
                       reinterpret_cast<std::uint8_t*>(out.data()), static_cast<int>(in.size()),
                       key, encrypt));
    return out;
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : suite) EXPECT_EQ(md5Hex(input), digest) << input;
    // Lengths around the padding boundary, against coreutils.
    TempDir dir;
    // MD5 appends one marker byte and an eight-byte length: 55 + 1 + 8 = 64 just fills one block,
    // while 56 spills into a second. 119 and 120 are the same edge one block later.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string data(len, 'q');
        writeFile(dir.file("m"), data);
        // md5sum prints the file name after the digest, so only the 32 hex digits are kept.
        std::string expected = runCommand("md5sum " + dir.file("m")).substr(0, 32);
        EXPECT_EQ(md5Hex(data), expected) << len;
    }
}

TEST(Des, PublishedKnownAnswers) {
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},  // variable plaintext
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable key
        {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    };
    for (const auto& v : vectors) {
        DesKey key = keyFromHex(v.key);
        EXPECT_EQ(hex(des(unhex(v.plain), key, true)), v.cipher) << v.key;
        EXPECT_EQ(hex(des(unhex(v.cipher), key, false)), v.plain) << v.key;
    }
}

TEST(Des, AgreesWithOpenSslOnRandomKeysAndInputs) {
    // The fixed seed gives the same keys and inputs on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    TempDir dir;
    for (int round = 0; round < 12; ++round) {
        DesKey key;
        // The low bit of each DES key byte is parity and does not take part in the cipher, so any
        // random byte will do.
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        // One to six whole blocks, 8 to 48 bytes, since openssl is run with -nopad and would
        // refuse a partial block.
        std::string plain(8 * (1 + rng() % 6), '\0');
        for (char& c : plain) c = static_cast<char>(rng());
        writeFile(dir.file("in"), plain);
        std::string keyHex = hex(std::string(key.begin(), key.end()));
        int status = 0;
        // OpenSSL 3 keeps single DES in its legacy provider. Naming a provider stops the default
        // one from loading by itself, so both are named.
        std::string expected =
            runCommand("openssl enc -des-ecb -nopad -provider legacy -provider default -K " +
                           keyHex + " -in " + dir.file("in"),
                       &status);
        // Without this stop a failed openssl run would show up as a wrong cipher text.
        ASSERT_EQ(status, 0) << "openssl failed";
        EXPECT_EQ(hex(des(plain, key, true)), hex(expected)) << keyHex;
        EXPECT_EQ(des(expected, key, false), plain);
    }
}

TEST(Des, PartialBlocksAndBadArguments) {
    DesKey key = keyFromHex("133457799bbcdff1");
    // A partial last block is encrypted as if padded with zeros.
    EXPECT_EQ(des("abc", key, true), des(std::string("abc\0\0\0\0\0", 8), key, true));
    std::uint8_t buf[16] = {};
    EXPECT_FALSE(desEcb(buf, buf, 0, key, true));
    EXPECT_FALSE(desEcb(buf, buf, -8, key, true));
    EXPECT_FALSE(desEcb(nullptr, buf, 8, key, true));
    EXPECT_FALSE(desEcb(buf, nullptr, 8, key, true));
    // Encryption accepts a partial last block, as "abc" above shows, but a cipher text of 12 bytes
    // cannot have come from whole blocks.
    EXPECT_FALSE(desEcb(buf, buf, 12, key, false));  // decrypting needs whole blocks
}

TEST(Base64, AgreesWithCoreutils) {
    std::mt19937 rng(99);
    TempDir dir;
    // The short lengths cover each remainder of a division by three, and with it each amount of
    // padding: none, "==" and "=".
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 200u}) {
        std::string data(len, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        writeFile(dir.file("b"), data);
        // By default base64 breaks its lines at 76 characters; -w0 turns that off, so the output
        // compares directly with the encoder's single line.
        std::string expected = runCommand("base64 -w0 " + dir.file("b"));
        std::string encoded = base64Encode(data);
        EXPECT_EQ(encoded, expected) << len;
        // Decoding keeps the padding's zero bytes.
        std::string decoded = base64Decode(encoded);
        // Every four characters give three bytes whatever the padding: one byte of data encodes to
        // four characters and decodes to three bytes, the last two zero. Callers must know the
        // real length themselves.
        EXPECT_EQ(decoded.size(), encoded.size() / 4 * 3);
        EXPECT_EQ(decoded.substr(0, len), data);
        for (size_t i = len; i < decoded.size(); ++i) EXPECT_EQ(decoded[i], '\0');
    }
    EXPECT_EQ(base64Encode("x").size(), 4u);
    EXPECT_EQ(base64Encode("x").substr(2), "==");
    EXPECT_EQ(base64Encode("xy").substr(3), "=");
    EXPECT_EQ(base64Encode(std::string(64, 'z')).size(), 88u);
}

TEST(CodePageConversion, CorrectUtf8ForEveryCharacterLength) {
    // Two GBK characters (four bytes) become six UTF-8 bytes; Greek becomes two bytes each.
    std::string s = "登录";
    // This holds only when plain literals are compiled as GBK. In UTF-8 the two characters would
    // take six bytes and the conversions below would start from the wrong text.
    ASSERT_EQ(s.size(), 4u);
    AnsiToUtf8(s);
    EXPECT_EQ(s, u8s(u8"登录"));
    EXPECT_EQ(s.size(), 6u);
    std::string greek = "Ω";
    AnsiToUtf8(greek);
    EXPECT_EQ(greek, "\xCE\xA9");  // not the overlong E0 8E A9
    std::string back = u8s(u8"张三 Ωπ abc");
    Utf8ToAnsi(back);
    EXPECT_EQ(back, "张三 Ωπ abc");
    std::string ascii = "plain ascii";
    AnsiToUtf8(ascii);
    EXPECT_EQ(ascii, "plain ascii");
    std::string mixed = "王a李b赵";
    std::string copy = mixed;
    AnsiToUtf8(copy);
    Utf8ToAnsi(copy);
    EXPECT_EQ(copy, mixed);
}

TEST(PasswordCipher, RoundTripsAndHasTheStoredForm) {
    // The stored form has one size for every password length: 88 characters are the base64 of 64
    // bytes, 21 triples and one byte over, which is where the "==" comes from.
    for (size_t len = 1; len <= 64; ++len) {
        std::string password;
        for (size_t i = 0; i < len; ++i) password += static_cast<char>('a' + i % 26);
        std::string stored = encryptPassword(password);
        ASSERT_EQ(stored.size(), 88u) << len;
        EXPECT_EQ(stored.substr(86), "==");
        EXPECT_EQ(decryptPassword(stored), password) << len;
    }
    EXPECT_EQ(decryptPassword(encryptPassword("12345678")), "12345678");  // one whole block
    EXPECT_EQ(decryptPassword(encryptPassword("密码abc")), "密码abc");
    EXPECT_EQ(decryptPassword(encryptPassword("")), "");
    EXPECT_EQ(encryptPassword(std::string(65, 'x')), "");  // too long for the stored form
    EXPECT_EQ(decryptPassword(""), "");
}

TEST(PasswordCipher, KeyIsASetting) {
    std::string stored = encryptPassword("secret");
    setPasswordKey({'o', 't', 'h', 'e', 'r', 'k', 'e', 'y'});
    EXPECT_NE(decryptPassword(stored), "secret");
    EXPECT_NE(encryptPassword("secret"), stored);
    // The key is shared by the whole process, so it must be put back before the old text opens
    // again and before other tests run.
    setPasswordKey(builtInPasswordKey());
    EXPECT_EQ(decryptPassword(stored), "secret");
}

TEST(SignedUrl, CarriesAnAccountAndAProofOnlyThePasswordOpens) {
    std::string url = signedUrl("http://www.tellaro.example/bill/list", "1001", "pass");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        url, m,
        std::regex(R"(http://www\.tellaro\.example/bill/list\?u=1001&h=([A-Za-z0-9+/=]{88}))")));
    std::string d = md5Hex("pass");
    std::string k;
    // The proof's key is every second digit of the password's MD5, 16 characters in all. A digest
    // beginning 0cc175b9 gives a key beginning 0c7b.
    for (size_t i = 0; i < 32; i += 2) k += d[i];
    // The proof, opened with that key, is the full digest of the password, so whoever knows the
    // digest can check it.
    EXPECT_EQ(linkDecipher(m[1].str(), k), d);
    EXPECT_NE(linkDecipher(m[1].str(), "wrongkeywrongkey"), d);
    // Texts too short to hold their padding read as nothing rather than failing.
    for (const char* proof : {"", "=", "==", "a=", "abc==", "===="})
        EXPECT_LE(linkDecipher(proof, k).size(), 1u) << proof;
}

TEST(Durations, FormatDuration) {
    // Hours are not wrapped into days: 443045 s is 123 hours (442800 s) plus 245 s, hence
    // 123:04:05.
    const std::pair<long long, const char*> cases[] = {
        {0, "00:00:00"},     {7, "00:00:07"},       {59, "00:00:59"},   {60, "00:01:00"},
        {65, "00:01:05"},    {75, "00:01:15"},      {3599, "00:59:59"}, {3600, "01:00:00"},
        {36000, "10:00:00"}, {443045, "123:04:05"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(formatDuration(s), text) << s;
    // The current time cannot be known beforehand, so only the shape of the text is checked.
    EXPECT_TRUE(std::regex_match(formatNow("%m-%d %H:%M"), std::regex(R"(\d\d-\d\d \d\d:\d\d)")));
}

#include "core/ConfigStore.h"
#include "service/Secrets.h"

TEST(Secrets, ComeFromPhoneCfgWithBuiltInDefaults) {
    TempDir dir;
    AppConfig.setPath(dir.file("Phone.cfg"));
    loadServiceSecrets();
    EXPECT_EQ(passwordKey(), builtInPasswordKey());
    EXPECT_EQ(clientConstant(), builtInClientConstant());
    EXPECT_EQ(clientConstant().size(), 15u);
    AppConfig.writeString("security", "password_key", "0123456789ABCDEF");
    AppConfig.writeString("security", "client_key", "abcdefghijklmno");
    loadServiceSecrets();
    EXPECT_EQ(passwordKey(), (DesKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(clientConstant(), "abcdefghijklmno");
    setPasswordKey(builtInPasswordKey());
    setClientConstant(builtInClientConstant());
    // This text has 16 characters, as a real key has, so it is refused for its characters and not
    // for its length.
    AppConfig.writeString("security", "password_key", "not hex at all!!");
    loadServiceSecrets();
    EXPECT_EQ(passwordKey(), builtInPasswordKey());
    AppConfig.setPath("");
}
