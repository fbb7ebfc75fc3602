// The demo lines: calls placed by subscribers to the service's numbers, with their audio, their
// billing when they end, and the commands that go with them (the billed duration, a balance
// that ran out). The README shows the table of lines (SipServer.h).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sip/Commands.h"
#include "sip/Context.h"
#include "sip/DigestAuth.h"
#include "sip/MediaLine.h"
#include "sip/Registrar.h"

namespace tellaro::server::sip {

class Lines {
  public:
    Lines(Context& context, DigestAuth& auth, Commands& commands, Registrar& registrar);
    ~Lines();

    void onInvite(const sipcore::SipMessage& request, ConnectionId connection);
    void onCancel(const sipcore::SipMessage& request, ConnectionId connection);
    void onBye(const sipcore::SipMessage& request, ConnectionId connection);
    void onInfo(const sipcore::SipMessage& request, ConnectionId connection);
    // Ends every call (the server stops), without billing what was not answered.
    void endAll();
    int active() const { return static_cast<int>(calls_.size()); }

    struct Call;

  private:
    Call* find(const sipcore::SipMessage& request);
    void reply(const sipcore::SipMessage& request, ConnectionId connection, int status);
    void respond(Call& call, int status, bool withSdp);
    void reinvite(const sipcore::SipMessage& request, ConnectionId connection);
    void answer(const std::string& callId);
    void balanceRunOut(const std::string& callId);
    void sendBye(Call& call);
    void finish(const std::string& callId, const std::string& how);
    // A command about the call to its caller: over the call's connection, else over the
    // caller's registrations.
    void tellCaller(Call& call, const std::string& event, const Commands::Headers& headers);

    Context& context_;
    DigestAuth& auth_;
    Commands& commands_;
    Registrar& registrar_;
    std::map<std::string, std::unique_ptr<Call>> calls_;  // by Call-ID
};

}  // namespace tellaro::server::sip
