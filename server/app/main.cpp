// tellaro-service: the local service. Starts its modules on one SQLite file, runs until SIGINT or
// SIGTERM, and stops them again. `topup ACCOUNT AMOUNT` credits an account and exits.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostsModules.h"
#include "Module.h"
#include "WebModule.h"
#include "app/SipModule.h"
#include "store/Log.h"
#include "store/Store.h"
#include "web/WebService.h"

using namespace tellaro::server;

namespace {

// Scripts can tell a wrong command line (2) from a failure in carrying it out (1).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The limits --limit sets: name, what it means, and where it goes. Times in the unit the name
// says.
struct LimitOption {
    // min and max are both allowed values. applyLimit() checks them before it calls set, so set
    // can convert the number without a check of its own; get serves the help text, which shows the
    // defaults.
    const char* name;
    const char* help;
    long long min, max;
    std::function<void(ServiceConfig&, long long)> set;
    std::function<long long(const ServiceConfig&)> get;
};

// Builds the table behind --limit and its help. The small lambdas each turn a pointer to a
// configuration field into a matching set and get pair, so that a row names its field once and the
// two cannot drift apart.
const std::vector<LimitOption>& limitOptions() {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // `web` picks the structure the field belongs to: maxConnections with true is the web
    // interface's limit, with false that of the other hosts.
    auto count = [](std::size_t FrontLimits::*field, bool web) {
        return std::make_pair(
            std::function<void(ServiceConfig&, long long)>(
                [field, web](ServiceConfig& c, long long v) {
                    (web ? c.webLimits : c.hostLimits).*field = static_cast<std::size_t>(v);
                }),
            std::function<long long(const ServiceConfig&)>([field, web](const ServiceConfig& c) {
                return static_cast<long long>((web ? c.webLimits : c.hostLimits).*field);
            }));
    };
    // One option sets the same deadline for the web interface and for the other hosts. The getter
    // reads the web side, so that is the default the help shows.
    auto both = [](milliseconds FrontLimits::*field) {
        return std::make_pair(
            std::function<void(ServiceConfig&, long long)>([field](ServiceConfig& c, long long v) {
                c.webLimits.*field = c.hostLimits.*field = milliseconds(v);
            }),
            std::function<long long(const ServiceConfig&)>(
                [field](const ServiceConfig& c) { return (c.webLimits.*field).count(); }));
    };
    // The cast to int loses nothing, because the rows that use this helper allow at most
    // 1,000,000.
    auto failures = [](int ThrottleConfig::*field) {
        return std::make_pair(
            std::function<void(ServiceConfig&, long long)>([field](ServiceConfig& c, long long v) {
                c.throttle.*field = static_cast<int>(v);
            }),
            std::function<long long(const ServiceConfig&)>(
                [field](const ServiceConfig& c) { return c.throttle.*field; }));
    };
    auto secondsOf = [](seconds ThrottleConfig::*field) {
        return std::make_pair(
            std::function<void(ServiceConfig&, long long)>(
                [field](ServiceConfig& c, long long v) { c.throttle.*field = seconds(v); }),
            std::function<long long(const ServiceConfig&)>(
                [field](const ServiceConfig& c) { return (c.throttle.*field).count(); }));
    };
    auto make = [](const char* name, const char* help, long long min, long long max, auto pair) {
        return LimitOption{name, help, min, max, pair.first, pair.second};
    };
    // Built once, on the first call. The stored functions captured their field pointers and flags
    // by value, so they do not depend on the helper lambdas, which are gone when this function
    // returns.
    static const std::vector<LimitOption> options = {
        make("web-connections", "connections the web interface holds", 1, 100000,
             count(&FrontLimits::maxConnections, true)),
        make("web-connections-per-peer", "... of them from one address", 1, 100000,
             count(&FrontLimits::maxConnectionsPerPeer, true)),
        make("web-body-bytes", "largest request body of the web interface", 1024, 16 << 20,
             count(&FrontLimits::maxBodyBytes, true)),
        make("host-connections", "connections each other host holds", 1, 100000,
             count(&FrontLimits::maxConnections, false)),
        make("host-connections-per-peer", "... of them from one address", 1, 100000,
             count(&FrontLimits::maxConnectionsPerPeer, false)),
        LimitOption{"host-answer-spill-mib",
                    "answer MiB each other host keeps on disk for slow readers", 0, 65536,
                    [](ServiceConfig& c, long long v) {
                        // From MiB to bytes: 3 becomes 3,145,728. The widening to 64 bits comes
                        // before the shift, as the largest value, 65,536 MiB, is 2 to the power of
                        // 36 bytes.
                        c.hostLimits.answerSpillBytesInAll = static_cast<std::uint64_t>(v) << 20;
                    },
                    [](const ServiceConfig& c) {
                        return static_cast<long long>(c.hostLimits.answerSpillBytesInAll >> 20);
                    }},
        make("head-timeout-ms", "time for a request's line and headers", 100, 600000,
             both(&FrontLimits::headDeadline)),
        make("body-timeout-ms", "time for a request's body", 100, 600000,
             both(&FrontLimits::bodyDeadline)),
        make("write-stall-ms", "time a peer may take no byte of an answer", 100, 600000,
             both(&FrontLimits::writeStall)),
        make("signin-failures-per-account-peer",
             "failed sign-ins to one account from one address before it waits", 1, 1000000,
             failures(&ThrottleConfig::failuresPerAccountPeer)),
        make("signin-failures-per-peer", "failed sign-ins from one address before it waits", 1,
             1000000, failures(&ThrottleConfig::failuresPerPeer)),
        make("signin-failures-per-account",
             "failed sign-ins to one account before addresses new to it wait", 1, 1000000,
             failures(&ThrottleConfig::failuresPerAccount)),
        make("signin-lockout-s", "the first wait, doubled with each further failure", 1, 86400,
             secondsOf(&ThrottleConfig::firstLockout)),
        make("signin-max-lockout-s", "the longest wait", 1, 86400,
             secondsOf(&ThrottleConfig::maxLockout)),
        make("signin-window-s", "failures are forgotten this long after the last", 1, 86400 * 30,
             secondsOf(&ThrottleConfig::window)),
    };
    return options;
}

std::string limitHelp() {
    // A fresh configuration rather than the one being filled, so the help shows the built-in
    // values even when --limit came before --help.
    const ServiceConfig defaults;
    std::string text;
    for (const LimitOption& o : limitOptions()) {
        char line[200];
        // The indent and the 33-character name column line up with the text in usage(); the
        // longest name has 32 characters. A line is cut at 199 characters, which would take its
        // line end too, so help texts have to stay short.
        std::snprintf(line, sizeof line, "                     %-33s %s (default %lld)\n", o.name,
                      o.help, o.get(defaults));
        text += line;
    }
    return text;
}

// Declared ahead because applyLimit() uses it before its definition.
bool parseNumber(const char* text, long long min, long long max, long long& out);

// "NAME=N" of --limit; false (with a message) when it is not one.
bool applyLimit(ServiceConfig& config, const std::string& text) {
    const size_t eq = text.find('=');
    // Without "=", eq is npos and the name is the whole text, so a known name without a value gets
    // the message about its range instead of "unknown limit". In "head-timeout-ms=5000", eq is 15
    // and the number is read from position 16.
    const std::string name = text.substr(0, eq);
    for (const LimitOption& o : limitOptions()) {
        if (name != o.name) continue;
        long long value = 0;
        if (eq == std::string::npos || !parseNumber(text.c_str() + eq + 1, o.min, o.max, value)) {
            std::fprintf(stderr, "tellaro-service: --limit %s takes %lld to %lld\n", o.name, o.min,
                         o.max);
            return false;
        }
        o.set(config, value);
        return true;
    }
    // The name comes straight from the command line, so it goes through printable() before it is
    // shown.
    std::fprintf(stderr, "tellaro-service: unknown limit \"%s\" (see --help)\n",
                 log::printable(name).c_str());
    return false;
}

// The text is a printf format whose one %s takes the list from limitHelp(), so a literal percent
// sign in it has to be doubled.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: tellaro-service [options]\n"
                 "       tellaro-service [--db PATH] topup ACCOUNT AMOUNT\n"
                 "\n"
                 "  --db PATH          SQLite file (created on first start; default\n"
                 "                     $XDG_DATA_HOME/tellaro-service/service.db)\n"
                 "  --listen ADDRESS   address to listen on (default 127.0.0.1)\n"
                 "  --web-port N       web interface port, 0 = any free port (default 0);\n"
                 "                     the chosen port is printed as \"web-port=N\"\n"
                 "  --update-port N    update host port (\"update-port=N\"), 0 = any free port\n"
                 "  --update-dir DIR   files the update host serves under /update/ (version.ini,\n"
                 "                     PhoneUpdate.exe_, tellaro and their .sig files); default\n"
                 "                     the folder \"update\" beside the database\n"
                 "  --site-port N      web pages port (\"site-port=N\"), 0 = any free port\n"
                 "  --banner-port N    banner page port (\"banner-port=N\"), 0 = any free port\n"
                 "  --sip-port N       SIP server port, TCP (\"sip-port=N\"), 0 = any free port\n"
                 "  --seed-demo        create the demo accounts when they are missing\n"
                 "  --realm REALM      SIP digest realm (default \"tellaro\"); fixed when the\n"
                 "                     database is created\n"
                 "  --client-key KEY   the client's 15-character registration constant\n"
                 "  --echo-delay MS    how late the echo line 8800 gives the caller's audio back\n"
                 "                     (default 1000; 0 to 10000)\n"
                 "  --log-level LEVEL  error, warn, info (default) or debug\n"
                 "  --limit NAME=N     change a limit (repeatable); NAME is one of:\n"
                 "%s"
                 "\n"
                 "  topup ACCOUNT AMOUNT  add AMOUNT hundredths to ACCOUNT's balance; a running\n"
                 "                        service on the same file notices within a second\n",
                 limitHelp().c_str());
}

