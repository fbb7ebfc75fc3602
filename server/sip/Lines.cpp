/*
 * Runs a call from its INVITE to its bill. onInvite() has the caller prove itself, picks the line
 * by the dialled number, settles the codec, opens the audio and stores a Call in calls_; a timer
 * then leads to answer(), which notes the start and sets a second timer for the balance. CANCEL,
 * BYE or a used-up balance lead to finish(), which charges an answered call, tells the caller and
 * erases the Call. The timers hold the Call-ID and not a pointer, so a call that has gone is
 * simply not found. No lock guards calls_, so the methods have to run on the server's loop thread.
 */
#include "sip/Lines.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "sipcore/Sdp.h"
#include "sipcore/Text.h"
#include "store/Log.h"

namespace tellaro::server::sip {

namespace {

constexpr const char* kArea = "sip";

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

enum class LineKind { Echo, Ringing, Refuse, Tone };

// How a number behaves once dialled. `status` matters to Refuse only, and `preference` lists RTP
// payload types, best first: 8 is PCMA, 0 is PCMU, 18 is G729.
struct Line {
    LineKind kind = LineKind::Tone;
    int status = 0;
    std::vector<int> preference{8, 0, 18};
};

// A number that matches none of the constants keeps the defaults and goes on as a Tone line with
// PCMA first, not to a 404.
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

// The caller's offer: the first audio line, which needs an address and a port.
struct Offer {
    bool ok = false;
    std::string address;
    int port = 0;
    std::vector<int> payloads;
};

Offer readOffer(const std::string& body) {
    Offer o;
    sipcore::SdpDescription sdp;
    if (body.empty() || !sipcore::readSdp(body, sdp)) return o;
    const sipcore::SdpMedia* audio = sipcore::firstMedia(sdp, "audio");
    if (!audio) return o;
    o.address = audio->address;
    // A port out of range becomes 0 and so leaves `ok` false; port 0 itself, which in SDP means a
    // declined stream, ends the same way.
    o.port = audio->port > 0 && audio->port <= 65535 ? static_cast<int>(audio->port) : 0;
    o.payloads = audio->formats;
    o.ok = !o.address.empty() && o.port > 0;
    return o;
}

// onInvite() passes only 0, 8, 18 and 101, so it never appends the null to a string. A payload
// type added to a line's preference needs its case here too.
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

bool offers(const Offer& o, int pt) {
    return std::find(o.payloads.begin(), o.payloads.end(), pt) != o.payloads.end();
}

std::string userOf(const std::string& uriOrAddress) {
    sipcore::NameAddr a;
    std::string_view uri = uriOrAddress;
    if (sipcore::parseNameAddr(uriOrAddress, a)) uri = a.uri;
    sipcore::SipUri u;
    return sipcore::parseSipUri(uri, u) ? std::string(u.user) : std::string();
}

}  // namespace

struct Lines::Call {
    std::string callId;
    std::string account;
    std::string dialled;
    Line line;
    sipcore::RequestHead invite;  // what the answers to the INVITE copy
    std::string inviteBranch;
    std::string toTag;          // ours
    std::string callerTag;      // the caller's From tag
    std::string callerContact;  // the caller's Contact URI: the target of our requests
    std::vector<std::string> recordRoute;
    ConnectionId connection = 0;  // the latest the caller's requests came over
    std::unique_ptr<MediaLine> media;
    std::string localSdp;
    int payloadType = 8;
    Offer offer;
    // Set by answer(); decides whether finish() bills the call.
    bool answered = false;
    // Set by respond() for a status of 200 or more, so that a later CANCEL or timer sends no
    // second final answer.
    bool finalSent = false;
    long long startMs = 0;
    std::string dtmf;
    sipcore::Timer answerTimer;
    sipcore::Timer balanceTimer;
};

Lines::Lines(Context& context, DigestAuth& auth, Commands& commands, Registrar& registrar)
    : context_(context), auth_(auth), commands_(commands), registrar_(registrar) {}

Lines::~Lines() {
    endAll();
}

void Lines::endAll() {
    for (auto& [id, call] : calls_) {
        call->answerTimer.cancel();
        call->balanceTimer.cancel();
        if (call->media) call->media->stop();
    }
    calls_.clear();
}

void Lines::reply(const sipcore::SipMessage& request, ConnectionId connection, int status) {
    context_.send(connection, sipcore::responseText(sipcore::headOf(request), status,
                                                    sipcore::randomToken(10)));
}

Lines::Call* Lines::find(const sipcore::SipMessage& request) {
    auto it = calls_.find(request.callId());
    if (it == calls_.end()) return nullptr;
    Call& c = *it->second;
    // A request inside the call's dialog carries our tag and the caller's.
    if (request.toTag() != c.toTag || request.fromTag() != c.callerTag) return nullptr;
    return &c;
}

// Answers the stored INVITE, perhaps long after it arrived, over the connection the caller used
// last. 180 and 200 carry Contact and the route set, as they set up the dialog; 487 carries
// neither.
void Lines::respond(Call& c, int status, bool withSdp) {
    std::string extra;
    if (status > 100 && status < 300)
        extra = "Contact: <sip:" + c.dialled + "@" + context_.hostPort() + ";transport=tcp>\r\n";
    // The dialog's route set goes back to the caller as it came.
    if (status > 100 && status < 300)
        for (const std::string& r : c.recordRoute) extra += "Record-Route: " + r + "\r\n";
    context_.send(c.connection,
                  sipcore::responseText(c.invite, status, c.toTag, extra,
                                        withSdp ? c.localSdp : std::string(), "application/sdp"));
    if (status >= 200) c.finalSent = true;
}

void Lines::reinvite(const sipcore::SipMessage& request, ConnectionId connection) {
    Call* c = find(request);
    if (!c) {
        reply(request, connection, 481);
        return;
    }
    // The first INVITE is still open, so a change to the session has to wait: 491 tells the caller
    // that a request is pending.
    if (!c->answered) {
        reply(request, connection, 491);
        return;
    }
    // The session stays as it is.
    std::string extra =
        "Contact: <sip:" + c->dialled + "@" + context_.hostPort() + ";transport=tcp>\r\n";
    // The answer repeats the SDP of the first one, and the audio keeps going to the address of the
    // first offer, whatever the new body says.
    context_.send(connection, sipcore::responseText(sipcore::headOf(request), 200, c->toTag, extra,
                                                    c->localSdp, "application/sdp"));
}

void Lines::onInvite(const sipcore::SipMessage& request, ConnectionId connection) {
    if (!request.toTag().empty()) {
        reinvite(request, connection);
        return;
    }
    const sipcore::Connection* conn = context_.connection(connection);
    const std::string source = conn ? conn->peer().text() : "?";
    const std::string caller = userOf(request.from());
    const std::string dialled = userOf(request.requestUri());
    std::optional<SipAccount> account =
        caller.empty() ? std::nullopt : context_.accounts.findAccount(caller);
    if (!account) {
        log::info(kArea,
                  "INVITE from unknown " + log::printable(caller) + " at " + source + ": 403");
        reply(request, connection, 403);
        return;
    }
    // Calls are billed to the caller, so the caller proves who it is.
    if (!auth_.admit(request, connection, *account, true)) return;
    if (dialled.empty()) {
        reply(request, connection, 404);
        return;
    }
    // The emplace() below does not replace an existing entry, so a Call-ID already in use has to
    // be turned away here.
    if (calls_.count(request.callId())) {
        reply(request, connection, 482);  // a loop, or a repeated INVITE of a call that runs
        return;
    }

    auto c = std::make_unique<Call>();
    c->callId = request.callId();
    c->account = account->number;
    c->dialled = dialled;
    c->line = lineFor(dialled);
    c->invite = sipcore::headOf(request);
    c->inviteBranch = request.viaBranch();
    c->toTag = sipcore::randomToken(10);
    c->callerTag = request.fromTag();
    std::vector<std::string> contacts = request.headerValues("contact");
    sipcore::NameAddr contact;
    if (!contacts.empty() && sipcore::parseNameAddr(contacts.front(), contact))
        c->callerContact = std::string(contact.uri);
    c->recordRoute = request.headerValues("record-route");
    c->connection = connection;
    log::info(kArea,
              "INVITE " + c->account + " -> " + log::printable(c->dialled) + " from " + source);

    // A refused call never enters calls_: no audio is opened, nothing is billed, and a later
    // CANCEL or BYE for it finds nothing.
    if (c->line.kind == LineKind::Refuse) {
        reply(request, connection, c->line.status);
        return;
    }
    c->offer = readOffer(request.body());
    if (c->line.kind == LineKind::Ringing) c->line.preference = {8, 0, 18};
    // -1 stands for none yet, as 0 is a real payload type. With preferences 8, 0, 18 and an offer
    // of 18, 0, 101 the loop settles on 0: the line's order counts, not the caller's.
    c->payloadType = -1;
    for (int pt : c->line.preference)
        if (c->payloadType < 0 && offers(c->offer, pt)) c->payloadType = pt;
    if (!c->offer.ok || c->payloadType < 0) {
        reply(request, connection, 488);
        return;
    }
    c->media = std::make_unique<MediaLine>();
    std::string address =
        context_.listening.address == "0.0.0.0" ? "127.0.0.1" : context_.listening.address;
    if (!c->media->open(address)) {
        reply(request, connection, 500);
        return;
    }
    // The answer: the line's codecs in its order of preference among those offered.
    std::vector<int> chosen;
    for (int pt : c->line.preference)
        if (offers(c->offer, pt)) chosen.push_back(pt);
    // 101 carries keys and not speech, so it is added after the codecs and cannot make an offer
    // acceptable on its own. For the offer 18, 0, 101 the m= line ends in "0 18 101".
    bool events = offers(c->offer, 101);
    if (events) chosen.push_back(101);
    std::string session = std::to_string(std::time(nullptr));
    c->localSdp = "v=0\r\no=tellaro " + session + " " + session + " IN IP4 " + address +
                  "\r\ns=tellaro\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
                  std::to_string(c->media->port()) + " RTP/AVP";
    for (int pt : chosen) c->localSdp += " " + std::to_string(pt);
    c->localSdp += "\r\n";
    for (int pt : chosen)
        c->localSdp += "a=rtpmap:" + std::to_string(pt) + " " + rtpmap(pt) + "\r\n";
    if (events) c->localSdp += "a=fmtp:101 0-15\r\n";

    Call& call = *c;
    calls_.emplace(call.callId, std::move(c));
    switch (call.line.kind) {
        case LineKind::Echo:
            // The delay is set before the audio starts. Sending the SDP with the 180 lets the
            // caller hear the echo before the call is answered.
            call.media->setEchoDelay(std::chrono::milliseconds(context_.config.echoDelayMs));
            call.media->start(MediaLine::Mode::Echo, call.payloadType, call.offer.address,
                              call.offer.port);
            respond(call, 180, true);
            break;
        case LineKind::Ringing:
            // No timer is started on this path, so the call keeps ringing until the caller ends it
            // or endAll() runs.
            call.media->start(MediaLine::Mode::Ringback, call.payloadType, call.offer.address,
                              call.offer.port);
            respond(call, 180, true);
            return;  // never answered
        default:
            respond(call, 180, false);
            break;
    }
    std::string id = call.callId;
    // A negative delay would turn into a huge one as unsigned, so it counts as 0.
    call.answerTimer.start(static_cast<unsigned>(std::max(0, context_.config.answerDelayMs)),
                           [this, id] { answer(id); });
}

void Lines::answer(const std::string& id) {
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second->answered || it->second->finalSent) return;
    Call& c = *it->second;
    c.answered = true;
    c.startMs = nowMs();
    respond(c, 200, true);
    if (c.line.kind == LineKind::Tone)
        c.media->start(MediaLine::Mode::Tone, c.payloadType, c.offer.address, c.offer.port);
    log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) + " answered (" +
                         codecName(c.payloadType) + ")");
    // What the balance pays for; when it runs out the caller is told and the call ends.
    long long balance = context_.accounts.balance(c.account).value_or(0);
    if (context_.config.pricePerMinute > 0) {
        // With a balance of 5 and a price of 10 a minute this is 5 * 60000 / 10 = 30000 ms. The
        // clamp turns a negative result into 0 and keeps the wait within 24 hours, which fits an
        // unsigned. At price 0 no timer runs.
        long long allowedMs = balance * 60000 / context_.config.pricePerMinute;
        c.balanceTimer.start(
            static_cast<unsigned>(std::clamp<long long>(allowedMs, 0, 24LL * 3600 * 1000)),
            [this, id] { balanceRunOut(id); });
    }
}

