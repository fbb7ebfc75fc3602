#include "phone/SipStack.h"

#include <bctoolbox/port.h>
#include <belle-sip/belle-sdp.h>
#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "phone/BelleLoop.h"
#include "phone/PhoneLog.h"

namespace tellaro {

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

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

using belle::drop;
using belle::keep;

}  // namespace

std::string SipEvent::header(std::string_view name) const {
    for (const SipHeader& h : headers)
        if (equalsNoCase(h.name, name)) return h.value;
    return {};
}

bool SipEvent::hasHeader(std::string_view name) const {
    for (const SipHeader& h : headers)
        if (equalsNoCase(h.name, name)) return true;
    return false;
}

bool parseSdpAudio(const std::string& body, SdpAudio& audio) {
    audio = SdpAudio();
    belle_sdp_session_description_t* sdp = keep(belle_sdp_session_description_parse(body.c_str()));
    if (!sdp) return false;
    const char* sessionAddress = nullptr;
    if (belle_sdp_connection_t* c = belle_sdp_session_description_get_connection(sdp))
        sessionAddress = belle_sdp_connection_get_address(c);
    for (belle_sip_list_t* it = belle_sdp_session_description_get_media_descriptions(sdp); it;
         it = it->next) {
        auto* md = static_cast<belle_sdp_media_description_t*>(it->data);
        belle_sdp_media_t* media = belle_sdp_media_description_get_media(md);
        const char* type = media ? belle_sdp_media_get_media_type(media) : nullptr;
        if (!type || std::strcmp(type, "audio") != 0) continue;
        const char* address = sessionAddress;
        if (belle_sdp_connection_t* c = belle_sdp_media_description_get_connection(md))
            address = belle_sdp_connection_get_address(c);
        audio.present = address != nullptr;
        audio.address = address ? address : "";
        audio.port = belle_sdp_media_get_media_port(media);
        for (belle_sip_list_t* f = belle_sdp_media_get_media_formats(media); f; f = f->next)
            audio.payloadTypes.push_back(BELLE_SIP_POINTER_TO_INT(f->data));
        if (audio.payloadTypes.empty()) audio.present = false;
        // Port 0 is a declined stream, and the parser passes on any number it reads: only a real
        // port can carry the stream (and the engine's RTCP port above it must not overflow).
        if (audio.port < 1 || audio.port > 65535) audio.present = false;
        break;
    }
    drop(sdp);
    return true;
}

// ---------------------------------------------------------------------------------------------

struct SipStack::Core : std::enable_shared_from_this<SipStack::Core> {
    enum class TxKind { Register, Invite, Cancel, Bye, InDialog };
    struct TxTag {
        TxKind kind;
        int id;  // registration or call
        bool finished = false;
    };
    struct Registration {
        int id = 0;
        std::string aor;
        std::string registrar;
        int expires = 0;
        std::string callId;
        std::string fromTag;
        unsigned cseq = 0;
        // When the server last accepted it (for the time-based refresh); none yet: unset.
        std::optional<std::chrono::steady_clock::time_point> accepted;
    };
    struct Call {
        int id = 0;
        belle_sip_client_transaction_t* invite = nullptr;  // the INVITE now in force
        belle_sip_dialog_t* dialog = nullptr;
        int dialogId = 0;
        bool provisional = false;    // a 1xx arrived for the INVITE in force
        bool cancelPending = false;  // ended before any 1xx: CANCEL waits for one
        bool ending = false;         // CANCEL or BYE sent or pending
        bool confirmed = false;      // a 2xx arrived
        bool acked = false;
        int retries = 0;  // authentication, redirection and interval retries together
    };
    struct ServerTx {
        belle_sip_server_transaction_t* tx = nullptr;
        int defaultStatus = 500;
    };
    struct Action {
        belle_sip_client_transaction_t* tx = nullptr;
        belle_sip_response_t* response = nullptr;
        TxKind kind = TxKind::Register;
        int id = 0;
        bool used = false;
    };
    struct Pending {
        int serverTx = 0;
        int releaseCallIfUnused = 0;
        std::unique_ptr<Action> action;
    };
    struct Queue {
        int id = 0;
        unsigned mask = 0;
        std::deque<SipEvent> events;
    };

    // Deleting an event's bookkeeping on the stack thread when its last copy goes.
    struct Ticket {
        std::weak_ptr<Core> core;
        std::uint64_t sequence = 0;
        ~Ticket() {
            if (auto c = core.lock()) {
                std::uint64_t seq = sequence;
                std::weak_ptr<Core> weak = c;
                c->post([weak, seq] {
                    if (auto c2 = weak.lock()) c2->releaseEvent(seq);
                });
            }
        }
    };

    // ---- stack-thread state ----
    belle::LoopThread sip;
    // Borrowed from `sip` while it runs.
    belle_sip_stack_t* stack = nullptr;
    belle_sip_provider_t* provider = nullptr;
    belle_sip_main_loop_t* loop = nullptr;
    belle_sip_listener_t* listener = nullptr;
    std::string userAgent;
    std::string credUser, credAuthId, credPassword;
    std::map<int, Registration> registrations;
    std::map<int, Call> calls;
    std::map<int, ServerTx> serverTxs;
    std::map<void*, TxTag> clientTxs;  // transaction -> what it belongs to (transaction ref'd)
    std::map<std::uint64_t, Pending> pending;
    int nextRegistrationId = 1, nextCallId = 1, nextDialogId = 1, nextServerTxId = 1;
    std::uint64_t nextSequence = 1;

    // ---- shared ----
    std::atomic<int> liveCallCount{0};
    std::atomic<int> serverTxCount{0};

    mutable std::mutex queueMutex;
    std::condition_variable queueCv;
    std::vector<Queue> queues;
    int nextQueueId = 1;

    std::mutex uaMutex;
    std::string sharedUserAgent;

    // ---------------------------------------------------------------------------------------
    // Running things on the stack thread.

    bool post(std::function<void()> job) { return sip.post(std::move(job)); }

    // Runs `fn` on the stack thread and waits for it. False when the stack does not run.
    bool runSync(const std::function<void()>& fn) { return sip.runSync(fn); }

    // ---------------------------------------------------------------------------------------
    // Start and stop.

