/*
 * Reads, writes and verifies the signed JSON manifest that describes the program files of an
 * update. parseManifest() checks the size, the JSON and then each field, and the first fault ends
 * it with a reason in why. verifyManifest() adds the signature: it accepts the trusted key, or a
 * newer key reached through the rotation statements inside the manifest. formatManifest() writes
 * the form that parseManifest() reads. The signature covers the exact bytes of the text, so a
 * manifest parsed and written again may no longer match it.
 */
#include "update/Manifest.h"

#include <json/json.h>

#include <memory>

namespace tellaro {
namespace {

// Bounds the list before it is walked. Only two roles are accepted and a repeat is refused, so no
// more than two entries get through.
constexpr std::size_t kMaxFiles = 8;
constexpr std::size_t kMaxRotations = 16;
// Part of every signed rotation statement; changing it makes the existing rotation signatures
// fail.
constexpr const char* kRotationContext = "tellaro-update-key-rotation-1";

// Returns false so that a reader can give its reason and fail in one statement. A null why drops
// the reason.
bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// The value passed in must be a JSON object, which the callers check first because JsonCpp's
// lookup by key needs one. A missing key reads as null: an optional version then becomes 0 and a
// required one fails. Accepted values run from 0 to 2147483647, the range of an int.
bool readVersion(const Json::Value& object, const char* key, long& out, std::string* why,
                 bool required = true) {
    const Json::Value& value = object[key];
    if (value.isNull() && !required) {
        out = 0;
        return true;
    }
    if (!value.isInt() || value.asInt() < 0) return fail(why, std::string(key) + ": not a version");
    out = value.asInt();
    return true;
}

// May leave the entry partly filled on failure; parseManifest() then drops it along with the whole
// manifest.
bool readFile(const Json::Value& entry, ManifestFile& file, std::string* why) {
    if (!entry.isObject()) return fail(why, "files: an entry is not an object");
    const Json::Value& role = entry["role"];
    if (role.isString() && role.asString() == "main") {
        file.role = FileRole::Main;
    } else if (role.isString() && role.asString() == "updater") {
        file.role = FileRole::Updater;
    } else {
        return fail(why, "files: unknown role");
    }
    const Json::Value& name = entry["name"];
    // The role fixes the name, so a manifest cannot bring in a name of its own.
    if (!name.isString() || name.asString() != remoteName(file.role))
        return fail(why, std::string("files: the ") + roleName(file.role) + " must be named " +
                             remoteName(file.role));
    file.name = name.asString();
    if (!readVersion(entry, "version", file.version, why) ||
        !readVersion(entry, "min_version", file.minVersion, why, false))
        return false;
    const Json::Value& size = entry["size"];
    if (!size.isUInt64() || size.asUInt64() == 0 || size.asUInt64() > kMaxProgramBytes)
        return fail(why, "files: size missing or above " + std::to_string(kMaxProgramBytes));
    file.size = size.asUInt64();
    const Json::Value& digest = entry["sha256"];
    auto parsed = digest.isString() ? parseSha256(digest.asString()) : std::nullopt;
    if (!parsed) return fail(why, "files: sha256 is not 64 hex digits");
    file.sha256 = *parsed;
    return true;
}

// Checks form only, not signatures. The order of the list is kept, because verifyManifest()
// follows the entries in that order.
bool readRotations(const Json::Value& list, std::vector<KeyRotation>& out, std::string* why) {
    if (!list.isArray() || list.size() > kMaxRotations)
        return fail(why, "key_rotations: not a list of at most " + std::to_string(kMaxRotations));
    for (const Json::Value& entry : list) {
        // Tested before any lookup by key, since an entry could be a plain string or number.
        const bool object = entry.isObject();
        auto key = object && entry["key"].isString() ? parsePublicKey(entry["key"].asString())
                                                     : std::nullopt;
        auto signature = object && entry["signature"].isString()
                             ? parseSignatureHex(entry["signature"].asString())
                             : std::nullopt;
        if (!key || !signature)
            return fail(why, "key_rotations: an entry is not a key and a signature in hex");
        out.push_back(KeyRotation{*key, std::move(*signature)});
    }
    return true;
}

bool parseJson(std::string_view text, Json::Value& root, std::string* why) {
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, repeated keys and text after the end, and wants an object or a
    // list at the top.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // This must come after strictMode(), which sets a stack limit of its own.
    builder.settings_["stackLimit"] = 8;  // the format nests three deep
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return fail(why, "not JSON");
    } catch (const Json::Exception&) {
        // JsonCpp reports nesting beyond the stack limit by throwing.
        return fail(why, "nested too deep");
    }
    return true;
}

}  // namespace

const char* roleName(FileRole role) {
    return role == FileRole::Main ? "main" : "updater";
}

const char* remoteName(FileRole role) {
    return role == FileRole::Main ? "tellaro" : "PhoneUpdate.exe_";
}

const ManifestFile* Manifest::file(FileRole role) const {
    for (const ManifestFile& f : files)
        if (f.role == role) return &f;
    return nullptr;
}

// Builds the bytes a rotation signature covers: the context text, a zero byte, then the raw bytes
// of the new key. The context keeps a signature made for another purpose from passing as a
// rotation. Signer and verifier must build exactly the same bytes.
std::string rotationMessage(const PublicKey& next) {
    std::string message(kRotationContext);
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(next.data()), next.size());
    return message;
}

