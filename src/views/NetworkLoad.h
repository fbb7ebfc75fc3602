// The network-load indicator's source: the send counter of the network interface the calls most
// likely leave by (bytes sent so far, from /sys/class/net/IF/statistics/tx_bytes), sampled once a
// second, and how many of the five bars a send rate leaves green.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tellaro {

// The last interface, in the system's order, that is up, is not a loopback and has an IPv4
// address; "" when there is none.
std::string sendInterfaceName();

// Where an interface's send counter is read ("/sys/class/net/" + name + "/statistics/tx_bytes").
std::string sendCounterPath(const std::string& interfaceName);

// The counter's value, or nothing when the file cannot be read as a number.
std::optional<std::uint64_t> readSendCounter(const std::string& path);

// A counter file kept open for reading once a second: each read asks the kernel for the value
// afresh without opening the file again, so the monitor's wake-up costs a few microseconds.
class SendCounter {
  public:
    explicit SendCounter(const std::string& path);
    ~SendCounter();
    SendCounter(const SendCounter&) = delete;
    SendCounter& operator=(const SendCounter&) = delete;
    // The value now, or nothing when the file could not be opened or read as a number.
    std::optional<std::uint64_t> read() const;

  private:
    int fd_ = -1;
};

// Green bars for a send rate in kilobytes per second: 0-5 -> 5, 6-10 -> 4, 11-20 -> 3,
// 21-30 -> 2, 31-40 -> 1, above 40 -> 0.
int greenBarsForRate(unsigned kilobytesPerSecond);

}  // namespace tellaro
