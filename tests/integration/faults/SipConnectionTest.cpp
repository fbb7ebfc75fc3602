// The SIP server closes the engine's TCP connection while the account is signed in. The engine
// registers again over a new connection at once: a server that accepts it keeps the session as
// it was, and so does one that is back within ten seconds, or answers with a server error until
// then; one that refuses it, or stays out of reach longer, ends the session with WM_SIP_LOGOUT 0
// ("与服务器断开连接!" at the main window).
// The next sign-in works either way.
#include <gtest/gtest.h>

#include "FaultProxies.h"
#include "FaultSupport.h"
#include "PhoneFixture.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

enum class Afterwards {
    SameServer,   // the server is still there and accepts the new REGISTER
    Refusing,     // the server answers the new REGISTER 403
    Gone,         // nothing listens any more
    BackSoon,     // nothing listens for three seconds, then the server is there again
    FailingSoon,  // the server answers 500 for three seconds, then it is itself again
};

struct Loss {
    const char* name;
    Afterwards afterwards;
};

void PrintTo(const Loss& loss, std::ostream* out) {
    *out << loss.name;
}

class ConnectionLoss : public PhoneFixture, public ::testing::WithParamInterface<Loss> {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        // As the main window does: a session the server ended leaves the call thread for the
        // register thread.
        main.onMessage = [this](unsigned message, std::uintptr_t, std::intptr_t) {
            if (!phone) return;
            if (message == WM_SIP_REGISTERED) {
                phone->stopRegisterThread();
                phone->startCallThread();
                AppState::loggedIn = 1;
                AppState::online = true;
            } else if (message == WM_SIP_LOGOUT) {
                AppState::online = false;
                AppState::loggedIn = 0;
                phone->stopCallThread();
                phone->startRegisterThread();
            }
        };
    }

    std::vector<std::uintptr_t> logouts() const {
        std::vector<std::uintptr_t> reasons;
        for (const auto& e : main.entries())
            if (e.message == WM_SIP_LOGOUT) reasons.push_back(e.wParam);
        return reasons;
    }
};

