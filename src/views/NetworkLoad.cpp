#include "views/NetworkLoad.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

namespace {

std::optional<std::uint64_t> parseCounter(const char* text) {
    if (text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

SendCounter::SendCounter(const std::string& path) {
    if (!path.empty()) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

SendCounter::~SendCounter() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> SendCounter::read() const {
    if (fd_ < 0) return std::nullopt;
    // A read from the start makes sysfs produce the value again; 20 digits hold any counter.
    char text[32];
    const ssize_t n = ::pread(fd_, text, sizeof(text) - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    return parseCounter(text);
}

std::optional<std::uint64_t> readSendCounter(const std::string& path) {
    return SendCounter(path).read();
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