void Lines::balanceRunOut(const std::string& id) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    Call& c = *it->second;
    log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) +
                         ": balance used up, ending it");
    // The order matters: finish() erases the Call, so the notice and the BYE have to go out while
    // `c` still exists.
    tellCaller(c, "balance_lacking", {});
    sendBye(c);
    finish(id, "ended for the balance");
}

void Lines::sendBye(Call& c) {
    if (c.callerContact.empty()) return;
    sipcore::MessageText m("BYE " + c.callerContact + " SIP/2.0");
    m.header("Via", "SIP/2.0/TCP " + context_.hostPort() + ";branch=" + sipcore::newBranch());
    // The caller's route set, in the order the INVITE recorded it.
    for (const std::string& r : c.recordRoute) m.header("Route", r);
    // The roles turn round here: the service was the INVITE's To and is now the From, with the tag
    // it gave itself. CSeq 1 fits because each side numbers its own requests and this is the only
    // one sent within the dialog.
    m.header("Max-Forwards", "70").header("From", c.invite.to + ";tag=" + c.toTag);
    m.header("To", c.invite.from).header("Call-ID", c.callId).header("CSeq", "1 BYE");
    const std::string text = m.finish();
    context_.send(c.connection, text);
}

void Lines::tellCaller(Call& c, const std::string& event, const Commands::Headers& headers) {
    if (context_.connection(c.connection) && !c.callerContact.empty()) {
        commands_.notify(c.connection, c.callerContact, c.account, event, headers);
        return;
    }
    for (const Registrar::Route& r : registrar_.routes(c.account))
        commands_.notify(r.connection, r.contact, c.account, event, headers);
}

