#include "sip/SipServer.h"

#include <belle-sip/belle-sdp.h>
#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "phone/BelleLoop.h"
#include "sip/MediaLine.h"
#include "store/Log.h"

namespace tellaro::server::sip {

namespace {

constexpr const char* kArea = "sip";
constexpr int kNonceLifetimeS = 300;

using belle::drop;
using belle::keep;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string localTimeText(long long ms) {
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string randomHex(size_t bytes) {
    static thread_local std::mt19937_64 random(std::random_device{}());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned v = static_cast<unsigned>(random() & 0xFF);
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

// Digits, letters and a few marks: what an account or a dialled number may be in the log.
std::string printableUser(const char* user) {
    return log::printable(user ? user : "");
}

enum class LineKind { Echo, Ringing, Refuse, Tone };

struct Line {
    LineKind kind = LineKind::Tone;
    int status = 0;
    std::vector<int> preference{8, 0, 18};
};

Line lineFor(const std::string& number) {
    Line l;
    if (number == lines::kEcho) {
        l.kind = LineKind::Echo;
    } else if (number == lines::kRinging) {
        l.kind = LineKind::Ringing;
    } else if (number == lines::kBusy) {
        l = Line{LineKind::Refuse, 486, {}};
    } else if (number == lines::kNotFound) {
        l = Line{LineKind::Refuse, 404, {}};
    } else if (number == lines::kUnavailable) {
        l = Line{LineKind::Refuse, 480, {}};
    } else if (number == lines::kServiceUnavailable) {
        l = Line{LineKind::Refuse, 503, {}};
    } else if (number == lines::kPrefersG729) {
        l.preference = {18, 8, 0};
    } else if (number == lines::kPcmuFirst) {
        l.preference = {0, 8, 18};
    }
    return l;
}

struct Offer {
    bool ok = false;
    std::string address;
    int port = 0;
    std::vector<int> payloads;
};

Offer parseOffer(const std::string& body) {
    Offer o;
    if (body.empty()) return o;
    belle_sdp_session_description_t* sdp = keep(belle_sdp_session_description_parse(body.c_str()));
    if (!sdp) return o;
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
        o.address = address ? address : "";
        o.port = belle_sdp_media_get_media_port(media);
        for (belle_sip_list_t* f = belle_sdp_media_get_media_formats(media); f; f = f->next)
            o.payloads.push_back(BELLE_SIP_POINTER_TO_INT(f->data));
        o.ok = !o.address.empty() && o.port > 0;
        break;
    }
    drop(sdp);
    return o;
}

const char* rtpmap(int pt) {
    switch (pt) {
        case 0:
            return "PCMU/8000";
        case 8:
            return "PCMA/8000";
        case 18:
            return "G729/8000";
        case 101:
            return "telephone-event/8000";
        default:
            return nullptr;
    }
}

}  // namespace

struct SipServer::Core : std::enable_shared_from_this<SipServer::Core>, AccountEvents {
    struct Call {
        std::string callId;
        std::string account;
        std::string dialled;
        Line line;
        belle_sip_server_transaction_t* invite = nullptr;
        belle_sip_dialog_t* dialog = nullptr;
        std::string callerContact;  // where the caller's client listens, for the NOTIFYs
        std::unique_ptr<MediaLine> media;
        std::string localSdp;
        int payloadType = 8;
        Offer offer;
        bool answered = false;
        long long startMs = 0;
        std::string dtmf;
        BelleSipSourcePtr answerTimer;
        BelleSipSourcePtr balanceTimer;
    };
    struct Nonce {
        long long issued = 0;  // seconds
        unsigned lastCount = 0;
    };

    SipAccounts& accounts;
    SipServerConfig config;
    std::string realm;

    belle::LoopThread sip;
    // Borrowed from `sip` while it runs.
    belle_sip_provider_t* provider = nullptr;
    belle_sip_main_loop_t* loop = nullptr;
    belle_sip_listener_t* listener = nullptr;
    std::map<std::string, Call> calls;
    std::map<std::string, Nonce> nonces;

