/*
 * Runs a SIP client over one TCP connection to one server: registrations, outgoing calls, and
 * answers to what the server asks. The protocol state sits in Core and belongs to its loop's
 * thread; the public methods run a closure there with runSync and return its result. Incoming
 * answers are matched to a stored client transaction by Via branch, requests to a call by their
 * dialog, and what consumers should know becomes a SipEvent that push puts in a queue, read from
 * other threads with eventWait. An event that leaves a decision open carries a ticket: the
 * consumer calls answer or defaultAction while it holds the event, and once the last copy is gone
 * the stack gives the default answer or releases the call. start comes before traffic, and a
 * challenge can be answered only after setCredentials.
 */
#include "phone/SipStack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "phone/PhoneLog.h"
#include "sipcore/Connection.h"
#include "sipcore/Digest.h"
#include "sipcore/Loop.h"
#include "sipcore/Sdp.h"
#include "sipcore/Text.h"

namespace tellaro {

using sipcore::Connection;
using sipcore::DigestChallenge;
using sipcore::Endpoint;
using sipcore::SipMessage;
using sipcore::Timer;

// Gives the names that push writes to the phone log. The switch has no default, so a compiler can
// warn when an enumerator is added without a name; a value outside the enumerators gives "?".
const char* sipEventName(SipEventType type) {
    switch (type) {
        case SipEventType::RegistrationSuccess:
            return "REGISTRATION_SUCCESS";
        case SipEventType::RegistrationFailure:
            return "REGISTRATION_FAILURE";
        case SipEventType::CallInvite:
            return "CALL_INVITE";
        case SipEventType::CallReinvite:
            return "CALL_REINVITE";
        case SipEventType::CallNoAnswer:
            return "CALL_NOANSWER";
        case SipEventType::CallProceeding:
            return "CALL_PROCEEDING";
        case SipEventType::CallRinging:
            return "CALL_RINGING";
        case SipEventType::CallRedirected:
            return "CALL_REDIRECTED";
        case SipEventType::CallRequestFailure:
            return "CALL_REQUESTFAILURE";
        case SipEventType::CallServerFailure:
            return "CALL_SERVERFAILURE";
        case SipEventType::CallGlobalFailure:
            return "CALL_GLOBALFAILURE";
        case SipEventType::CallAnswered:
            return "CALL_ANSWERED";
        case SipEventType::CallAck:
            return "CALL_ACK";
        case SipEventType::CallCancelled:
            return "CALL_CANCELLED";
        case SipEventType::CallClosed:
            return "CALL_CLOSED";
        case SipEventType::CallReleased:
            return "CALL_RELEASED";
        case SipEventType::CallMessageNew:
            return "CALL_MESSAGE_NEW";
        case SipEventType::CallMessageAnswered:
            return "CALL_MESSAGE_ANSWERED";
        case SipEventType::MessageNew:
            return "MESSAGE_NEW";
        case SipEventType::ConnectionLost:
            return "CONNECTION_LOST";
    }
    return "?";
}

namespace {

// RFC 3261's timer F / B for TCP: 64 × T1.
constexpr unsigned kTransactionTimeoutMs = 32000;
// In force until the environment variable read below or setKeepAlive gives another interval.
constexpr unsigned kDefaultKeepAliveMs = 25000;
constexpr unsigned kDefaultPongTimeoutMs = 10000;
// A server that keeps challenging or redirecting one call gets no loop.
constexpr int kMaxCallRetries = 5;
// Nonces answered for one request before its challenges count as refusals.
constexpr size_t kMaxAnsweredNonces = 5;

// Maps an event type to the mask bit that push and closeQueue test against a queue's mask. Types
// not listed fall to the call consumers, so a new registration or message event has to be added
// here to reach the right queue.
unsigned categoryOf(SipEventType type) {
    switch (type) {
        case SipEventType::RegistrationSuccess:
        case SipEventType::RegistrationFailure:
        case SipEventType::ConnectionLost:
            return sipq::Registration;
        case SipEventType::MessageNew:
            return sipq::Messages;
        default:
            return sipq::Calls;
    }
}

// Accepts a name-address or a bare URI: "<sip:100@host>;tag=x" and "sip:100@host" both give "100".
// The result is empty when the URI cannot be parsed or has no user part, which buildRegister uses
// to reject an address.
std::string userOf(const std::string& nameAddrOrUri) {
    sipcore::NameAddr a;
    std::string_view uri = nameAddrOrUri;
    if (sipcore::parseNameAddr(nameAddrOrUri, a)) uri = a.uri;
    sipcore::SipUri u;
    return sipcore::parseSipUri(uri, u) ? std::string(u.user) : std::string();
}

// The address inside a name-address value ("<sip:x>;p" → "sip:x"), as written.
std::string uriOf(const std::string& value) {
    // An empty result means there is no usable address; takeDialog then keeps the target it had,
    // and a redirect is not followed.
    sipcore::NameAddr a;
    return sipcore::parseNameAddr(value, a) ? std::string(a.uri) : std::string();
}

// Accepts 1 to 3599999 ms. Unset, empty, zero, negative and larger values give the default, and so
// does text without a leading number, which strtol turns into 0. Digits followed by other text
// count: "5000ms" gives 5000.
unsigned keepAliveFromEnvironment() {
    const char* v = std::getenv("TELLARO_SIP_KEEPALIVE_MS");
    if (v && *v) {
        long ms = std::strtol(v, nullptr, 10);
        if (ms > 0 && ms < 3600000) return static_cast<unsigned>(ms);
    }
    return kDefaultKeepAliveMs;
}

}  // namespace

// Both names are brought to canonical form before comparing, and the first match in message order
// wins. An empty result can mean a missing header or an empty value; hasHeader tells them apart.
std::string SipEvent::header(std::string_view name) const {
    std::string wanted = sipcore::canonicalHeaderName(name);
    for (const SipHeader& h : headers)
        if (sipcore::canonicalHeaderName(h.name) == wanted) return h.value;
    return {};
}

// Tells a header that is present with an empty value from one that is absent, which header returns
// alike.
bool SipEvent::hasHeader(std::string_view name) const {
    std::string wanted = sipcore::canonicalHeaderName(name);
    for (const SipHeader& h : headers)
        if (sipcore::canonicalHeaderName(h.name) == wanted) return true;
    return false;
}

// Returns false only when the body cannot be read as SDP. Readable SDP without a usable audio
// stream returns true with `present` false, so callers have to look at both.
bool parseSdpAudio(const std::string& body, SdpAudio& audio) {
    audio = SdpAudio();
    sipcore::SdpDescription sdp;
    if (!sipcore::readSdp(body, sdp)) return false;
    const sipcore::SdpMedia* media = sipcore::firstMedia(sdp, "audio");
    if (!media) return true;
    audio.address = media->address;
    // The range is checked before the cast, so a port beyond 65535 becomes 0 instead of a narrowed
    // number that looks real.
    audio.port = media->port >= 0 && media->port <= 65535 ? static_cast<int>(media->port) : 0;
    audio.payloadTypes = media->formats;
    // Port 0 is a declined stream: only a real port can carry the stream (and the engine's RTCP
    // port above it must not overflow).
    audio.present = !audio.address.empty() && !audio.payloadTypes.empty() && media->port >= 1 &&
                    media->port <= 65535;
    // Clears the half-filled fields, so a reader that skips `present` does not find the address or
    // payload types of a stream it cannot use. A declined stream with port 0 ends up here.
    if (!audio.present) audio = SdpAudio();
    return true;
}

// ---------------------------------------------------------------------------------------------

struct SipStack::Core : std::enable_shared_from_this<SipStack::Core> {
    // The kind picks the answer handler in onMessage and the consequence in transactionFailed. Ack
    // makes sendRequest store nothing, because an ACK gets no answer.
    enum class TxKind { Register, Invite, Cancel, Ack, InDialog };

    // Credentials given to a request, to answer the server's next challenge without waiting.
    struct Auth {
        // Set by adopt once a challenge is to be answered. While it is false, requests go out
        // without credentials.
        bool known = false;
        bool proxy = false;  // Proxy-Authorization (407) rather than Authorization (401)
        DigestChallenge challenge;
        // Raised just before each use, so the first request after adopt passes 1, the value at
        // which a Digest nonce count starts.
        unsigned count = 0;
        // A successful REGISTER empties a registration's set. A call's set lasts until a redirect
        // gives the call a fresh Auth.
        std::set<std::string> answered;  // nonces answered since the last success
    };

    // A request of ours that waits for its final answer, stored under its Via branch. Handlers
    // receive a reference into the map, so they copy what they need before forget erases the
    // entry.
    struct ClientTx {
        TxKind kind = TxKind::Register;
        int owner = 0;  // registration or call id
        std::string method;
        std::uint32_t cseq = 0;
        // Id of the connection it went out on; dropFlow fails just the transactions with that id.
        std::uint64_t flow = 0;
        std::string nonce;              // of the credentials it carried
        std::string body, contentType;  // inside a dialog: what a challenge's answer sends again
        // Owned by the entry. Should the callback still run after the entry was erased,
        // transactionFailed finds no such branch and does nothing.
        std::unique_ptr<Timer> timeout;
    };

