// Input and pixels on the private X server: clicks and keys through the XTEST extension (so the
// benchmark knows to the microsecond when the server took them), and polling a screen rectangle
// until it shows something else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tellaro::bench {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class Screen {
  public:
    explicit Screen(const std::string& display);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // False (with the reason) when the display or XTEST is missing.
    bool ok(std::string* why) const;

    // A left click at a screen point; the time the server had the release (buttons act on it).
    long long click(int x, int y);
    // A key by its keysym name ("Return", "a", "1"), with Ctrl held when asked; the time the
    // server had the press.
    long long key(const std::string& keysym, bool control = false);
    // Types letters and digits one key at a time.
    void type(const std::string& text);

    std::vector<uint32_t> grab(const Rect& r);
    // Share of pixels that differ between two grabs of one rectangle (1 when the sizes differ).
    static double difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
    // Polls `r` every `period` until at least `share` of its pixels differ from `reference`;
    // the time of the first grab that did, or -1 on time-out.
    long long waitForChange(const Rect& r, const std::vector<uint32_t>& reference, double share,
                            std::chrono::milliseconds timeout,
                            std::chrono::microseconds period = std::chrono::microseconds(2000));

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace tellaro::bench
