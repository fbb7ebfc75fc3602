// Telephone links handed to the program by the desktop (x-scheme-handler/tel and /sip, e.g. a
// browser running `tellaro tel:+86-138-0000-0000`): the number they carry, as the dial field
// takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tellaro {

// The longest link looked at, and the longest number taken from one.
constexpr size_t kMaxLinkLength = 2048;
constexpr size_t kMaxLinkNumber = 32;

// True when the argument is meant as a link (it names one of the schemes, in any case).
bool isTelephoneLink(std::string_view argument);

// The number of a tel:, sip: or sips: link: its digits, "*", "#" and a leading "+", without the
// visual separators ("-", ".", "(", ")", spaces), percent escapes decoded, parameters and the
// host of a SIP address dropped. Nothing when the link carries no telephone number; `why` then
// says what is wrong with it.
std::optional<std::string> numberFromLink(std::string_view link, std::string* why = nullptr);

}  // namespace tellaro