    // One address at one registrar. Its Call-ID and From tag stay the same while the CSeq rises,
    // so the registrar sees later REGISTERs as updates of the same binding.
    struct Registration {
        int id = 0;
        std::string aor;        // "<sip:user@host:port>"
        std::string registrar;  // "sip:host:port"
        std::string user;
        // Seconds asked for. 0 asks the registrar to remove the binding and keeps
        // refreshDueRegistrations away from it.
        int expires = 0;
        std::string callId;
        std::string fromTag;
        std::uint32_t cseq = 0;
        std::string pending;  // branch of the REGISTER in flight (only the newest counts)
        Auth auth;
        // Time of the last 2xx, empty before the first one. The refresh time is counted from here.
        std::optional<std::chrono::steady_clock::time_point> accepted;
    };

    // An outgoing call from its first INVITE until releaseCall. Retries after a challenge, a
    // redirect or a 422 stay the same Call with the same id, Call-ID and From tag.
    struct Call {
        int id = 0;
        // 0 until an answer brings a To tag. sendInvite sets it back to 0, so a retried call gets
        // a new dialog number under the same call id.
        int dialogId = 0;
        std::string callId, fromTag, toTag;
        std::string from, to;               // URIs as the caller gave them
        // Starts equal to `to`. A redirect changes this one only, so the To header keeps the
        // address first called.
        std::string target;                 // the INVITE's Request-URI
        std::string remoteTarget;           // the far end's Contact, unchanged
        std::vector<std::string> routeSet;  // Record-Route reversed, values as written
        std::uint32_t cseq = 0;             // of the INVITE in force
        // One above the INVITE's number when it is sent: after INVITE 20 the first request inside
        // the dialog is 21.
        std::uint32_t nextCseq = 0;         // for requests inside the dialog
        std::string inviteBranch;
        std::string subject, body, contentType, extraHeaders;
        Auth auth;
        bool provisional = false;    // a 1xx arrived for the INVITE in force
        bool cancelPending = false;  // ended before any 1xx: CANCEL waits for one
        // Blocks sendInDialog and further INVITE retries, and makes a second terminateCall do
        // nothing.
        bool ending = false;         // CANCEL or BYE sent or pending
        bool confirmed = false;      // a 2xx arrived (and was acknowledged)
        int retries = 0;             // authentication, redirection and interval retries together
    };

    // A request from the server that waits for its answer.
    struct ServerTx {
        // An answer has to go back over the connection that brought the request; answerInternal
        // sends nothing when the current flow has another id.
        std::uint64_t flow = 0;
        sipcore::RequestHead head;
        bool invite = false;
        // Status sent when the consumer lets the event go without answering, or answers with 0.
        int defaultStatus = 500;
    };

    // The follow-up an event offers. It is prepared when the answer arrives and carried out only
    // if the consumer calls defaultAction for that event.
    struct Action {
        enum class What { RegisterChallenge, InviteRetry } what = What::RegisterChallenge;
        int id = 0;
        // Compared with the call's current inviteBranch, so an event about a replaced INVITE
        // cannot start another retry.
        std::string branch;  // the request answered
        int status = 0;
        DigestChallenge challenge;
        bool proxy = false;
        std::string contact;  // 3xx: where to
        int minSe = 0;        // 422: the interval asked for
        // Stops a second run, and tells releaseEvent that the call goes on with a new INVITE and
        // must not be released.
        bool used = false;
    };

    // What hangs on an event while a consumer holds a copy, stored under the event's sequence: a
    // request to answer, a call to release, an action to run. 0 or null means there is none.
    struct Pending {
        int serverTx = 0;
        int releaseCallIfUnused = 0;
        std::unique_ptr<Action> action;
    };

    // One consumer's inbox; `mask` combines the sipq categories it takes. Consumers know it by id,
    // since positions in the vector shift when another queue closes.
    struct Queue {
        int id = 0;
        unsigned mask = 0;
        std::deque<SipEvent> events;
    };

    // Deleting an event's bookkeeping on the stack thread when its last copy goes.
    struct Ticket {
        // Weak, so an event that a consumer still holds does not keep the whole stack alive. The
        // last copy can go on a consumer's thread, which is why the destructor posts to the loop
        // instead of touching `pending` itself.
        std::weak_ptr<Core> core;
        std::uint64_t sequence = 0;
        ~Ticket() {
            if (auto c = core.lock()) {
                // Copied because this ticket no longer exists when the posted closure runs.
                std::uint64_t seq = sequence;
                std::weak_ptr<Core> weak = c;
                c->loop.post([weak, seq] {
                    if (auto c2 = weak.lock()) c2->releaseEvent(seq);
                });
            }
        }
    };

    // ---- stack-thread state ----
    sipcore::LoopThread loop;
    // Written by start before the loop runs, so the stack thread sees it complete.
    Endpoint server;
    std::shared_ptr<Connection> flow;
    std::string userAgent;
    std::string credUser, credAuthId, credPassword;
    unsigned keepAliveMs = keepAliveFromEnvironment();
    unsigned pongTimeoutMs = kDefaultPongTimeoutMs;
    std::map<int, Registration> registrations;
    std::map<int, Call> calls;
    std::map<std::string, ClientTx> clientTxs;  // by branch
    std::map<int, ServerTx> serverTxs;
    // Keyed by SipEvent::sequence, which is how defaultAction and releaseEvent find an event's
    // bookkeeping.
    std::map<std::uint64_t, Pending> pending;
    int nextRegistrationId = 1, nextCallId = 1, nextDialogId = 1, nextServerTxId = 1;
    std::uint64_t nextSequence = 1;

    // ---- shared ----
    std::atomic<int> liveCallCount{0};
    // The counts mirror map sizes for callers on other threads, which may not look into the maps
    // themselves.
    std::atomic<int> serverTxCount{0};
    std::atomic<int> flowCount{0};
    mutable std::mutex flowMutex;
    // Written when a flow opens and kept when it closes, so localAddress and flowPort go on giving
    // the last flow's values. flowMutex guards it.
    Endpoint flowLocal;  // copy for other threads

    // Guards `queues` and nextQueueId. One condition variable serves all the queues, so a wake-up
    // has to reach every waiter.
    mutable std::mutex queueMutex;
    std::condition_variable queueCv;
    std::vector<Queue> queues;
    int nextQueueId = 1;

    std::mutex uaMutex;
    // Remembers a user agent set before the loop runs; start copies it into `userAgent`, the stack
    // thread's own copy.
    std::string sharedUserAgent;

    // ---------------------------------------------------------------------------------------
    // Start and stop.

    void stop() {
        // The loop ends first, so nothing on the stack thread pushes into the queues while they
        // are cleared.
        loop.stop();
        std::lock_guard lock(queueMutex);
        queues.clear();
    }

    // On the stack thread, when the loop has ended.
    void teardown() {
        // Transactions and calls go before the flow is closed, so a close handler running at this
        // point would find no request to fail and no call to release.
        for (auto& [branch, tx] : clientTxs) tx.timeout.reset();
        clientTxs.clear();
        serverTxs.clear();
        pending.clear();
        calls.clear();
        registrations.clear();
        if (flow) flow->close();
        flow.reset();
        liveCallCount = 0;
        serverTxCount = 0;
    }

    // ---------------------------------------------------------------------------------------
    // Events.

    void push(SipEvent event) { push(std::move(event), Pending()); }

    // Numbers the event, attaches a ticket if something hangs on it, and moves it into one queue.
    // Events without extras get no ticket, so dropping them has no effect.
    void push(SipEvent event, Pending extra) {
        event.sequence = nextSequence++;
        if (extra.serverTx || extra.action || extra.releaseCallIfUnused) {
            // Recorded before the event can leave this method, so whenever its ticket goes,
            // releaseEvent finds the entry.
            pending.emplace(event.sequence, std::move(extra));
            auto ticket = std::make_shared<Ticket>();
            ticket->core = weak_from_this();
            ticket->sequence = event.sequence;
            event.ticket = std::move(ticket);
        }
        phoneLog("sip event %s status=%d call=%d dialog=%d", sipEventName(event.type), event.status,
                 event.callId, event.dialogId);
        // Held while a queue is chosen and filled, since consumers open, close and drain queues
        // from their own threads.
        std::unique_lock lock(queueMutex);
        unsigned category = categoryOf(event.type);
        // Searched from the newest queue back, and the first match takes the event alone. If an
        // older queue takes calls and messages and a newer one takes calls, call events go to the
        // newer and messages still reach the older.
        for (auto it = queues.rbegin(); it != queues.rend(); ++it) {
            if (it->mask & category) {
                it->events.push_back(std::move(event));
                // Unlocking first lets a woken consumer take the mutex at once. notify_all is
                // needed because notify_one might wake a thread that waits on a different queue.
                lock.unlock();
                queueCv.notify_all();
                return;
            }
        }
        lock.unlock();
        // Nobody waits for it: the event goes now, and its ticket gives any request the default
        // answer.
    }

