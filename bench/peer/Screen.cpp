/*
 * Sends mouse and keyboard input to an X display through XTEST and watches its pixels for change.
 * The constructor opens one connection that the input and grab methods share; it does not report a
 * failure, so ok has to be asked before anything else is called. click and key return a time to
 * measure from, and a picture taken with grab beforehand goes to waitForChange to learn when the
 * display reacted. The class has no lock of its own.
 */
#include "Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>

#include "WireTap.h"

namespace tellaro::bench {

struct Screen::Impl {
    Display* display = nullptr;
    bool xtest = false;
};

Screen::Screen(const std::string& display) : impl_(new Impl) {
    impl_->display = XOpenDisplay(display.c_str());
    if (impl_->display) {
        int event, error, major, minor;
        impl_->xtest = XTestQueryExtension(impl_->display, &event, &error, &major, &minor);
    }
}

Screen::~Screen() {
    if (impl_->display) XCloseDisplay(impl_->display);
    delete impl_;
}

bool Screen::ok(std::string* why) const {
    if (!impl_->display) {
        *why = "cannot open the X display";
        return false;
    }
    if (!impl_->xtest) {
        *why = "the X server has no XTEST extension";
        return false;
    }
    return true;
}

long long Screen::click(int x, int y) {
    Display* d = impl_->display;
    // Screen -1 stands for the one the pointer is on. Each XSync waits until the server has
    // handled the request, so the time returned is not that of a request still queued in Xlib.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return nowUs();
}

long long Screen::key(const std::string& keysym, bool control) {
    Display* d = impl_->display;
    // No Shift is pressed, so text for type has to be made of characters whose keys give them
    // unshifted.
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
    const KeyCode ctrl = XKeysymToKeycode(d, XStringToKeysym("Control_L"));
    if (control) XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XSync(d, False);
    const long long at = nowUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    return at;
}

void Screen::type(const std::string& text) {
    for (char c : text) {
        key(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::vector<uint32_t> Screen::grab(const Rect& r) {
    Display* d = impl_->display;
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.width),
                              static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    if (!image) return pixels;
    pixels.reserve(static_cast<size_t>(r.width) * static_cast<size_t>(r.height));
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x)
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    XDestroyImage(image);
    return pixels;
}

double Screen::difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1.0;
    size_t differ = 0;
    // Each unequal pair adds 1: 600 of 2000 pixels give 0.3, the share signIn waits for.
    for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
    return static_cast<double>(differ) / static_cast<double>(a.size());
}

long long Screen::waitForChange(const Rect& r, const std::vector<uint32_t>& reference, double share,
                                std::chrono::milliseconds timeout,
                                std::chrono::microseconds period) {
    const long long deadline = nowUs() + timeout.count() * 1000;
    while (nowUs() < deadline) {
        // Read before the grab, so the time a grab takes is not added to the result.
        const long long at = nowUs();
        if (difference(grab(r), reference) >= share) return at;
        std::this_thread::sleep_for(period);
    }
    return -1;
}

}  // namespace tellaro::bench
