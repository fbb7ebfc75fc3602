/*
 * Hands the web settings of the service configuration to a new WebService and prints the port it
 * got, which is not known beforehand when webPort is 0.
 */
#include "WebModule.h"

#include <cstdio>

namespace tellaro::server {

bool WebModule::start(const ServiceConfig& config, Store& store) {
    WebConfig web;
    web.listen = config.listen;
    web.port = config.webPort;
    web.clientKey = config.clientKey;
    web.limits = config.webLimits;
    web.throttle = config.throttle;
    web_ = std::make_unique<WebService>(store, web, throttle_);
    if (!web_->start()) return false;
    // Scripts and tests read the port from here.
    std::printf("web-port=%d\n", web_->port());
    std::fflush(stdout);
    return true;
}

void WebModule::stop() {
    // There is nothing to stop before start().
    if (web_) web_->stop();
    web_.reset();
}

}  // namespace tellaro::server