    // Runs on the stack thread after the last copy of an event has gone, and settles what the
    // consumer left open.
    void releaseEvent(std::uint64_t sequence) {
        auto it = pending.find(sequence);
        if (it == pending.end()) return;
        // Taken out of the map before acting, so the sequence is settled once and defaultAction
        // can no longer find it.
        Pending p = std::move(it->second);
        pending.erase(it);
        // Status 0 selects the request's default: an unanswered re-INVITE gets 500, a NOTIFY 481.
        // If the consumer has answered already, the transaction is gone and this does nothing.
        if (p.serverTx) answerInternal(p.serverTx, 0, {}, {});
        bool used = p.action && p.action->used;
        // The call outlived its failed INVITE only for the sake of a possible retry. Nobody asked
        // for one, so it ends here.
        if (p.releaseCallIfUnused && !used) releaseCall(p.releaseCallIfUnused);
    }

    // Copies headers and body into the event, because the consumer reads it on another thread
    // after the message is gone.
    static void fillFromMessage(SipEvent& event, const SipMessage& m) {
        for (auto& [name, value] : m.headers()) event.headers.push_back({name, value});
        event.contactCount = static_cast<int>(m.headerValues("contact").size());
        event.body = m.body();
        event.contentType = m.contentType();
        // hasSdp says that the SDP could be read. It can be true while audio.present is false, as
        // with a declined stream.
        if (!event.body.empty() && sipcore::equalsNoCase(event.contentType, "application/sdp"))
            event.hasSdp = parseSdpAudio(event.body, event.audio);
    }

    // A null response stands for no answer at all, such as a timeout or a lost connection; status,
    // reason and headers then keep their defaults.
    static SipEvent answerEvent(SipEventType type, const SipMessage* response, const char* method) {
        SipEvent e;
        e.type = type;
        e.method = method;
        if (response) {
            e.status = response->status();
            e.reason = response->reason();
            fillFromMessage(e, *response);
        }
        return e;
    }

    // ---------------------------------------------------------------------------------------
    // The flow.

    std::string localText() const {
        // Host and port for Via and Contact, empty without a flow. Requests therefore have to be
        // built after ensureFlow, or they would name no address.
        return flow ? flow->local().address + ":" + std::to_string(flow->local().port) : "";
    }

    // The flow, opened anew when there is none or when the route to the server now leaves from
    // another local address (a network change the old connection would never notice).
    Connection* ensureFlow() {
        // An open flow is reused only while the kernel would still leave from the same local
        // address.
        if (flow && flow->isOpen()) {
            std::string now = localAddressToward(server.address, server.port);
            // An empty answer means the route could not be determined. That is no proof of a
            // change, so the open connection stays.
            if (now.empty() || now == flow->local().address) return flow.get();
            phoneLog("local address %s -> %s: a new flow", flow->local().address.c_str(),
                     now.c_str());
            // Requests still waiting on the old connection fail here, which can release calls.
            // ConnectionLost is not reported, because a replacement is opened right away.
            dropFlow(ENETUNREACH, false);
        }
        // The handlers hold the Core weakly: it owns the connection, and strong references from
        // the handlers would form a cycle that keeps both alive.
        std::weak_ptr<Core> weak = weak_from_this();
        Connection::Handlers h;
        h.message = [weak](std::unique_ptr<SipMessage> m) {
            if (auto c = weak.lock()) c->onMessage(std::move(m));
        };
        h.refused = [](int status, const std::string& reason) {
            phoneLog("message from the server refused: %d %s", status, reason.c_str());
        };
        h.established = [weak] {
            if (auto c = weak.lock()) c->startKeepAlive();
        };
        h.closed = [weak](int err) {
            if (auto c = weak.lock()) c->dropFlow(err, true);
        };
        int err = 0;
        // A connection returned here may still be in progress. The established handler starts the
        // keep-alive, and a later failure arrives through the closed handler.
        flow = Connection::open(server, sipcore::Framer::Role::Client, sipcore::MessageLimits(),
                                std::move(h), &err);
        if (!flow) {
            phoneLog("no connection to %s: %s", server.text().c_str(), std::strerror(err));
            return nullptr;
        }
        flow->setUserAgent(userAgent);
        ++flowCount;
        {
            // Copied under the lock for localAddress and flowPort, which run on other threads and
            // may not touch `flow`.
            std::lock_guard lock(flowMutex);
            flowLocal = flow->local();
        }
        phoneLog("flow %s -> %s", localText().c_str(), server.text().c_str());
        return flow.get();
    }

    // Reads both intervals at the moment of the call. setKeepAlive relies on this when it calls
    // again for a connection that is already up.
    void startKeepAlive() {
        if (!flow) return;
        std::weak_ptr<Core> weak = weak_from_this();
        flow->startKeepAlive(keepAliveMs, pongTimeoutMs, [weak] {
            // After a suspend the connection is likely dead (a NAT forgot it, the server closed
            // it): give it up, so that the registration goes again over a new one.
            if (auto c = weak.lock()) {
                phoneLog("the machine slept: the flow is given up");
                c->dropFlow(ETIMEDOUT, true);
            }
        });
    }

    // Fails what is under way on the flow; `report` tells the consumers it was lost (a flow
    // that never got connected was not lost: its requests report the failure).
    void dropFlow(int err, bool report) {
        // A second report about the same loss ends here, since the first one has emptied `flow`.
        if (!flow) return;
        std::uint64_t id = flow->id();
        // Read before the close, while the connection can still tell whether it was ever
        // established.
        report = report && flow->established();
        // `flow` is emptied before anything else happens, so code reached from the close or from
        // the failures below sees no flow and cannot send on the dying one.
        std::shared_ptr<Connection> old = std::move(flow);
        old->close();
        phoneLog("flow closed: %s", err ? std::strerror(err) : "by the server");
        // The branches are collected first because transactionFailed erases from clientTxs, and
        // can erase more entries through releaseCall, which would break a loop over the map.
        std::vector<std::string> failed;
        for (auto& [branch, tx] : clientTxs)
            if (tx.flow == id) failed.push_back(branch);
        // An earlier failure in this list may already have removed a later branch;
        // transactionFailed ignores branches it does not find.
        for (const std::string& branch : failed) transactionFailed(branch);
        // Requests that came over this connection can no longer be answered, so their entries go.
        // An answer tried later finds no transaction and returns false.
        for (auto it = serverTxs.begin(); it != serverTxs.end();)
            it = it->second.flow == id ? serverTxs.erase(it) : std::next(it);
        serverTxCount = static_cast<int>(serverTxs.size());
        // Pushed after the single failures, so a consumer that takes both kinds hears of its
        // failed requests before the loss itself.
        if (report) {
            SipEvent e;
            e.type = SipEventType::ConnectionLost;
            e.sourceAddress = server.address;
            e.sourcePort = server.port;
            push(std::move(e));
        }
    }

    // ---------------------------------------------------------------------------------------
    // Sending.

    // The lines every request of ours begins with (RFC 3261 8.1.1): the Via of this flow, then
    // the Route lines, Max-Forwards, From, To, Call-ID and CSeq.
    sipcore::MessageText request(const std::string& method, const std::string& requestUri,
                                 const std::string& branch, const std::string& from,
                                 const std::string& to, const std::string& callId,
                                 std::uint32_t cseq, const std::string& routes = {}) const {
        // Needs an open flow for the Via line. The branch written there comes back in the answer,
        // where onMessage uses it to find the transaction.
        sipcore::MessageText m(method + " " + requestUri + " SIP/2.0");
        m.header("Via", "SIP/2.0/TCP " + localText() + ";branch=" + branch + ";rport");
        m.lines(routes).header("Max-Forwards", "70").header("From", from).header("To", to);
        m.header("Call-ID", callId).header("CSeq", std::to_string(cseq) + " " + method);
        return m;
    }

    // Built from the current flow, so it changes with every new connection; a registration has to
    // be sent again after a reconnect for the server to learn the new address.
    std::string contactFor(const std::string& user) const {
        return "<sip:" + user + "@" + localText() + ";transport=tcp>";
    }

    // The User-Agent, then the body with its type and length.
    std::string finish(sipcore::MessageText& m, const std::string& body = {},
                       const std::string& contentType = {}) const {
        if (!userAgent.empty()) m.header("User-Agent", userAgent);
        return m.finish(body, contentType);
    }

    // Sends a request over the flow and keeps its client transaction. False when there is no
    // flow to send it on.
    bool sendRequest(const std::string& branch, const std::string& text, TxKind kind, int owner,
                     const std::string& method, std::uint32_t cseq, const std::string& nonce) {
        if (!flow || !flow->isOpen()) return false;
        // An ACK has no answer, so a stored transaction could end only in a false timeout.
        if (kind != TxKind::Ack) {
            ClientTx tx;
            tx.kind = kind;
            tx.owner = owner;
            tx.method = method;
            tx.cseq = cseq;
            tx.flow = flow->id();
            tx.nonce = nonce;
            tx.timeout = std::make_unique<Timer>();
            std::weak_ptr<Core> weak = weak_from_this();
            tx.timeout->start(kTransactionTimeoutMs, [weak, branch] {
                if (auto c = weak.lock()) c->transactionFailed(branch);
            });
            // Stored before sending: if the send fails at once, closing the flow must already find
            // this entry to report the failure.
            clientTxs[branch] = std::move(tx);
        }
        if (!flow->send(text)) {
            // The flow failed on the spot; its close already failed the transaction.
            return true;
        }
        return true;
    }

