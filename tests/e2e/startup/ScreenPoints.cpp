/*
 * Looks up named screen positions in a text file that is read once, at the first lookup, and kept
 * for the life of the process. keyPoint builds a name and goes through screenPoint, so both abort
 * on a missing entry.
 */
#include "ScreenPoints.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tellaro::testing {

namespace {

const std::map<std::string, ScreenPoint>& points() {
    static const std::map<std::string, ScreenPoint> all = [] {
        std::map<std::string, ScreenPoint> read;
        std::ifstream file(TELLARO_SCREEN_POINTS);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", TELLARO_SCREEN_POINTS);
            std::abort();
        }
        for (std::string line; std::getline(file, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string name;
            ScreenPoint p;
            // Lines without a name and two numbers are skipped. Size is optional and stays 0 when
            // absent; a repeated name keeps its last line.
            if (!(fields >> name >> p.x >> p.y)) continue;
            fields >> p.width >> p.height;
            read[name] = p;
        }
        return read;
    }();
    return all;
}

}  // namespace

ScreenPoint screenPoint(const std::string& name) {
    const auto it = points().find(name);
    if (it == points().end()) {
        std::fprintf(stderr, "%s names no point \"%s\"\n", TELLARO_SCREEN_POINTS, name.c_str());
        std::abort();
    }
    return it->second;
}

ScreenPoint keyPoint(char key) {
    return screenPoint(std::string("key-") + key);
}

}  // namespace tellaro::testing
