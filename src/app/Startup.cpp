#include "app/Startup.h"
#include "app/EngineRoutes.h"
#include "media/AudioEngine.h"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/CMainDlg.h"
#include "app/QtMessageBoxes.h"
#include "app/ViewHooks.h"
#include "controls/FontAliases.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "phone/SipPhone.h"
#include "platform/MessageBox.h"
#include "platform/SingleInstance.h"
#include "platform/TelLink.h"
#include "platform/Termination.h"
#include "platform/Thread.h"
#include "service/Secrets.h"
#include "service/ServiceClient.h"
#include "update/UpdateCheck.h"
#include "views/UpdateProgress.h"

namespace tellaro {

namespace {

// How long the end of the process waits for stopped workers to wind down.
constexpr std::chrono::milliseconds kWorkerWindDown{3000};
// After a termination signal: the close path's 2 s of unregistration, the workers' wind-down and
// a margin; then the process ends without waiting further.
constexpr std::chrono::milliseconds kTerminationGrace{10000};
// How long a later copy waits for a copy that is going away to let the guard go.
constexpr std::chrono::milliseconds kGuardWait{10000};

// Exit codes besides the window's: the command line was not understood, or the single-copy guard
// could not be checked (no file handles, no private folder), so this copy does not start.
constexpr int kExitUsage = 64;
constexpr int kExitNoGuard = 3;

QPointer<CMainDlg> g_window;
bool g_windowMade = false;

// What the command line asks for.
struct CommandLine {
    bool version = false;
    bool help = false;
    std::optional<std::string> number;  // from a tel: or sip: link
    std::string error;
};

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--version" || argument == "-V") {
            line.version = true;
        } else if (argument == "--help" || argument == "-h") {
            line.help = true;
        } else if (isTelephoneLink(argument)) {
            std::string why;
            line.number = numberFromLink(argument, &why);
            if (!line.number) line.error = argument.substr(0, 80) + ": " + why;
        }
        // Anything else (the toolkit's own options among them) is left to Qt, as before.
    }
    return line;
}

void printUsage() {
    std::printf(
        "usage: tellaro [tel:NUMBER | sip:NUMBER@HOST]\n"
        "       tellaro --version | --help\n"
        "A link's number goes into the dial field of the running copy (or of this one once it\n"
        "is signed in); nothing is dialled by itself.\n");
}