    // Adds the credentials a request carries, if any (the nonce used goes to `nonce`).
    void credentials(sipcore::MessageText& m, Auth& auth, const std::string& method,
                     const std::string& uri, std::string& nonce) {
        // `nonce` stays empty when no credentials go out, so the caller can pass it on to the
        // transaction either way.
        nonce.clear();
        if (!auth.known) return;
        nonce = auth.challenge.nonce;
        // The digest covers the method and URI, so `uri` has to be the exact Request-URI of this
        // request. Each use takes a raised count and a fresh random token.
        m.header(auth.proxy ? "Proxy-Authorization" : "Authorization",
                 sipcore::authorizationValue(auth.challenge, credUser, credPassword, method, uri,
                                             ++auth.count, sipcore::randomToken(16)));
    }

    // ---------------------------------------------------------------------------------------
    // Registration.

    int buildRegister(const std::string& aor, const std::string& registrar, int expires) {
        // Returns -1 unless `aor` is a name-address with a user and `registrar` parses as a SIP
        // URI. Nothing is sent; sendRegister does that with the id returned here.
        std::string user = userOf(aor);
        sipcore::SipUri r;
        if (user.empty() || uriOf(aor).empty() || !sipcore::parseSipUri(registrar, r)) return -1;
        for (auto& [id, reg] : registrations) {
            // The same address at the same registrar keeps its entry and only the expiry changes.
            // Registering with 3600 and later with 0 gives the same id, so the second REGISTER
            // removes the binding the first one made.
            if (reg.aor == aor && reg.registrar == registrar) {
                reg.expires = expires;
                return id;
            }
        }
        Registration reg;
        reg.id = nextRegistrationId++;
        reg.aor = aor;
        reg.registrar = registrar;
        reg.user = user;
        reg.expires = expires;
        reg.callId = sipcore::randomToken(24);
        reg.fromTag = sipcore::randomToken(10);
        reg.cseq = 0;
        int id = reg.id;
        registrations.emplace(id, std::move(reg));
        return id;
    }

    // False means an unknown id or a flow that is not open when it comes to sending. A connection
    // that cannot be opened returns true and is reported by a failure event, so callers must not
    // take true for success.
    bool sendRegister(int id) {
        auto it = registrations.find(id);
        if (it == registrations.end()) return false;
        Registration& reg = it->second;
        // A REGISTER still in flight is superseded: only the newest one's answer counts.
        if (!reg.pending.empty()) forget(reg.pending);
        if (!ensureFlow()) {
            // Failed before anything went: reported like a connection that failed.
            std::weak_ptr<Core> weak = weak_from_this();
            // Posted rather than pushed here, so the failure is handled after this call has
            // finished, as with a connection that fails later.
            loop.post([weak, id] {
                if (auto c = weak.lock()) c->registrationFailed(id, nullptr);
            });
            return true;
        }
        std::string branch = sipcore::newBranch();
        // Raised for each new REGISTER under the same Call-ID; the first one carries 1.
        ++reg.cseq;
        sipcore::MessageText m =
            request("REGISTER", reg.registrar, branch, reg.aor + ";tag=" + reg.fromTag, reg.aor,
                    reg.callId, reg.cseq);
        m.header("Contact", contactFor(reg.user));
        m.header("Expires", std::to_string(reg.expires));
        std::string nonce;
        // Credentials adopted from an earlier challenge go along at once, which can spare another
        // round of 401.
        credentials(m, reg.auth, "REGISTER", reg.registrar, nonce);
        std::string text = finish(m);
        // Set before sending, because a send that fails on the spot runs transactionFailed, and
        // that reports only the branch found in `pending`.
        reg.pending = branch;
        return sendRequest(branch, text, TxKind::Register, id, "REGISTER", reg.cseq, nonce);
    }

