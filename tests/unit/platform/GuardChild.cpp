// A copy of the program's guard in a process of its own, for the tests that take file handles
// away: `GuardChild own NAME` claims the guard, then uses up every file handle it may have and
// answers until two requests have reached its window thread (or 20 s have passed), printing
// "ready" when it is out of handles and "received=N" at the end. `GuardChild claim NAME` uses up
// its handles first and then tries to claim, printing the outcome.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/SingleInstance.h"

using tellaro::SingleInstance;

namespace {

// Lowers the limit to what is open now plus `spare`, then takes those too.
void useUpFileHandles(int spare) {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
}

const char* claimText(SingleInstance::Claim claim) {
    switch (claim) {
        case SingleInstance::Claim::Owner:
            return "owner";
        case SingleInstance::Claim::OtherCopy:
            return "other-copy";
        case SingleInstance::Claim::Unchecked:
            return "unchecked";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string mode = argv[1];
    QCoreApplication app(argc, argv);
    SingleInstance guard(argv[2]);
    if (mode == "claim") {
        useUpFileHandles(0);
        std::string why;
        const SingleInstance::Claim claim = guard.claim(&why);
        std::printf("claim=%s why=%s\n", claimText(claim), why.c_str());
        return 0;
    }
    if (mode != "own") return 64;
    if (guard.claim() != SingleInstance::Claim::Owner) {
        std::printf("claim failed\n");
        return 1;
    }
    int received = 0;
    QObject window;
    guard.setReceiver(&window, [&](const SingleInstance::Request&) { ++received; });
    useUpFileHandles(0);
    std::printf("ready\n");
    std::fflush(stdout);
    QElapsedTimer waited;
    waited.start();
    while (received < 2 && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("received=%d\n", received);
    return 0;
}
