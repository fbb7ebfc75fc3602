// The registrar: REGISTER with digest authentication; a binding lives on the connection it was
// made over. The Contact kept is the one that reaches the client through that connection (its
// address and port as seen here), and a binding goes with its connection: the service never
// keeps a Contact it could not reach, nor sends to one a client named.
#pragma once

#include <string>
#include <vector>

#include "sip/Commands.h"
#include "sip/Context.h"
#include "sip/DigestAuth.h"

namespace tellaro::server::sip {

class Registrar {
  public:
    struct Route {
        ConnectionId connection = 0;
        std::string contact;
    };

    Registrar(Context& context, DigestAuth& auth, Commands& commands)
        : context_(context), auth_(auth), commands_(commands) {}

    void onRegister(const sipcore::SipMessage& request, ConnectionId connection);
    // The connection closed: its bindings go.
    void connectionClosed(ConnectionId connection);
    // Where the account's live bindings are reached.
    std::vector<Route> routes(const std::string& account) const;
    // Ends a binding (the web half ended the session).
    void unbind(const std::string& account, const std::string& contact);

    static constexpr unsigned kBalanceHintDelayMs = 1500;

  private:
    struct Live {
        std::string account;
        std::string contact;
        ConnectionId connection = 0;
    };
    void answer(const sipcore::SipMessage& request, ConnectionId connection, int status,
                const std::string& extra = {});

    Context& context_;
    DigestAuth& auth_;
    Commands& commands_;
    std::vector<Live> live_;
};

}  // namespace tellaro::server::sip
