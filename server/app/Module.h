// The parts the service program runs: each starts with the program's configuration and the store,
// and stops at the end. main() keeps them in a list.
#pragma once

#include <string>

#include "guard/HttpFront.h"
#include "guard/LoginThrottle.h"
#include "hosts/Hosts.h"
#include "store/Log.h"
#include "store/Store.h"
#include "web/WebService.h"

namespace tellaro::server {

struct ServiceConfig {
    std::string db;                    // the SQLite file
    std::string listen = "127.0.0.1";  // address every listener binds to
    int webPort = 0;                   // 0: any free port
    int updatePort = 0;                // the update host ("/update/...")
    std::string updateDir;             // the files it serves; default: beside the database
    int sitePort = 0;                  // the web pages
    int bannerPort = 0;                // "/banner.html"
    int sipPort = 0;                   // the SIP server (TCP)
    bool seedDemo = false;
    std::string realm = "tellaro";
    std::string clientKey;  // shared with the client's registration digest
    log::Level logLevel = log::Level::Info;
    // Connection limits and deadlines of the web interface and of each of the other HTTP hosts
    // (update, site, banner), and the failed-login throttle the web sign-in shares with the SIP
    // side. Set with --limit NAME=VALUE.
    FrontLimits webLimits = defaultWebLimits();
    FrontLimits hostLimits = defaultHostLimits();
    ThrottleConfig throttle;
};

class Module {
  public:
    virtual ~Module() = default;
    virtual const char* name() const = 0;
    // Starts serving; prints "<name>-port=N" lines for each port it listens on. False when it
    // cannot start (it says why in the log).
    virtual bool start(const ServiceConfig& config, Store& store) = 0;
    virtual void stop() = 0;
};

}  // namespace tellaro::server