// The call is over: bill it, tell the caller, forget it.
void Lines::finish(const std::string& id, const std::string& how) {
    // `id` may be the Call's own callId, as from onBye() and onCancel(), so it must not be read
    // after the erase at the end.
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    Call& c = *it->second;
    c.answerTimer.cancel();
    c.balanceTimer.cancel();
    if (c.media) c.media->stop();
    if (c.answered) {
        long long durationMs = std::max(0LL, nowMs() - c.startMs);
        // Adding 59999 rounds up to the next whole unit: 61000 ms at 10 a minute gives 669999 /
        // 60000 = 11, while exactly 60000 ms gives 10.
        long long cost = (durationMs * context_.config.pricePerMinute + 59999) / 60000;
        std::optional<long long> balance = context_.accounts.charge(c.account, cost);
        context_.accounts.recordCall(CallEntry{c.account, c.dialled, c.startMs, durationMs, c.dtmf,
                                               codecName(c.payloadType)});
        log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) + " " + how +
                             " after " + std::to_string(durationMs) + " ms, charged " +
                             std::to_string(cost) + ", balance " +
                             std::to_string(balance.value_or(0)));
        tellCaller(
            c, "getDuration",
            {{"duration", std::to_string(durationMs)}, {"startTime", localTimeText(c.startMs)}});
    } else {
        log::info(kArea, "call " + c.account + " -> " + log::printable(c.dialled) + " " + how);
    }
    calls_.erase(it);
}

