// The SIP server as a module of the service program, on the service's store.
#pragma once

#include <memory>

#include "app/Module.h"
#include "guard/LoginThrottle.h"
#include "sip/SipServer.h"
#include "sip/StoreAccounts.h"

namespace tellaro::server::sip {

class SipModule : public Module {
  public:
    // `sip.listen` is taken from the service's configuration when the module starts.
    // `throttle`: the failed-login throttle shared with the web sign-in (may be null).
    explicit SipModule(SipServerConfig sip = {}, LoginThrottle* throttle = nullptr);
    ~SipModule() override;
    const char* name() const override { return "sip"; }
    // Prints "sip-port=N" once it listens.
    bool start(const ServiceConfig& config, Store& store) override;
    void stop() override;

  private:
    SipServerConfig config_;
    std::unique_ptr<StoreAccounts> accounts_;
    std::unique_ptr<SipServer> server_;
};

}  // namespace tellaro::server::sip
