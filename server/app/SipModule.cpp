/*
 * Runs the SIP server on the service's store: start() builds the account access first and the
 * server on top of it, and stop(), which the destructor calls too, takes both down.
 */
#include "app/SipModule.h"

#include <cstdio>

namespace tellaro::server::sip {

SipModule::SipModule(SipServerConfig sip, LoginThrottle* throttle) : config_(std::move(sip)) {
    config_.throttle = throttle;
}

SipModule::~SipModule() {
    stop();
}

bool SipModule::start(const ServiceConfig& config, Store& store) {
    SipServerConfig sip = config_;
    sip.listen = config.listen;
    accounts_ = std::make_unique<StoreAccounts>(store);
    server_ = std::make_unique<SipServer>(*accounts_, sip);
    if (!server_->start()) {
        server_.reset();
        accounts_.reset();
        return false;
    }
    // Scripts and tests read the port from here.
    std::printf("sip-port=%d\n", server_->port());
    std::fflush(stdout);
    return true;
}

void SipModule::stop() {
    if (server_) server_->stop();
    // The server was built on *accounts_, so it goes first.
    server_.reset();
    accounts_.reset();
}

}  // namespace tellaro::server::sip