    std::atomic<int> callCount{0};

    static constexpr unsigned kBalanceHintDelayMs = 1500;

    Core(SipAccounts& a, SipServerConfig c) : accounts(a), config(std::move(c)) {}

    // ---- running things on the server's thread

    bool post(std::function<void()> job) { return sip.post(std::move(job)); }
    void later(unsigned ms, std::function<void()> job) { sip.later(ms, std::move(job)); }

    // The address that peers reach this server at.
    std::string reachableAddress() const {
        return sip.boundAddress() == "0.0.0.0" ? "127.0.0.1" : sip.boundAddress();
    }

    // On the server's thread, once it listens.
    void ready() {
        provider = sip.provider();
        loop = sip.loop();
        belle_sip_listener_callbacks_t callbacks{};
        callbacks.process_request_event = &Core::onRequest;
        callbacks.process_response_event = &Core::onResponse;
        callbacks.process_timeout = &Core::onTimeout;
        listener = belle_sip_listener_create_from_callbacks(&callbacks, this);
        belle_sip_provider_add_sip_listener(provider, listener);
        realm = accounts.realm();
    }

    // On the server's thread, when its loop has ended.
    void finished() {
        for (auto& [id, call] : calls) release(call);
        calls.clear();
        callCount = 0;
        belle_sip_provider_remove_sip_listener(provider, listener);
        drop(listener);
        provider = nullptr;
        loop = nullptr;
    }

    void stop() {
        if (!sip.startedOnce()) return;
        accounts.setEvents(nullptr);
        sip.stop();
    }

    // ---- answers

    belle_sip_header_contact_t* ourContact() {
        belle_sip_uri_t* uri = belle_sip_uri_new();
        belle_sip_header_contact_t* contact =
            belle_sip_header_contact_create(belle_sip_header_address_create(nullptr, uri));
        belle_sip_header_address_set_automatic(BELLE_SIP_HEADER_ADDRESS(contact), TRUE);
        return contact;
    }

    static void setSdp(belle_sip_message_t* message, const std::string& sdp) {
        belle_sip_message_add_header(
            message, BELLE_SIP_HEADER(belle_sip_header_content_type_create("application", "sdp")));
        belle_sip_message_add_header(
            message, BELLE_SIP_HEADER(belle_sip_header_content_length_create(sdp.size())));
        belle_sip_message_set_body(message, sdp.data(), sdp.size());
    }

    void answerNow(belle_sip_request_t* request, int status, belle_sip_header_t* extra = nullptr) {
        belle_sip_server_transaction_t* tx =
            belle_sip_provider_create_server_transaction(provider, request);
        belle_sip_response_t* response = belle_sip_response_create_from_request(request, status);
        if (extra) belle_sip_message_add_header(BELLE_SIP_MESSAGE(response), extra);
        belle_sip_server_transaction_send_response(tx, response);
    }

    // ---- digest authentication

    enum class Auth { Ok, Challenge, Stale, Forbidden };

    belle_sip_header_t* challenge(bool proxy, bool stale) {
        std::string nonce = randomHex(16);
        long long now = std::time(nullptr);
        for (auto it = nonces.begin(); it != nonces.end();)
            it = now - it->second.issued > kNonceLifetimeS ? nonces.erase(it) : std::next(it);
        nonces[nonce] = Nonce{now, 0};
        std::string value = "Digest realm=\"" + realm + "\", nonce=\"" + nonce +
                            "\", algorithm=MD5, qop=\"auth\"" + (stale ? ", stale=true" : "");
        return belle_sip_header_create(proxy ? "Proxy-Authenticate" : "WWW-Authenticate",
                                       value.c_str());
    }

