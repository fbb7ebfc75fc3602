/*
 * Checks the JSON helpers: compact writing, parsing that reports failure, conversion to truth,
 * integer and text, and member look-up. JsonCpp's FastWriter serves as the reference for ASCII
 * documents, while text outside ASCII must keep its bytes, which is where the two writers part.
 * Documents reach the tests through one parsing helper, so parseJson has to work before the other
 * results mean anything.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "service/JsonText.h"

using namespace tellaro;

namespace {
// A failed parse is recorded without ending the test, and the caller goes on with whatever
// parseJson left in v.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(parseJson(text, v)) << text;
    return v;
}
}  // namespace

TEST(CompactJson, MatchesFastWriterForAsciiValues) {
    const char* docs[] = {"null",
                          "0",
                          "-5",
                          "1.5",
                          "0.1",
                          "1e300",
                          "18446744073709551615",
                          "true",
                          R"("a\"b\\c\n\t\u0001/")",
                          "[]",
                          "{}",
                          R"([[],{},[1,[2,{"a":[]}]]])",
                          R"({"b":1,"a":{"z":[1,2,3],"y":null},"c":"x"})",
                          R"([null,true,false,""])",
                          R"({"username":"10001","password":"p"})"};
    for (const char* doc : docs) {
        Json::Value v = parsed(doc);
        // The comparison is byte for byte and includes the newline that FastWriter puts at the
        // end.
        EXPECT_EQ(writeCompactJson(v), Json::FastWriter().write(v)) << doc;
    }
}

TEST(CompactJson, KeepsTextBytesAsTheyAre) {
    Json::Value v(Json::objectValue);
    v["name"] = "张三";  // GBK bytes
    EXPECT_EQ(writeCompactJson(v), "{\"name\":\"\xD5\xC5\xC8\xFD\"}\n");
    // This JsonCpp's FastWriter would have decoded them as UTF-8 and escaped garbage.
    EXPECT_NE(Json::FastWriter().write(v), writeCompactJson(v));
}

TEST(ParseJson, ReaderDefaultsAndFailures) {
    EXPECT_EQ(parsed("// note\n{\"result\": 5 /* five */}")["result"].asInt(), 5);
    EXPECT_EQ(parsed("17").asInt(), 17);
    // Starts as a number so that the null check after the failed parse shows the old value was
    // cleared.
    Json::Value v(5);
    EXPECT_FALSE(parseJson("garbage{", v));
    EXPECT_TRUE(v.isNull());
    EXPECT_FALSE(parseJson("", v));
    EXPECT_FALSE(parseJson(std::string(100000, '['), v)) << "too deep: refused, not a crash";
}

TEST(JsonConversions, TruthIntAndText) {
    struct Case {
        const char* doc;
        bool truth;
        std::optional<int> integer;
        const char* text;
    };
    // A number converts only if it is whole and fits an int: 12.0 gives 12, while 12.5 and
    // 4294967296 (2 to the 32nd) give nothing. Strings never convert, not even "15". Arrays and
    // objects are true when they have elements, whatever those are, and have no text.
    const Case cases[] = {
        {"null", false, std::nullopt, ""},
        {"true", true, 1, "true"},
        {"false", false, 0, "false"},
        {"0", false, 0, "0"},
        {"-7", true, -7, "-7"},
        {"12.0", true, 12, "12.0"},
        {"12.5", true, std::nullopt, "12.5"},
        {"4294967296", true, std::nullopt, "4294967296"},
        {"\"\"", false, std::nullopt, ""},
        {"\"NOUSER\"", true, std::nullopt, "NOUSER"},
        {"\"15\"", true, std::nullopt, "15"},
        {"[]", false, std::nullopt, ""},
        {"[0]", true, std::nullopt, ""},
        {"{}", false, std::nullopt, ""},
        {"{\"a\":1}", true, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        Json::Value v = parsed(c.doc);
        EXPECT_EQ(jsonTruth(v), c.truth) << c.doc;
        EXPECT_EQ(jsonInt(v), c.integer) << c.doc;
        EXPECT_EQ(jsonText(v), c.text) << c.doc;
    }
}

TEST(JsonMembers, OnlyObjectsHaveMembers) {
    Json::Value object = parsed(R"({"result":1})");
    ASSERT_NE(findMember(object, "result"), nullptr);
    EXPECT_EQ(findMember(object, "other"), nullptr);
    for (const char* doc : {"[1]", "\"result\"", "5", "null"})
        EXPECT_EQ(findMember(parsed(doc), "result"), nullptr) << doc;
}
