#include "platform/Termination.h"

#include "platform/WindowMessages.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tellaro::termination {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> g_requestedBy{0};
std::atomic<int> g_count{0};
int g_pipe[2] = {-1, -1};

void onSignal(int signal) {
    // A second signal: at once, by the default action.
    if (g_count.fetch_add(1) > 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (::write(g_pipe[1], &byte, 1) < 0) {
        // nothing to be done inside a handler
    }
    errno = saved;
}

}  // namespace

void install(QObject* context, std::function<void(int)> onRequest,
             std::chrono::milliseconds grace) {
    if (g_pipe[0] >= 0) return;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    QPointer<QObject> target(context);
    // The handler only writes a byte; this thread does the rest outside the signal's context.
    std::thread([target, onRequest = std::move(onRequest), grace] {
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        const int signal = byte;
        g_requestedBy = signal;
        std::fprintf(stderr, "tellaro: signal %d: leaving\n", signal);
        // Through the window thread's own queue, a std::mutex hand-over that thread checkers see,
        // rather than a functor in Qt's event queue, whose locks they cannot see.
        if (QCoreApplication::instance() != nullptr)
            postToUiThread([target, onRequest, signal] {
                if (target) onRequest(signal);
            });
        // The orderly way has its time; a window thread that never gets to it does not keep the
        // process alive.
        std::this_thread::sleep_for(grace);
        std::fprintf(stderr, "tellaro: not ended %lld ms after signal %d; ending now\n",
                     static_cast<long long>(grace.count()), signal);
        std::fflush(stderr);
        endBySignal(signal);
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

int requestedBy() {
    return g_requestedBy.load();
}

void endBySignal(int signal) {
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // A signal whose default action does not end the process: end anyway.
    std::_Exit(128 + signal);
}

}  // namespace tellaro::termination