// XDG_DATA_HOME counts only as an absolute path, as the XDG base directory rules require; a
// relative one is passed over for HOME. With neither, the data goes below the current directory.
std::string defaultDatabase() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        base = ".";
    }
    return base + "/tellaro-service/service.db";
}

// Accepts a whole decimal number from min to max and writes `out` only on success, so a caller's
// default survives a refusal. "8080" passes for a port, while "80x", "70000" and the empty string
// do not.
bool parseNumber(const char* text, long long min, long long max, long long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// The allowed characters are 0x21 to 0x7E, so a space is refused. Going through unsigned char
// makes bytes from 0x80 up compare as large values, not as negative ones.
bool validClientKey(const std::string& key) {
    if (key.size() != 15) return false;
    for (unsigned char c : key)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

int topUpCommand(Store& store, const std::string& name, const char* amountText) {
    long long amount = 0;
    // One to a billion hundredths, that is up to 10,000,000 whole units in one go. The check comes
    // before the store is asked, so a mistyped amount changes nothing.
    if (!parseNumber(amountText, 1, 1000000000LL, amount)) {
        std::fprintf(stderr, "tellaro-service: AMOUNT must be a positive number of hundredths\n");
        return kExitUsage;
    }
    std::optional<Account> account = store.resolveAccount(name);
    if (!account) {
        std::fprintf(stderr, "tellaro-service: no account \"%s\"\n", log::printable(name).c_str());
        return kExitFailure;
    }
    // resolveAccount() may have been given another form of the name, so the credit goes to the
    // number it found. An empty result means the sum was refused.
    std::optional<long long> balance = store.topUp(account->accountNumber, amount);
    if (!balance) {
        std::fprintf(stderr, "tellaro-service: the balance would grow out of range\n");
        return kExitFailure;
    }
    std::printf("account=%s balance=%lld\n", account->accountNumber.c_str(), *balance);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    ServiceConfig config;
    config.clientKey = kDefaultClientKey;
    // This setting has no place in ServiceConfig, so it is kept here, starting from the SIP
    // server's own default, until sipConfig is filled below.
    long long echoDelayMs = sip::SipServerConfig{}.echoDelayMs;
    std::vector<std::string> positional;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves `i` past it, so the loop does
        // not read it again. It does so even when that argument begins with a dash. A missing
        // value ends the program here, before anything has been opened.
        auto value = [&](const char* option) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tellaro-service: %s needs a value\n", option);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (arg == "--db") {
            config.db = value("--db");
        } else if (arg == "--listen") {
            config.listen = value("--listen");
        } else if (arg == "--web-port") {
            long long port = 0;
            if (!parseNumber(value("--web-port"), 0, 65535, port)) {
                std::fprintf(stderr, "tellaro-service: --web-port takes 0 to 65535\n");
                return kExitUsage;
            }
            config.webPort = static_cast<int>(port);
        } else if (arg == "--update-port" || arg == "--site-port" || arg == "--banner-port" ||
                   arg == "--sip-port") {
            long long port = 0;
            if (!parseNumber(value(arg.c_str()), 0, 65535, port)) {
                std::fprintf(stderr, "tellaro-service: %s takes 0 to 65535\n", arg.c_str());
                return kExitUsage;
            }
            // The last arm stands for --banner-port without testing for it, so a port option added
            // to the condition above needs an arm of its own, or its value would land in
            // bannerPort.
            int& target = arg == "--update-port" ? config.updatePort
                          : arg == "--site-port" ? config.sitePort
                          : arg == "--sip-port"  ? config.sipPort
                                                 : config.bannerPort;
            target = static_cast<int>(port);
        } else if (arg == "--update-dir") {
            config.updateDir = value("--update-dir");
            if (config.updateDir.empty()) {
                std::fprintf(stderr, "tellaro-service: --update-dir must not be empty\n");
                return kExitUsage;
            }
        } else if (arg == "--seed-demo") {
            config.seedDemo = true;
        } else if (arg == "--realm") {
            config.realm = value("--realm");
            if (config.realm.empty()) {
                std::fprintf(stderr, "tellaro-service: --realm must not be empty\n");
                return kExitUsage;
            }
        } else if (arg == "--client-key") {
            config.clientKey = value("--client-key");
            if (!validClientKey(config.clientKey)) {
                std::fprintf(stderr,
                             "tellaro-service: --client-key takes 15 printable characters\n");
                return kExitUsage;
            }
        } else if (arg == "--echo-delay") {
            if (!parseNumber(value("--echo-delay"), 0, 10000, echoDelayMs)) {
                std::fprintf(stderr, "tellaro-service: --echo-delay takes 0 to 10000\n");
                return kExitUsage;
            }
        } else if (arg == "--limit") {
            if (!applyLimit(config, value("--limit"))) return kExitUsage;
        } else if (arg == "--log-level") {
            if (!log::parseLevel(value("--log-level"), config.logLevel)) {
                std::fprintf(stderr,
                             "tellaro-service: --log-level takes error, warn, info or debug\n");
                return kExitUsage;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            // Anything with a leading dash counts as an option wherever it stands, so `topup
            // ACCOUNT -5` ends here and does not reach topUpCommand().
            std::fprintf(stderr, "tellaro-service: unknown option %s\n", arg.c_str());
            usage(stderr);
            return kExitUsage;
        } else {
            // Collected first and judged after the loop, so options may stand before or after the
            // topup words.
            positional.push_back(arg);
        }
    }
    const bool topUp = !positional.empty() && positional[0] == "topup";
    // topup needs exactly its two arguments, and the service form takes no bare words at all.
    if ((topUp && positional.size() != 3) || (!topUp && !positional.empty())) {
        usage(stderr);
        return kExitUsage;
    }
    // The default folder is the service's alone, so it is made private even when an older
    // version left it open; a folder given with --db is only made private when it is new.
    const bool ownFolder = config.db.empty();
    if (config.db.empty()) config.db = defaultDatabase();
    if (config.updateDir.empty()) {
        // Keeps everything up to and including the last slash: "/srv/a/service.db" gives
        // "/srv/a/update". Without a slash, npos + 1 wraps round to 0, the folder is empty and the
        // result is "./update".
        std::string folder = config.db.substr(0, config.db.find_last_of('/') + 1);
        config.updateDir = (folder.empty() ? std::string("./") : folder) + "update";
    }
    log::setLevel(config.logLevel);

    // Every thread started from here on inherits the blocked signals; main() waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // sigtimedwait() below needs these signals blocked; otherwise their default action would end
    // the process without stopping the modules.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of killing the
    // service.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the throttle and the modules, so it is destroyed after both, which the
    // modules' references to it need.
    std::unique_ptr<Store> store;
    try {
        Store::Options options{config.db, config.realm};
        options.privateFolder = ownFolder;
        store = std::make_unique<Store>(options);
    } catch (const StoreError& e) {
        log::error("service", e.what());
        return kExitFailure;
    }
    // Comes before the top-up, so that --seed-demo and topup in one command can credit an account
    // just created.
    if (config.seedDemo) store->seedDemoAccounts();
    // Returns before any module exists, so a top-up opens no port and can run beside a service on
    // the same file.
    if (topUp) return topUpCommand(*store, positional[1], positional[2].c_str());
    log::info("service", "data in " + config.db);

    // The modules of the service, started in this order and stopped in reverse.
    // One throttle for every part that checks passwords, so that guesses count wherever they
    // come in.
    LoginThrottle throttle(config.throttle);
    // The web and SIP modules receive plain pointers to the throttle. Standing after it, this list
    // is destroyed first, so those pointers stay valid for as long as the modules live.
    std::vector<std::unique_ptr<Module>> modules;
    modules.push_back(std::make_unique<WebModule>(&throttle));
    sip::SipServerConfig sipConfig;
    sipConfig.port = config.sipPort;
    sipConfig.echoDelayMs = static_cast<int>(echoDelayMs);
    modules.push_back(std::make_unique<sip::SipModule>(sipConfig, &throttle));
    modules.push_back(std::make_unique<UpdateHostModule>());
    modules.push_back(std::make_unique<SiteModule>());
    modules.push_back(std::make_unique<BannerModule>());

    // Ends as the number of modules that run. If the third one fails, it is 2, and the loop at the
    // end stops the second and then the first; the failed module is not stopped, only destroyed
    // with the list.
    size_t started = 0;
    for (; started < modules.size(); ++started) {
        if (!modules[started]->start(config, *store)) {
            log::error("service",
                       std::string("module ") + modules[started]->name() + " did not start");
            break;
        }
    }
    int exitCode = kExitOk;
    if (started == modules.size()) {
        // Comes after every port line, so a script that has read it knows all the ports and that
        // each module is listening.
        std::printf("ready\n");
        std::fflush(stdout);
        // Wake every second to pass on top-ups made by the command-line form.
        const timespec tick{1, 0};
        while (true) {
            // Returns the signal's number, or -1 when the second has passed without one, which
            // leads on to the poll. A stop signal therefore ends the wait at once.
            int sig = sigtimedwait(&stopSignals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                log::info("service", std::string("stopping on ") + strsignal(sig));
                break;
            }
            try {
                store->pollTopUps();
            } catch (const StoreError& e) {
                // A store error here is logged and the service runs on; the next poll follows
                // after the next wait.
                log::warn("service", e.what());
            }
        }
    } else {
        exitCode = kExitFailure;
    }
    while (started > 0) modules[--started]->stop();
    return exitCode;
}
