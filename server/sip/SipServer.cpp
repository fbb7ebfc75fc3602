/*
 * Runs a SIP server over TCP on a single loop thread. start() launches the loop, whose ready()
 * builds the parts and opens the listener; accepted() wraps each socket in a connection whose
 * callbacks lead to onMessage(), which dispatches by method, and to onClosed(), which undoes the
 * bookkeeping. The context, the parts and the connection maps belong to that thread and have no
 * locks, so account events and the call count reach them through the loop. finished() takes
 * everything down when the loop ends.
 */
#include "sip/SipServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "sip/Commands.h"
#include "sip/Context.h"
#include "sip/DigestAuth.h"
#include "sip/Lines.h"
#include "sip/Registrar.h"
#include "sipcore/Listener.h"
#include "sipcore/Text.h"
#include "store/Log.h"

namespace tellaro::server::sip {

namespace {

constexpr const char* kArea = "sip";

// The poll set must cover every descriptor the process may hold.
int pollSetSize() {
    rlimit limit{};
    // An unlimited or unreadable limit gives 65536; otherwise the soft limit is used, so 256
    // becomes 1024 and 4096 stays 4096.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur, 1024, 65536));
}

}  // namespace

// Held by shared_ptr so that posted work and connection callbacks can keep a weak_ptr and do
// nothing once the core is gone. The accounts are held by reference and must outlive it.
struct SipServer::Core : std::enable_shared_from_this<SipServer::Core>, AccountEvents {
    SipAccounts& accounts;
    SipServerConfig config;
    sipcore::LoopThread loop;

    // On the server's thread while it runs.
    std::unique_ptr<Context> context;
    std::unique_ptr<DigestAuth> auth;
    std::unique_ptr<Commands> commands;
    std::unique_ptr<Registrar> registrar;
    std::unique_ptr<Lines> lines;
    sipcore::Listener listener;
    std::map<std::string, int> perPeer;
    std::map<ConnectionId, bool> spoke;  // connections that sent a message already
    unsigned refusedConnections = 0;
    std::chrono::steady_clock::time_point lastRefusalLog{};

    // Atomic because port() may read it from another thread; boundAddress is written in ready()
    // and read by start() after the loop has started.
    std::atomic<int> boundPort{0};
    std::string boundAddress;

    Core(SipAccounts& a, SipServerConfig c) : accounts(a), config(std::move(c)) {}

    // On the server's thread, before anything runs.
    bool ready() {
        // The order follows the dependences: authentication and commands need the context, the
        // registrar needs all three, and the lines need the registrar too.
        context = std::make_unique<Context>(
            Context{accounts, config, accounts.realm(), loop, {}, {}, {}});
        auth = std::make_unique<DigestAuth>(*context);
        commands = std::make_unique<Commands>(*context);
        registrar = std::make_unique<Registrar>(*context, *auth, *commands);
        lines = std::make_unique<Lines>(*context, *auth, *commands, *registrar);
        bool ok = listener.open(
            config.listen, config.port,
            [this](int fd, const sipcore::Endpoint& peer) { accepted(fd, peer); },
            [](const std::string& line) { log::warn(kArea, line); });
        if (!ok) return false;
        // The address and port are taken from the open listener, not from the configuration, so
        // they are the ones really bound.
        context->listening = listener.local();
        boundAddress = listener.local().address;
        boundPort = listener.local().port;
        return true;
    }

    // On the server's thread, when its loop has ended.
    void finished() {
        // Calls are ended while the connections are still in place. Timers go before the registrar
        // because its delayed hints capture a pointer to it, and the parts are then released in
        // reverse order of their creation, each before what it refers to.
        lines->endAll();
        context->timers.clear();
        for (auto& [id, c] : context->connections) c->close();
        context->connections.clear();
        listener.close();
        lines.reset();
        registrar.reset();
        commands.reset();
        auth.reset();
        context.reset();
    }

    void stop() {
        if (!loop.startedOnce()) return;
        // The store is told to stop reporting first, so that no new events are posted to a loop
        // that is ending.
        accounts.setEvents(nullptr);
        loop.stop();
    }

    // ---- connections

    void refuseConnection(int fd, const sipcore::Endpoint& peer, const char* why) {
        ::close(fd);
        ++refusedConnections;
        // One line a second at most, however hard the flood.
        auto now = std::chrono::steady_clock::now();
        // The counter also covers refusals that were not logged: after 500 in one second, one line
        // appears, and the next line's total includes the rest.
        if (now - lastRefusalLog >= std::chrono::seconds(1)) {
            log::warn(kArea, "connection from " + peer.address + " refused (" + why + "); " +
                                 std::to_string(refusedConnections) + " refused so far");
            lastRefusalLog = now;
        }
    }

    void accepted(int fd, const sipcore::Endpoint& peer) {
        if (static_cast<int>(context->connections.size()) >= config.maxConnections) {
            refuseConnection(fd, peer, "too many connections");
            return;
        }
        // The map creates a zero count for a new address, and references into a std::map stay
        // valid when other keys are added, so the count can be raised at the end.
        int& fromPeer = perPeer[peer.address];
        if (fromPeer >= config.maxConnectionsPerPeer) {
            refuseConnection(fd, peer, "too many connections from this address");
            return;
        }
        // The core owns the connections through its context, so a strong pointer in their handlers
        // would form a cycle and keep the core alive.
        std::weak_ptr<Core> weak = weak_from_this();
        // The handlers must exist before the connection that supplies the id, so they share this
        // box, which is filled in right after adopt().
        auto id = std::make_shared<ConnectionId>(0);
        sipcore::Connection::Handlers h;
        h.message = [weak, id](std::unique_ptr<sipcore::SipMessage> m) {
            if (auto c = weak.lock()) c->onMessage(*id, *m);
        };
        h.refused = [peer](int status, const std::string& reason) {
            log::info(kArea, "message from " + peer.text() + " refused: " + std::to_string(status) +
                                 " " + reason);
        };
        h.closed = [weak, id](int) {
            if (auto c = weak.lock()) c->onClosed(*id);
        };
        auto connection = sipcore::Connection::adopt(fd, peer, sipcore::Framer::Role::Server,
                                                     sipcore::MessageLimits(), std::move(h));
        *id = connection->id();
        // Until the first message the peer has only firstMessageTimeoutMs; onMessage() then
        // switches to the idle limit.
        connection->setDeadlines(config.headTimeoutMs, config.firstMessageTimeoutMs);
        context->connections.emplace(*id, std::move(connection));
        ++fromPeer;
    }

