// The signed-out program in the test process: the main window with its login view, the SIP engine,
// and the local service (web half and SIP half on one SQLite store) on loopback ports of its own.
// The program's files live in a fresh home folder per test.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LocalService.h"
#include "TestUtil.h"
#include "app/CMainDlg.h"
#include "controls/SkinWindow.h"
#include "controls/UCShape.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "phone/SipPhone.h"
#include "platform/testing/MessageBoxRecorder.h"
#include "service/ServiceClient.h"
#include "sip/SipServer.h"
#include "sip/StoreAccounts.h"
#include "views/FrmLogin.h"

namespace tellaro::testing {

using namespace std::chrono_literals;

// Runs the window thread's events until `pred` holds or the time-out passes.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
void pumpFor(std::chrono::milliseconds duration);

// A child view of the main window that records the messages it gets (a stand-in for the call
// panel or the dial manager of the signed-in layout).
class RecordingView : public SkinWindow {
  public:
    explicit RecordingView(QWidget* parent) : SkinWindow(parent) {}
    struct Entry {
        unsigned message;
        std::uintptr_t wParam;
    };
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    int count(unsigned message) const;

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({message, wParam});
        return 0;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The SIP engine toward this port (the local service's SIP half by default).
    void startPhone(int sipPort = -1);
    // The main window, as start-up creates it; its quit requests are recorded, not obeyed.
    void createWindow();
    FrmLogin& login() { return *window->loginView(); }
    QWidget* loginControl(int id) { return login().control(id); }

    // Types into the account box (combo or edit) and the password box, then presses Login.
    void typeAccount(const std::string& account);
    void typePassword(const std::string& password);
    void pressLogin();
    void click(QWidget* widget);

    // Signs in through the login view and waits until the main window has switched layouts.
    void signIn(const std::string& account, const std::string& password);
    bool signedIn() const;

    // Prepared files: Phone.cfg values, an account folder with its Info.ini, version.ini.
    void writeConfig(const std::string& section, const std::string& key, const std::string& value);
    void rememberAccount(const std::string& account, const std::string& password,
                         bool rememberPassword);
    std::string configValue(const std::string& section, const std::string& key) const;
    std::string accountValue(const std::string& account, const std::string& section,
                             const std::string& key) const;

    // Boxes shown so far, as UTF-8 texts for readable failures.
    std::vector<std::string> boxTexts() const;

    TempDir home;
    MessageBoxRecorder boxes;
    LocalService service;
    ServiceClient client;
    std::unique_ptr<server::sip::StoreAccounts> accounts;
    std::unique_ptr<server::sip::SipServer> sip;
    std::unique_ptr<SipPhone> phone;
    std::unique_ptr<CMainDlg> window;
    std::vector<int> quits;

  private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tellaro::testing