    // There is no timer behind this: registrations are renewed only when somebody calls it.
    // Calling sendRegister inside the loop is possible because it neither adds nor removes
    // registrations.
    void refreshDueRegistrations() {
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, reg] : registrations) {
            // Skips registrations not yet accepted and those being removed.
            if (!reg.accepted || reg.expires <= 0) continue;
            // Due after nine tenths of the expiry: 3600 s accepted at time 0 gives 3240 s.
            // Multiplying before dividing matters, since 9 / 10 alone would be 0 in whole numbers.
            auto due = *reg.accepted + std::chrono::seconds(reg.expires) * 9 / 10;
            if (now >= due) sendRegister(id);
        }
    }

    // For failures without an answer: no connection, a timeout or a closed flow. The event carries
    // no action, as there is no challenge to answer.
    void registrationFailed(int id, const SipMessage* response) {
        SipEvent e = answerEvent(SipEventType::RegistrationFailure, response, "REGISTER");
        e.registrationId = id;
        push(std::move(e));
    }

    // Acts on the newest REGISTER only. A final answer to an older one clears its transaction and
    // is otherwise ignored, so it cannot overwrite the newer state.
    void onRegisterAnswer(const std::string& branch, ClientTx& tx, const SipMessage& response) {
        auto it = registrations.find(tx.owner);
        int status = response.status();
        if (it == registrations.end() || it->second.pending != branch) {
            if (status >= 200) forget(branch);
            return;  // superseded by a newer REGISTER
        }
        if (status < 200) return;
        Registration& reg = it->second;
        // Copied because forget erases the entry that `tx` refers to.
        std::string carried = tx.nonce;
        forget(branch);
        reg.pending.clear();
        if (status < 300) {
            // Starts the refresh clock. With the list of answered nonces emptied as well, later
            // challenges get the full number of attempts again.
            reg.accepted = std::chrono::steady_clock::now();
            reg.auth.answered.clear();
            SipEvent e = answerEvent(SipEventType::RegistrationSuccess, &response, "REGISTER");
            e.registrationId = reg.id;
            push(std::move(e));
            return;
        }
        SipEvent e = answerEvent(SipEventType::RegistrationFailure, &response, "REGISTER");
        e.registrationId = reg.id;
        Pending extra;
        // A challenge that may be answered travels with the event, and the new REGISTER goes out
        // only when the consumer calls defaultAction. Otherwise the stored credentials are
        // dropped, so the next REGISTER goes without them.
        if (status == 401 || status == 407) {
            auto action = challengeAction(response, reg.auth, carried);
            if (action) {
                action->what = Action::What::RegisterChallenge;
                action->id = reg.id;
                e.challengeAnswerable = true;
                extra.action = std::move(action);
            } else {
                // Credentials refused for a nonce already answered: a refusal, never a loop.
                reg.auth.known = false;
            }
        }
        push(std::move(e), std::move(extra));
    }

    // An action answering this challenge, or null when it must not be answered: no challenge we
    // can read, a nonce answered already (the credentials were refused), too many nonces.
    std::unique_ptr<Action> challengeAction(const SipMessage& response, const Auth& auth,
                                            const std::string& carried) {
        // 407 comes from a proxy and 401 from the server itself; each has its own challenge
        // header, and the reply must use the matching credentials header.
        bool proxy = response.status() == 407;
        DigestChallenge challenge;
        if (!sipcore::parseChallenge(
                response.header(proxy ? "proxy-authenticate" : "www-authenticate"), challenge))
            return nullptr;
        // A first 401 with nonce A is answered. Another with A is refused, because the credentials
        // failed; one with a new nonce B is answered. With five nonces in the set, a sixth is
        // refused too.
        if (challenge.nonce == carried || auth.answered.count(challenge.nonce) ||
            auth.answered.size() >= kMaxAnsweredNonces)
            return nullptr;
        if (credUser.empty() && credPassword.empty()) return nullptr;
        auto action = std::make_unique<Action>();
        action->status = response.status();
        action->challenge = challenge;
        action->proxy = proxy;
        return action;
    }

    // The count restarts because it belongs to the nonce. Entering the nonce as answered is what
    // makes challengeAction refuse the same challenge next time.
    static void adopt(Auth& auth, const Action& a) {
        auth.known = true;
        auth.proxy = a.proxy;
        auth.challenge = a.challenge;
        auth.count = 0;
        auth.answered.insert(a.challenge.nonce);
    }

    // ---------------------------------------------------------------------------------------
    // Calls.

    Call* findCall(int id) {
        // The pointer survives the adding and removing of other calls, since std::map does not
        // move its entries, but releaseCall of this id ends it.
        auto it = calls.find(id);
        return it == calls.end() ? nullptr : &it->second;
    }

    // Dialog numbers start at 1. Without the check, 0 would match the first call that has no
    // dialog yet.
    Call* findCallByDialogId(int dialogId) {
        if (dialogId <= 0) return nullptr;
        for (auto& [id, c] : calls)
            if (c.dialogId == dialogId) return &c;
        return nullptr;
    }

    // The call whose dialog this request belongs to (its To tag is ours, its From tag theirs).
    Call* callOfRequest(const SipMessage& m) {
        // Seen from the far end the tags swap places: our From tag comes back as its To tag. Calls
        // without a remote tag are left out, so a request lacking a From tag cannot match one of
        // them.
        std::string callId = m.callId();
        std::string ours = m.toTag();
        std::string theirs = m.fromTag();
        for (auto& [id, c] : calls)
            if (c.callId == callId && c.fromTag == ours && !c.toTag.empty() && c.toTag == theirs)
                return &c;
        return nullptr;
    }

    // Expects plain URIs, as sendInvite adds the angle brackets. Returns -1 when one does not
    // parse, `from` has no user, or there is no connection.
    int invite(const std::string& to, const std::string& from, const std::string& subject,
               const std::string& body, const std::string& contentType) {
        sipcore::SipUri t, f;
        if (!sipcore::parseSipUri(to, t) || !sipcore::parseSipUri(from, f) || f.user.empty())
            return -1;
        Call c;
        c.id = nextCallId++;
        c.callId = sipcore::randomToken(24);
        c.fromTag = sipcore::randomToken(10);
        c.from = from;
        c.to = to;
        c.target = to;
        c.subject = subject;
        c.body = body;
        c.contentType = contentType;
        // Number of the first INVITE; a retry goes out with 21, the next with 22.
        c.cseq = 20;
        int id = c.id;
        calls.emplace(id, std::move(c));
        liveCallCount = static_cast<int>(calls.size());
        // The call is removed without a CallReleased event, since the caller learns of the failure
        // from -1 and never had an id to match an event with.
        if (!sendInvite(calls[id])) {
            calls.erase(id);
            liveCallCount = static_cast<int>(calls.size());
            return -1;
        }
        return id;
    }

    // Serves the first INVITE and the retries. What earlier answers brought (tag, routes, remote
    // target, dialog number) is cleared, because the new INVITE sets up a dialog of its own.
    bool sendInvite(Call& c) {
        if (!ensureFlow()) return false;
        // The new branch also separates the attempts: late answers to the previous INVITE no
        // longer match inviteBranch.
        c.inviteBranch = sipcore::newBranch();
        c.provisional = false;
        c.cancelPending = false;
        c.confirmed = false;
        c.toTag.clear();
        c.routeSet.clear();
        c.remoteTarget.clear();
        c.dialogId = 0;
        sipcore::MessageText m =
            request("INVITE", c.target, c.inviteBranch, "<" + c.from + ">;tag=" + c.fromTag,
                    "<" + c.to + ">", c.callId, c.cseq);
        m.header("Contact", contactFor(userOf(c.from)));
        if (!c.subject.empty()) m.header("Subject", c.subject);
        m.lines(c.extraHeaders);
        std::string nonce;
        // The digest is computed over c.target, the same URI the request line uses; after a
        // redirect that is the new address.
        credentials(m, c.auth, "INVITE", c.target, nonce);
        std::string text = finish(m, c.body, c.contentType);
        c.nextCseq = c.cseq + 1;
        return sendRequest(c.inviteBranch, text, TxKind::Invite, c.id, "INVITE", c.cseq, nonce);
    }

    // Ends a call in one place: its transactions, its entry, the count, then the event. References
    // and pointers to the Call are dead afterwards, so callers that still need the id copy it
    // first.
    void releaseCall(int id) {
        auto it = calls.find(id);
        if (it == calls.end()) return;
        std::vector<std::string> owned;
        // Calls and registrations are both numbered from 1. Without the check on the kind,
        // releasing call 1 would also drop the REGISTER in flight for registration 1.
        for (auto& [branch, tx] : clientTxs)
            if (tx.owner == id && tx.kind != TxKind::Register) owned.push_back(branch);
        for (const std::string& branch : owned) forget(branch);
        calls.erase(it);
        liveCallCount = static_cast<int>(calls.size());
        // Pushed after the call is gone, so whoever receives it finds liveCalls already lowered.
        SipEvent e;
        e.type = SipEventType::CallReleased;
        e.callId = id;
        push(std::move(e));
    }

    // The dialog of this answer, numbered once it knows the far end's tag; the route set and
    // the remote target come from the answer that has them (RFC 3261 12.1.2: the Record-Route
    // values in reverse order, the Contact's URI unchanged).
    int takeDialog(Call& c, const SipMessage& response, bool final) {
        // An answer without a To tag, typically 100, creates no dialog; 0 is returned and the call
        // stays as it was.
        std::string tag = response.toTag();
        if (tag.empty()) return 0;
        // A later answer with another tag replaces the stored one, but the dialog number stays, so
        // a consumer keeps using the number it knows.
        if (c.toTag != tag) c.toTag = tag;
        if (c.dialogId == 0) c.dialogId = nextDialogId++;
        std::vector<std::string> routes = response.headerValues("record-route");
        // A 2xx settles the route set, even to an empty one; other answers only fill a set that is
        // still empty. Record-Route a, b becomes the route set b, a.
        if (final || c.routeSet.empty()) {
            c.routeSet.assign(routes.rbegin(), routes.rend());
        }
        std::vector<std::string> contacts = response.headerValues("contact");
        if (!contacts.empty()) {
            std::string target = uriOf(contacts.front());
            if (!target.empty()) c.remoteTarget = target;
        }
        return c.dialogId;
    }

    // The Request-URI and Route lines of a request inside the dialog: loose routing keeps the
    // remote target as the Request-URI; a strict first route takes its place (RFC 3261 12.2.1.1).
    void dialogTarget(const Call& c, std::string& requestUri, std::string& routeLines) const {
        // Until an answer has brought a Contact, the INVITE's own target stands in for it.
        std::string target = c.remoteTarget.empty() ? c.target : c.remoteTarget;
        requestUri = target;
        routeLines.clear();
        std::vector<std::string> routes = c.routeSet;
        if (!routes.empty()) {
            sipcore::NameAddr first;
            sipcore::SipUri firstUri;
            // False when the first route cannot be parsed. The list is then sent unchanged, as
            // with loose routing.
            bool loose = sipcore::parseNameAddr(routes.front(), first) &&
                         sipcore::parseSipUri(first.uri, firstUri);
            bool lr = false;
            if (loose) sipcore::paramValue(firstUri.params, "lr", &lr);
            // For the routes <sip:p1>, <sip:p2;lr> and the target sip:x, p1 has no lr. The
            // Request-URI becomes sip:p1 and the Route lines are <sip:p2;lr> and <sip:x>, so the
            // real target travels last.
            if (!lr && loose) {
                requestUri = std::string(first.uri);
                routes.erase(routes.begin());
                routes.push_back("<" + target + ">");
            }
        }
        for (const std::string& r : routes) routeLines += "Route: " + r + "\r\n";
    }

    // The caller supplies the CSeq because an ACK repeats the INVITE's number, while other
    // requests take a new one from nextCseq.
    sipcore::MessageText dialogRequest(const Call& c, const std::string& method, std::uint32_t cseq,
                                       const std::string& branch) const {
        std::string requestUri, routes;
        dialogTarget(c, requestUri, routes);
        return request(method, requestUri, branch, "<" + c.from + ">;tag=" + c.fromTag,
                       "<" + c.to + ">;tag=" + c.toTag, c.callId, cseq, routes);
    }

    void sendAck2xx(Call& c) {
        // The ACK of a 2xx is a request of its own: new branch, the INVITE's CSeq, and the
        // dialog's route. takeDialog must have read the answer first, as tag and target come from
        // there.
        if (!ensureFlow()) return;
        std::string branch = sipcore::newBranch();
        sipcore::MessageText m = dialogRequest(c, "ACK", c.cseq, branch);
        sendRequest(branch, finish(m), TxKind::Ack, c.id, "ACK", c.cseq, {});
    }

    // The INVITE's own transaction: an ACK of a failure answer (with the answer's To) and a
    // CANCEL share its branch and Request-URI. They need no transaction of ours.
    void sendInInviteTransaction(Call& c, const std::string& method, const std::string& to) {
        // Opens no new flow, since the INVITE's transaction belongs to the connection it went out
        // on. It has to run before sendInvite replaces the branch and target.
        if (!flow || !flow->isOpen()) return;
        sipcore::MessageText m = request(method, c.target, c.inviteBranch,
                                         "<" + c.from + ">;tag=" + c.fromTag, to, c.callId, c.cseq);
        flow->send(finish(m));
    }

    void sendAckNon2xx(Call& c, const SipMessage& response) {
        sendInInviteTransaction(c, "ACK", response.to());
    }

    // The To goes without a tag, as in the INVITE being cancelled.
    void sendCancel(Call& c) { sendInInviteTransaction(c, "CANCEL", "<" + c.to + ">"); }

    // The call lives until the BYE has a final answer or its transaction fails; either way it is
    // released then. Without a connection there is nothing to wait for, so it is released at once.
    void sendBye(Call& c) {
        if (!ensureFlow()) {
            releaseCall(c.id);
            return;
        }
        std::string branch = sipcore::newBranch();
        std::uint32_t cseq = c.nextCseq++;
        sipcore::MessageText m = dialogRequest(c, "BYE", cseq, branch);
        sendRequest(branch, finish(m), TxKind::InDialog, c.id, "BYE", cseq, {});
    }

    // Picks the way out by how far the call has come. It returns true for a call that is already
    // ending and sends nothing twice.
    bool terminateCall(int callId) {
        Call* c = findCall(callId);
        if (!c) return false;
        if (c->ending) return true;
        c->ending = true;
        // Tested before `provisional`, which stays set after the call is answered; the other order
        // would send a CANCEL for an established call.
        if (c->confirmed) {
            sendBye(*c);
        } else if (c->provisional) {
            sendCancel(*c);
        } else {
            // onInviteAnswer completes this: the first 1xx sends the CANCEL, and a 2xx arriving
            // straight away is acknowledged and followed by a BYE.
            c->cancelPending = true;  // a CANCEL may only follow a provisional answer
        }
        return true;
    }

    // Works as soon as an answer has brought a tag, before the call is answered too. It fails for
    // an unknown dialog, a call that is ending, or a missing connection.
    bool sendInDialog(int dialogId, const std::string& method, const std::string& body,
                      const std::string& contentType) {
        Call* c = findCallByDialogId(dialogId);
        if (!c || c->toTag.empty() || c->ending || !ensureFlow()) return false;
        std::string branch = sipcore::newBranch();
        std::uint32_t cseq = c->nextCseq++;
        sipcore::MessageText m = dialogRequest(*c, method, cseq, branch);
        bool sent = sendRequest(branch, finish(m, body, contentType), TxKind::InDialog, c->id,
                                method, cseq, {});
        // Body and type are kept so that onInDialogAnswer can repeat the request after a
        // challenge. The entry is looked up again because a send that failed at once has already
        // removed it.
        auto tx = clientTxs.find(branch);
        if (tx != clientTxs.end()) {
            tx->second.body = body;
            tx->second.contentType = contentType;
        }
        return sent;
    }

    // A 1xx updates the call and is reported. A 2xx is acknowledged and either reported or ended
    // with a BYE. Anything else is acknowledged and reported, with a retry on offer where one is
    // possible.
    void onInviteAnswer(const std::string& branch, ClientTx& tx, const SipMessage& response) {
        Call* c = findCall(tx.owner);
        int status = response.status();
        if (!c || c->inviteBranch != branch) {
            // An INVITE replaced by a retry: the call goes on with the newer one.
            if (status >= 200) forget(branch);
            return;
        }
        // Comes first because the ACK, BYE and CANCEL below and the event's dialog number depend
        // on what it stores.
        int dialogId = takeDialog(*c, response, status >= 200 && status < 300);
        if (status < 200) {
            c->provisional = true;
            if (c->cancelPending) {
                // The call was ended before any answer came; now that a provisional one is here,
                // the CANCEL may go.
                c->cancelPending = false;
                sendCancel(*c);
            }
            // 100 to 179 count as proceeding and 180 to 199 as ringing, so a 183 is reported as
            // ringing.
            SipEvent e =
                answerEvent(status < 180 ? SipEventType::CallProceeding : SipEventType::CallRinging,
                            &response, "INVITE");
            e.callId = c->id;
            e.dialogId = dialogId;
            push(std::move(e));
            return;
        }
        // Copied before forget erases the entry `tx` refers to; challengeAction needs it below.
        std::string carried = tx.nonce;
        forget(branch);
        if (status < 300) {
            bool repeated = c->confirmed;
            c->confirmed = true;
            // Goes out even when our side has ended the call already: the 2xx has to be
            // acknowledged before the BYE.
            sendAck2xx(*c);
            if (repeated) return;
            if (c->ending) {
                // Ended by our side before the answer: leave at once.
                c->cancelPending = false;
                sendBye(*c);
                return;
            }
            SipEvent e = answerEvent(SipEventType::CallAnswered, &response, "INVITE");
            e.callId = c->id;
            e.dialogId = dialogId;
            push(std::move(e));
            return;
        }
        // Sent before any retry, while inviteBranch and the target still belong to the INVITE that
        // failed.
        sendAckNon2xx(*c, response);
        SipEventType type = status < 400   ? SipEventType::CallRedirected
                            : status < 500 ? SipEventType::CallRequestFailure
                            : status < 600 ? SipEventType::CallServerFailure
                                           : SipEventType::CallGlobalFailure;
        SipEvent e = answerEvent(type, &response, "INVITE");
        e.callId = c->id;
        e.dialogId = dialogId;
        std::unique_ptr<Action> action;
        // A call that is being ended is not retried. Challenges, redirects and 422 answers share
        // one limit of five, so a mixture of them cannot go on forever.
        if (!c->ending && c->retries < kMaxCallRetries) {
            if (status == 401 || status == 407) {
                action = challengeAction(response, c->auth, carried);
                e.challengeAnswerable = action != nullptr;
            } else if (status >= 300 && status < 400) {
                std::vector<std::string> contacts = response.headerValues("contact");
                // Only the first Contact of a redirect is tried. If it cannot be parsed, no action
                // is offered and the call ends.
                std::string target = contacts.empty() ? "" : uriOf(contacts.front());
                sipcore::SipUri u;
                if (sipcore::parseSipUri(target, u)) {
                    action = std::make_unique<Action>();
                    action->contact = target;
                }
            } else if (status == 422) {
                // A missing or unreadable Min-SE gives 0, which offers no retry.
                int seconds = std::atoi(response.header("min-se").c_str());
                if (seconds > 0) {
                    action = std::make_unique<Action>();
                    action->minSe = seconds;
                }
            }
        }
        int id = c->id;
        // With an action the call stays until the consumer has dealt with the event; without one
        // it is released right behind the event.
        if (action) {
            action->what = Action::What::InviteRetry;
            action->id = id;
            action->status = status;
            action->branch = branch;
            Pending extra;
            extra.action = std::move(action);
            extra.releaseCallIfUnused = id;
            push(std::move(e), std::move(extra));
        } else {
            push(std::move(e));
            releaseCall(id);
        }
    }

    void onInDialogAnswer(const std::string& branch, ClientTx& tx, const SipMessage& response) {
        int status = response.status();
        if (status < 200) return;
        // These are copied because forget destroys the entry they come from, and the repeated
        // request needs the method, body and content type.
        std::string method = tx.method;
        int owner = tx.owner;
        std::string carried = tx.nonce;
        std::string body = tx.body, contentType = tx.contentType;
        forget(branch);
        Call* c = findCall(owner);
        // A proxy may challenge requests inside the dialog too: answered once per nonce.
        if (c && (status == 401 || status == 407)) {
            // Unlike a challenged REGISTER or INVITE, this one is answered here without asking the
            // consumer.
            std::unique_ptr<Action> a = challengeAction(response, c->auth, carried);
            if (a) {
                adopt(c->auth, *a);
                std::string branch = sipcore::newBranch();
                // The repeat is a new request to the server, so it takes the next CSeq and a fresh
                // branch.
                std::uint32_t cseq = c->nextCseq++;
                std::string requestUri, routes;
                // Computed here as well because the digest needs the final Request-URI, which a
                // strict first route can change.
                dialogTarget(*c, requestUri, routes);
                sipcore::MessageText m = dialogRequest(*c, method, cseq, branch);
                std::string nonce;
                credentials(m, c->auth, method, requestUri, nonce);
                if (ensureFlow()) {
                    sendRequest(branch, finish(m, body, contentType), TxKind::InDialog, owner,
                                method, cseq, nonce);
                    // No event for the challenge itself: the consumer hears only how the repeated
                    // request ends.
                    return;
                }
            }
        }
        SipEvent e = answerEvent(SipEventType::CallMessageAnswered, &response, method.c_str());
        e.callId = owner;
        e.dialogId = c ? c->dialogId : 0;
        push(std::move(e));
        // Whatever the final status, our side has left the call, so it is released.
        if (method == "BYE") releaseCall(owner);
    }

    // Runs the follow-up prepared for an event, at most once. False means nothing is under way: no
    // action, one already used, or a call that has ended or moved on to a newer INVITE.
    bool defaultAction(std::uint64_t sequence) {
        auto it = pending.find(sequence);
        if (it == pending.end() || !it->second.action || it->second.action->used) return false;
        Action& a = *it->second.action;
        if (a.what == Action::What::RegisterChallenge) {
            auto r = registrations.find(a.id);
            if (r == registrations.end()) return false;
            a.used = true;
            adopt(r->second.auth, a);
            return sendRegister(a.id);
        }
        Call* c = findCall(a.id);
        if (!c || c->ending || c->inviteBranch != a.branch) return false;
        // Raised before the test, so the fifth retry still passes and a sixth does not.
        if (++c->retries > kMaxCallRetries) return false;
        if (a.status == 401 || a.status == 407) {
            adopt(c->auth, a);
        } else if (!a.contact.empty()) {
            c->target = a.contact;
            // The credentials answered a challenge met at the old address, so the new target
            // starts without them and with an empty list of answered nonces.
            c->auth = Auth();
        } else if (a.minSe > 0) {
            std::string n = std::to_string(a.minSe);
            // Stored in the call, so later retries carry it too. A 422 with Min-SE 1800 gives
            // "Session-Expires: 1800" and "Min-SE: 1800".
            c->extraHeaders =
                "Session-Expires: " + n + "\r\nMin-SE: " + n + "\r\nSupported: timer\r\n";
        } else {
            return false;
        }
        a.used = true;
        // A repeated INVITE keeps the Call-ID and needs a higher CSeq, here 20 to 21.
        ++c->cseq;
        if (!sendInvite(*c)) {
            // Released here because the action is marked used, and releaseEvent would then leave
            // the call alone.
            releaseCall(c->id);
            return false;
        }
        return true;
    }

    // ---------------------------------------------------------------------------------------
    // Transactions.

    void forget(const std::string& branch) { clientTxs.erase(branch); }

    // No answer in time, or the flow it went on failed.
    void transactionFailed(const std::string& branch) {
        // A timeout and a lost flow both lead here, and releasing a call can remove branches
        // before their turn, so an unknown branch is normal.
        auto it = clientTxs.find(branch);
        if (it == clientTxs.end()) return;
        TxKind kind = it->second.kind;
        int owner = it->second.owner;
        std::string method = it->second.method;
        clientTxs.erase(it);
        switch (kind) {
            case TxKind::Register: {
                auto r = registrations.find(owner);
                // A superseded REGISTER fails silently; only the newest one is reported.
                if (r == registrations.end() || r->second.pending != branch) return;
                r->second.pending.clear();
                registrationFailed(owner, nullptr);
                return;
            }
            case TxKind::Invite: {
                Call* c = findCall(owner);
                if (!c || c->inviteBranch != branch) return;
                // Stands for both a timeout and a connection that failed under the INVITE. The
                // release follows, so CallNoAnswer comes before CallReleased.
                SipEvent e = answerEvent(SipEventType::CallNoAnswer, nullptr, "INVITE");
                e.callId = c->id;
                e.dialogId = c->dialogId;
                push(std::move(e));
                releaseCall(owner);
                return;
            }
            case TxKind::InDialog:
                // A BYE without an answer still ends the call on our side. Other methods leave the
                // call as it is.
                if (method == "BYE") releaseCall(owner);
                return;
            default:
                return;
        }
    }

    void onMessage(std::unique_ptr<SipMessage> m) {
        if (m->isRequest()) {
            onRequest(*m);
            return;
        }
        // Held here as a copy: the handlers pass it to forget and go on using it after the entry
        // is erased.
        std::string branch = m->viaBranch();
        auto it = clientTxs.find(branch);
        // The method is compared because a CANCEL shares the INVITE's branch; otherwise the 200 to
        // a CANCEL would pass for an answer to the call. Answers to unknown branches are dropped.
        if (it == clientTxs.end() || it->second.method != m->method()) return;
        switch (it->second.kind) {
            case TxKind::Register:
                onRegisterAnswer(branch, it->second, *m);
                break;
            case TxKind::Invite:
                onInviteAnswer(branch, it->second, *m);
                break;
            case TxKind::InDialog:
                onInDialogAnswer(branch, it->second, *m);
                break;
            default:
                if (m->status() >= 200) forget(branch);
                break;
        }
    }

    // ---------------------------------------------------------------------------------------
    // Requests from the server.

    int addServerTx(const SipMessage& request, int defaultStatus) {
        // Keeps just what an answer needs, since the message itself is gone by the time a consumer
        // replies.
        ServerTx tx;
        tx.flow = flow ? flow->id() : 0;
        tx.head = sipcore::headOf(request);
        tx.invite = request.method() == "INVITE";
        tx.defaultStatus = defaultStatus;
        int id = nextServerTxId++;
        serverTxs.emplace(id, std::move(tx));
        serverTxCount = static_cast<int>(serverTxs.size());
        return id;
    }

    // Answers a request at once, keeping nothing.
    void answerNow(const SipMessage& request, int status) {
        if (!flow || !flow->isOpen()) return;
        flow->send(sipcore::responseText(sipcore::headOf(request), status, sipcore::randomToken(10),
                                         userAgentLine()));
    }

    // A complete header line with its line end, because it is joined to other raw header text;
    // empty when no user agent is set.
    std::string userAgentLine() const {
        return userAgent.empty() ? std::string() : "User-Agent: " + userAgent + "\r\n";
    }

    // False when the id is unknown or answered already, when the request's connection has gone, or
    // when the send fails.
    bool answerInternal(int id, int status, const std::string& body,
                        const std::string& contentType) {
        auto it = serverTxs.find(id);
        if (it == serverTxs.end()) return false;
        // Removed before sending, so a request gets at most one answer even if the event's release
        // follows with the default.
        ServerTx tx = std::move(it->second);
        serverTxs.erase(it);
        serverTxCount = static_cast<int>(serverTxs.size());
        if (status == 0) status = tx.defaultStatus;
        if (!flow || flow->id() != tx.flow) return false;  // the flow it came on is gone
        std::string extra;
        // A 2xx to an INVITE has to carry a Contact for later requests in the dialog; the user
        // part is the one the server addressed in To.
        if (status >= 200 && status < 300 && tx.invite)
            extra = "Contact: " + contactFor(userOf(tx.head.to)) + "\r\n";
        return flow->send(sipcore::responseText(tx.head, status, sipcore::randomToken(10),
                                                extra + userAgentLine(), body, contentType));
    }

    // Fills what the request events have in common. The caller adds the call and dialog numbers
    // and, where an answer is awaited, the transaction id.
    SipEvent requestEvent(SipEventType type, const SipMessage& request) {
        SipEvent e;
        e.type = type;
        e.isRequest = true;
        e.method = request.method();
        fillFromMessage(e, request);
        e.fromServer = true;  // the flow to the server is the only way in
        e.sourceAddress = server.address;
        e.sourcePort = server.port;
        e.requestUser = userOf(request.requestUri());
        e.toUser = userOf(request.to());
        return e;
    }

    // Sorts the server's requests into those answered here at once, those kept until a consumer
    // answers, and those that get no answer.
    void onRequest(const SipMessage& request) {
        std::string method = request.method();
        // Handled before everything else because an ACK must not be answered. One that fits no
        // call is dropped.
        if (method == "ACK") {
            if (Call* c = callOfRequest(request)) {
                SipEvent e = requestEvent(SipEventType::CallAck, request);
                e.isRequest = false;
                e.callId = c->id;
                e.dialogId = c->dialogId;
                push(std::move(e));
            }
            return;
        }
        Call* call = callOfRequest(request);
        if (method == "INVITE") {
            if (call) {
                SipEvent e = requestEvent(SipEventType::CallReinvite, request);
                e.callId = call->id;
                e.dialogId = call->dialogId;
                Pending extra;
                // The consumer replies by passing this id to answer. If it lets the event go
                // instead, the server gets 500 and is not left waiting.
                extra.serverTx = addServerTx(request, 500);
                e.transactionId = extra.serverTx;
                push(std::move(e), std::move(extra));
                return;
            }
            // This phone only places calls. The caller gets a final answer at once, so no
            // transaction waits for anybody.
            answerNow(request, 480);
            // For information only: the caller already has its 480, so the event carries no
            // transaction id.
            push(requestEvent(SipEventType::CallInvite, request));
            return;
        }
        if (method == "BYE") {
            if (!call) {
                answerNow(request, 481);
                return;
            }
            // The answer goes out before the call is torn down. The id is copied below because
            // releaseCall destroys the Call.
            answerNow(request, 200);
            int id = call->id;
            SipEvent e = requestEvent(SipEventType::CallClosed, request);
            e.callId = id;
            e.dialogId = call->dialogId;
            push(std::move(e));
            releaseCall(id);
            return;
        }
        if (method == "CANCEL") {
            // Only an incoming INVITE can be cancelled, and it was declined already.
            answerNow(request, 481);
            return;
        }
        // Answered without an event, inside a dialog or outside, so consumers do not see these
        // requests.
        if (method == "OPTIONS") {
            answerNow(request, 200);
            return;
        }
        // Requests that fit a dialog go to the consumers of calls, the others to those of
        // messages.
        SipEvent e =
            requestEvent(call ? SipEventType::CallMessageNew : SipEventType::MessageNew, request);
        if (call) {
            e.callId = call->id;
            e.dialogId = call->dialogId;
        }
        if (method == "INFO" || method == "MESSAGE") {
            // Never answered by this phone; nothing is kept for them either.
            push(std::move(e));
            return;
        }
        Pending extra;
        // A NOTIFY nobody handles is told that its subscription does not exist (481); other
        // methods are refused as not allowed (405).
        extra.serverTx = addServerTx(request, method == "NOTIFY" ? 481 : 405);
        e.transactionId = extra.serverTx;
        push(std::move(e), std::move(extra));
    }
};

