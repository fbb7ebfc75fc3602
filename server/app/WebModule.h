// The web interface as a module of the service program.
#pragma once

#include <memory>

#include "Module.h"
#include "web/WebService.h"

namespace tellaro::server {

class WebModule : public Module {
  public:
    const char* name() const override { return "web"; }
    bool start(const ServiceConfig& config, Store& store) override;
    void stop() override;

  private:
    std::unique_ptr<WebService> web_;
};

}  // namespace tellaro::server
