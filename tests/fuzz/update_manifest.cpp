// The update manifest's reader on any text, as the update host could send it: it never fails
// other than by refusing, what it accepts is written back to text it accepts again unchanged, and
// no text verifies under a key without a signature made with it.
#include <string>

#include "FuzzCheck.h"
#include "update/Manifest.h"

using namespace tellaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);
    std::string why;
    auto manifest = parseManifest(text, &why);
    FUZZ_CHECK(manifest.has_value() || !why.empty());
    if (manifest) {
        FUZZ_CHECK(size <= kMaxManifestBytes);
        FUZZ_CHECK(manifest->files.size() <= 2);
        for (const ManifestFile& f : manifest->files) {
            FUZZ_CHECK(f.name == remoteName(f.role));
            FUZZ_CHECK(f.size > 0 && f.size <= kMaxProgramBytes);
            FUZZ_CHECK(f.version == (f.role == FileRole::Main ? manifest->main : manifest->update));
        }
        const std::string again = formatManifest(*manifest);
        auto reread = parseManifest(again);
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(formatManifest(*reread) == again);
    }
    parseKeyRotations(text);
    // A fixed key nobody holds the secret of here: the input's first 64 bytes as "signature".
    const PublicKey key = sha256("tellaro fuzzing key");
    const std::string_view signature = text.substr(0, std::min<size_t>(size, kSignatureBytes));
    FUZZ_CHECK(!verifyManifest(text, signature, key));
    return 0;
}