// ---------------------------------------------------------------------------------------------

SipStack::SipStack() : core_(std::make_shared<Core>()) {}

// Ends the stack thread before core_ is released. Events that consumers still hold refer to the
// Core weakly, so their tickets do nothing afterwards.
SipStack::~SipStack() {
    core_->stop();
}

// Takes a dotted IPv4 address, not a host name, and a port from 1 to 65535; anything else returns
// false before the loop starts. No connection is made here, the first request opens it.
bool SipStack::start(const std::string& serverHost, int serverPort) {
    in_addr probe{};
    if (inet_pton(AF_INET, serverHost.c_str(), &probe) != 1 || serverPort <= 0 ||
        serverPort > 65535)
        return false;
    core_->server = Endpoint{serverHost, serverPort};
    {
        std::lock_guard lock(core_->uaMutex);
        core_->userAgent = core_->sharedUserAgent;
    }
    Core* core = core_.get();
    // The plain pointer holds because the destructor stops the loop while core_ still owns the
    // Core.
    return core_->loop.start([] { return true; }, [core] { core->teardown(); });
}

bool SipStack::started() const {
    return core_->loop.running();
}

// Stored twice: the shared copy serves a later start, and the stack thread's copy, with the open
// connection, takes effect now.
void SipStack::setUserAgent(const std::string& userAgent) {
    {
        std::lock_guard lock(core_->uaMutex);
        core_->sharedUserAgent = userAgent;
    }
    Core* core = core_.get();
    core_->loop.runSync([core, userAgent] {
        core->userAgent = userAgent;
        if (core->flow) core->flow->setUserAgent(userAgent);
    });
}

