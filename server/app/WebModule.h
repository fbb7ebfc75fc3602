// The web interface as a module of the service program.
#pragma once

#include <memory>

#include "Module.h"
#include "web/WebService.h"

namespace tellaro::server {

class WebModule : public Module {
  public:
    // `throttle`: the failed-login throttle shared with the SIP side (the service's own when
    // null).
    explicit WebModule(LoginThrottle* throttle = nullptr) : throttle_(throttle) {}
    const char* name() const override { return "web"; }
    bool start(const ServiceConfig& config, Store& store) override;
    void stop() override;

  private:
    LoginThrottle* throttle_;
    std::unique_ptr<WebService> web_;
};

}  // namespace tellaro::server
