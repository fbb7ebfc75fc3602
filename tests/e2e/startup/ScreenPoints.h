// The main window's points a user presses, read from screen-points.txt: the one list the
// end-to-end tests, the benchmark and the demo script share.
#pragma once

#include <string>

namespace tellaro::testing {

struct ScreenPoint {
    int x = 0, y = 0;
    int width = 0, height = 0;  // 0 for a point
};

// The entry `name` (e.g. "call-button", "key-5"); a missing name or an unreadable list ends the
// process with a message, since every use of it would only miss.
ScreenPoint screenPoint(const std::string& name);
// The dial pad key for '0'-'9', '*' or '#'.
ScreenPoint keyPoint(char key);

}  // namespace tellaro::testing