void Lines::onCancel(const sipcore::SipMessage& request, ConnectionId connection) {
    // A CANCEL names the INVITE it cancels by its Call-ID and branch.
    auto it = calls_.find(request.callId());
    if (it == calls_.end() || it->second->inviteBranch != request.viaBranch()) {
        reply(request, connection, 481);
        return;
    }
    // This 200 answers the CANCEL itself; the INVITE it stops gets its own 487 below. Once the
    // call has its final answer the CANCEL changes nothing more, and the caller needs a BYE to end
    // it.
    reply(request, connection, 200);
    Call& c = *it->second;
    if (c.answered || c.finalSent) return;
    respond(c, 487, false);
    finish(c.callId, "cancelled");
}

void Lines::onBye(const sipcore::SipMessage& request, ConnectionId connection) {
    Call* c = find(request);
    reply(request, connection, c ? 200 : 481);
    if (!c) return;
    c->connection = connection;
    finish(c->callId, "hung up by the caller");
}

void Lines::onInfo(const sipcore::SipMessage& request, ConnectionId connection) {
    Call* c = find(request);
    reply(request, connection, c ? 200 : 481);
    if (!c) return;
    c->connection = connection;
    std::string text = request.body();
    size_t at = text.find("Signal=");
    // Reads one character: "Signal=5" adds 5 to the keys. Anything outside 0-9, *, # and A-D is
    // left out, though the INFO has already had its 200.
    if (at != std::string::npos && at + 7 < text.size()) {
        char key = text[at + 7];
        if ((key >= '0' && key <= '9') || key == '*' || key == '#' || (key >= 'A' && key <= 'D'))
            c->dtmf += key;
    }
}

}  // namespace tellaro::server::sip
