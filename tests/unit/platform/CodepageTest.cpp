#include <gtest/gtest.h>

#include <QString>

#include "TestUtil.h"
#include "platform/Codepage.h"

using namespace tellaro;
using tellaro::testing::u8s;

TEST(Codepage, RoundTripsAsciiChineseAndCharactersBelowU0800) {
    // Literals in client code are GBK bytes; the u8 literals are the same texts in UTF-8.
    struct Case {
        std::string gbk;
        std::string utf8;
    } cases[] = {
        {"hello 123", "hello 123"},
        {"登录", u8s(u8"登录")},
        {"您输入的用户名不存在！", u8s(u8"您输入的用户名不存在！")},
        {"αβγ ΩΣ", u8s(u8"αβγ ΩΣ")},  // Greek, below U+0800
        {"Привет", u8s(u8"Привет")},  // Cyrillic, below U+0800
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gbkToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(utf8ToGbk(c.utf8), c.gbk);
        EXPECT_EQ(fromQt(toQt(c.gbk)), c.gbk);
        EXPECT_EQ(toQt(c.gbk),
                  QString::fromUtf8(c.utf8.data(), static_cast<qsizetype>(c.utf8.size())));
    }
}

TEST(Codepage, GreekAndCyrillicAreTwoByteUtf8) {
    EXPECT_EQ(gbkToUtf8("Ω").size(), 2u);
    EXPECT_EQ(gbkToUtf8("П").size(), 2u);
    EXPECT_EQ(gbkToUtf8("登").size(), 3u);
}

TEST(Codepage, CharactersTheCodePageLacksBecomeQuestionMarks) {
    // U+1F600 (four-byte UTF-8, a surrogate pair in UTF-16) and U+0E01 (Thai) are not in GBK.
    EXPECT_EQ(utf8ToGbk(u8s(u8"a😀b")), "a?b");
    EXPECT_EQ(utf8ToGbk(u8s(u8"xกy")), "x?y");
    EXPECT_EQ(fromQt(QString::fromUtf8(u8s(u8"😀登").c_str())), "?登");
}

TEST(Codepage, InvalidInputIsReplacedNotDropped) {
    // A lone continuation byte and a truncated sequence in UTF-8.
    EXPECT_EQ(utf8ToGbk("a\x80z"), "a?z");
    EXPECT_EQ(utf8ToGbk("a\xE7\x99"), "a?");
    // A lead byte of GBK at the very end has no second byte.
    EXPECT_EQ(gbkToUtf8("ab\xB5"), "ab\xEF\xBF\xBD");
}