    // On the stack thread, once it listens.
    void ready() {
        stack = sip.stack();
        provider = sip.provider();
        loop = sip.loop();
        belle_sip_listener_callbacks_t callbacks{};
        callbacks.process_dialog_terminated = nullptr;
        callbacks.process_io_error = &Core::onIoError;
        callbacks.process_request_event = &Core::onRequest;
        callbacks.process_response_event = &Core::onResponse;
        callbacks.process_timeout = &Core::onTimeout;
        callbacks.process_transaction_terminated = &Core::onTransactionTerminated;
        callbacks.process_auth_requested = &Core::onAuthRequested;
        listener = belle_sip_listener_create_from_callbacks(&callbacks, this);
        belle_sip_provider_add_sip_listener(provider, listener);
    }

    void teardown() {
        for (auto& [id, tx] : serverTxs) drop(tx.tx);
        serverTxs.clear();
        for (auto& [seq, p] : pending) {
            if (p.action) {
                drop(p.action->tx);
                drop(p.action->response);
            }
        }
        pending.clear();
        for (auto& [id, call] : calls) {
            drop(call.invite);
            drop(call.dialog);
        }
        calls.clear();
        for (auto& [tx, tag] : clientTxs) {
            auto* t = static_cast<belle_sip_transaction_t*>(tx);
            belle_sip_object_unref(t);
        }
        clientTxs.clear();
        belle_sip_provider_remove_sip_listener(provider, listener);
        drop(listener);
        stack = nullptr;
        provider = nullptr;
        loop = nullptr;
        liveCallCount = 0;
        serverTxCount = 0;
    }

    void stop() {
        sip.stop();
        std::lock_guard lock(queueMutex);
        queues.clear();
    }

    // ---------------------------------------------------------------------------------------
    // Events.

    void push(SipEvent event) { push(std::move(event), Pending()); }

    void push(SipEvent event, Pending extra) {
        event.sequence = nextSequence++;
        if (extra.serverTx || extra.action || extra.releaseCallIfUnused) {
            pending.emplace(event.sequence, std::move(extra));
            auto ticket = std::make_shared<Ticket>();
            ticket->core = weak_from_this();
            ticket->sequence = event.sequence;
            event.ticket = std::move(ticket);
        }
        phoneLog("sip event %s status=%d call=%d dialog=%d", sipEventName(event.type), event.status,
                 event.callId, event.dialogId);
        std::unique_lock lock(queueMutex);
        unsigned category = categoryOf(event.type);
        for (auto it = queues.rbegin(); it != queues.rend(); ++it) {
            if (it->mask & category) {
                it->events.push_back(std::move(event));
                lock.unlock();
                queueCv.notify_all();
                return;
            }
        }
        lock.unlock();
        // Nobody waits for it: the event goes now, and its ticket gives any request the default
        // answer.
    }

    void releaseEvent(std::uint64_t sequence) {
        auto it = pending.find(sequence);
        if (it == pending.end()) return;
        Pending p = std::move(it->second);
        pending.erase(it);
        if (p.serverTx) answerInternal(p.serverTx, 0, {}, {});
        bool used = p.action && p.action->used;
        if (p.action) {
            drop(p.action->tx);
            drop(p.action->response);
        }
        if (p.releaseCallIfUnused && !used) releaseCall(p.releaseCallIfUnused);
    }

    static void fillFromMessage(SipEvent& event, belle_sip_message_t* message) {
        belle_sip_list_t* all = belle_sip_message_get_all_headers(message);
        for (belle_sip_list_t* it = all; it; it = it->next) {
            auto* h = static_cast<belle_sip_header_t*>(it->data);
            const char* name = belle_sip_header_get_name(h);
            const char* value = belle_sip_header_get_unparsed_value(h);
            event.headers.push_back({name ? name : "", value ? value : ""});
        }
        belle_sip_list_free(all);
        event.contactCount = static_cast<int>(
            belle_sip_list_size(belle_sip_message_get_headers(message, "Contact")));
        size_t size = belle_sip_message_get_body_size(message);
        const char* body = belle_sip_message_get_body(message);
        if (body && size) event.body.assign(body, size);
        auto* type = belle_sip_message_get_header_by_type(message, belle_sip_header_content_type_t);
        if (type) {
            const char* t = belle_sip_header_content_type_get_type(type);
            const char* s = belle_sip_header_content_type_get_subtype(type);
            event.contentType = std::string(t ? t : "") + "/" + (s ? s : "");
        }
        if (!event.body.empty() && equalsNoCase(event.contentType, "application/sdp"))
            parseSdp(event);
    }

    static void parseSdp(SipEvent& event) { event.hasSdp = parseSdpAudio(event.body, event.audio); }

    static SipEvent answerEvent(SipEventType type, belle_sip_response_t* response,
                                const char* method) {
        SipEvent e;
        e.type = type;
        e.method = method ? method : "";
        if (response) {
            e.status = belle_sip_response_get_status_code(response);
            const char* reason = belle_sip_response_get_reason_phrase(response);
            e.reason = reason ? reason : "";
            fillFromMessage(e, BELLE_SIP_MESSAGE(response));
        }
        return e;
    }

    static SipEvent requestEvent(SipEventType type, belle_sip_request_t* request) {
        SipEvent e;
        e.type = type;
        e.isRequest = true;
        e.method = belle_sip_request_get_method(request);
        fillFromMessage(e, BELLE_SIP_MESSAGE(request));
        // The transport wrote the socket's address into the top Via: "received" when the Via's
        // host differs from it. A "received" the transport left alone came from the sender.
        auto* via = belle_sip_message_get_header_by_type(request, belle_sip_header_via_t);
        if (via) {
            const char* host = belle_sip_header_via_get_host(via);
            const char* received = belle_sip_header_via_get_received(via);
            if (host && (!received || std::strcmp(received, host) == 0)) e.sourceAddress = host;
            int rport = belle_sip_header_via_get_rport(via);
            e.sourcePort = rport > 0 ? rport : belle_sip_header_via_get_listening_port(via);
        }
        return e;
    }

    // ---------------------------------------------------------------------------------------
    // Sending.

    void addUserAgent(belle_sip_message_t* message) {
        if (userAgent.empty()) return;
        belle_sip_message_remove_header(message, "User-Agent");
        belle_sip_message_add_header(message,
                                     belle_sip_header_create("User-Agent", userAgent.c_str()));
    }