// Prefers the address of the last opened flow and otherwise asks the kernel which one it would use
// toward the server.
std::string SipStack::localAddress() const {
    {
        std::lock_guard lock(core_->flowMutex);
        if (!core_->flowLocal.address.empty()) return core_->flowLocal.address;
    }
    return localAddressToward(core_->server.address, core_->server.port);
}

int SipStack::flowPort() const {
    std::lock_guard lock(core_->flowMutex);
    return core_->flowLocal.port;
}

// An established connection takes the new values at once; one still connecting picks them up from
// its established handler.
void SipStack::setKeepAlive(unsigned intervalMs, unsigned pongTimeoutMs) {
    Core* core = core_.get();
    core_->loop.runSync([core, intervalMs, pongTimeoutMs] {
        core->keepAliveMs = intervalMs;
        core->pongTimeoutMs = pongTimeoutMs;
        if (core->flow && core->flow->established()) core->startKeepAlive();
    });
}

// Empty when the host is not a dotted IPv4 address or there is no route. ensureFlow reads that as
// "unknown" and keeps its connection.
std::string SipStack::localAddressToward(const std::string& host, int port) {
    // A UDP socket "connected" to the server sends nothing; it only asks the kernel for the route.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Nothing is sent to the port, so another number will do when the caller has none.
    to.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 5566));
    std::string result;
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // Connecting made the kernel choose a source address for this route; reading it back is
        // the whole purpose of the socket.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            result = text;
        }
    }
    ::close(fd);
    return result;
}

