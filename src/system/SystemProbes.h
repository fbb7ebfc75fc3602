// Small questions to the operating system: host addresses, adapter addresses, whether a network
// is up, opening a page in the browser, an executable's file version, files and folders.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tellaro {

// The first IPv4 address of `name` as dotted text, or `name` itself when it cannot be resolved.
std::string ResolveHost(const std::string& name);

using MacAddress = std::array<std::uint8_t, 6>;
constexpr int kMaxAdapters = 10;
// Fills `table` (room for 10) with the hardware addresses of the non-loopback interfaces in
// interface order and returns how many adapters there are.
int getMacAddresses(MacAddress (&table)[kMaxAdapters]);

// True when a non-loopback interface is up with an IPv4 address, or when `serviceHost` (the
// service's configured host) is itself a loopback address.
bool isNetworkAlive(const std::string& serviceHost);

// Opens the address in the user's default browser. True when the browser was started.
bool openInBrowser(const std::string& url);

// The executable's file version fields printed one after the other with "%d%d%d%d" ("000215"
// for 0.0.0.215), or "" when the file carries no version stamp.
std::string fileVersionDigits(const std::string& path);

bool fileExists(const std::string& path);
// True when the folder was created or already exists.
bool createDirectory(const std::string& path);
// Counts the plain sub-folders of `dir` (not hidden, not read-only, not links) and appends their
// names to the process-wide list.
int listSubdirectories(const std::string& dir);
std::vector<std::string> subdirectoryList();

std::string intToString(long long n);
long toLong(const std::string& text);

}  // namespace tellaro