    void onClosed(ConnectionId id) {
        auto it = context->connections.find(id);
        // An id that is already gone is ignored, so the peer's count is not lowered twice.
        if (it == context->connections.end()) return;
        // Copied because the peer address lives in the connection, which is erased at the end,
        // after the other parts have dropped what they keep for it.
        std::string address = it->second->peer().address;
        registrar->connectionClosed(id);
        auth->forget(id);
        spoke.erase(id);
        auto peer = perPeer.find(address);
        // Removing the entry at zero keeps the map limited to addresses with open connections.
        if (peer != perPeer.end() && --peer->second <= 0) perPeer.erase(peer);
        context->connections.erase(it);
    }

    // ---- messages

    void onMessage(ConnectionId id, const sipcore::SipMessage& m) {
        auto it = context->connections.find(id);
        if (it == context->connections.end()) return;
        // Looking up a new id inserts false, so the deadlines change once for each connection.
        if (!spoke[id]) {
            // It said something: from now on only the idle limit applies.
            spoke[id] = true;
            it->second->setDeadlines(config.headTimeoutMs, config.idleTimeoutMs);
        }
        if (!m.isRequest()) return;  // answers to our NOTIFYs and BYEs change nothing
        const std::string method = m.method();
        // SIP gives no response to an ACK, so it must not reach the 405 branch below.
        if (method == "ACK") return;
        if (method == "REGISTER") {
            registrar->onRegister(m, id);
        } else if (method == "INVITE") {
            lines->onInvite(m, id);
        } else if (method == "CANCEL") {
            lines->onCancel(m, id);
        } else if (method == "BYE") {
            lines->onBye(m, id);
        } else if (method == "INFO") {
            lines->onInfo(m, id);
        } else {
            context->send(id,
                          sipcore::responseText(sipcore::headOf(m), method == "OPTIONS" ? 200 : 405,
                                                sipcore::randomToken(10)));
        }
    }

    // ---- events from the store (any thread)

    void sessionDeleted(const std::string& account, const std::vector<Binding>& removed) override {
        // The store may call on any thread, so the work is posted with its own copies of the
        // account and the list, which may be gone when it runs.
        std::weak_ptr<Core> weak = weak_from_this();
        loop.post([weak, account, removed] {
            auto c = weak.lock();
            // The registrar is null once finished() has run, and a late event then has nothing to
            // do.
            if (!c || !c->registrar) return;
            for (const Registrar::Route& r : c->registrar->routes(account)) {
                // The store has already dropped these bindings, but the registrar still has their
                // routes. With two live contacts and one of them in the list, only that one is
                // logged out; the other stays bound.
                bool ended = std::any_of(removed.begin(), removed.end(),
                                         [&](const Binding& b) { return b.contact == r.contact; });
                if (!ended) continue;
                c->commands->notify(r.connection, r.contact, account, "logout");
                c->registrar->unbind(account, r.contact);
            }
        });
    }

    // The new balance is not passed on: each live client of the account is told to reload it.
    void toppedUp(const std::string& account, long long) override {
        std::weak_ptr<Core> weak = weak_from_this();
        loop.post([weak, account] {
            auto c = weak.lock();
            if (!c || !c->registrar) return;
            for (const Registrar::Route& r : c->registrar->routes(account))
                c->commands->notify(r.connection, r.contact, account, "reload_balance");
        });
    }
};

SipServer::SipServer(SipAccounts& accounts, SipServerConfig config)
    : core_(std::make_shared<Core>(accounts, std::move(config))) {}

SipServer::~SipServer() {
    stop();
}

bool SipServer::start() {
    // The loop is launched once; a later call only reports whether it is still running.
    if (core_->loop.startedOnce()) return core_->loop.running();
    Core* core = core_.get();
    if (!core_->loop.start([core] { return core->ready(); }, [core] { core->finished(); },
                           pollSetSize())) {
        log::error(kArea, "cannot listen on " + core_->config.listen + ":" +
                              std::to_string(core_->config.port) + " (TCP)");
        return false;
    }
    // The listener is registered after the loop has started, so a server that could not open its
    // port receives no events.
    core_->accounts.setEvents(core_.get());
    log::info(kArea, "listening on " + core_->boundAddress + ":" +
                         std::to_string(core_->boundPort.load()) + " (TCP)");
    return true;
}

void SipServer::stop() {
    core_->stop();
}

int SipServer::port() const {
    return core_->boundPort;
}

int SipServer::activeCalls() const {
    int count = 0;
    Core* core = core_.get();
    // The lines belong to the loop thread, so the count is read there; it stays 0 when they have
    // been released.
    core_->loop.runSync([&] {
        if (core->lines) count = core->lines->active();
    });
    return count;
}

}  // namespace tellaro::server::sip