    static void setBody(belle_sip_message_t* message, const std::string& body,
                        const std::string& contentType) {
        if (body.empty()) return;
        size_t slash = contentType.find('/');
        std::string type = contentType.substr(0, slash);
        std::string sub = slash == std::string::npos ? "" : contentType.substr(slash + 1);
        belle_sip_message_add_header(message, BELLE_SIP_HEADER(belle_sip_header_content_type_create(
                                                  type.c_str(), sub.c_str())));
        belle_sip_message_add_header(
            message, BELLE_SIP_HEADER(belle_sip_header_content_length_create(body.size())));
        belle_sip_message_set_body(message, body.data(), body.size());
    }

    // Every request goes over TCP: to the first Route if there is one, else to the request URI.
    static belle_sip_uri_t* tcpHop(belle_sip_request_t* request) {
        const belle_sip_uri_t* target = belle_sip_request_get_uri(request);
        auto* route = belle_sip_message_get_header_by_type(request, belle_sip_header_route_t);
        if (route) target = belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(route));
        if (!target) return nullptr;
        auto* hop = BELLE_SIP_URI(belle_sip_object_clone(BELLE_SIP_OBJECT(target)));
        belle_sip_uri_set_transport_param(hop, "tcp");
        belle_sip_uri_set_user(hop, nullptr);
        return hop;
    }

    // A request built inside a dialog targets the far end's Contact; make sure it says TCP.
    static void preferTcp(belle_sip_request_t* request) {
        belle_sip_uri_t* uri = belle_sip_request_get_uri(request);
        if (uri && !belle_sip_uri_get_transport_param(uri))
            belle_sip_uri_set_transport_param(uri, "tcp");
    }

    belle_sip_client_transaction_t* sendRequest(belle_sip_request_t* request, TxKind kind, int id,
                                                belle_sip_dialog_t** dialogOut = nullptr) {
        addUserAgent(BELLE_SIP_MESSAGE(request));
        belle_sip_client_transaction_t* tx =
            belle_sip_provider_create_client_transaction(provider, request);
        if (!tx) return nullptr;
        keep(tx);  // the caller's
        if (dialogOut) {
            *dialogOut =
                keep(belle_sip_provider_create_dialog(provider, BELLE_SIP_TRANSACTION(tx)));
        }
        clientTxs[keep(tx)] = TxTag{kind, id};  // the map's, until the transaction ends
        belle_sip_uri_t* hop = keep(tcpHop(request));
        int rc = belle_sip_client_transaction_send_request_to(tx, hop);
        drop(hop);
        if (rc != 0) {
            auto it = clientTxs.find(tx);
            if (it != clientTxs.end()) {
                clientTxs.erase(it);
                belle_sip_object_unref(tx);
            }
            if (dialogOut) {
                if (*dialogOut) belle_sip_dialog_delete(*dialogOut);
                drop(*dialogOut);
            }
            belle_sip_object_unref(tx);
            return nullptr;
        }
        return tx;  // one reference for the caller
    }

    belle_sip_header_contact_t* automaticContact(const std::string& user) {
        belle_sip_uri_t* uri = belle_sip_uri_new();
        if (!user.empty()) belle_sip_uri_set_user(uri, user.c_str());
        belle_sip_header_contact_t* contact =
            belle_sip_header_contact_create(belle_sip_header_address_create(nullptr, uri));
        belle_sip_header_address_set_automatic(BELLE_SIP_HEADER_ADDRESS(contact), TRUE);
        return contact;
    }

    belle_sip_header_via_t* newVia() {
        return belle_sip_header_via_create(sip.boundAddress().c_str(), sip.port(), "TCP", nullptr);
    }

    // ---------------------------------------------------------------------------------------
    // Registration.

    int buildRegister(const std::string& aor, const std::string& registrar, int expires) {
        belle_sip_header_address_t* address = keep(belle_sip_header_address_parse(aor.c_str()));
        belle_sip_uri_t* uri = keep(belle_sip_uri_parse(registrar.c_str()));
        bool ok = address && uri && belle_sip_header_address_get_uri(address);
        drop(address);
        drop(uri);
        if (!ok) return -1;
        for (auto& [id, r] : registrations) {
            if (r.aor == aor && r.registrar == registrar) {
                r.expires = expires;
                return id;
            }
        }
        Registration r;
        r.id = nextRegistrationId++;
        r.aor = aor;
        r.registrar = registrar;
        r.expires = expires;
        belle_sip_header_call_id_t* callId = keep(belle_sip_provider_create_call_id(provider));
        r.callId = belle_sip_header_call_id_get_call_id(callId);
        drop(callId);
        char tag[16];
        r.fromTag = belle_sip_random_token(tag, sizeof(tag));
        r.cseq = 0;
        registrations.emplace(r.id, r);
        return r.id;
    }

    bool sendRegister(int id) {
        auto it = registrations.find(id);
        if (it == registrations.end()) return false;
        Registration& r = it->second;
        belle_sip_header_address_t* address = belle_sip_header_address_parse(r.aor.c_str());
        belle_sip_uri_t* requestUri = belle_sip_uri_parse(r.registrar.c_str());
        if (!address || !requestUri) {
            if (address) belle_sip_object_unref(address);
            if (requestUri) belle_sip_object_unref(requestUri);
            return false;
        }
        belle_sip_header_call_id_t* callId = belle_sip_header_call_id_new();
        belle_sip_header_call_id_set_call_id(callId, r.callId.c_str());
        belle_sip_header_from_t* from = belle_sip_header_from_create(address, r.fromTag.c_str());
        belle_sip_header_to_t* to = belle_sip_header_to_create(address, nullptr);
        belle_sip_request_t* request = belle_sip_request_create(
            requestUri, "REGISTER", callId, belle_sip_header_cseq_create(++r.cseq, "REGISTER"),
            from, to, newVia(), 70);
        belle_sip_object_unref(address);
        keep(request);
        const char* user = belle_sip_uri_get_user(
            belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(from)));
        belle_sip_message_add_header(BELLE_SIP_MESSAGE(request),
                                     BELLE_SIP_HEADER(automaticContact(user ? user : "")));
        belle_sip_message_add_header(BELLE_SIP_MESSAGE(request),
                                     BELLE_SIP_HEADER(belle_sip_header_expires_create(r.expires)));
        // Answer a challenge we already know about without waiting for a new one.
        belle_sip_provider_add_authorization(provider, request, nullptr, nullptr, nullptr, nullptr);
        belle_sip_client_transaction_t* tx = sendRequest(request, TxKind::Register, r.id);
        drop(request);
        if (!tx) return false;
        belle_sip_object_unref(tx);
        return true;
    }

    // Registrations whose binding is at nine tenths of its life are sent again.
    void refreshDueRegistrations() {
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, r] : registrations) {
            if (r.expires <= 0 || !r.accepted) continue;
            if (now - *r.accepted >= std::chrono::seconds(r.expires) * 9 / 10) sendRegister(id);
        }
    }

    void onRegisterAnswer(TxTag& tag, belle_sip_client_transaction_t* tx,
                          belle_sip_response_t* response) {
        int status = response ? belle_sip_response_get_status_code(response) : 0;
        if (response && status < 200) return;
        tag.finished = true;
        if (status >= 200 && status < 300) {
            auto r = registrations.find(tag.id);
            if (r != registrations.end()) r->second.accepted = std::chrono::steady_clock::now();
        }
        SipEvent e = answerEvent(status >= 200 && status < 300 ? SipEventType::RegistrationSuccess
                                                               : SipEventType::RegistrationFailure,
                                 response, "REGISTER");
        e.registrationId = tag.id;
        Pending extra;
        if (status == 401 || status == 407) {
            extra.action = std::make_unique<Action>();
            extra.action->tx = keep(tx);
            extra.action->response = keep(response);
            extra.action->kind = TxKind::Register;
            extra.action->id = tag.id;
        }
        push(std::move(e), std::move(extra));
    }

    // ---------------------------------------------------------------------------------------
    // Calls.

    Call* findCall(int id) {
        auto it = calls.find(id);
        return it == calls.end() ? nullptr : &it->second;
    }

    Call* findCallByDialog(belle_sip_dialog_t* dialog) {
        if (!dialog) return nullptr;
        for (auto& [id, c] : calls)
            if (c.dialog == dialog) return &c;
        return nullptr;
    }

    Call* findCallByDialogId(int dialogId) {
        if (dialogId <= 0) return nullptr;
        for (auto& [id, c] : calls)
            if (c.dialogId == dialogId) return &c;
        return nullptr;
    }

    int invite(const std::string& toText, const std::string& fromText, const std::string& subject,
               const std::string& body, const std::string& contentType) {
        belle_sip_header_address_t* toAddress = belle_sip_header_address_parse(toText.c_str());
        belle_sip_header_address_t* fromAddress = belle_sip_header_address_parse(fromText.c_str());
        if (!toAddress || !fromAddress || !belle_sip_header_address_get_uri(toAddress) ||
            !belle_sip_header_address_get_uri(fromAddress)) {
            if (toAddress) belle_sip_object_unref(toAddress);
            if (fromAddress) belle_sip_object_unref(fromAddress);
            return -1;
        }
        belle_sip_uri_t* requestUri = BELLE_SIP_URI(
            belle_sip_object_clone(BELLE_SIP_OBJECT(belle_sip_header_address_get_uri(toAddress))));
        belle_sip_header_from_t* from = belle_sip_header_from_create(fromAddress, nullptr);
        belle_sip_header_from_set_random_tag(from);
        belle_sip_header_to_t* to = belle_sip_header_to_create(toAddress, nullptr);
        belle_sip_request_t* request = belle_sip_request_create(
            requestUri, "INVITE", belle_sip_provider_create_call_id(provider),
            belle_sip_header_cseq_create(20, "INVITE"), from, to, newVia(), 70);
        belle_sip_object_unref(toAddress);
        belle_sip_object_unref(fromAddress);
        keep(request);
        const char* user = belle_sip_uri_get_user(
            belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(from)));
        belle_sip_message_add_header(BELLE_SIP_MESSAGE(request),
                                     BELLE_SIP_HEADER(automaticContact(user ? user : "")));
        if (!subject.empty())
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(request),
                                         belle_sip_header_create("Subject", subject.c_str()));
        setBody(BELLE_SIP_MESSAGE(request), body, contentType);

        Call c;
        c.id = nextCallId++;
        c.invite = sendRequest(request, TxKind::Invite, c.id, &c.dialog);
        drop(request);
        if (!c.invite) return -2;
        calls.emplace(c.id, c);
        liveCallCount = static_cast<int>(calls.size());
        return c.id;
    }

    void releaseCall(int id) {
        auto it = calls.find(id);
        if (it == calls.end()) return;
        Call& c = it->second;
        if (c.dialog && belle_sip_dialog_get_state(c.dialog) != BELLE_SIP_DIALOG_TERMINATED)
            belle_sip_dialog_delete(c.dialog);
        drop(c.invite);
        drop(c.dialog);
        calls.erase(it);
        liveCallCount = static_cast<int>(calls.size());
        SipEvent e;
        e.type = SipEventType::CallReleased;
        e.callId = id;
        push(std::move(e));
    }

    // The dialog of this answer, numbered once it knows the far end's tag.
    int dialogIdFor(Call& c, belle_sip_response_t* response) {
        auto* to = belle_sip_message_get_header_by_type(response, belle_sip_header_to_t);
        if (!to || !belle_sip_header_to_get_tag(to) || !c.dialog) return 0;
        if (c.dialogId == 0) c.dialogId = nextDialogId++;
        return c.dialogId;
    }

    void sendCancel(Call& c) {
        if (!c.invite) return;
        belle_sip_request_t* cancel = keep(belle_sip_client_transaction_create_cancel(c.invite));
        if (!cancel) return;
        belle_sip_client_transaction_t* tx = sendRequest(cancel, TxKind::Cancel, c.id);
        drop(cancel);
        if (tx) belle_sip_object_unref(tx);
    }

    bool ackInternal(Call& c) {
        if (c.acked || !c.dialog || !c.invite) return c.acked;
        belle_sip_request_t* invite =
            belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(c.invite));
        auto* cseq = belle_sip_message_get_header_by_type(invite, belle_sip_header_cseq_t);
        belle_sip_request_t* ack =
            keep(belle_sip_dialog_create_ack(c.dialog, belle_sip_header_cseq_get_seq_number(cseq)));
        if (!ack) return false;
        preferTcp(ack);
        addUserAgent(BELLE_SIP_MESSAGE(ack));
        belle_sip_dialog_send_ack(c.dialog, ack);
        drop(ack);
        c.acked = true;
        return true;
    }

    void sendBye(Call& c) {
        if (!c.dialog) return;
        belle_sip_request_t* bye = keep(belle_sip_dialog_create_request(c.dialog, "BYE"));
        if (!bye) {
            releaseCall(c.id);
            return;
        }
        preferTcp(bye);
        belle_sip_client_transaction_t* tx = sendRequest(bye, TxKind::Bye, c.id);
        drop(bye);
        if (tx)
            belle_sip_object_unref(tx);
        else
            releaseCall(c.id);
    }

    bool terminateCall(int callId) {
        Call* c = findCall(callId);
        if (!c) return false;
        if (c->ending) return true;
        c->ending = true;
        if (c->confirmed) {
            ackInternal(*c);
            sendBye(*c);
            return true;
        }
        belle_sip_transaction_state_t state =
            c->invite ? belle_sip_transaction_get_state(BELLE_SIP_TRANSACTION(c->invite))
                      : BELLE_SIP_TRANSACTION_TERMINATED;
        if (state == BELLE_SIP_TRANSACTION_COMPLETED || state == BELLE_SIP_TRANSACTION_TERMINATED) {
            // The INVITE already failed; only a pending retry kept the call.
            releaseCall(callId);
            return true;
        }
        if (c->provisional)
            sendCancel(*c);
        else
            c->cancelPending = true;  // a CANCEL may only follow a provisional answer
        return true;
    }

    void onInviteAnswer(TxTag& tag, belle_sip_client_transaction_t* tx,
                        belle_sip_response_t* response) {
        Call* c = findCall(tag.id);
        if (!c || c->invite != tx) return;  // an INVITE replaced by a retry
        int status = response ? belle_sip_response_get_status_code(response) : 0;
        if (!response) {
            tag.finished = true;
            SipEvent e = answerEvent(SipEventType::CallNoAnswer, nullptr, "INVITE");
            e.callId = c->id;
            e.dialogId = c->dialogId;
            int id = c->id;
            push(std::move(e));
            releaseCall(id);
            return;
        }
        int dialogId = dialogIdFor(*c, response);
        if (status < 200) {
            c->provisional = true;
            if (c->cancelPending) {
                c->cancelPending = false;
                sendCancel(*c);
            }
            SipEvent e =
                answerEvent(status < 180 ? SipEventType::CallProceeding : SipEventType::CallRinging,
                            response, "INVITE");
            e.callId = c->id;
            e.dialogId = dialogId;
            if (dialogId) fixRemoteTarget(*c);
            push(std::move(e));
            return;
        }
        tag.finished = true;
        if (status < 300) {
            c->confirmed = true;
            fixRemoteTarget(*c);
            // belle-sip ends the dialog unless the 2xx is acknowledged before this callback
            // returns, so the ACK goes now; the consumer's ACK finds it done.
            ackInternal(*c);
            if (c->ending) {
                // Ended by our side before the answer: leave at once.
                c->cancelPending = false;
                sendBye(*c);
                return;
            }
            SipEvent e = answerEvent(SipEventType::CallAnswered, response, "INVITE");
            e.callId = c->id;
            e.dialogId = dialogId;
            push(std::move(e));
            return;
        }
        SipEventType type = status < 400   ? SipEventType::CallRedirected
                            : status < 500 ? SipEventType::CallRequestFailure
                            : status < 600 ? SipEventType::CallServerFailure
                                           : SipEventType::CallGlobalFailure;
        SipEvent e = answerEvent(type, response, "INVITE");
        e.callId = c->id;
        e.dialogId = dialogId;
        bool retryable = !c->ending && (status == 401 || status == 407 || status == 422 ||
                                        (status >= 300 && status < 400));
        int id = c->id;
        if (retryable) {
            Pending extra;
            extra.action = std::make_unique<Action>();
            extra.action->tx = keep(tx);
            extra.action->response = keep(response);
            extra.action->kind = TxKind::Invite;
            extra.action->id = id;
            extra.releaseCallIfUnused = id;
            push(std::move(e), std::move(extra));
        } else {
            push(std::move(e));
            releaseCall(id);
        }
    }

    void fixRemoteTarget(Call& c) {
        if (!c.dialog) return;
        const belle_sip_header_address_t* target = belle_sip_dialog_get_remote_target(c.dialog);
        if (!target) return;
        auto* uri = belle_sip_header_address_get_uri(target);
        if (uri && !belle_sip_uri_get_transport_param(uri))
            belle_sip_uri_set_transport_param(uri, "tcp");
    }

    // Starts the INVITE again as `request` (a new transaction and a new dialog).
    bool restartInvite(Call& c, belle_sip_request_t* request) {
        if (c.dialog) {
            if (belle_sip_dialog_get_state(c.dialog) != BELLE_SIP_DIALOG_TERMINATED)
                belle_sip_dialog_delete(c.dialog);
            drop(c.dialog);
        }
        drop(c.invite);
        c.dialogId = 0;
        c.provisional = false;
        c.cancelPending = false;
        c.confirmed = false;
        c.acked = false;
        c.invite = sendRequest(request, TxKind::Invite, c.id, &c.dialog);
        return c.invite != nullptr;
    }

    static bool challengeIsStale(belle_sip_response_t* response) {
        for (const char* name : {"WWW-Authenticate", "Proxy-Authenticate"}) {
            for (const belle_sip_list_t* it =
                     belle_sip_message_get_headers(BELLE_SIP_MESSAGE(response), name);
                 it; it = it->next) {
                if (belle_sip_header_www_authenticate_is_stale(
                        BELLE_SIP_HEADER_WWW_AUTHENTICATE(it->data)))
                    return true;
            }
        }
        return false;
    }

    static bool carriesCredentials(belle_sip_request_t* request) {
        return belle_sip_message_get_header(BELLE_SIP_MESSAGE(request), "Authorization") ||
               belle_sip_message_get_header(BELLE_SIP_MESSAGE(request), "Proxy-Authorization");
    }

    // The request answering the challenge, or null when there is nothing new to answer with.
    belle_sip_request_t* authenticated(Action& a) {
        belle_sip_request_t* original =
            belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(a.tx));
        // Credentials that were just refused get no second try; a stale nonce does.
        if (carriesCredentials(original) && !challengeIsStale(a.response)) return nullptr;
        if (credPassword.empty() && credUser.empty()) return nullptr;
        belle_sip_request_t* request =
            keep(belle_sip_client_transaction_create_authenticated_request(a.tx, nullptr, nullptr));
        if (request && !carriesCredentials(request)) drop(request);
        return request;
    }

    bool defaultAction(std::uint64_t sequence) {
        auto it = pending.find(sequence);
        if (it == pending.end() || !it->second.action || it->second.action->used) return false;
        Action& a = *it->second.action;
        int status = belle_sip_response_get_status_code(a.response);
        if (a.kind == TxKind::Register) {
            auto r = registrations.find(a.id);
            if (r == registrations.end()) return false;
            belle_sip_request_t* request = authenticated(a);
            if (!request) return false;
            a.used = true;
            auto* cseq = belle_sip_message_get_header_by_type(request, belle_sip_header_cseq_t);
            r->second.cseq = belle_sip_header_cseq_get_seq_number(cseq);
            belle_sip_client_transaction_t* tx = sendRequest(request, TxKind::Register, a.id);
            drop(request);
            if (tx) belle_sip_object_unref(tx);
            return tx != nullptr;
        }
        Call* c = findCall(a.id);
        if (!c || c->ending || c->invite != a.tx) return false;
        if (++c->retries > 5) return false;  // a server that keeps bouncing us gets no loop
        belle_sip_request_t* request = nullptr;
        if (status == 401 || status == 407) {
            request = authenticated(a);
        } else if (status >= 300 && status < 400) {
            request = redirected(a);
        } else if (status == 422) {
            request = widerInterval(a);
        }
        if (!request) return false;
        a.used = true;
        bool ok = restartInvite(*c, request);
        drop(request);
        if (!ok) releaseCall(c->id);
        return ok;
    }

    static belle_sip_request_t* nextAttempt(Action& a) {
        belle_sip_request_t* original =
            belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(a.tx));
        belle_sip_request_t* request = keep(belle_sip_request_clone_with_body(original));
        auto* cseq = belle_sip_message_get_header_by_type(request, belle_sip_header_cseq_t);
        belle_sip_header_cseq_set_seq_number(cseq, belle_sip_header_cseq_get_seq_number(cseq) + 1);
        return request;
    }

    belle_sip_request_t* redirected(Action& a) {
        auto* contact =
            belle_sip_message_get_header_by_type(a.response, belle_sip_header_contact_t);
        belle_sip_uri_t* target =
            contact ? belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(contact)) : nullptr;
        if (!target) return nullptr;
        belle_sip_request_t* request = nextAttempt(a);
        belle_sip_request_set_uri(request,
                                  BELLE_SIP_URI(belle_sip_object_clone(BELLE_SIP_OBJECT(target))));
        belle_sip_message_remove_header(BELLE_SIP_MESSAGE(request), "Authorization");
        belle_sip_message_remove_header(BELLE_SIP_MESSAGE(request), "Proxy-Authorization");
        return request;
    }

    belle_sip_request_t* widerInterval(Action& a) {
        belle_sip_header_t* minSe =
            belle_sip_message_get_header(BELLE_SIP_MESSAGE(a.response), "Min-SE");
        if (!minSe) return nullptr;
        std::string value = belle_sip_header_get_unparsed_value(minSe);
        int seconds = std::atoi(value.c_str());
        if (seconds <= 0) return nullptr;
        belle_sip_request_t* request = nextAttempt(a);
        belle_sip_message_t* m = BELLE_SIP_MESSAGE(request);
        belle_sip_message_remove_header(m, "Session-Expires");
        belle_sip_message_remove_header(m, "Min-SE");
        std::string number = std::to_string(seconds);
        belle_sip_message_add_header(m, belle_sip_header_create("Session-Expires", number.c_str()));
        belle_sip_message_add_header(m, belle_sip_header_create("Min-SE", number.c_str()));
        if (!belle_sip_message_get_header(m, "Supported"))
            belle_sip_message_add_header(m, belle_sip_header_create("Supported", "timer"));
        belle_sip_message_remove_header(m, "Authorization");
        belle_sip_message_remove_header(m, "Proxy-Authorization");
        belle_sip_provider_add_authorization(provider, request, nullptr, nullptr, nullptr, nullptr);
        return request;
    }

    bool sendInDialog(int dialogId, const std::string& method, const std::string& body,
                      const std::string& contentType) {
        Call* c = findCallByDialogId(dialogId);
        if (!c || !c->dialog || c->ending) return false;
        belle_sip_request_t* request =
            keep(belle_sip_dialog_create_queued_request(c->dialog, method.c_str()));
        if (!request) return false;
        preferTcp(request);
        setBody(BELLE_SIP_MESSAGE(request), body, contentType);
        belle_sip_client_transaction_t* tx = sendRequest(request, TxKind::InDialog, c->id);
        drop(request);
        if (!tx) return false;
        belle_sip_object_unref(tx);
        return true;
    }

    // ---------------------------------------------------------------------------------------
    // Requests from outside.

    int addServerTx(belle_sip_server_transaction_t* tx, int defaultStatus) {
        int id = nextServerTxId++;
        serverTxs[id] = ServerTx{keep(tx), defaultStatus};
        serverTxCount = static_cast<int>(serverTxs.size());
        return id;
    }

    bool answerInternal(int id, int status, const std::string& body,
                        const std::string& contentType) {
        auto it = serverTxs.find(id);
        if (it == serverTxs.end()) return false;
        ServerTx st = it->second;
        serverTxs.erase(it);
        serverTxCount = static_cast<int>(serverTxs.size());
        if (status == 0) status = st.defaultStatus;
        belle_sip_request_t* request =
            belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(st.tx));
        belle_sip_response_t* response = belle_sip_response_create_from_request(request, status);
        addUserAgent(BELLE_SIP_MESSAGE(response));
        if (status >= 200 && status < 300 &&
            std::strcmp(belle_sip_request_get_method(request), "INVITE") == 0) {
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(response),
                                         BELLE_SIP_HEADER(automaticContact("")));
        }
        setBody(BELLE_SIP_MESSAGE(response), body, contentType);
        belle_sip_server_transaction_send_response(st.tx, response);
        drop(st.tx);
        return true;
    }

    void answerNow(belle_sip_request_t* request, int status) {
        belle_sip_server_transaction_t* tx =
            belle_sip_provider_create_server_transaction(provider, request);
        if (!tx) return;
        belle_sip_response_t* response = belle_sip_response_create_from_request(request, status);
        addUserAgent(BELLE_SIP_MESSAGE(response));
        belle_sip_server_transaction_send_response(tx, response);
    }

    void onRequestEvent(const belle_sip_request_event_t* event) {
        belle_sip_request_t* request = belle_sip_request_event_get_request(event);
        belle_sip_dialog_t* dialog = belle_sip_request_event_get_dialog(event);
        std::string method = belle_sip_request_get_method(request);
        Call* call = findCallByDialog(dialog);
        if (method == "ACK") return;  // the dialog has taken it
        if (method == "INVITE") {
            if (call) {
                belle_sip_server_transaction_t* tx =
                    belle_sip_provider_create_server_transaction(provider, request);
                SipEvent e = requestEvent(SipEventType::CallReinvite, request);
                e.callId = call->id;
                e.dialogId = call->dialogId;
                Pending extra;
                extra.serverTx = e.transactionId = addServerTx(tx, 603);
                push(std::move(e), std::move(extra));
                return;
            }
            // This phone only places calls. The caller gets a final answer at once, so no
            // transaction waits for anybody.
            answerNow(request, 480);
            SipEvent e = requestEvent(SipEventType::CallInvite, request);
            push(std::move(e));
            return;
        }
        if (method == "BYE") {
            if (!call) {
                answerNow(request, 481);
                return;
            }
            answerNow(request, 200);
            SipEvent e = requestEvent(SipEventType::CallClosed, request);
            e.callId = call->id;
            e.dialogId = call->dialogId;
            int id = call->id;
            push(std::move(e));
            releaseCall(id);
            return;
        }
        if (method == "CANCEL") {
            // Only an incoming INVITE can be cancelled, and it was declined already.
            answerNow(request, belle_sip_request_event_get_server_transaction(event) ? 200 : 481);
            return;
        }
        SipEventType type = call ? SipEventType::CallMessageNew : SipEventType::MessageNew;
        SipEvent e = requestEvent(type, request);
        if (call) {
            e.callId = call->id;
            e.dialogId = call->dialogId;
        }
        if (method == "INFO" || method == "MESSAGE") {
            // Never answered by this phone; nothing is kept for them either.
            push(std::move(e));
            return;
        }
        belle_sip_server_transaction_t* tx =
            belle_sip_provider_create_server_transaction(provider, request);
        Pending extra;
        int defaultStatus = method == "NOTIFY" ? 481 : method == "OPTIONS" ? 200 : 405;
        extra.serverTx = e.transactionId = addServerTx(tx, defaultStatus);
        push(std::move(e), std::move(extra));
    }

    void onAnswer(belle_sip_client_transaction_t* tx, belle_sip_response_t* response) {
        auto it = clientTxs.find(tx);
        if (it == clientTxs.end() || it->second.finished) return;
        TxTag& tag = it->second;
        switch (tag.kind) {
            case TxKind::Register:
                onRegisterAnswer(tag, tx, response);
                break;
            case TxKind::Invite:
                onInviteAnswer(tag, tx, response);
                break;
            case TxKind::Cancel:
                break;
            case TxKind::Bye:
                if (!response || belle_sip_response_get_status_code(response) >= 200) {
                    tag.finished = true;
                    releaseCall(tag.id);
                }
                break;
            case TxKind::InDialog: {
                int status = response ? belle_sip_response_get_status_code(response) : 0;
                if (response && status < 200) break;
                tag.finished = true;
                SipEvent e =
                    answerEvent(SipEventType::CallMessageAnswered, response,
                                belle_sip_request_get_method(
                                    belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(tx))));
                e.callId = tag.id;
                if (Call* c = findCall(tag.id)) e.dialogId = c->dialogId;
                push(std::move(e));
                break;
            }
        }
    }

    // ---------------------------------------------------------------------------------------
    // belle-sip callbacks (stack thread).

    static void onRequest(void* self, const belle_sip_request_event_t* event) {
        static_cast<Core*>(self)->onRequestEvent(event);
    }

    static void onResponse(void* self, const belle_sip_response_event_t* event) {
        belle_sip_client_transaction_t* tx = belle_sip_response_event_get_client_transaction(event);
        if (!tx) return;  // a 2xx repeated after its transaction ended: the dialog handles it
        static_cast<Core*>(self)->onAnswer(tx, belle_sip_response_event_get_response(event));
    }

    static void onTimeout(void* self, const belle_sip_timeout_event_t* event) {
        belle_sip_client_transaction_t* tx = belle_sip_timeout_event_get_client_transaction(event);
        if (tx) static_cast<Core*>(self)->onAnswer(tx, nullptr);
    }

    static void onIoError(void* self, const belle_sip_io_error_event_t* event) {
        auto* core = static_cast<Core*>(self);
        belle_sip_object_t* source = belle_sip_io_error_event_get_source(event);
        if (source && BELLE_SIP_OBJECT_IS_INSTANCE_OF(source, belle_sip_client_transaction_t)) {
            core->onAnswer(BELLE_SIP_CLIENT_TRANSACTION(source), nullptr);
        } else if (source && BELLE_SIP_OBJECT_IS_INSTANCE_OF(source, belle_sip_provider_t)) {
            // A connection closed (by the peer, or failing) whatever was under way on it: the
            // only word of it for a registration that sits idle between refreshes.
            SipEvent e;
            e.type = SipEventType::ConnectionLost;
            const char* host = belle_sip_io_error_event_get_host(event);
            e.sourceAddress = host ? host : "";
            e.sourcePort = static_cast<int>(belle_sip_io_error_event_port(event));
            core->push(std::move(e));
        }
    }

    static void onTransactionTerminated(void* self,
                                        const belle_sip_transaction_terminated_event_t* event) {
        auto* core = static_cast<Core*>(self);
        belle_sip_client_transaction_t* tx =
            belle_sip_transaction_terminated_event_get_client_transaction(event);
        if (!tx) return;
        auto it = core->clientTxs.find(tx);
        if (it == core->clientTxs.end()) return;
        // A transaction that ends without any final answer (e.g. its connection failed before
        // the stack noticed) counts as no answer.
        if (!it->second.finished) core->onAnswer(tx, nullptr);
        it = core->clientTxs.find(tx);
        if (it != core->clientTxs.end()) {
            core->clientTxs.erase(it);
            belle_sip_object_unref(tx);
        }
    }

    static void onAuthRequested(void* self, belle_sip_auth_event_t* event) {
        auto* core = static_cast<Core*>(self);
        if (belle_sip_auth_event_get_mode(event) != BELLE_SIP_AUTH_MODE_HTTP_DIGEST) return;
        if (core->credUser.empty()) return;
        // One entry for every realm.
        belle_sip_auth_event_set_username(event, core->credUser.c_str());
        belle_sip_auth_event_set_userid(event, core->credAuthId.c_str());
        belle_sip_auth_event_set_passwd(event, core->credPassword.c_str());
    }
};