    // Checks the credentials of `request` for `account` (their HA1 known to the store).
    Auth authenticate(belle_sip_request_t* request, bool proxy, const SipAccount& account) {
        auto* header = belle_sip_message_get_header(
            BELLE_SIP_MESSAGE(request), proxy ? "Proxy-Authorization" : "Authorization");
        if (!header) return Auth::Challenge;
        auto* a = BELLE_SIP_HEADER_AUTHORIZATION(header);
        const char* username = belle_sip_header_authorization_get_username(a);
        const char* nonce = belle_sip_header_authorization_get_nonce(a);
        const char* response = belle_sip_header_authorization_get_response(a);
        const char* headerRealm = belle_sip_header_authorization_get_realm(a);
        belle_sip_uri_t* uri = belle_sip_header_authorization_get_uri(a);
        if (!username || !nonce || !response || !uri) return Auth::Challenge;
        auto found = nonces.find(nonce);
        if (found == nonces.end()) return Auth::Stale;  // ours, but forgotten (or never ours)
        if (std::time(nullptr) - found->second.issued > kNonceLifetimeS) {
            nonces.erase(found);
            return Auth::Stale;
        }
        if (account.number != username || !headerRealm || realm != headerRealm)
            return Auth::Forbidden;
        char* uriText = belle_sip_uri_to_string(uri);
        char ha2[33];
        belle_sip_auth_helper_compute_ha2(belle_sip_request_get_method(request), uriText, ha2);
        belle_sip_free(uriText);
        char expected[33];
        const char* qop = belle_sip_header_authorization_get_qop(a);
        if (qop && std::strcmp(qop, "auth") == 0) {
            const char* cnonce = belle_sip_header_authorization_get_cnonce(a);
            int count = belle_sip_header_authorization_get_nonce_count(a);
            // Each count once, in order: a replayed answer does not count.
            if (!cnonce || count <= 0 || static_cast<unsigned>(count) <= found->second.lastCount)
                return Auth::Stale;
            belle_sip_auth_helper_compute_response_qop_auth(account.ha1.c_str(), nonce, count,
                                                            cnonce, qop, ha2, expected);
            if (std::strcmp(expected, response) != 0) return Auth::Forbidden;
            found->second.lastCount = static_cast<unsigned>(count);
            return Auth::Ok;
        }
        belle_sip_auth_helper_compute_response(account.ha1.c_str(), nonce, ha2, expected);
        return std::strcmp(expected, response) == 0 ? Auth::Ok : Auth::Forbidden;
    }

    static std::string sourceOf(belle_sip_request_t* request) {
        belle_sip_uri_t* origin = keep(belle_sip_request_extract_origin(request));
        std::string text;
        if (origin) {
            const char* host = belle_sip_uri_get_host(origin);
            text = std::string(host ? host : "") + ":" +
                   std::to_string(belle_sip_uri_get_port(origin));
        }
        drop(origin);
        return text;
    }

    // ---- registrar

    void onRegister(belle_sip_request_t* request) {
        auto* to = belle_sip_message_get_header_by_type(request, belle_sip_header_to_t);
        belle_sip_uri_t* toUri =
            to ? belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(to)) : nullptr;
        const char* user = toUri ? belle_sip_uri_get_user(toUri) : nullptr;
        std::string source = sourceOf(request);
        std::optional<SipAccount> account = user ? accounts.findAccount(user) : std::nullopt;
        if (!account) {
            log::info(kArea,
                      "REGISTER for unknown " + printableUser(user) + " from " + source + ": 404");
            answerNow(request, 404);
            return;
        }
        switch (authenticate(request, false, *account)) {
            case Auth::Challenge:
                answerNow(request, 401, challenge(false, false));
                return;
            case Auth::Stale:
                answerNow(request, 401, challenge(false, true));
                return;
            case Auth::Forbidden:
                log::info(kArea, "REGISTER " + account->number + " from " + source +
                                     ": wrong credentials, 403");
                answerNow(request, 403);
                return;
            case Auth::Ok:
                break;
        }

