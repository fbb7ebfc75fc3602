// The SIP user agent underneath SipPhone: one TCP connection (the flow) to the service's SIP
// server, run by libre's loop on a thread of its own, seen by the rest of the program as
// operations (callable from any thread) and plain event values waited for on queues.
//
// The client listens nowhere: every request goes out over the flow, and the server reaches the
// client by sending over the same connection (its Contact names the connection's own address).
// Bytes from the flow pass the framer's limits before libre's parser sees them. Callbacks become
// SipEvent values pushed onto the queue of whoever asked for that kind of event; the consumer
// handles them on its own thread, so no lock is held while an event is handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellaro {

enum class SipEventType {
    RegistrationSuccess,  // 2xx to a REGISTER
    RegistrationFailure,  // final failure to a REGISTER, or no answer at all (status 0)
    CallInvite,           // an incoming INVITE outside our dialogs (already declined by the stack)
    CallReinvite,         // an INVITE inside the dialog of one of our calls (to be answered)
    CallNoAnswer,         // our INVITE got no answer at all (time-out or transport failure)
    CallProceeding,       // 100-179 to our INVITE
    CallRinging,          // 180-199 to our INVITE
    CallRedirected,       // 3xx to our INVITE
    CallRequestFailure,   // 4xx to our INVITE
    CallServerFailure,    // 5xx to our INVITE
    CallGlobalFailure,    // 6xx to our INVITE
    CallAnswered,         // 2xx to our INVITE
    CallAck,              // ACK for our answer to a re-INVITE
    CallCancelled,        // the far end cancelled an incoming INVITE
    CallClosed,           // BYE from the far end (already answered 200 by the stack)
    CallReleased,         // the call is gone from the stack
    CallMessageNew,       // a request inside a call's dialog (INFO, NOTIFY, ...)
    CallMessageAnswered,  // an answer to our request inside a dialog (INFO, BYE)
    MessageNew,           // a request outside any dialog
    ConnectionLost,       // a connection closed or failed; sourceAddress and sourcePort name
                          // the peer it went to (as the request that opened it named it)
};

const char* sipEventName(SipEventType type);

// Which consumers get which events.
namespace sipq {
constexpr unsigned Registration = 1;  // RegistrationSuccess, RegistrationFailure, ConnectionLost
constexpr unsigned Calls = 2;         // Call*
constexpr unsigned Messages = 4;      // MessageNew
constexpr unsigned All = 7;
}  // namespace sipq

struct SipHeader {
    std::string name;
    std::string value;
};

// The first audio media line of an SDP body.
struct SdpAudio {
    bool present = false;
    std::string address;  // the media line's own connection address, else the session's
    int port = 0;
    std::vector<int> payloadTypes;  // in the order listed
};

// Reads an SDP body as the stack does for every message that carries one: false when the parser
// does not understand it; otherwise `audio` holds the first audio media line (not present when
// there is none, or it lacks an address or a payload type).
bool parseSdpAudio(const std::string& body, SdpAudio& audio);

struct SipEvent {
    SipEventType type = SipEventType::MessageNew;
    std::uint64_t sequence = 0;
    int status = 0;  // of the answer the event carries; 0 when there is none
    std::string reason;
    std::string method;  // the request's method (for answers: of the request answered)
    int registrationId = 0;
    int callId = 0;
    int dialogId = 0;
    int transactionId = 0;  // server transaction to answer; 0 when the event needs no answer
    std::vector<SipHeader> headers;  // of the answer or request, in order
    std::string body;
    std::string contentType;  // "type/subtype"
    bool hasSdp = false;      // the body is SDP the parser understood
    SdpAudio audio;
    // Where a request came from: the flow to the server is the only way in, so every request
    // arrived over it (fromServer); sourceAddress and sourcePort name the server's end of it.
    bool fromServer = false;
    std::string sourceAddress;
    int sourcePort = 0;
    std::string requestUser;  // the user part of a request's Request-URI
    std::string toUser;       // the user part of its To
    int contactCount = 0;     // Contact header values in the message
    // A 401/407 whose nonce was not answered yet: defaultAction answers it. One whose nonce was
    // already answered (refused credentials) is a refusal.
    bool challengeAnswerable = false;

