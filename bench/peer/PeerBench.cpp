// Whole-program figures, side by side with baresip in one run so that the ratios hold on a busy
// machine: start-up, sign-in, call set-up, memory (idle, in a call, after many calls), CPU per
// minute of call and the audio delay through the client. The real programs run as processes: the
// softphone on a private X server (Xvfb) driven through XTEST at its pixel geometry, baresip
// through its control socket, both against the local service through a relay that notes when
// each SIP message and RTP packet crosses it. Prints a table; it never passes or fails on time.
#include <signal.h>

#include <utility>

#include "Bench.h"
#include "Harness.h"

int main(int argc, char** argv) {
    using namespace tellaro::bench;
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Bench bench(std::move(options));
    return bench.run();
}