// ---------------------------------------------------------------------------------------------

SipStack::SipStack() : core_(std::make_shared<Core>()) {}

SipStack::~SipStack() {
    core_->stop();
}

bool SipStack::start(const std::string& localAddress) {
    if (core_->sip.startedOnce()) return core_->sip.running();
    std::string address = localAddress.empty() ? "0.0.0.0" : localAddress;
    Core* core = core_.get();
    if (!core_->sip.start(
            address, 0, [core] { core->ready(); }, [core] { core->teardown(); }))
        return false;
    std::lock_guard lock(core_->uaMutex);
    if (!core_->sharedUserAgent.empty()) {
        std::string ua = core_->sharedUserAgent;
        core_->runSync([core, ua] { core->userAgent = ua; });
    }
    return true;
}

bool SipStack::started() const {
    return core_->sip.running();
}

void SipStack::setUserAgent(const std::string& userAgent) {
    {
        std::lock_guard lock(core_->uaMutex);
        core_->sharedUserAgent = userAgent;
    }
    Core* core = core_.get();
    core_->runSync([core, userAgent] { core->userAgent = userAgent; });
}

std::string SipStack::localAddress() const {
    if (!core_->sip.running()) return {};
    std::string address = core_->sip.boundAddress();
    if (address == "0.0.0.0" || address.empty()) address = localAddressToward("192.0.2.1", 5060);
    return address;
}

