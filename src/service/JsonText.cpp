/*
 * Writes JSON for the service and reads what comes back, when the type of a member can't be relied
 * on. Received text goes through parseJson, findMember picks out a member, and jsonTruth, jsonInt
 * or jsonText converts it. The functions share no state.
 */
#include "service/JsonText.h"

#include <exception>
#include <string>

namespace tellaro {

std::string writeCompactJson(const Json::Value& value) {
    // With no indentation the stream writer produces FastWriter's layout exactly; emitUTF8 keeps
    // text bytes untouched.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value);
    // ServiceTransport::signIn drops the last character without looking at it, so this newline has
    // to stay.
    text += '\n';
    return text;
}

bool parseJson(std::string_view text, Json::Value& out) {
    out = Json::Value();
    Json::Reader reader(Json::Features::all());
    // A failed parse may leave part of a document here; `out` gets a whole value or stays null.
    Json::Value parsed;
    bool ok = false;
    try {
        ok = reader.parse(text.data(), text.data() + text.size(), parsed, true);
    } catch (const std::exception&) {
        // A nesting deeper than the reader's limit: not an answer anyone could use.
        ok = false;
    }
    if (ok) out = std::move(parsed);
    return ok;
}

const Json::Value* findMember(const Json::Value& value, const char* name) {
    if (!value.isObject()) return nullptr;
    return value.find(name, name + std::char_traits<char>::length(name));
}

bool jsonTruth(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return false;
        case Json::booleanValue:
            return value.asBool();
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            return value.asBool();
        // Only emptiness counts, so the texts "0" and "false" are true.
        case Json::stringValue:
            return !value.asString().empty();
        case Json::arrayValue:
        case Json::objectValue:
            return !value.empty();
    }
    return false;
}

std::optional<int> jsonInt(const Json::Value& value) {
    if (value.isBool()) return value.asBool() ? 1 : 0;
    if (value.isInt()) return value.asInt();
    // isConvertibleTo would let 12.5 through and asInt would cut it to 12. 12.0 has already
    // returned 12 above; 3000000000 fails the range test below.
    if (value.isDouble() && !value.isIntegral()) return std::nullopt;  // 12.5 is no count
    if (value.isNumeric() && value.isConvertibleTo(Json::intValue)) return value.asInt();
    return std::nullopt;
}

std::string jsonText(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            return value.asString();
        // asString throws for arrays and objects, so they have to stop here.
        default:
            return {};
    }
}

}  // namespace tellaro
