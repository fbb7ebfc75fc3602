#include "views/NetworkLoad.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tellaro {

std::string sendInterfaceName() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string name;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        // 0.0.0.0 is no address (the adapter the counter was opened for had a real one).
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (in->sin_addr.s_addr == 0) continue;
        name = a->ifa_name;
    }
    ::freeifaddrs(list);
    return name;
}

std::string sendCounterPath(const std::string& interfaceName) {
    // An interface name never holds "/", but the path is built from outside data all the same.
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos ||
        interfaceName == "." || interfaceName == "..")
        return {};
    return "/sys/class/net/" + interfaceName + "/statistics/tx_bytes";
}

std::optional<std::uint64_t> readSendCounter(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

int greenBarsForRate(unsigned kilobytesPerSecond) {
    if (kilobytesPerSecond <= 5) return 5;
    if (kilobytesPerSecond <= 10) return 4;
    if (kilobytesPerSecond <= 20) return 3;
    if (kilobytesPerSecond <= 30) return 2;
    if (kilobytesPerSecond <= 40) return 1;
    return 0;
}

}  // namespace tellaro