int SipStack::listeningPort() const {
    return core_->sip.port();
}

std::string SipStack::localAddressToward(const std::string& host, int port) {
    char buffer[128] = {0};
    if (bctbx_get_local_ip_for(AF_INET, host.c_str(), port, buffer, sizeof(buffer)) != 0) return {};
    return buffer;
}

void SipStack::setCredentials(const std::string& user, const std::string& authId,
                              const std::string& password) {
    Core* core = core_.get();
    core_->runSync([&] {
        core->credUser = user;
        core->credAuthId = authId;
        core->credPassword = password;
    });
}

int SipStack::buildRegister(const std::string& addressOfRecord, const std::string& registrar,
                            int expires) {
    int id = -1;
    Core* core = core_.get();
    core_->runSync([&] { id = core->buildRegister(addressOfRecord, registrar, expires); });
    return id;
}

void SipStack::refreshDueRegistrations() {
    Core* core = core_.get();
    core_->runSync([core] { core->refreshDueRegistrations(); });
}

bool SipStack::sendRegister(int registrationId) {
    bool ok = false;
    Core* core = core_.get();
    core_->runSync([&] { ok = core->sendRegister(registrationId); });
    return ok;
}

int SipStack::invite(const std::string& to, const std::string& from, const std::string& subject,
                     const std::string& body, const std::string& contentType) {
    int id = -1;
    Core* core = core_.get();
    core_->runSync([&] { id = core->invite(to, from, subject, body, contentType); });
    return id;
}