// The digest is computed with `authId` as its user name.
void SipStack::setCredentials(const std::string& user, const std::string& authId,
                              const std::string& password) {
    Core* core = core_.get();
    core_->loop.runSync([&] {
        // Setting the same values again keeps the accepted nonces, so the next REGISTER can still
        // go out with credentials. Calls in progress keep their own Auth.
        if (core->credUser != authId || core->credPassword != password) {
            // New credentials: what the server accepted before no longer stands for them.
            for (auto& [id, reg] : core->registrations) reg.auth = Core::Auth();
        }
        (void)user;
        core->credUser = authId;
        core->credAuthId = authId;
        core->credPassword = password;
    });
}

int SipStack::buildRegister(const std::string& addressOfRecord, const std::string& registrar,
                            int expires) {
    int id = -1;
    Core* core = core_.get();
    // Capturing by reference works because runSync waits for the closure. Should it not run, `id`
    // keeps its -1; the wrappers below follow the same pattern.
    core_->loop.runSync([&] { id = core->buildRegister(addressOfRecord, registrar, expires); });
    return id;
}

void SipStack::refreshDueRegistrations() {
    Core* core = core_.get();
    core_->loop.runSync([core] { core->refreshDueRegistrations(); });
}

bool SipStack::sendRegister(int registrationId) {
    bool ok = false;
    Core* core = core_.get();
    core_->loop.runSync([&] { ok = core->sendRegister(registrationId); });
    return ok;
}

int SipStack::invite(const std::string& to, const std::string& from, const std::string& subject,
                     const std::string& body, const std::string& contentType) {
    int id = -1;
    Core* core = core_.get();
    core_->loop.runSync([&] { id = core->invite(to, from, subject, body, contentType); });
    return id;
}

// The dialog id is ignored, since the call's own state decides between CANCEL, BYE and waiting.
bool SipStack::terminateCall(int callId, int /*dialogId*/) {
    bool ok = false;
    Core* core = core_.get();
    core_->loop.runSync([&] { ok = core->terminateCall(callId); });
    return ok;
}

// Sends nothing: the ACK went out when the 2xx arrived. The result says whether the dialog belongs
// to a call that was answered.
bool SipStack::sendAck(int dialogId) {
    bool ok = false;
    Core* core = core_.get();
    core_->loop.runSync([&] {
        Core::Call* c = core->findCallByDialogId(dialogId);
        ok = c && c->confirmed;
    });
    return ok;
}

bool SipStack::sendInDialog(int dialogId, const std::string& method, const std::string& body,
                            const std::string& contentType) {
    bool ok = false;
    Core* core = core_.get();
    core_->loop.runSync([&] { ok = core->sendInDialog(dialogId, method, body, contentType); });
    return ok;
}

// Passing status 0 sends the default chosen when the request arrived.
bool SipStack::answer(int transactionId, int status, const std::string& body,
                      const std::string& contentType) {
    bool ok = false;
    Core* core = core_.get();
    core_->loop.runSync(
        [&] { ok = core->answerInternal(transactionId, status, body, contentType); });
    return ok;
}

// Uses only the sequence, but the caller has to hold the event until this returns: when its last
// copy goes, the action is discarded with it.
bool SipStack::defaultAction(const SipEvent& event) {
    bool ok = false;
    Core* core = core_.get();
    std::uint64_t sequence = event.sequence;
    core_->loop.runSync([&] { ok = core->defaultAction(sequence); });
    return ok;
}

// The newest queue comes first for the categories in its mask, so opening one can take events away
// from an older consumer until it is closed.
int SipStack::openQueue(unsigned mask) {
    std::lock_guard lock(core_->queueMutex);
    Core::Queue q;
    q.id = core_->nextQueueId++;
    q.mask = mask;
    core_->queues.push_back(std::move(q));
    return core_->queues.back().id;
}

// Events not yet read pass to the newest remaining queue of their category, behind what waits
// there. Those nobody takes are destroyed, which settles them through their tickets.
void SipStack::closeQueue(int queue) {
    std::deque<SipEvent> orphans;
    {
        std::lock_guard lock(core_->queueMutex);
        auto& qs = core_->queues;
        auto it =
            std::find_if(qs.begin(), qs.end(), [&](const Core::Queue& q) { return q.id == queue; });
        if (it == qs.end()) return;
        orphans.swap(it->events);
        qs.erase(it);
        // Hand what was left to the next consumer of the same kind, if any.
        std::deque<SipEvent> unclaimed;
        for (SipEvent& e : orphans) {
            unsigned category = categoryOf(e.type);
            auto target = std::find_if(qs.rbegin(), qs.rend(),
                                       [&](const Core::Queue& q) { return q.mask & category; });
            if (target != qs.rend())
                target->events.push_back(std::move(e));
            else
                unclaimed.push_back(std::move(e));
        }
        orphans.swap(unclaimed);
    }
    // Wakes the consumers that inherited events, and a thread still waiting on the closed queue,
    // which then returns empty.
    core_->queueCv.notify_all();
    // `orphans` goes here, outside the lock: their requests get the default answers.
}

// Returns the oldest event of the queue, or nothing on timeout, interruption or a closed queue;
// the caller cannot tell these three apart from the result.
std::optional<SipEvent> SipStack::eventWait(int queue, std::chrono::milliseconds timeout,
                                            const std::function<bool()>& interrupted) {
    std::unique_lock lock(core_->queueMutex);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Called with queueMutex held, so the callback must not use openQueue, closeQueue or wake,
        // which take the same lock.
        if (interrupted && interrupted()) return std::nullopt;
        auto& qs = core_->queues;
        // Looked up anew in each round: the wait gives up the lock, and another thread may have
        // closed queues or moved them in the vector meanwhile.
        auto it =
            std::find_if(qs.begin(), qs.end(), [&](const Core::Queue& q) { return q.id == queue; });
        if (it == qs.end()) return std::nullopt;
        if (!it->events.empty()) {
            SipEvent e = std::move(it->events.front());
            it->events.pop_front();
            return e;
        }
        // The deadline was fixed at the start, so wake-ups meant for other queues do not lengthen
        // the wait.
        if (core_->queueCv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An event can arrive just as the time runs out; this last look returns it instead of
            // leaving it for the next call.
            auto again = std::find_if(qs.begin(), qs.end(),
                                      [&](const Core::Queue& q) { return q.id == queue; });
            if (again != qs.end() && !again->events.empty()) continue;
            return std::nullopt;
        }
    }
}

void SipStack::wake() {
    // Taking the lock orders this after any stop flag set before it: a wait that began earlier
    // is woken, one that begins later sees the flag.
    { std::lock_guard lock(core_->queueMutex); }
    core_->queueCv.notify_all();
}

// Reads a counter the stack thread keeps, so it does not have to wait for that thread.
int SipStack::liveCalls() const {
    return core_->liveCallCount;
}

int SipStack::pendingServerTransactions() const {
    return core_->serverTxCount;
}

// Counts connections opened since construction, including those that were never established, so
// reconnects show up as a rising number.
int SipStack::flowsOpened() const {
    return core_->flowCount;
}

}  // namespace tellaro
