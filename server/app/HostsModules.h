// The update host, the web pages and the banner as modules of the service program, each an HTTP
// server of its own on its own port.
#pragma once

#include <memory>
#include <string>

#include "Module.h"
#include "hosts/Hosts.h"

namespace tellaro::server {

// Serves "/update/<file>" from the update folder ("version.ini", "PhoneUpdate.exe_", "tellaro"
// and their ".sig" files). Prints "update-port=N".
class UpdateHostModule : public Module {
  public:
    const char* name() const override { return "update"; }
    bool start(const ServiceConfig& config, Store& store) override;
    void stop() override;

  private:
    std::unique_ptr<HttpHost> host_;
};

// The service's web pages, the signed ones checked against the accounts' page keys. Prints
// "site-port=N".
class SiteModule : public Module {
  public:
    const char* name() const override { return "site"; }
    bool start(const ServiceConfig& config, Store& store) override;
    void stop() override;

  private:
    std::unique_ptr<HttpHost> host_;
};

// "/banner.html" and its image. Prints "banner-port=N".
class BannerModule : public Module {
  public:
    const char* name() const override { return "banner"; }
    bool start(const ServiceConfig& config, Store& store) override;
    void stop() override;

  private:
    std::unique_ptr<HttpHost> host_;
};

// One line of "/bill/list": local time, number dialled, duration in seconds.
std::string callLine(const CallRecord& call);

}  // namespace tellaro::server
