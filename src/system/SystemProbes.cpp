/*
 * Answers questions about the network, the adapters and the file system through direct system
 * calls. Most functions stand alone and report failure through their return value: an empty
 * string, zero, false or, in ResolveHost(), the name itself. The exception is the pair
 * listSubdirectories() and subdirectoryList(), which share a list guarded by a mutex; the first
 * adds to it and the second copies it.
 */
#include "system/SystemProbes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/Desktop.h"

namespace tellaro {

std::string ResolveHost(const std::string& name) {
    if (name.empty()) return name;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return name;
    std::string text;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // The address is in network byte order, so its bytes in memory already stand in dotted
        // order.
        const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr.s_addr);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        text = buf;
        break;
    }
    freeaddrinfo(result);
    return text.empty() ? name : text;
}

// The result counts the adapters found, not the slots filled: with 12 adapters it returns 12 while
// the table holds the first 10, so a caller must cap its loop at kMaxAdapters. Slots beyond the
// count keep what they held.
int getMacAddresses(MacAddress (&table)[kMaxAdapters]) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    // Interface order is the kernel's index order.
    std::map<unsigned, MacAddress> byIndex;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        if (ifa->ifa_flags & IFF_LOOPBACK) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        MacAddress mac{};
        // An adapter whose address is not six bytes long still counts and is listed as zeros.
        if (ll->sll_halen == 6) std::memcpy(mac.data(), ll->sll_addr, 6);
        byIndex[if_nametoindex(ifa->ifa_name)] = mac;
    }
    freeifaddrs(list);
    int count = 0;
    for (const auto& [index, mac] : byIndex) {
        if (count < kMaxAdapters) table[count] = mac;
        ++count;
    }
    return count;
}

// Looks only at interface flags and addresses. Nothing is sent, so true does not mean that the
// host answers.
bool isNetworkAlive(const std::string& serviceHost) {
    in_addr addr{};
    if (inet_pton(AF_INET, serviceHost.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127)
        return true;
    // inet_pton takes no names, so this one is compared as text.
    if (serviceHost == "localhost") return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool alive = false;
    for (ifaddrs* ifa = list; ifa && !alive; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_UP)) continue;
        alive = true;
    }
    freeifaddrs(list);
    return alive;
}

bool openInBrowser(const std::string& url) {
    return desktop::openUrl(url);
}

// Scans the file in blocks of 64 KiB for the marker, which four dotted numbers and a closing "@@"
// must follow. The search ends at the first marker, and a malformed stamp there gives "".
std::string fileVersionDigits(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // The marker is assembled here so that this code does not itself carry it.
    const std::string marker = std::string("@@TELLARO-FILE-") + std::string("VERSION@@");
    std::string buf(1 << 16, '\0');
    std::string carry;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        // The tail of the previous window goes in front, so a marker split between two blocks is
        // still found.
        std::string window = carry + buf.substr(0, static_cast<size_t>(got));
        size_t at = window.find(marker);
        if (at != std::string::npos) {
            // Make sure the whole stamp is in the window.
            std::string rest = window.substr(at + marker.size());
            // The block may end inside the stamp, so up to 64 more bytes are read to complete it.
            if (rest.find("@@") == std::string::npos) {
                std::string more(64, '\0');
                in.read(more.data(), 64);
                rest += more.substr(0, static_cast<size_t>(in.gcount()));
            }
            size_t end = rest.find("@@");
            if (end == std::string::npos) return {};
            unsigned f[4] = {0, 0, 0, 0};
            if (std::sscanf(rest.substr(0, end).c_str(), "%u.%u.%u.%u", &f[0], &f[1], &f[2],
                            &f[3]) != 4)
                return {};
            char out[64];
            // Each field is cut to its low 16 bits: 65537 prints as 1.
            std::snprintf(out, sizeof out, "%d%d%d%d", static_cast<int>(f[0] & 0xFFFF),
                          static_cast<int>(f[1] & 0xFFFF), static_cast<int>(f[2] & 0xFFFF),
                          static_cast<int>(f[3] & 0xFFFF));
            return out;
        }
        carry =
            window.size() > marker.size() ? window.substr(window.size() - marker.size()) : window;
    }
    return {};
}

// True for whatever stat() can reach, folders included; a link whose target is gone gives false.
bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool createDirectory(const std::string& path) {
    if (path.empty()) return false;
    // Makes one level only, so a missing parent is a failure. Mode 0700 gives access to the owner
    // alone.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    // Something already has this name, and only a folder will do. stat() follows links, so a link
    // to a folder is accepted.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
std::mutex g_subdirMutex;
std::vector<std::string> g_subdirs;
}  // namespace

// The list grows over calls: asking twice for the same folder adds its names twice. The result
// counts this call's names only, and is 0 for a folder that cannot be opened.
int listSubdirectories(const std::string& dir) {
    if (dir.empty()) return 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::string base = dir.back() == '/' ? dir : dir + "/";
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;  // ".", ".." and hidden folders
        struct stat st {};
        // lstat() looks at the entry itself, so a link to a folder does not pass as one.
        if (::lstat((base + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!(st.st_mode & S_IWUSR)) continue;  // read-only folders are skipped
        names.push_back(name);
    }
    ::closedir(d);
    // readdir has no order of its own; give the list a stable one.
    std::sort(names.begin(), names.end());
    // Locked only for the append, so the disk reads above do not hold up other threads.
    std::lock_guard lock(g_subdirMutex);
    g_subdirs.insert(g_subdirs.end(), names.begin(), names.end());
    return static_cast<int>(names.size());
}

std::vector<std::string> subdirectoryList() {
    std::lock_guard lock(g_subdirMutex);
    return g_subdirs;
}

std::string intToString(long long n) {
    return std::to_string(n);
}

// Follows atol: "12ab" gives 12, and text that does not start with a number gives 0.
long toLong(const std::string& text) {
    return std::atol(text.c_str());
}

}  // namespace tellaro