TEST_P(ConnectionLoss, WhileSignedIn) {
    Sipp registrar(Sipp::server("registrar.xml"));
    ASSERT_TRUE(registrar.start()) << registrar.output();
    TcpFaultProxy proxy(registrar.port());
    startPhone(proxy.port());
    signIn();
    // The retry timer's one REGISTER after the success has been answered too.
    ASSERT_TRUE(registrar.waitForReceived("REGISTER", 3, 10s)) << registrar.dump();
    pumpFor(500ms);
    const size_t registersBefore = registrar.received("REGISTER").size();
    ASSERT_EQ(proxy.accepted(), 1);

    std::unique_ptr<Sipp> refusing;
    switch (GetParam().afterwards) {
        case Afterwards::SameServer:
            break;
        case Afterwards::Refusing:
        case Afterwards::FailingSoon:
            refusing = std::make_unique<Sipp>(Sipp::server(
                "registrar_refuses.xml",
                {{"status", GetParam().afterwards == Afterwards::Refusing ? "403" : "500"}}));
            ASSERT_TRUE(refusing->start()) << refusing->output();
            proxy.setBackend(refusing->port());
            break;
        case Afterwards::Gone:
        case Afterwards::BackSoon:
            proxy.setDown(true);
            break;
    }
    proxy.cutAll();

    if (GetParam().afterwards == Afterwards::BackSoon ||
        GetParam().afterwards == Afterwards::FailingSoon) {
        // The attempts go on while it is away or failing, and the session is kept once it
        // answers.
        pumpFor(3s);
        EXPECT_TRUE(logouts().empty());
        if (refusing) {
            EXPECT_GE(refusing->received("REGISTER").size(), 2u) << refusing->dump();
            // It restarts: the failing server goes with its connection.
            proxy.setBackend(registrar.port());
            proxy.cutAll();
        }
        proxy.setDown(false);
        ASSERT_TRUE(registrar.waitForReceived("REGISTER", registersBefore + 1, 15s))
            << registrar.dump();
        pumpFor(1500ms);
        EXPECT_TRUE(logouts().empty());
        EXPECT_EQ(AppState::loggedIn.load(), 1);
        EXPECT_EQ(boxes.count(), 0u);
        return;
    }

    if (GetParam().afterwards == Afterwards::SameServer) {
        // A new connection and a new REGISTER over it, answered as before; nothing else.
        ASSERT_TRUE(registrar.waitForReceived("REGISTER", registersBefore + 1, 10s))
            << registrar.dump();
        pumpFor(1500ms);
        EXPECT_EQ(proxy.accepted(), 2);
        EXPECT_TRUE(logouts().empty());
        EXPECT_EQ(AppState::loggedIn.load(), 1);
        EXPECT_EQ(boxes.count(), 0u);
        return;
    }

    ASSERT_TRUE(pumpUntil([&] { return !logouts().empty(); }, 15s)) << "no WM_SIP_LOGOUT";
    pumpFor(1500ms);
    ASSERT_EQ(logouts().size(), 1u) << "the lost session is reported once";
    EXPECT_EQ(logouts()[0], 0u);
    // The engine shows nothing itself: the main window tells the user.
    EXPECT_EQ(boxes.count(), 0u);
    if (refusing) {
        EXPECT_GE(refusing->received("REGISTER").size(), 1u);
    }

    // The server is back (the refusing one gone with its connection): the next sign-in goes
    // through a new connection.
    proxy.setBackend(registrar.port());
    proxy.setDown(false);
    proxy.cutAll();
    ASSERT_TRUE(pumpUntil([&] { return proxy.open() == 0; }, 5s));
    pumpFor(300ms);
    phone->registerAccount(300);
    ASSERT_TRUE(pumpUntil([&] { return main.count(WM_SIP_REGISTERED) >= 2; }, 15s))
        << registrar.dump();
    EXPECT_EQ(AppState::loggedIn.load(), 1);
    EXPECT_EQ(main.count(WM_SIP_REGISTER_FAILED), 0);
    EXPECT_EQ(boxes.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ConnectionLoss,
                         ::testing::Values(Loss{"ServerStillThere", Afterwards::SameServer},
                                           Loss{"ServerRefuses", Afterwards::Refusing},
                                           Loss{"ServerGone", Afterwards::Gone},
                                           Loss{"ServerBackSoon", Afterwards::BackSoon},
                                           Loss{"ServerFailingSoon", Afterwards::FailingSoon}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Signing out within the 2 s of the registration retry timer: the unregistration goes once, the
// timer stops with it (it would otherwise send it again every 2 s and end, 20 s later, in
// "登录超时！" to a user who has long signed out).
class QuickSignOut : public PhoneFixture {};

TEST_F(QuickSignOut, StopsTheRetryTimer) {
    Sipp registrar(Sipp::server("registrar.xml"));
    ASSERT_TRUE(registrar.start()) << registrar.output();
    startPhone(registrar.port());
    signIn();
    // As the main window's sign-out does, at once.
    phone->stopCallThread();
    phone->startRegisterThread();
    phone->unregisterAccount();
    ASSERT_TRUE(pumpUntil([&] { return phone->isUnregistered(); }, 5s)) << registrar.dump();
    const size_t registers = registrar.received("REGISTER").size();
    EXPECT_EQ(registrar.received("REGISTER").back().header("Expires"), "0");
    pumpFor(4500ms);  // two ticks of the timer
    EXPECT_EQ(registrar.received("REGISTER").size(), registers) << registrar.dump();
    EXPECT_EQ(main.count(WM_SIP_REGISTER_FAILED), 0);
    EXPECT_EQ(boxes.count(), 0u);
}

}  // namespace