        int defaultExpires = 3600;
        if (auto* e = belle_sip_message_get_header_by_type(request, belle_sip_header_expires_t))
            defaultExpires = belle_sip_header_expires_get_expires(e);
        long long now = std::time(nullptr);
        belle_sip_response_t* response = belle_sip_response_create_from_request(request, 200);
        for (const belle_sip_list_t* it =
                 belle_sip_message_get_headers(BELLE_SIP_MESSAGE(request), "Contact");
             it; it = it->next) {
            auto* contact = BELLE_SIP_HEADER_CONTACT(it->data);
            if (belle_sip_header_contact_is_wildcard(contact)) {
                if (defaultExpires == 0)
                    for (const Binding& b : accounts.bindings(account->number))
                        accounts.removeBinding(account->number, b.contact);
                continue;
            }
            belle_sip_uri_t* uri =
                belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(contact));
            if (!uri) continue;
            char* uriText = belle_sip_uri_to_string(uri);
            std::string contactUri = uriText;
            belle_sip_free(uriText);
            int expires = belle_sip_header_contact_get_expires(contact);
            if (expires < 0) expires = defaultExpires;
            expires = std::clamp(expires, 0, config.maxExpires);
            if (expires == 0) {
                accounts.removeBinding(account->number, contactUri);
                log::info(kArea, "REGISTER " + account->number + " from " + source + ": unbound");
                continue;
            }
            bool known = false;
            for (const Binding& b : accounts.bindings(account->number))
                known = known || b.contact == contactUri;
            accounts.saveBinding(Binding{account->number, contactUri, now + expires, source});
            // A client that has just signed in shows its balance only when told to reload it:
            // tell it once its signed-in side is listening.
            if (!known) {
                std::weak_ptr<Core> weak = weak_from_this();
                std::string number = account->number;
                later(kBalanceHintDelayMs, [weak, contactUri, number] {
                    if (auto c = weak.lock()) c->notify(contactUri, number, "reload_balance", {});
                });
            }
            log::info(kArea, "REGISTER " + account->number + " from " + source + ": bound for " +
                                 std::to_string(expires) + " s");
            // The answer lists the binding this REGISTER made (not the account's other ones:
            // an un-registration is recognised by an answer without any).
            auto* listed =
                BELLE_SIP_HEADER_CONTACT(belle_sip_object_clone(BELLE_SIP_OBJECT(contact)));
            belle_sip_header_contact_set_expires(listed, expires);
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(response), BELLE_SIP_HEADER(listed));
        }
        belle_sip_server_transaction_t* tx =
            belle_sip_provider_create_server_transaction(provider, request);
        belle_sip_server_transaction_send_response(tx, response);
    }

    // ---- calls

    std::string answerSdp(const Call& c, int mediaPort) {
        std::string address = reachableAddress();
        std::vector<int> chosen;
        for (int pt : c.line.preference)
            if (std::find(c.offer.payloads.begin(), c.offer.payloads.end(), pt) !=
                c.offer.payloads.end())
                chosen.push_back(pt);
        bool events = std::find(c.offer.payloads.begin(), c.offer.payloads.end(), 101) !=
                      c.offer.payloads.end();
        if (events) chosen.push_back(101);
        std::string session = std::to_string(std::time(nullptr));
        std::string sdp = "v=0\r\no=tellaro " + session + " " + session + " IN IP4 " + address +
                          "\r\ns=tellaro\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
                          std::to_string(mediaPort) + " RTP/AVP";
        for (int pt : chosen) sdp += " " + std::to_string(pt);
        sdp += "\r\n";
        for (int pt : chosen) sdp += "a=rtpmap:" + std::to_string(pt) + " " + rtpmap(pt) + "\r\n";
        if (events) sdp += "a=fmtp:101 0-15\r\n";
        return sdp;
    }

    int firstCommonCodec(const Line& line, const Offer& offer) {
        for (int pt : line.preference)
            if (std::find(offer.payloads.begin(), offer.payloads.end(), pt) != offer.payloads.end())
                return pt;
        return -1;
    }

    belle_sip_response_t* response(Call& c, int status, bool withSdp) {
        belle_sip_request_t* request =
            belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(c.invite));
        belle_sip_response_t* r = belle_sip_response_create_from_request(request, status);
        // The transaction adds its To tag, the one the dialog knows itself by.
        if (status > 100 && status < 300)
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(r), BELLE_SIP_HEADER(ourContact()));
        if (withSdp) setSdp(BELLE_SIP_MESSAGE(r), c.localSdp);
        return r;
    }

    void onInvite(belle_sip_request_t* request, belle_sip_dialog_t* dialog) {
        auto* callIdHeader =
            belle_sip_message_get_header_by_type(request, belle_sip_header_call_id_t);
        std::string callId = callIdHeader ? belle_sip_header_call_id_get_call_id(callIdHeader) : "";
        if (dialog) {
            // A re-INVITE: the session stays as it is.
            auto it = calls.find(callId);
            belle_sip_server_transaction_t* tx =
                belle_sip_provider_create_server_transaction(provider, request);
            if (it == calls.end() || !it->second.answered) {
                belle_sip_server_transaction_send_response(
                    tx, belle_sip_response_create_from_request(request, 491));
                return;
            }
            belle_sip_response_t* r = belle_sip_response_create_from_request(request, 200);
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(r), BELLE_SIP_HEADER(ourContact()));
            setSdp(BELLE_SIP_MESSAGE(r), it->second.localSdp);
            belle_sip_server_transaction_send_response(tx, r);
            return;
        }
        auto* from = belle_sip_message_get_header_by_type(request, belle_sip_header_from_t);
        belle_sip_uri_t* fromUri =
            from ? belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(from)) : nullptr;
        const char* caller = fromUri ? belle_sip_uri_get_user(fromUri) : nullptr;
        belle_sip_uri_t* requestUri = belle_sip_request_get_uri(request);
        const char* dialled = requestUri ? belle_sip_uri_get_user(requestUri) : nullptr;
        std::string source = sourceOf(request);
        std::optional<SipAccount> account = caller ? accounts.findAccount(caller) : std::nullopt;
        if (!account) {
            log::info(kArea,
                      "INVITE from unknown " + printableUser(caller) + " at " + source + ": 403");
            answerNow(request, 403);
            return;
        }
        // Calls are billed to the caller, so the caller proves who it is.
        switch (authenticate(request, true, *account)) {
            case Auth::Challenge:
                answerNow(request, 407, challenge(true, false));
                return;
            case Auth::Stale:
                answerNow(request, 407, challenge(true, true));
                return;
            case Auth::Forbidden:
                log::info(kArea, "INVITE from " + account->number + ": wrong credentials, 403");
                answerNow(request, 403);
                return;
            case Auth::Ok:
                break;
        }
        if (!dialled || !*dialled) {
            answerNow(request, 404);
            return;
        }
        if (calls.count(callId)) {
            answerNow(request, 482);  // loop or a repeated INVITE of a call that runs
            return;
        }

        Call c;
        c.callId = callId;
        c.account = account->number;
        c.dialled = dialled;
        c.line = lineFor(c.dialled);
        auto* contact = belle_sip_message_get_header_by_type(request, belle_sip_header_contact_t);
        if (contact) {
            if (belle_sip_uri_t* u =
                    belle_sip_header_address_get_uri(BELLE_SIP_HEADER_ADDRESS(contact))) {
                char* text = belle_sip_uri_to_string(u);
                c.callerContact = text;
                belle_sip_free(text);
            }
        }
        log::info(kArea,
                  "INVITE " + c.account + " -> " + log::printable(c.dialled) + " from " + source);

        if (c.line.kind == LineKind::Refuse) {
            answerNow(request, c.line.status);
            return;
        }
        const char* body = belle_sip_message_get_body(BELLE_SIP_MESSAGE(request));
        size_t size = belle_sip_message_get_body_size(BELLE_SIP_MESSAGE(request));
        c.offer = parseOffer(body ? std::string(body, size) : std::string());
        if (c.line.kind == LineKind::Ringing) c.line.preference = {8, 0, 18};
        c.payloadType = firstCommonCodec(c.line, c.offer);
        if (!c.offer.ok || c.payloadType < 0) {
            answerNow(request, 488);
            return;
        }
        c.media = std::make_unique<MediaLine>();
        if (!c.media->open(reachableAddress())) {
            answerNow(request, 500);
            return;
        }
        c.localSdp = answerSdp(c, c.media->port());
        c.invite = keep(belle_sip_provider_create_server_transaction(provider, request));
        c.dialog =
            keep(belle_sip_provider_create_dialog(provider, BELLE_SIP_TRANSACTION(c.invite)));
        auto [it, inserted] = calls.emplace(callId, std::move(c));
        callCount = static_cast<int>(calls.size());
        Call& call = it->second;

        switch (call.line.kind) {
            case LineKind::Echo:
                call.media->start(MediaLine::Mode::Echo, call.payloadType, call.offer.address,
                                  call.offer.port);
                belle_sip_server_transaction_send_response(call.invite, response(call, 180, true));
                scheduleAnswer(call);
                break;
            case LineKind::Ringing:
                call.media->start(MediaLine::Mode::Ringback, call.payloadType, call.offer.address,
                                  call.offer.port);
                belle_sip_server_transaction_send_response(call.invite, response(call, 180, true));
                break;
            default:
                belle_sip_server_transaction_send_response(call.invite, response(call, 180, false));
                scheduleAnswer(call);
                break;
        }
    }

    void scheduleAnswer(Call& call) {
        std::string id = call.callId;
        call.answerTimer = belle_sip_main_loop_create_cpp_timeout(
            loop,
            [this, id](unsigned) {
                answer(id);
                return BELLE_SIP_STOP;
            },
            static_cast<unsigned>(std::max(0, config.answerDelayMs)), "answer");
    }

    void answer(const std::string& id) {
        auto it = calls.find(id);
        if (it == calls.end() || it->second.answered) return;
        Call& c = it->second;
        belle_sip_transaction_state_t state =
            belle_sip_transaction_get_state(BELLE_SIP_TRANSACTION(c.invite));
        if (state != BELLE_SIP_TRANSACTION_PROCEEDING && state != BELLE_SIP_TRANSACTION_TRYING)
            return;
        c.answered = true;
        c.startMs = nowMs();
        belle_sip_server_transaction_send_response(c.invite, response(c, 200, true));
        if (c.line.kind == LineKind::Tone)
            c.media->start(MediaLine::Mode::Tone, c.payloadType, c.offer.address, c.offer.port);
        log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) + " answered (" +
                             codecName(c.payloadType) + ")");
        // What the balance pays for; when it runs out the caller is told and the call ends.
        long long balance = accounts.balance(c.account).value_or(0);
        if (config.pricePerMinute > 0) {
            long long allowedMs = balance * 60000 / config.pricePerMinute;
            c.balanceTimer = belle_sip_main_loop_create_cpp_timeout(
                loop,
                [this, id](unsigned) {
                    balanceRunOut(id);
                    return BELLE_SIP_STOP;
                },
                static_cast<unsigned>(std::clamp<long long>(allowedMs, 0, 24LL * 3600 * 1000)),
                "balance");
        }
    }

    void balanceRunOut(const std::string& id) {
        auto it = calls.find(id);
        if (it == calls.end()) return;
        Call& c = it->second;
        log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) +
                             ": balance used up, ending it");
        notify(c.callerContact, c.account, "balance_lacking", {});
        if (c.dialog) {
            belle_sip_request_t* bye = belle_sip_dialog_create_request(c.dialog, "BYE");
            if (bye) {
                belle_sip_client_transaction_t* tx =
                    belle_sip_provider_create_client_transaction(provider, bye);
                belle_sip_client_transaction_send_request(tx);
            }
        }
        finish(id, "ended for the balance");
    }

    // The call is over: bill it, tell the caller, forget it.
    void finish(const std::string& id, const std::string& how) {
        auto it = calls.find(id);
        if (it == calls.end()) return;
        Call& c = it->second;
        if (c.media) c.media->stop();
        if (c.answered) {
            long long durationMs = std::max(0LL, nowMs() - c.startMs);
            long long cost = (durationMs * config.pricePerMinute + 59999) / 60000;
            std::optional<long long> balance = accounts.charge(c.account, cost);
            accounts.recordCall(CallEntry{c.account, c.dialled, c.startMs, durationMs, c.dtmf,
                                          codecName(c.payloadType)});
            log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) + " " + how +
                                 " after " + std::to_string(durationMs) + " ms, charged " +
                                 std::to_string(cost) + ", balance " +
                                 std::to_string(balance.value_or(0)));
            notify(c.callerContact, c.account, "getDuration",
                   {{"duration", std::to_string(durationMs)},
                    {"startTime", localTimeText(c.startMs)}});
        } else {
            log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) + " " + how);
        }
        release(c);
        calls.erase(it);
        callCount = static_cast<int>(calls.size());
    }

    void release(Call& c) {
        if (c.answerTimer) belle_sip_source_cancel(c.answerTimer.get());
        if (c.balanceTimer) belle_sip_source_cancel(c.balanceTimer.get());
        c.answerTimer.reset();
        c.balanceTimer.reset();
        if (c.media) c.media->stop();
        drop(c.invite);
        drop(c.dialog);
    }

    // A command to a client, outside any dialog.
    void notify(const std::string& contact, const std::string& account, const std::string& event,
                const std::vector<std::pair<std::string, std::string>>& headers) {
        if (contact.empty()) return;
        belle_sip_uri_t* target = belle_sip_uri_parse(contact.c_str());
        if (!target) return;
        std::string host = reachableAddress();
        belle_sip_header_from_t* from =
            belle_sip_header_from_create2(("<sip:service@" + host + ">").c_str(), nullptr);
        belle_sip_header_from_set_random_tag(from);
        belle_sip_header_to_t* to =
            belle_sip_header_to_create2(("<sip:" + account + "@" + host + ">").c_str(), nullptr);
        belle_sip_request_t* request = belle_sip_request_create(
            target, "NOTIFY", belle_sip_provider_create_call_id(provider),
            belle_sip_header_cseq_create(1, "NOTIFY"), from, to,
            belle_sip_header_via_create(host.c_str(), sip.port(), "TCP", nullptr), 70);
        belle_sip_message_add_header(BELLE_SIP_MESSAGE(request),
                                     belle_sip_header_create("Event", event.c_str()));
        for (auto& [name, value] : headers)
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(request),
                                         belle_sip_header_create(name.c_str(), value.c_str()));
        belle_sip_client_transaction_t* tx =
            belle_sip_provider_create_client_transaction(provider, request);
        if (belle_sip_client_transaction_send_request(tx) != 0)
            log::warn(kArea, "NOTIFY " + event + " to " + account + " could not be sent");
        else
            log::info(kArea, "NOTIFY " + event + " to " + account);
    }

    void onCancel(const belle_sip_request_event_t* event, belle_sip_request_t* request) {
        belle_sip_server_transaction_t* invite =
            belle_sip_request_event_get_server_transaction(event);
        answerNow(request, invite ? 200 : 481);
        if (!invite) return;
        for (auto& [id, c] : calls) {
            if (c.invite != invite) continue;
            if (!c.answered) {
                belle_sip_server_transaction_send_response(c.invite, response(c, 487, false));
                finish(id, "cancelled");
            }
            return;
        }
    }

    Call* callOf(belle_sip_request_t* request) {
        auto* header = belle_sip_message_get_header_by_type(request, belle_sip_header_call_id_t);
        if (!header) return nullptr;
        auto it = calls.find(belle_sip_header_call_id_get_call_id(header));
        return it == calls.end() ? nullptr : &it->second;
    }

    void onRequestEvent(const belle_sip_request_event_t* event) {
        belle_sip_request_t* request = belle_sip_request_event_get_request(event);
        belle_sip_dialog_t* dialog = belle_sip_request_event_get_dialog(event);
        std::string method = belle_sip_request_get_method(request);
        if (method == "ACK") return;
        if (method == "REGISTER") return onRegister(request);
        if (method == "INVITE") return onInvite(request, dialog);
        if (method == "CANCEL") return onCancel(event, request);
        Call* call = dialog ? callOf(request) : nullptr;
        if (method == "BYE") {
            answerNow(request, call ? 200 : 481);
            if (call) finish(call->callId, "hung up by the caller");
            return;
        }
        if (method == "INFO") {
            answerNow(request, call ? 200 : 481);
            if (!call) return;
            const char* body = belle_sip_message_get_body(BELLE_SIP_MESSAGE(request));
            size_t size = belle_sip_message_get_body_size(BELLE_SIP_MESSAGE(request));
            std::string text = body ? std::string(body, size) : std::string();
            size_t at = text.find("Signal=");
            if (at != std::string::npos && at + 7 < text.size()) {
                char key = text[at + 7];
                if ((key >= '0' && key <= '9') || key == '*' || key == '#' ||
                    (key >= 'A' && key <= 'D'))
                    call->dtmf += key;
            }
            return;
        }
        answerNow(request, method == "OPTIONS" ? 200 : 405);
    }

    // ---- events from the store (any thread)

    void sessionDeleted(const std::string& account, const std::vector<Binding>& removed) override {
        std::weak_ptr<Core> weak = weak_from_this();
        post([weak, account, removed] {
            auto c = weak.lock();
            if (!c) return;
            for (const Binding& b : removed) c->notify(b.contact, account, "logout", {});
        });
    }

    void toppedUp(const std::string& account, long long) override {
        std::weak_ptr<Core> weak = weak_from_this();
        post([weak, account] {
            auto c = weak.lock();
            if (!c) return;
            for (const Binding& b : c->accounts.bindings(account))
                c->notify(b.contact, account, "reload_balance", {});
        });
    }

    // ---- belle-sip callbacks

    static void onRequest(void* self, const belle_sip_request_event_t* event) {
        static_cast<Core*>(self)->onRequestEvent(event);
    }
    static void onResponse(void*, const belle_sip_response_event_t*) {}
    static void onTimeout(void*, const belle_sip_timeout_event_t*) {}
};

SipServer::SipServer(SipAccounts& accounts, SipServerConfig config)
    : core_(std::make_shared<Core>(accounts, std::move(config))) {}

SipServer::~SipServer() {
    stop();
}

bool SipServer::start() {
    if (core_->sip.startedOnce()) return core_->sip.running();
    Core* core = core_.get();
    if (!core_->sip.start(
            core_->config.listen, core_->config.port, [core] { core->ready(); },
            [core] { core->finished(); })) {
        log::error(kArea, "cannot listen on " + core_->config.listen + ":" +
                              std::to_string(core_->config.port) + " (TCP)");
        return false;
    }
    core_->accounts.setEvents(core_.get());
    log::info(kArea, "listening on " + core_->sip.boundAddress() + ":" +
                         std::to_string(core_->sip.port()) + " (TCP)");
    return true;
}

void SipServer::stop() {
    core_->stop();
}

int SipServer::port() const {
    return core_->sip.port();
}

int SipServer::activeCalls() const {
    return core_->callCount;
}

}  // namespace tellaro::server::sip