bool SipStack::terminateCall(int callId, int /*dialogId*/) {
    bool ok = false;
    Core* core = core_.get();
    core_->runSync([&] { ok = core->terminateCall(callId); });
    return ok;
}

bool SipStack::sendAck(int dialogId) {
    bool ok = false;
    Core* core = core_.get();
    core_->runSync([&] {
        Core::Call* c = core->findCallByDialogId(dialogId);
        ok = c && c->confirmed && (c->acked || core->ackInternal(*c));
    });
    return ok;
}

bool SipStack::sendInDialog(int dialogId, const std::string& method, const std::string& body,
                            const std::string& contentType) {
    bool ok = false;
    Core* core = core_.get();
    core_->runSync([&] { ok = core->sendInDialog(dialogId, method, body, contentType); });
    return ok;
}

bool SipStack::answer(int transactionId, int status, const std::string& body,
                      const std::string& contentType) {
    bool ok = false;
    if (transactionId <= 0 || status < 100) return false;
    Core* core = core_.get();
    core_->runSync([&] { ok = core->answerInternal(transactionId, status, body, contentType); });
    return ok;
}

bool SipStack::defaultAction(const SipEvent& event) {
    bool ok = false;
    Core* core = core_.get();
    std::uint64_t sequence = event.sequence;
    core_->runSync([&] { ok = core->defaultAction(sequence); });
    return ok;
}

