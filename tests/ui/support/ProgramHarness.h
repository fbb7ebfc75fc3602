// The whole program in the test process, as every program-level test runs it: a fresh home, the
// local service (web half and SIP half on one store) on loopback ports of its own, the SIP engine,
// and the main window with its login view. What a test needs beyond that is chosen in `options`
// before SetUp runs (in the fixture's constructor): fault proxies between the client and each half
// of the service, the SIP side's answer delay and price, shorter web time-outs, the test sound
// card, or no window until the test makes one.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FaultProxies.h"
#include "LocalService.h"
#include "Pump.h"
#include "TestUtil.h"
#include "app/CMainDlg.h"
#include "core/AppState.h"
#include "phone/SipPhone.h"
#include "platform/testing/MessageBoxRecorder.h"
#include "service/ServiceClient.h"
#include "service/ServiceTransport.h"
#include "sip/SipServer.h"
#include "sip/StoreAccounts.h"

namespace tellaro {
class FrmDisplay;
class FrmDialManager;
class FrmDialUI;
class FrmLogin;
}  // namespace tellaro

namespace tellaro::testing {

using namespace std::chrono_literals;

struct ProgramOptions {
    bool proxies = false;  // a fault proxy before each half of the service (`web`, `sipLink`)
    bool window = true;    // the main window made and shown in SetUp (else createWindow())
    // The audio engine started on the test sound card; without, it only never meets a real device.
    bool testCard = true;
    std::optional<int> answerDelayMs;  // the SIP side's ringing before its lines answer
    std::optional<long long> pricePerMinute;
    std::optional<TransportTimeouts> timeouts;  // the web exchanges' time-outs, for this test
    std::string name = "program";               // names the test's single-copy socket
};

class ProgramHarness : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    ProgramOptions options;

    // The SIP engine toward this port (the SIP side, or its proxy, by default), replacing any.
    void startPhone(int sipPort = -1);
    // The main window as start-up makes it; its quit requests are recorded in `quits`.
    void createWindow();

    // ---- the login view
    FrmLogin& login() const;
    QWidget* loginControl(int id) const;
    void typeAccount(const std::string& account);
    void typePassword(const std::string& password);
    void pressLogin();  // the Login button, nothing waited for
    void pressLogin(const std::string& account, const std::string& password);
    // Signs in through the login view and waits for the signed-in layout.
    void signIn(const std::string& account, const std::string& password);
    void logOut();
    bool signedIn() const;

    // ---- the signed-in layout (the views carry no meta-object: found by their C++ type)
    template <class T>
    T* view() const {
        if (!window) return nullptr;
        for (QWidget* w : window->findChildren<QWidget*>())
            if (auto* v = dynamic_cast<T*>(w)) return v;
        return nullptr;
    }
    FrmDisplay* panel() const;
    FrmDialManager* manager() const;
    FrmDialUI* pad() const;
    std::string status() const;
    std::string balanceText() const;
    void press(const std::string& keys);  // dial pad keys
    void callButton();
    bool answered() const;
    // Dials `number` on the dial pad and waits until the call is answered.
    void callAndWaitForAnswer(const std::string& number);
    void waitForIdleLine();
    // Clicks a widget in its middle (or at `pos`).
    void click(QWidget* widget, QPoint pos = {});

    // ---- files: Phone.cfg values, an account folder with its Info.ini
    void writeConfig(const std::string& section, const std::string& key, const std::string& value);
    std::string configValue(const std::string& section, const std::string& key) const;
    void rememberAccount(const std::string& account, const std::string& password,
                         bool rememberPassword);
    std::string accountValue(const std::string& account, const std::string& section,
                             const std::string& key) const;

    // The boxes shown so far as UTF-8 "caption: text" (readable in failures).
    std::vector<std::string> boxTexts() const;

    TempDir home;
    MessageBoxRecorder boxes;
    LocalService service;
    std::unique_ptr<HttpFaultProxy> web;
    ServiceClient client;
    std::unique_ptr<server::sip::StoreAccounts> accounts;
    std::unique_ptr<server::sip::SipServer> sip;
    std::unique_ptr<TcpFaultProxy> sipLink;
    std::unique_ptr<SipPhone> phone;
    std::unique_ptr<CMainDlg> window;
    std::vector<int> quits;

  private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    TransportTimeouts savedTimeouts_;
};

}  // namespace tellaro::testing
