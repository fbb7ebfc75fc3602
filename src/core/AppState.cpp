/*
 * Defines the process-wide session, endpoint, phase and window values, and resolves the service's
 * host names. initEndpoints reads hosts and ports, starts one lookup per name and collects the
 * results against a common deadline. The lookups run on detached threads and leave their results
 * in one table under a mutex; resolveInTime waits on that table, at the start and later. A lookup
 * that misses the deadline still completes its entry, so a later call can pick it up.
 */
#include "core/AppState.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "system/SystemProbes.h"

namespace tellaro {

namespace AppSession {
SharedText account;
SharedText password;
SharedText token("NO");
}  // namespace AppSession

namespace AppEndpoints {
std::string webServiceHost;
// The ports here are defaults; initEndpoints replaces one only when its environment variable
// carries a valid port.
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

// Each value is reset on its own, so a thread running meanwhile could see a mix of old and new
// ones. The table of resolved names is kept, like the endpoints.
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
    // Only a value from the environment is split; a built-in host is taken whole. "myhost:9000"
    // gives "myhost" and 9000, while "myhost:abc" and "myhost:70000" lose the suffix and leave the
    // port as it was.
    if (colon != std::string::npos && value && *value) {
        long p = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (p > 0 && p < 65536) port = static_cast<std::uint16_t>(p);
        text.resize(colon);
    }
    host = text;
}

bool isAddressLiteral(const std::string& host) {
    in_addr probe{};
    // An empty host counts as a literal, so no lookup is started for it.
    return host.empty() || inet_pton(AF_INET, host.c_str(), &probe) == 1;
}

// Resolutions by name: empty while under way. Never destroyed, as a resolution may outlive
// everything else at the end of the process.
struct Resolutions {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex. A missing name was never asked for or is about to be retried, an empty
    // optional is under way, and a text is finished; done is signalled when a text is stored.
    std::map<std::string, std::optional<std::string>> byName;
};

Resolutions& resolutions() {
    static auto* r = new Resolutions;
    return *r;
}

// Starts resolving `host` on a thread of its own unless it is under way or known already.
void startResolving(const std::string& host) {
    if (isAddressLiteral(host)) return;
    Resolutions& r = resolutions();
    {
        std::lock_guard lock(r.mutex);
        // The insertion is also the claim: emplace fails when the name has an entry, so two
        // callers with the same host share one lookup. The lock ends with this block because
        // resolve takes the same mutex and may run on this very thread.
        if (!r.byName.emplace(host, std::nullopt).second) return;
    }
    // The host is captured by value because the detached thread can outlive the caller's string.
    auto resolve = [host, &r] {
        // Looked up without the lock, so a slow name server holds up neither other names nor a
        // waiter whose time has run out.
        std::string text = ResolveHost(host);
        std::lock_guard lock(r.mutex);
        r.byName[host] = std::move(text);
        r.done.notify_all();
    };
    try {
        std::thread(resolve).detach();
    } catch (const std::system_error&) {
        resolve();  // no thread to be had: the caller waits as it always did
    }
}

}  // namespace

void initEndpoints() {
    std::string web, sip, update, banner;
    hostAndPort("TELLARO_WEB_SERVICE", TELLARO_BUILT_IN_WEB_SERVICE_HOST, web,
                AppEndpoints::webServicePort);
    // sipPort is kept as text, so the number is parsed into a local first and converted
    // afterwards.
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

    // All three under way at once; each gets what is left of the start's budget.
    for (const std::string* name : {&update, &sip, &web}) startResolving(*name);
    // One deadline for all three: if the first wait takes 700 ms, about 300 ms are left for the
    // others together. The steady clock keeps a change of the system time from stretching or
    // cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + kResolveAtStart;
    auto inTime = [&](const std::string& name) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed the wait is 0 ms, which still returns a result that is
        // already there. A lookup still under way leaves the plain name.
        return resolveInTime(name, std::max(left, std::chrono::milliseconds(0)), false)
            .value_or(name);
    };
    AppEndpoints::updateHost = inTime(update);
    AppEndpoints::sipHost = inTime(sip);
    AppEndpoints::webServiceHost = inTime(web);
    // The banner host is not resolved here and keeps its name.
    AppEndpoints::bannerHost = banner;
}

std::optional<std::string> resolveInTime(const std::string& host, std::chrono::milliseconds wait,
                                         bool retryFailed) {
    if (isAddressLiteral(host)) return host;
    Resolutions& r = resolutions();
    std::unique_lock lock(r.mutex);
    auto known = r.byName.find(host);
    // A failed lookup is stored as the name itself. Address literals returned above, so equality
    // here means failure, and erasing the entry lets startResolving begin anew. An entry still
    // under way is left alone.
    if (retryFailed && known != r.byName.end() && known->second && *known->second == host)
        r.byName.erase(known);
    // startResolving locks the same mutex, which is not recursive.
    lock.unlock();
    startResolving(host);
    lock.lock();
    // Looks the name up again at each wake-up, as done is shared by all names and another caller's
    // retry may have erased the entry meanwhile. A missing entry ends the wait and gives nothing.
    r.done.wait_for(lock, wait, [&] {
        auto it = r.byName.find(host);
        return it == r.byName.end() || it->second.has_value();
    });
    auto it = r.byName.find(host);
    if (it == r.byName.end() || !it->second) return std::nullopt;
    return *it->second;
}

}  // namespace tellaro
