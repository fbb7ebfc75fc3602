// libcurl, loaded at the first transfer instead of with the program. It and the twenty-odd
// libraries it brings are not needed to show the first window, and every library in the global
// scope makes each later symbol look-up (Qt's plug-ins, loaded as the window is built) a little
// longer. Loaded with its own scope; never unloaded.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tellaro::net {

// The functions the HTTP client uses, typed as libcurl declares them.
struct CurlLibrary {
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_perform) easyPerform = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
};

// The library, loaded and initialised on the first call (from any thread); null when it cannot be
// loaded, with the loader's reason in *why. Every call after the first gives the same answer.
const CurlLibrary* curlLibrary(std::string* why = nullptr);

}  // namespace tellaro::net
