// JSON as the web interface exchanges it: the compact writer form, a forgiving reader, and the
// type checks the account-data operations need before they convert a member.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

namespace tellaro {

// The compact form of Json::FastWriter: no blanks, members in ascending byte order of their
// names, a final newline. Unlike this JsonCpp's FastWriter, the bytes of texts are written as
// they are: FastWriter reads texts as UTF-8 and escapes what it decodes, which garbles the
// client's GBK texts before they could be converted.
std::string writeCompactJson(const Json::Value& value);

// Parses with the reader's default features (comments allowed, any value at the root). Returns
// false, leaving `out` null, when the text is not JSON.
bool parseJson(std::string_view text, Json::Value& out);

// The member `name` of an object, or nullptr when `value` is not an object or lacks it.
const Json::Value* findMember(const Json::Value& value, const char* name);

// The reader's truth value: true/false as such, numbers non-zero, texts and containers
// non-empty, null false.
bool jsonTruth(const Json::Value& value);

// The value as an int when it is a number (or boolean) that fits one; nullopt for texts, arrays,
// objects, fractions and numbers out of range.
std::optional<int> jsonInt(const Json::Value& value);

// The value as text: texts as they are, numbers and booleans printed; "" for null, arrays and
// objects.
std::string jsonText(const Json::Value& value);

}  // namespace tellaro
