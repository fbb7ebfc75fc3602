/*
 * Runs three HTTP hosts behind the common module interface. Each start() creates a new HttpHost
 * and adds its routes before startHost() binds it and prints the port, so no request can arrive
 * ahead of the routes. Each stop() stops and drops the host, and does nothing when there is none.
 */
#include "HostsModules.h"

#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "store/Log.h"

namespace tellaro::server {
namespace {

// Starts the host and prints its port for scripts and tests; false when it cannot bind.
bool startHost(HttpHost& host, const ServiceConfig& config, int port, const char* label) {
    // The result is the port really bound, which differs from `port` when that is 0; a negative
    // one means failure.
    int bound = host.start(config.listen, port);
    if (bound < 0) {
        log::error(label, "cannot listen on " + config.listen + ":" + std::to_string(port));
        return false;
    }
    std::printf("%s-port=%d\n", label, bound);
    std::fflush(stdout);
    return true;
}

}  // namespace

std::string callLine(const CallRecord& call) {
    // startTime is in milliseconds, time_t in seconds.
    std::time_t start = static_cast<std::time_t>(call.startTime / 1000);
    std::tm local{};
    localtime_r(&start, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char line[160];
    // The duration is rounded up to whole seconds: 1 ms gives 1 s, 61,001 ms gives 62 s, and 0
    // stays 0.
    std::snprintf(line, sizeof line, "%s  %s  %llds", when, call.dialled.c_str(),
                  (call.durationMs + 999) / 1000);
    return line;
}

bool UpdateHostModule::start(const ServiceConfig& config, Store&) {
    std::error_code ec;
    if (!config.updateDir.empty()) std::filesystem::create_directories(config.updateDir, ec);
    host_ = std::make_unique<HttpHost>(config.hostLimits, "update");
    addUpdateRoutes(host_->routes(), config.updateDir);
    if (!startHost(*host_, config, config.updatePort, "update")) return false;
    log::info("update", "serving " + config.updateDir);
    return true;
}

void UpdateHostModule::stop() {
    if (host_) host_->stop();
    host_.reset();
}

bool SiteModule::start(const ServiceConfig& config, Store& store) {
    host_ = std::make_unique<HttpHost>(config.hostLimits, "site");
    PageAccounts accounts;
    // Both callbacks hold the store by reference, so it has to outlive the host; main() creates it
    // before the modules.
    accounts.pageKey = [&store](const std::string& account) { return store.pageKey(account); };
    accounts.callLines = [&store](const std::string& account) {
        std::vector<std::string> lines;
        for (const CallRecord& call : store.calls(account)) lines.push_back(callLine(call));
        return lines;
    };
    addPageRoutes(host_->routes(), std::move(accounts));
    return startHost(*host_, config, config.sitePort, "site");
}

void SiteModule::stop() {
    if (host_) host_->stop();
    host_.reset();
}

bool BannerModule::start(const ServiceConfig& config, Store&) {
    host_ = std::make_unique<HttpHost>(config.hostLimits, "banner");
    addBannerRoutes(host_->routes());
    return startHost(*host_, config, config.bannerPort, "banner");
}

void BannerModule::stop() {
    if (host_) host_->stop();
    host_.reset();
}

}  // namespace tellaro::server