    // First value of a header, looked up by name without regard to case; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;

    bool isRequest = false;  // the event carries a request (else an answer, or nothing)
    // Keeps the stack's bookkeeping for this event; when the last copy goes, a request the
    // consumer did not answer gets the stack's default answer.
    std::shared_ptr<void> ticket;
};

class SipStack {
  public:
    SipStack();
    ~SipStack();  // stops the stack thread and closes the flow
    SipStack(const SipStack&) = delete;
    SipStack& operator=(const SipStack&) = delete;

    // Starts the stack thread for the SIP server at serverHost:serverPort (an IPv4 address). The
    // flow is opened with the first request. False when the thread cannot start or the address
    // is not one.
    bool start(const std::string& serverHost, int serverPort);
    bool started() const;
    void setUserAgent(const std::string& userAgent);
    // The flow's local address ("" before it exists: then the address toward the server).
    std::string localAddress() const;
    // The flow's local port (0 when there is none).
    int flowPort() const;
    // RFC 5626 keep-alives on the flow: CRLF CRLF every `intervalMs` (default 25 s, or
    // TELLARO_SIP_KEEPALIVE_MS), no answer within `pongTimeoutMs` (10 s) ends the flow.
    void setKeepAlive(unsigned intervalMs, unsigned pongTimeoutMs);

    // The local IPv4 address the system would use toward `host` ("" when there is no route).
    static std::string localAddressToward(const std::string& host, int port);

    // Credentials answering challenges of any realm (one entry; replaces the previous one).
    void setCredentials(const std::string& user, const std::string& authId,
                        const std::string& password);

    // REGISTER. `build` returns the registration id (the same id again for the same address of
    // record and registrar, like a refresh) or -1 when the addresses cannot be parsed; `send`
    // sends it with the next CSeq and the expiry given to the last build.
    int buildRegister(const std::string& addressOfRecord, const std::string& registrar,
                      int expires);
    bool sendRegister(int registrationId);
    // Sends again the registrations whose binding is close to lapsing (nine tenths of its life).
    void refreshDueRegistrations();

    // INVITE with a body; returns the call id, or -1 when the request cannot be built or sent.
    int invite(const std::string& to, const std::string& from, const std::string& subject,
               const std::string& body, const std::string& contentType);
    // CANCEL, or BYE, as the call's state requires. Before the first provisional answer the CANCEL
    // is held until one arrives (a 2xx arriving first is acknowledged and ended with BYE).
    // A call that is unknown or already ended is left alone.
    bool terminateCall(int callId, int dialogId);
    // ACK for the 2xx that confirmed this dialog. The stack sends it as the 2xx arrives (a 2xx
    // left unacknowledged is repeated and ends the dialog); this only confirms it went.
    bool sendAck(int dialogId);
    // A request inside the dialog (INFO), sent at once along the dialog's route set to its remote
    // target; its answer is reported but never waited for.
    bool sendInDialog(int dialogId, const std::string& method, const std::string& body,
                      const std::string& contentType);
    // Answers the server transaction an event carried (once; later answers are ignored).
    bool answer(int transactionId, int status, const std::string& body = {},
                const std::string& contentType = {});
    // What the stack does on its own for an answer: 401/407 are answered with the credentials,
    // 3xx is followed, 422 is retried with the interval asked for. False when nothing applies.
    bool defaultAction(const SipEvent& event);

    // Event queues. Each event goes to the most recently opened queue whose mask covers it; an
    // event nobody waits for is released at once.
    int openQueue(unsigned mask);
    void closeQueue(int queue);
    // The next event, waiting up to `timeout`; nothing when the time is up, or when
    // `interrupted` holds (checked as the wait begins and whenever wake() is called).
    std::optional<SipEvent> eventWait(int queue, std::chrono::milliseconds timeout,
                                      const std::function<bool()>& interrupted = {});
    // Makes every wait in progress check its `interrupted` again (a consumer being stopped, or
    // given something to do).
    void wake();

    // Calls that the stack still keeps (for tests: an ended call leaves nothing behind).
    int liveCalls() const;
    int pendingServerTransactions() const;
    // Connections opened to the server so far (for tests of the flow's recovery).
    int flowsOpened() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace tellaro
