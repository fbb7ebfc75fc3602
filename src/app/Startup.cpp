#include "app/Startup.h"
#include "app/EngineRoutes.h"
#include "media/AudioEngine.h"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/CMainDlg.h"
#include "app/QtMessageBoxes.h"
#include "app/ViewHooks.h"
#include "controls/FontAliases.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "phone/SipPhone.h"
#include "platform/MessageBox.h"
#include "platform/SingleInstance.h"
#include "platform/Thread.h"
#include "service/Secrets.h"
#include "service/ServiceClient.h"
#include "update/UpdateCheck.h"
#include "views/UpdateProgress.h"

namespace tellaro {

namespace {

// How long the end of the process waits for stopped workers to wind down.
constexpr std::chrono::milliseconds kWorkerWindDown{3000};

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
    std::_Exit(code);
}

}  // namespace

int runApplication() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto window = std::make_unique<CMainDlg>();
    if (window->windowHandle() == nullptr) {
        QApplication::restoreOverrideCursor();
        return 0;
    }
    window->show();
    AppWindows::mainWindow = window->handle();

    // Let the window paint once before the update gate, so that the window is never seen blank.
    // Input waits for the loop.
    QElapsedTimer painting;
    painting.start();
    while (!window->hasPainted() && painting.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);

    // The update gate: the check runs to its end on a worker while the window thread paints and
    // shows the progress of a program download (which the user may cancel).
    if (runStartupUpdateGate(window.get())) return -1;

    QApplication::restoreOverrideCursor();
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
    // Where the service lives, before anything else looks.
    initEndpoints();
    installFontAliases();
    QApplication app(argc, argv);
    // The window hides into the notification area; only the program's own exits end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    static QtMessageBoxes boxes;
    setMessageBoxHandler(&boxes);

    initPaths();
    loadServiceSecrets();
    AppState::loggedIn = 0;
    // The engine objects live until the process ends.
    auto* phone = new SipPhone(AppEndpoints::sipHost, AppEndpoints::sipPort, windowRoutes());
    setSipPhone(phone);
    AudioEngine::instance().setEvents(&windowRoutes());
    phone->init();
    setServiceClient(new ServiceClient);

    // One copy per user and desktop: a copy that reaches the first one hands over to it.
    if (SingleInstance::activateRunningCopy()) endProcess(2);

    installViewHooks();
    endProcess(runApplication());
}

}  // namespace tellaro
