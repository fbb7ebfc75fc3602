// A process with the program's termination handling, for the tests of the signals:
//   TermChild orderly   the request quits the event loop; the process then ends by the signal
//   TermChild stuck     the request blocks the window thread for a minute (grace 30 s)
//   TermChild grace     as stuck, with a grace of one second
// It prints "ready" once the handlers are in place and "request N" when the request arrives.
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/Termination.h"

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const std::string mode = argv[1];
    QCoreApplication app(argc, argv);
    const auto grace =
        mode == "grace" ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(30000);
    tellaro::termination::install(
        &app,
        [mode](int signal) {
            std::printf("request %d\n", signal);
            std::fflush(stdout);
            if (mode == "orderly") {
                QCoreApplication::quit();
            } else {
                std::this_thread::sleep_for(std::chrono::seconds(60));
            }
        },
        grace);
    std::printf("ready\n");
    std::fflush(stdout);
    QCoreApplication::exec();
    std::printf("orderly\n");
    std::fflush(stdout);
    if (const int signal = tellaro::termination::requestedBy())
        tellaro::termination::endBySignal(signal);
    return 0;
}
