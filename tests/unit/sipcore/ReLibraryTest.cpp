// libre, and OpenSSL with it, load when the first loop starts and in a scope of their own, not
// with the program. Its own program, so that no earlier test has loaded them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sipcore/Digest.h"
#include "sipcore/Loop.h"

using namespace tellaro::sipcore;

namespace {

bool libreMapped() {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    return text.find("/libre.so") != std::string::npos;
}

}  // namespace

TEST(SipLibrary, LoadsWhenTheFirstLoopStartsInAScopeOfItsOwn) {
    EXPECT_FALSE(libreMapped()) << "libre came with the program";
    LoopThread loop;
    EXPECT_FALSE(libreMapped()) << "a loop that has not started loaded libre";

    ASSERT_TRUE(loop.start([] { return true; }, [] {}));
    EXPECT_TRUE(libreMapped());
    // The loop runs jobs (libre's wake-up queue) and timers through the loaded library.
    std::atomic<bool> fired{false};
    std::unique_ptr<Timer> timer;
    ASSERT_TRUE(loop.runSync([&] {
        timer = std::make_unique<Timer>();
        timer->start(1, [&] { fired = true; });
    }));
    for (int i = 0; i < 500 && !fired; ++i) ASSERT_TRUE(loop.runSync([] {}));
    EXPECT_TRUE(loop.runSync([&] { timer.reset(); }));
    EXPECT_TRUE(fired);
    // Digest authentication's MD5 is libre's too (RFC 2617's example).
    EXPECT_EQ(md5Hex("Mufasa:testrealm@host.com:Circle Of Life"),
              "939e7578ed9e3c518a452acee763bce9");
    loop.stop();
    // Not in the program's global scope: later look-ups never walk through its libraries.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "re_main"), nullptr);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "SSL_CTX_new"), nullptr);
}