int SipStack::openQueue(unsigned mask) {
    std::lock_guard lock(core_->queueMutex);
    Core::Queue q;
    q.id = core_->nextQueueId++;
    q.mask = mask;
    core_->queues.push_back(std::move(q));
    return core_->queues.back().id;
}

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
    core_->queueCv.notify_all();
    // `orphans` goes here, outside the lock: their requests get the default answers.
}

std::optional<SipEvent> SipStack::eventWait(int queue, std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->queueMutex);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto& qs = core_->queues;
        auto it =
            std::find_if(qs.begin(), qs.end(), [&](const Core::Queue& q) { return q.id == queue; });
        if (it == qs.end()) return std::nullopt;
        if (!it->events.empty()) {
            SipEvent e = std::move(it->events.front());
            it->events.pop_front();
            return e;
        }
        if (core_->queueCv.wait_until(lock, deadline) == std::cv_status::timeout) {
            auto again = std::find_if(qs.begin(), qs.end(),
                                      [&](const Core::Queue& q) { return q.id == queue; });
            if (again != qs.end() && !again->events.empty()) continue;
            return std::nullopt;
        }
    }
}

int SipStack::liveCalls() const {
    return core_->liveCallCount;
}

int SipStack::pendingServerTransactions() const {
    return core_->serverTxCount;
}

}  // namespace tellaro
