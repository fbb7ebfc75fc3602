// The local service's web half running inside the test process on a loopback port of its own,
// with its database in a temporary folder and the demo accounts seeded.
#pragma once

#include <memory>
#include <string>

#include "TestUtil.h"
#include "core/AppState.h"
#include "web/WebService.h"

namespace tellaro::testing {

class LocalService {
  public:
    explicit LocalService(server::WebConfig web = {},
                          std::chrono::seconds tokenLifetime = std::chrono::hours(1))
        : store_(std::make_unique<server::Store>(
              server::Store::Options{dir_.file("data/service.db"), "tellaro", tokenLifetime})) {
        store_->seedDemoAccounts();
        web.listen = "127.0.0.1";
        web.port = 0;
        web_ = std::make_unique<server::WebService>(*store_, web);
        if (!web_->start()) throw std::runtime_error("the local service did not start");
    }
    ~LocalService() { web_->stop(); }

    server::Store& store() { return *store_; }
    int port() const { return web_->port(); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // Points the client's web-service endpoint here.
    void pointClientHere() const {
        AppEndpoints::webServiceHost = "127.0.0.1";
        AppEndpoints::webServicePort = static_cast<std::uint16_t>(port());
    }

  private:
    TempDir dir_;
    std::unique_ptr<server::Store> store_;
    std::unique_ptr<server::WebService> web_;
};

inline void pointClientAt(int port) {
    AppEndpoints::webServiceHost = "127.0.0.1";
    AppEndpoints::webServicePort = static_cast<std::uint16_t>(port);
}

}  // namespace tellaro::testing