// The single-copy guard, taken before anything else opens a file. 0 when this copy runs on;
// otherwise the exit code: 2 when a running copy took the request.
int takeGuardOrHandOver(SingleInstance& guard, const std::optional<std::string>& number) {
    const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
    for (;;) {
        std::string why;
        switch (guard.claim(&why)) {
            case SingleInstance::Claim::Owner:
                SingleInstance::setProcess(&guard);
                return 0;
            case SingleInstance::Claim::Unchecked:
                // Starting without knowing would risk two copies on one profile.
                std::fprintf(stderr, "tellaro: cannot check for a running copy (%s); not started\n",
                             why.c_str());
                return kExitNoGuard;
            case SingleInstance::Claim::OtherCopy:
                break;
        }
        const SingleInstance::Answer answer =
            number ? SingleInstance::dial(*number) : SingleInstance::activate();
        if (answer == SingleInstance::Answer::Done) return 2;
        // The running copy is going away (or is just starting): wait for it, never take over.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "tellaro: another copy runs and does not answer; not started\n");
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The end of the process. The engine threads are stopped, not waited for; the workers get a
// bounded time to finish (messages they still hand to the window thread are delivered and find
// no window). The engine objects are never torn down: the process ends around them.
[[noreturn]] void endProcess(int code) {
    if (SipPhone* phone = sipPhone()) {
        phone->stopCallThread();
        phone->stopRegisterThread();
    }
    shutDownMessaging();
    QElapsedTimer waited;
    waited.start();
    while (!WorkerThread::waitForAll(std::chrono::milliseconds(20)) &&
           waited.elapsed() < kWorkerWindDown.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    setMessageBoxHandler(nullptr);
    std::fflush(nullptr);
    // Ended by a signal: whoever sent it sees the process end by it, after the orderly exit.
    if (const int signal = termination::requestedBy()) termination::endBySignal(signal);
    std::_Exit(code);
}

// A termination signal or the end of the desktop session: the orderly exit of the window.
// Before the window exists (a start-up box such as "初始化失败!" waiting for its OK) nothing is
// open that an orderly exit would save, and nothing else would end the box's loop: the process
// ends by the signal at once instead of after the whole grace.
void endOnSignal(int signal) {
    if (CMainDlg* window = g_window.data()) {
        window->endSession(128 + signal);
    } else if (!g_windowMade) {
        termination::endBySignal(signal);
    }
}

}  // namespace

int runApplication(const std::optional<std::string>& number) {
    auto window = std::make_unique<CMainDlg>();
    if (window->windowHandle() == nullptr) return 0;
    g_window = window.get();
    g_windowMade = true;
    // A link this copy was started with waits in the main window until the dial field exists.
    if (number) window->handOverNumber(*number);
    window->show();
    AppWindows::mainWindow = window->handle();

    // Let the window paint once before the update gate, so that the window is never seen blank.
    // Input waits for the loop.
    QElapsedTimer painting;
    painting.start();
    while (!window->hasPainted() && painting.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    // The wait cursor covers the start-up's remaining work over the window it now shows. (Set
    // before the window, it only cost the first paint the loading of an animated cursor.)
    QApplication::setOverrideCursor(Qt::WaitCursor);

    // The SIP stack, and the SIP library with OpenSSL that it loads, are not needed to show the
    // window: started now, they cost the first paint nothing. A sign-in that got here first (an
    // automatic one) has started it already.
    if (SipPhone* phone = sipPhone()) phone->init();

    // The update gate: the check runs to its end on a worker while the window thread paints and
    // shows the progress of a program download (which the user may cancel).
    if (runStartupUpdateGate(window.get())) return -1;

    QApplication::restoreOverrideCursor();
    // Asked to end while the update check ran: the orderly exit, without the message loop.
    if (const int signal = termination::requestedBy()) {
        window->endSession(128 + signal);
        const int code = window->quitCode();
        window.reset();
        return code;
    }
    // Started again by the updater, which left a program the package manager installed to the
    // package manager: the user learns where the new version comes from.
    if (const char* failed = std::getenv("TELLARO_UPDATE_FAILED");
        failed && std::string(failed) == "package") {
        QTimer::singleShot(0, window.get(), [owner = window->handle()] {
            messageBox(owner,
                       "有新版本可用。本机的 Tellaro 由软件包安装，请用系统的软件包管理器升级。",
                       "Tellaro", mb::Ok | mb::IconInformation);
        });
    }
    // For the start-up measurement: the version that runs (the update tests look for it) and the
    // moment the window starts taking input.
    if (std::getenv("TELLARO_REPORT_FIRST_PAINT")) {
        std::fprintf(stderr, "running-version=%ld pid=%d\n", runningVersion(),
                     static_cast<int>(::getpid()));
        QTimer::singleShot(0, [] {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            std::fprintf(stderr, "message-loop-monotonic-ms=%lld\n",
                         static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
            std::fflush(stderr);
        });
    }
    const int code = QApplication::exec();
    window.reset();
    return code;
}

int tellaroMain(int argc, char** argv) {
    const CommandLine line = readCommandLine(argc, argv);
    if (line.version) {
        std::printf("Tellaro %s\n", TELLARO_VERSION);
        return 0;
    }
    if (line.help) {
        printUsage();
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "tellaro: %s\n", line.error.c_str());
        return kExitUsage;
    }
    // One copy per user and desktop, decided before anything else takes a file handle. The guard
    // is held until the process ends.
    static SingleInstance guard;
    if (const int code = takeGuardOrHandOver(guard, line.number)) return code;

    // Where the service lives, before anything else looks.
    initEndpoints();
    installFontAliases();
    QApplication app(argc, argv);
    // The window hides into the notification area; only the program's own exits end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    termination::install(&app, endOnSignal, kTerminationGrace);
    static QtMessageBoxes boxes;
    setMessageBoxHandler(&boxes);

    initPaths();
    loadServiceSecrets();
    AppState::loggedIn = 0;
    // The engine objects live until the process ends.
    auto* phone = new SipPhone(AppEndpoints::sipHost, AppEndpoints::sipPort, windowRoutes());
    setSipPhone(phone);
    AudioEngine::instance().setEvents(&windowRoutes());
    // The SIP stack starts once the window has painted (runApplication).
    setServiceClient(new ServiceClient);

    installViewHooks();
    endProcess(runApplication(line.number));
}

}  // namespace tellaro
