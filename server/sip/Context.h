// What the parts of the SIP server share on its loop thread: the account store, the settings,
// the connections by id and the way to send over one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "sip/SipAccounts.h"
#include "sip/SipServer.h"
#include "sipcore/Connection.h"
#include "sipcore/Loop.h"

namespace tellaro::server::sip {

using ConnectionId = std::uint64_t;

struct Context {
    SipAccounts& accounts;
    SipServerConfig config;
    std::string realm;
    sipcore::LoopThread& loop;
    sipcore::Endpoint listening;  // where peers reach this server
    std::map<ConnectionId, std::shared_ptr<sipcore::Connection>> connections;

    // Sends over that connection; false when it is gone.
    bool send(ConnectionId id, const std::string& text) {
        auto it = connections.find(id);
        return it != connections.end() && it->second->send(text);
    }
    const sipcore::Connection* connection(ConnectionId id) const {
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second.get();
    }

    // "host:port" of this server in URIs it writes.
    std::string hostPort() const { return listening.text(); }
    // Runs `job` on the loop after `ms` (never once the loop has ended).
    void later(unsigned ms, std::function<void()> job) {
        timers.push_back(std::make_unique<sipcore::Timer>());
        auto it = std::prev(timers.end());
        (*it)->start(ms, [this, it, job = std::move(job)] {
            std::unique_ptr<sipcore::Timer> done = std::move(*it);
            timers.erase(it);
            job();
        });
    }
    std::list<std::unique_ptr<sipcore::Timer>> timers;
};

}  // namespace tellaro::server::sip
