#include "net/CurlLibrary.h"

#include <string>

#include "loader/LateLibrary.h"

namespace tellaro::net {
namespace {

// The name the Debian package libcurl4 installs (the OpenSSL build the program was built with).
constexpr const char* kSoname = "libcurl.so.4";

using Loaded = loader::Loaded<CurlLibrary>;

Loaded load() {
    Loaded l;
    void* library = loader::openLocal(kSoname, l.why);
    if (library == nullptr) return l;
    CurlLibrary& f = l.functions;
    std::string missing;
    decltype(&::curl_global_init) globalInit = nullptr;
    loader::bind(library, "curl_global_init", globalInit, missing);
    loader::bind(library, "curl_easy_init", f.easyInit, missing);
    loader::bind(library, "curl_easy_setopt", f.easySetopt, missing);
    loader::bind(library, "curl_easy_perform", f.easyPerform, missing);
    loader::bind(library, "curl_easy_getinfo", f.easyGetinfo, missing);
    loader::bind(library, "curl_easy_cleanup", f.easyCleanup, missing);
    loader::bind(library, "curl_easy_strerror", f.easyStrerror, missing);
    loader::bind(library, "curl_free", f.free, missing);
    loader::bind(library, "curl_slist_append", f.slistAppend, missing);
    loader::bind(library, "curl_slist_free_all", f.slistFreeAll, missing);
    loader::bind(library, "curl_url", f.url, missing);
    loader::bind(library, "curl_url_cleanup", f.urlCleanup, missing);
    loader::bind(library, "curl_url_get", f.urlGet, missing);
    loader::bind(library, "curl_url_set", f.urlSet, missing);
    if (!missing.empty()) {
        // Too old a libcurl; the handle stays open, as a library once loaded may have started
        // threads of its own.
        l.why = std::string(kSoname) + " lacks " + missing;
        return l;
    }
    if (const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        l.why = std::string(kSoname) + " did not initialise: " + f.easyStrerror(rc);
        return l;
    }
    l.ok = true;
    return l;
}

}  // namespace

const CurlLibrary* curlLibrary(std::string* why) {
    // Loaded once, by the first caller; the others wait for it. That also keeps libcurl's global
    // initialisation to one thread.
    static const Loaded loaded = load();
    return loaded.get(why);
}

}  // namespace tellaro::net
