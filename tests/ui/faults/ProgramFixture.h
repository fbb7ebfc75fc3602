// The whole program in the test process, as the signed-in flow tests run it (the main window with
// its login view, the SIP engine on the test sound card, the local service's web half and SIP half
// on one store), with a fault proxy between the client and each half of the service: the tests
// break the network or the service's answers there while the program runs.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FaultProxies.h"
#include "FaultSupport.h"
#include "LocalService.h"
#include "PhoneTestSupport.h"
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
}  // namespace tellaro

namespace tellaro::testing {

using namespace std::chrono_literals;

// The audio engine with the test card only, once per process.
void useTestCard();

class ProgramFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // What SetUp makes; a test may change these in its own SetUp before calling this one.
    int answerDelayMs = 200;
    // Without: the client talks to the service directly (web and sipLink stay null).
    bool useProxies = true;
    TransportTimeouts timeouts{std::chrono::milliseconds(3000), std::chrono::seconds(4),
                               std::chrono::milliseconds(60000)};

    // Types the account and password into the login view and presses Login (nothing waited for).
    void pressLogin(const std::string& account, const std::string& password);
    // Signs in and waits for the signed-in layout.
    void signIn(const std::string& account, const std::string& password);
    void logOut();
    bool signedIn() const;

    template <class T>
    T* view() const {
        for (QWidget* w : window->findChildren<QWidget*>())
            if (auto* v = dynamic_cast<T*>(w)) return v;
        return nullptr;
    }
    FrmDisplay* panel() const;
    FrmDialManager* manager() const;
    FrmDialUI* pad() const;
    std::string status() const;
    std::string balanceText() const;
    void press(const std::string& keys);
    void callButton();
    bool answered() const;
    // Dials `number` on the dial pad and waits until the call is answered.
    void callAndWaitForAnswer(const std::string& number);
    void waitForIdleLine();

    // The boxes shown so far, as UTF-8 texts (readable in failures).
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

  private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    TransportTimeouts savedTimeouts_;
};

}  // namespace tellaro::testing
