// The service's commands to its clients: NOTIFY requests whose Event names the command, sent
// over the connection the client registered (or called) on, never to an address a Contact
// names, so that a subscriber cannot have another's commands sent elsewhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sip/Context.h"

namespace tellaro::server::sip {

class Commands {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit Commands(Context& context) : context_(context) {}

    // A NOTIFY outside any dialog for `account`, to `target` (the client's Contact URI) over
    // `connection`. False when the connection is gone.
    bool notify(ConnectionId connection, const std::string& target, const std::string& account,
                const std::string& event, const Headers& headers = {});

  private:
    Context& context_;
};

}  // namespace tellaro::server::sip
