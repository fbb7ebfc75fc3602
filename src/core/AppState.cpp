#include "core/AppState.h"

#include <cstdlib>

#include "system/SystemProbes.h"

namespace tellaro {

namespace AppSession {
SharedText account;
SharedText password;
SharedText token("NO");
}  // namespace AppSession

namespace AppEndpoints {
std::string webServiceHost;
std::uint16_t webServicePort = 81;
std::string sipHost;
std::string sipPort = "5566";
std::string updateHost;
std::uint16_t updatePort = 8000;
std::string webSiteHost;
std::string bannerHost;
std::uint16_t bannerPort = 8030;
}  // namespace AppEndpoints

namespace AppState {
std::atomic<int> loggedIn{0};
std::atomic<bool> online{false};
std::atomic<bool> signingIn{false};
std::atomic<bool> inCall{false};
}  // namespace AppState

namespace AppWindows {
std::atomic<WindowHandle> mainWindow{};
std::atomic<WindowHandle> callPanel{};
std::atomic<WindowHandle> dialManager{};
std::atomic<WindowHandle> dialPad{};
std::atomic<WindowHandle> contactsView{};
std::atomic<WindowHandle> recentView{};
}  // namespace AppWindows

void resetProcessState() {
    AppSession::account = "";
    AppSession::password = "";
    AppSession::token = "NO";
    AppState::loggedIn = 0;
    AppState::online = false;
    AppState::signingIn = false;
    AppState::inCall = false;
    for (auto* window : {&AppWindows::mainWindow, &AppWindows::callPanel, &AppWindows::dialManager,
                         &AppWindows::dialPad, &AppWindows::contactsView, &AppWindows::recentView})
        window->store(WindowHandle{});
}

namespace {

// "host[:port]" from the environment, or the build-time host with the default port.
void hostAndPort(const char* variable, const char* builtIn, std::string& host,
                 std::uint16_t& port) {
    const char* value = std::getenv(variable);
    std::string text = value && *value ? value : builtIn;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && value && *value) {
        long p = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (p > 0 && p < 65536) port = static_cast<std::uint16_t>(p);
        text.resize(colon);
    }
    host = text;
}

}  // namespace

void initEndpoints() {
    std::string web, sip, update, banner;
    hostAndPort("TELLARO_WEB_SERVICE", TELLARO_BUILT_IN_WEB_SERVICE_HOST, web,
                AppEndpoints::webServicePort);
    std::uint16_t sipPortNumber = 5566;
    hostAndPort("TELLARO_SIP_SERVER", TELLARO_BUILT_IN_SIP_SERVER_HOST, sip, sipPortNumber);
    AppEndpoints::sipPort = std::to_string(sipPortNumber);
    hostAndPort("TELLARO_UPDATE_HOST", TELLARO_BUILT_IN_UPDATE_HOST, update,
                AppEndpoints::updatePort);
    hostAndPort("TELLARO_BANNER_HOST", TELLARO_BUILT_IN_BANNER_HOST, banner,
                AppEndpoints::bannerPort);
    const char* site = std::getenv("TELLARO_WEB_SITE");
    AppEndpoints::webSiteHost = site && *site ? site : TELLARO_BUILT_IN_WEB_SITE;
    while (!AppEndpoints::webSiteHost.empty() && AppEndpoints::webSiteHost.back() == '/')
        AppEndpoints::webSiteHost.pop_back();

    AppEndpoints::updateHost = ResolveHost(update);
    AppEndpoints::sipHost = ResolveHost(sip);
    AppEndpoints::webServiceHost = ResolveHost(web);
    AppEndpoints::bannerHost = banner;
}

}  // namespace tellaro
