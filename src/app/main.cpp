// The softphone's entry point.
#include <cstdio>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "platform/Codepage.h"
#include "platform/VersionStamp.h"

TELLARO_VERSION_STAMP(0, 0, 0, 215)

int main() {
    using namespace tellaro;
    initEndpoints();
    initPaths();
    std::printf("Tellaro 0.3.215\n");
    std::printf("data folder:   %s\n", AppPaths::dataDir.c_str());
    std::printf("settings:      %s\n", AppPaths::configPath.c_str());
    std::printf("accounts:      %s\n", AppPaths::usersDir.c_str());
    std::printf("web service:   %s:%u\n", AppEndpoints::webServiceHost.c_str(),
                AppEndpoints::webServicePort);
    std::printf("SIP server:    %s:%s\n", AppEndpoints::sipHost.c_str(),
                AppEndpoints::sipPort.c_str());
    std::printf("update host:   %s:%u\n", AppEndpoints::updateHost.c_str(),
                AppEndpoints::updatePort);
    std::printf("web site:      %s\n", AppEndpoints::webSiteHost.c_str());
    std::printf("banner host:   %s:%u\n", AppEndpoints::bannerHost.c_str(),
                AppEndpoints::bannerPort);
    return 0;
}
