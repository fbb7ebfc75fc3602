// What the signed-in views' tests share: a temporary home with the program's folders, the local
// service's web half in this process with its demo accounts, the shared web client, the audio
// engine on a test sound card, windows that stand in for the views a test does not make, and
// helpers to wait, click and work a modal dialog.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LocalService.h"
#include "Pump.h"
#include "TestUtil.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "core/Messages.h"
#include "media/testing/TestSoundCard.h"
#include "platform/WindowMessages.h"
#include "platform/testing/MessageBoxRecorder.h"
#include "service/ServiceClient.h"

namespace tellaro::testing {

using namespace std::chrono_literals;

// A window that records the program's messages it receives, texts copied.
class Recorder : public MessageTarget {
  public:
    struct Entry {
        unsigned message = 0;
        std::uintptr_t wParam = 0;
        std::intptr_t lParam = 0;
        std::string wText, lText;
    };
    explicit Recorder(bool texts = true);
    ~Recorder() override;
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam) override;
    WindowHandle handle() const { return handle_; }
    std::vector<Entry> entries(unsigned message) const;
    int count(unsigned message) const;
    void clear();

  private:
    WindowHandle handle_;
    bool texts_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Clicks a widget in its middle (or at `pos`).
void click(QWidget* widget, QPoint pos = {});

// Runs `fn` on the next modal dialog of type D as soon as it shows, from inside its own loop.
template <class D>
void onNextModal(std::function<void(D*)> fn) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        auto* dialog = dynamic_cast<D*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible() || !dialog->windowHandle() ||
            !dialog->windowHandle()->isExposed())
            return;
        timer->stop();
        timer->deleteLater();
        fn(dialog);
    });
    timer->start();
}

// A stand-in browser: `xdg-open` first on PATH writes each address it is given to a file.
class BrowserStandIn {
  public:
    BrowserStandIn();
    // The addresses opened so far.
    std::vector<std::string> opened() const;
    bool waitForOpened(size_t count, std::chrono::milliseconds timeout) const;

  private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> path_;
};

class ViewsFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The account the views work for (a demo account of the local service).
    void signInAs(const std::string& account, const std::string& password);
    // Adds a contact to the service for the account (name in GBK); returns its id.
    long long serviceContact(const std::string& account, const std::string& gbkName,
                             const std::string& number, const std::string& type);
    // The account's Info.ini.
    std::string infoPath(const std::string& account) const;

    TempDir home;
    std::unique_ptr<ScopedEnv> homeEnv;
    LocalService service;
    std::unique_ptr<ServiceClient> client;
    MessageBoxRecorder boxes;
    // The top-level window the views are made in.
    std::unique_ptr<QWidget> host;
};

}  // namespace tellaro::testing