std::optional<Manifest> parseManifest(std::string_view text, std::string* why) {
    // The size is tested before parsing, so oversized text costs no parsing work.
    if (text.size() > kMaxManifestBytes) {
        fail(why, "larger than " + std::to_string(kMaxManifestBytes) + " bytes");
        return std::nullopt;
    }
    Json::Value root;
    if (!parseJson(text, root, why)) return std::nullopt;
    if (!root.isObject()) {
        fail(why, "not a JSON object");
        return std::nullopt;
    }
    // Checked before the other fields, so that a different format is reported as such and not as a
    // bad field.
    if (!root["format"].isString() || root["format"].asString() != kManifestFormat) {
        fail(why, "unknown format");
        return std::nullopt;
    }
    Manifest m;
    if (!readVersion(root, "main", m.main, why) || !readVersion(root, "update", m.update, why))
        return std::nullopt;
    const Json::Value& files = root["files"];
    if (!files.isArray() || files.size() > kMaxFiles) {
        fail(why, "files: not a list of at most " + std::to_string(kMaxFiles));
        return std::nullopt;
    }
    for (const Json::Value& entry : files) {
        ManifestFile file;
        if (!readFile(entry, file, why)) return std::nullopt;
        // Looks among the entries accepted so far, so it has to run before this one is added.
        if (m.file(file.role)) {
            fail(why, std::string("files: two entries for the ") + roleName(file.role));
            return std::nullopt;
        }
        // The version stands in two places and they must agree: with "main" at 215, a main entry
        // at 214 is refused.
        if (file.version != (file.role == FileRole::Main ? m.main : m.update)) {
            fail(why, std::string("files: the ") + roleName(file.role) +
                          "'s version differs from the manifest's");
            return std::nullopt;
        }
        m.files.push_back(std::move(file));
    }
    // A missing list and a null one both mean that there are no rotations.
    if (!root["key_rotations"].isNull() && !readRotations(root["key_rotations"], m.rotations, why))
        return std::nullopt;
    return m;
}

// Reads a bare list, with entries in the same form as the manifest's key_rotations.
std::optional<std::vector<KeyRotation>> parseKeyRotations(std::string_view text, std::string* why) {
    Json::Value root;
    std::vector<KeyRotation> out;
    if (text.size() > kMaxManifestBytes || !parseJson(text, root, why) ||
        !readRotations(root, out, why))
        return std::nullopt;
    return out;
}

// Checks nothing itself, so values that parseManifest() would refuse are written as they are.
// JsonCpp writes the members sorted by name, so the order of the assignments here does not show in
// the text.
std::string formatManifest(const Manifest& m) {
    Json::Value root(Json::objectValue);
    root["format"] = kManifestFormat;
    root["main"] = static_cast<Json::Int>(m.main);
    root["update"] = static_cast<Json::Int>(m.update);
    Json::Value files(Json::arrayValue);
    for (const ManifestFile& f : m.files) {
        Json::Value entry(Json::objectValue);
        entry["role"] = roleName(f.role);
        entry["name"] = f.name;
        entry["version"] = static_cast<Json::Int>(f.version);
        entry["size"] = static_cast<Json::UInt64>(f.size);
        entry["sha256"] = toHex(f.sha256);
        entry["min_version"] = static_cast<Json::Int>(f.minVersion);
        files.append(entry);
    }
    root["files"] = files;
    // The key is left out when there are no rotations, which parseManifest() accepts.
    if (!m.rotations.empty()) {
        Json::Value rotations(Json::arrayValue);
        for (const KeyRotation& r : m.rotations) {
            Json::Value entry(Json::objectValue);
            entry["key"] = toHex(r.key);
            entry["signature"] = toHex(reinterpret_cast<const std::uint8_t*>(r.signature.data()),
                                       r.signature.size());
            rotations.append(entry);
        }
        root["key_rotations"] = rotations;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    return Json::writeString(writer, root) + "\n";
}

// On success the result names the key that verified the text, which differs from the trusted one
// after a rotation. A null result means the text was refused.
std::optional<VerifiedManifest> verifyManifest(std::string_view text, std::string_view signature,
                                               const PublicKey& trusted, std::string* why) {
    if (text.size() > kMaxManifestBytes) {
        fail(why, "larger than " + std::to_string(kMaxManifestBytes) + " bytes");
        return std::nullopt;
    }
    if (signature.size() != kSignatureBytes) {
        fail(why, "the signature is not 64 bytes");
        return std::nullopt;
    }
    // Checked over the raw text, not the parsed values. Parsing follows either way, because the
    // rotations needed when this fails are inside the manifest.
    const bool direct = verifySignature(text, signature, trusted);
    auto manifest = parseManifest(text, why);
    if (!manifest) return std::nullopt;
    PublicKey signer = trusted;
    // Walks the list once, moving signer on whenever a statement verifies under the current key
    // and passing over the others. With A trusted and the list B signed by A, C signed by B, it
    // ends at C. With B trusted, the first entry is passed over and the second still leads to C.
    // In the reverse order, A would get only as far as B.
    if (!direct) {
        // A new release key: follow the statements that start at the key we trust. Each one
        // is signed by the key before it, so none can be slipped in.
        for (const KeyRotation& r : manifest->rotations)
            if (verifySignature(rotationMessage(r.key), r.signature, signer)) signer = r.key;
        // If no statement moved signer on, it is still the key that failed above, so there is no
        // use in trying it again. Otherwise the last key reached must have signed this very text;
        // a valid chain alone is not enough.
        if (signer == trusted || !verifySignature(text, signature, signer)) {
            fail(why, "the signature does not verify under the update key");
            return std::nullopt;
        }
    }
    // The hash is taken over the same bytes the signature covered.
    return VerifiedManifest{std::move(*manifest), signer, sha256(text)};
}

}  // namespace tellaro
