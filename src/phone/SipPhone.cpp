#include "phone/SipPhone.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/AppState.h"
#include "core/Timing.h"
#include "media/AudioEngine.h"
#include "phone/Notifications.h"
#include "phone/PhoneLog.h"
#include "phone/SipStack.h"
#include "platform/Thread.h"
#include "platform/WindowMessages.h"
#include "service/Encoding.h"
#include "service/ServiceTransport.h"

namespace tellaro {

namespace {

constexpr const char* kUserAgent = "NOVU 0.3.215";
constexpr const char* kSubject = "##NOVU!";
constexpr const char* kNumberWithoutG729 = "8859";
constexpr int kRtpLocalPort = 9358;
constexpr auto kRetryPeriod = std::chrono::milliseconds(2000);
constexpr int kRetriesBeforeTimeOut = 8;
constexpr auto kChallengePause = std::chrono::milliseconds(100);
// The call thread refreshes the registration about every 100 s; both threads otherwise sleep
// until an event comes (or they are stopped).
constexpr auto kRefreshPeriod = std::chrono::milliseconds(100000);
constexpr auto kIdleWait = std::chrono::hours(1);
// A refresh that fails while no call is up: the server's refusal ends the session at once; a
// server that cannot be reached, or answers with a time-out or a server error (5xx: a restart,
// a database that is busy), is tried again (1, 2, 4, 8 ... 30 s apart) and the session ends once
// it has failed for this long. While a call is up, the session is never given up.
constexpr auto kGiveUpAfter = std::chrono::seconds(10);
constexpr auto kMaxBackOff = std::chrono::seconds(30);
constexpr int kJitterMs = 60;
// The longest the sign-in waits for the server's name (glibc gives up on a silent name server
// after 10 s).
constexpr auto kSignInResolveWait = std::chrono::seconds(15);

using Clock = std::chrono::steady_clock;

constexpr const char* kOfferA =
    "v=0\r\no=pellum 1 1 IN IP4 %s\r\ns=Session SIP/SDP\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d "
    "RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 "
    "telephone-event/8000\r\na=fmtp:101 0-15\r\n";
constexpr const char* kOfferB =
    "v=0\r\no=pellum 1 1 IN IP4 %s\r\ns=Session SIP/SDP\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d "
    "RTP/AVP 8 0 18 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:18 "
    "G729/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";

constexpr const char* kDtmfBody = "Signal=%c\r\nDuration=250\r\n";

std::atomic<SipPhone*> g_phone{nullptr};

// The local RTP port; a test or a second copy on the same machine may move it.
int rtpLocalPort() {
    const char* v = std::getenv("TELLARO_RTP_PORT");
    if (v && *v) {
        long p = std::strtol(v, nullptr, 10);
        if (p > 0 && p < 65536) return static_cast<int>(p);
    }
    return kRtpLocalPort;
}

// A dialled number becomes the user part of a SIP URI. Anything but the characters a user part
// may carry as they are is percent-encoded, so a typed "@" or ";" can never change where the
// request goes.
std::string userPart(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     std::strchr("-_.!~*'()&=+$,?/", c) != nullptr;
        if (plain && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The account number is what the sign-in returned; only a plain user part is accepted.
bool plainAccount(const std::string& account) {
    if (account.empty()) return false;
    for (unsigned char c : account) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '-' || c == '_' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// A user name from outside, fit for the log.
std::string printableUser(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 32))
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'
                   ? c
                   : '?';
    return out;
}

}  // namespace

SipPhone* sipPhone() {
    return g_phone.load();
}
void setSipPhone(SipPhone* phone) {
    g_phone.store(phone);
}

struct SipPhone::Impl {
    SipPhone& self;
    // Fields in the design's order.
    AudioEngine* audio = nullptr;
    SharedText user;
    std::string serverHost;
    std::string serverPort;
    std::atomic<int> callId{0};
    std::atomic<int> dialogId{0};
    std::atomic<int> registrationId{0};
    std::atomic<int> transactionId{0};
    WorkerThread callThread;
    WorkerThread registerThread;
    std::atomic<bool> unregistered{false};
    std::atomic<bool> registered{false};
    std::atomic<bool> failureReported{false};
    std::atomic<int> attempts{0};
    std::atomic<bool> inCall{false};
    SharedText dialled;

    // The expiry of the last registerAccount, read by the retry timer.
    std::atomic<int> rememberedExpires{0};

    SipStack stack;
    int rtpPort = kRtpLocalPort;
    // Serialises the call's state changes between the window thread and the call thread (never
    // held across a window message or a message box).
    std::recursive_mutex callMutex;
    // Lives on the window thread.
    std::unique_ptr<QTimer> retryTimer;
    std::mutex threadMutex;
    // Serialises the stack's start between the window thread and a sign-in worker.
    std::mutex startMutex;
    // Thread bodies that have not returned yet (the object must outlive them).
    std::atomic<int> liveThreads{0};
    // The statistics uploads of the session, sent one after another by one worker (started by
    // the call thread, stopped with it): a second getDuration waits for the first upload instead
    // of cutting it off. Each session has its own queue, so that a worker still winding down
    // from the last session never takes the next one's.
    struct UploadQueue {
        std::mutex mutex;  // the worker uses only this object: it may outlive the engine
        std::deque<Json::Value> pending;
        bool running = false;
    };
    // Beyond this many waiting, a flood of commands adds nothing: the newest is dropped.
    static constexpr size_t kMaxPendingUploads = 16;
    std::mutex uploadMutex;
    std::shared_ptr<UploadQueue> uploads = std::make_shared<UploadQueue>();
    WorkerThread uploader;

    explicit Impl(SipPhone& s) : self(s) {}

    PhoneEvents* events = nullptr;

    // -- registration --------------------------------------------------------------------------

    bool sendRegister(int expires) {
        std::string account = AppSession::account.get();
        std::string aor = "<sip:" + account + "@" + serverHost + ":" + serverPort + ">";
        std::string registrar = "sip:" + serverHost + ":" + serverPort;
        int id = plainAccount(account) ? stack.buildRegister(aor, registrar, expires) : -1;
        registrationId = id;
        if (id < 0) {
            events->problem(PhoneProblem::RegisterNotBuilt);
            return false;
        }
        stack.setCredentials(account, account, AppSession::password.get());
        if (!stack.sendRegister(id)) {
            events->problem(PhoneProblem::RegisterNotSent);
            return false;
        }
        user = account;
        return true;
    }

    // On the window thread.
    void startRetryTimer() {
        if (!retryTimer) {
            retryTimer = std::make_unique<QTimer>();
            QObject::connect(retryTimer.get(), &QTimer::timeout, [this] { retryTick(); });
        }
        retryTimer->start(timing::scaled(kRetryPeriod));
    }

    void retryTick() {
        int expires = rememberedExpires;
        if ((expires != 0 && registered) || attempts > kRetriesBeforeTimeOut || failureReported)
            retryTimer->stop();
        if (attempts <= kRetriesBeforeTimeOut || failureReported) {
            sendRegister(expires);
            ++attempts;
        } else {
            events->registrationFailed();
            events->problem(PhoneProblem::RegisterTimedOut);
        }
    }

    // -- the register thread ------------------------------------------------------------------

    // The queue is opened by whoever starts the thread, so that no answer arriving before the
    // thread runs is missed.
    void registerLoop(const StopToken& token, int queue) {
        auto stopped = [&token] { return token.stopRequested(); };
        while (!token.stopRequested()) {
            std::optional<SipEvent> event = stack.eventWait(queue, kIdleWait, stopped);
            if (!event || token.stopRequested()) continue;
            // A challenge is answered once per nonce; one whose nonce was answered already is a
            // refusal of the credentials and reported as one.
            if ((event->status == 401 || event->status == 407) && event->challengeAnswerable) {
                if (!token.sleepFor(kChallengePause)) break;
                stack.defaultAction(*event);
                continue;
            }
            if (event->type == SipEventType::RegistrationSuccess) {
                if (event->contactCount > 0) {
                    registered = true;
                    events->registered();
                } else {
                    unregistered = true;
                    AppState::loggedIn = 0;
                    registered = false;
                    AppState::online = false;
                }
            } else if (event->type == SipEventType::RegistrationFailure) {
                if (!failureReported) {
                    events->problem(event->status == 404 ? PhoneProblem::UnknownUser
                                    : event->status == 0 ? PhoneProblem::NoConnection
                                                         : PhoneProblem::WrongPassword);
                }
                if (token.stopRequested()) break;
                failureReported = true;
                events->registrationFailed();
            }
        }
        stack.closeQueue(queue);
    }

    // -- the call thread ----------------------------------------------------------------------

    // Events of a call other than the one in progress (a call already hung up, or an incoming
    // one) change nothing here; the stack ends such calls by itself.
    bool current(const SipEvent& e) const { return e.callId > 0 && e.callId == callId.load(); }

    // While signed in the server must go on accepting the registration. The flow to it that
    // closes (the server restarting, a network cut, a lost keep-alive, a resume from sleep)
    // leaves a registration that may be gone and no way for the server's requests to arrive, so
    // the registration is sent again at once over a new flow. A refresh that fails is tried
    // again after a growing pause; with no call up, the server's refusal, or a server that stays
    // out of reach for kGiveUpAfter, ends the session as the server ending it would
    // (WM_SIP_LOGOUT 0, "与服务器断开连接!"). A call in progress is never cut for it: the
    // attempts go on, and the session is judged again when a later attempt fails after it.
    struct RegistrationWatch {
        bool refreshing = false;  // a REGISTER is on its way
        int failures = 0;
        std::optional<Clock::time_point> failingSince;
        std::optional<Clock::time_point> retryAt;
    };
    // Set by a hang-up: a registration that failed during the call is judged again at once.
    std::atomic<bool> callEnded{false};

    void sessionLost(const char* why, const StopToken& token) {
        phoneLog("registration %s: the session is lost", why);
        registered = false;
        if (!token.stopRequested()) events->sessionEnded(false);
    }

    void refresh(RegistrationWatch& watch, const StopToken& token) {
        watch.retryAt.reset();
        if (stack.sendRegister(registrationId)) {
            watch.refreshing = true;
        } else {
            refreshFailed(watch, 0, token);
        }
    }

    void refreshFailed(RegistrationWatch& watch, int status, const StopToken& token) {
        watch.refreshing = false;
        const Clock::time_point now = Clock::now();
        if (!watch.failingSince) watch.failingSince = now;
        const bool callUp = inCall.load();
        const bool passing = status == 0 || status == 408 || (status >= 500 && status < 600);
        if (!callUp && (!passing || now - *watch.failingSince >= timing::scaled(kGiveUpAfter))) {
            watch = RegistrationWatch();
            sessionLost(passing ? "refresh unanswered" : "refresh refused", token);
            return;
        }
        Clock::duration pause = std::min<Clock::duration>(
            timing::scaled(std::chrono::seconds(1LL << std::min(watch.failures, 5))),
            timing::scaled(kMaxBackOff));
        // With no call up, the last attempt comes when the session would be given up.
        if (!callUp)
            pause = std::min<Clock::duration>(
                pause, *watch.failingSince + timing::scaled(kGiveUpAfter) - now);
        ++watch.failures;
        watch.retryAt = now + pause;
        phoneLog("registration refresh failed (%d)%s: again in %lld ms", status,
                 callUp ? " during a call" : "",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()));
    }

    void watchRegistration(const SipEvent& e, bool challengeAnswered, RegistrationWatch& watch,
                           const StopToken& token) {
        switch (e.type) {
            case SipEventType::ConnectionLost:
                if (!watch.refreshing) refresh(watch, token);
                break;
            case SipEventType::RegistrationSuccess:
                if (e.registrationId == registrationId) watch = RegistrationWatch();
                break;
            case SipEventType::RegistrationFailure:
                if (e.registrationId != registrationId) break;
                // A challenge goes on with the credentials; one they did not satisfy is a refusal.
                if ((e.status == 401 || e.status == 407) && challengeAnswered) break;
                refreshFailed(watch, e.status, token);
                break;
            default:
                break;
        }
    }

    void callLoop(const StopToken& token, int queue) {
        RegistrationWatch watch;
        auto interrupted = [this, &token] { return token.stopRequested() || callEnded.load(); };
        // Once at the start: the stack's own time-based refresh.
        stack.refreshDueRegistrations();
        Clock::time_point nextRefresh = Clock::now() + timing::scaled(kRefreshPeriod);
        while (!token.stopRequested()) {
            Clock::time_point now = Clock::now();
            if (callEnded.exchange(false) && watch.failingSince && !watch.refreshing)
                watch.retryAt = now;
            Clock::time_point due = nextRefresh;
            if (watch.retryAt && *watch.retryAt < due) due = *watch.retryAt;
            if (now >= due) {
                refresh(watch, token);
                nextRefresh = now + timing::scaled(kRefreshPeriod);
                continue;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                        std::chrono::milliseconds(1);
            std::optional<SipEvent> event = stack.eventWait(queue, wait, interrupted);
            if (!event || token.stopRequested()) continue;
            bool challengeAnswered = false;
            if ((event->status == 401 || event->status == 407) && event->challengeAnswerable) {
                if (!token.sleepFor(kChallengePause)) break;
                challengeAnswered = stack.defaultAction(*event);
            }
            watchRegistration(*event, challengeAnswered, watch, token);
            if (token.stopRequested()) continue;
            handleCallEvent(*event, token);
        }
        stack.closeQueue(queue);
    }

    void handleCallEvent(const SipEvent& e, const StopToken& token) {
        switch (e.type) {
            case SipEventType::CallInvite:
                phoneLog("%s: not answered", sipEventName(e.type));
                break;
            case SipEventType::CallReinvite:
                reinviteAnswer(e);
                break;
            case SipEventType::CallProceeding:
                proceeding(e);
                break;
            case SipEventType::CallRinging:
                ringing(e, token);
                break;
            case SipEventType::CallAnswered:
            case SipEventType::CallAck:
                answered(e, token);
                break;
            case SipEventType::CallRedirected:
                stack.defaultAction(e);
                break;
            case SipEventType::CallNoAnswer:
            case SipEventType::CallRequestFailure:
            case SipEventType::CallServerFailure:
            case SipEventType::CallGlobalFailure:
                failureMapping(e, token);
                break;
            case SipEventType::CallCancelled:
            case SipEventType::CallClosed:
                ended(e, token);
                if (!token.stopRequested()) failureMapping(e, token);
                break;
            case SipEventType::CallReleased:
                if (current(e)) callId = -1;
                break;
            case SipEventType::CallMessageNew:
            case SipEventType::MessageNew:
                notification(e, token);
                break;
            case SipEventType::RegistrationSuccess:
            case SipEventType::RegistrationFailure:
            case SipEventType::ConnectionLost:
                return;  // the registration watch has seen them
            default:
                phoneLog("Unhandled exosip event ! %i", static_cast<int>(e.type));
                return;
        }
        phoneLog("%s handled", sipEventName(e.type));
    }

    void proceeding(const SipEvent& e) {
        std::lock_guard lock(callMutex);
        if (inCall) {
            if (current(e)) {
                dialogId = e.dialogId;
                transactionId = e.transactionId;
            }
        } else {
            // Hung up before the first provisional answer: now the INVITE can be cancelled.
            stack.terminateCall(e.callId, e.dialogId);
        }
    }

    void ringing(const SipEvent& e, const StopToken& token) {
        proceeding(e);
        {
            std::lock_guard lock(callMutex);
            if (!inCall || !current(e)) return;
            dialogId = e.dialogId;
        }
        if (!e.hasSdp) return;
        if (mediaSetUp(e, token)) events->callRinging();
    }

    void answered(const SipEvent& e, const StopToken& token) {
        {
            std::lock_guard lock(callMutex);
            if (!current(e)) return;
            dialogId = e.dialogId;
        }
        if (e.hasSdp) {
            if (!mediaSetUp(e, token)) return;  // no ACK: the hang-up ends the call
            events->callAnswered();
            if (token.stopRequested()) return;
        }
        stack.sendAck(e.dialogId);
    }

    // Starts the stream toward the answer's first audio line. On failure: the box and a hang-up.
    // No lock is held while the engine starts: it may show a box of its own, and the window
    // thread must stay free to hang up meanwhile.
    bool mediaSetUp(const SipEvent& e, const StopToken& token) {
        {
            std::lock_guard lock(callMutex);
            if (!inCall || !current(e)) return false;
        }
        bool ok = e.audio.present && !e.audio.payloadTypes.empty() &&
                  self.startAudio(e.audio.address, e.audio.port, e.audio.payloadTypes.front());
        {
            std::lock_guard lock(callMutex);
            if (!inCall) {
                // Hung up while the stream was starting: it must not outlive the call.
                if (ok) audio->stop();
                return false;
            }
            if (!current(e)) return false;
        }
        if (ok) return true;
        events->problem(PhoneProblem::MediaFailed);
        if (!token.stopRequested()) hangUpIf(e.callId);
        return false;
    }

    void failureMapping(const SipEvent& e, const StopToken& token) {
        switch (e.status) {
            case 401:
            case 407:
                break;  // already answered with the credentials
            case 404:
                if (current(e)) events->callNotFound();
                break;
            case 415:
            case 480:
            case 486:
            case 487:
            case 503:
            case 600:
            case 603:
                ended(e, token);
                break;
            case 422:
                stack.defaultAction(e);
                break;
            default:
                break;
        }
    }

    void ended(const SipEvent& e, const StopToken& token) {
        if (!current(e)) return;
        callId = -1;
        events->callEnded();
        if (token.stopRequested()) return;
        // Only the call that ended: the window thread may have placed the next one meanwhile.
        hangUpIf(-1);
    }

    // The hang-up's work; the caller holds callMutex.
    void hangUpLocked() {
        if (!inCall) return;
        if (callId != 0) stack.terminateCall(callId, dialogId);
        callId = 0;
        dialogId = 0;
        audio->stop();
        inCall = false;
        callEnded = true;
        stack.wake();
    }

    // Hangs up only while the call in progress is still `expectedCallId`.
    void hangUpIf(int expectedCallId) {
        std::lock_guard lock(callMutex);
        if (inCall && callId == expectedCallId) hangUpLocked();
    }

    void reinviteAnswer(const SipEvent& e) {
        if (current(e)) {
            transactionId = e.transactionId;
            dialogId = e.dialogId;
        }
        if (!e.body.empty())
            stack.answer(e.transactionId, 200, e.body, "application/sdp");
        else
            stack.answer(e.transactionId, 603);
    }

    // -- the service's notifications ------------------------------------------------------------

    // Only the SIP server may send commands, and only for the account signed in: anything else
    // gets 403 and changes nothing.
    void notification(const SipEvent& e, const StopToken& token) {
        using Kind = NotificationAction::Kind;
        const NotificationAction action = readNotification(e, user.get());
        switch (action.kind) {
            case Kind::Ignore:
                return;  // not answered
            case Kind::Refuse:
                phoneLog("NOTIFY for %s refused", printableUser(e.requestUser).c_str());
                stack.answer(e.transactionId, 403);
                return;
            default:
                break;
        }
        stack.answer(e.transactionId, 200);
        switch (action.kind) {
            case Kind::Logout:
                events->sessionEnded(true);
                break;
            case Kind::CallDuration:
                events->callDuration(action.startTime, action.durationText);
                if (token.stopRequested()) return;
                if (action.uploadStatistics) uploadStatistics();
                break;
            case Kind::BalanceLacking:
                events->balanceLacking();
                break;
            case Kind::ReloadBalance:
                events->reloadBalance();
                break;
            default:
                break;
        }
    }

    void uploadStatistics() {
        Json::Value body = audio->stats();
        if (!body.isObject()) body = Json::Value(Json::objectValue);
        body["userId"] = AppSession::account.get();
        body["dest"] = dialled.get();
        body["server"] = AppEndpoints::sipHost;
        // The exchanges run on a worker of their own: a slow or hanging web service must not
        // hold up the call thread's events (the next call's answers, the server's commands).
        std::lock_guard lock(uploadMutex);
        std::shared_ptr<UploadQueue> queue = uploads;
        {
            std::lock_guard queued(queue->mutex);
            if (queue->pending.size() >= kMaxPendingUploads) return;
            queue->pending.push_back(std::move(body));
            if (queue->running) return;
            queue->running = true;
        }
        uploader.start(
            [queue](const StopToken& stop) {
                for (;;) {
                    Json::Value next;
                    {
                        std::lock_guard lock(queue->mutex);
                        if (queue->pending.empty() || stop.stopRequested()) {
                            queue->running = false;
                            return;
                        }
                        next = std::move(queue->pending.front());
                        queue->pending.pop_front();
                    }
                    // A transport of its own; its answer is not looked at.
                    ServiceTransport transport;
                    transport.request("/rtpstats", "POST", next);
                }
            },
            "rtp-stats");
    }
};

SipPhone::SipPhone(std::string serverHost, std::string serverPort, PhoneEvents& events)
    : impl_(std::make_unique<Impl>(*this)) {
    impl_->events = &events;
    impl_->audio = &AudioEngine::instance();
    impl_->user = "";
    impl_->serverHost = std::move(serverHost);
    impl_->serverPort = std::move(serverPort);
    impl_->rtpPort = rtpLocalPort();
}

SipPhone::~SipPhone() {
    stopCallThread();
    stopRegisterThread();
    // The program keeps its engine to the end; tests do not. A stopped thread may be waiting for
    // the window thread, so keep that thread's events moving while waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (impl_->liveThreads > 0 && std::chrono::steady_clock::now() < deadline) {
        if (onUiThread() && QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (impl_->retryTimer) {
        QTimer* timer = impl_->retryTimer.release();
        if (onUiThread()) {
            delete timer;
        } else {
            runOnUiThread([timer] { delete timer; });
        }
    }
    impl_->callId = 0;
    impl_->dialogId = 0;
    impl_->registrationId = 0;
    if (g_phone.load() == this) g_phone.store(nullptr);
}

bool SipPhone::init() {
    std::string host;
    {
        std::lock_guard lock(impl_->startMutex);
        if (impl_->stack.started()) return true;
        host = impl_->serverHost;
    }
    // A server name that start-up could not resolve in its time (a name server slow to answer)
    // or at all (no network yet): its resolution may have ended since, or may succeed now. The
    // window thread neither waits for it nor tries again; the sign-in's start, on its worker,
    // does both, without the start's lock, which the window thread may be waiting for.
    // An address comes back as it is.
    const bool window = onUiThread();
    const auto resolved =
        resolveInTime(host, window ? std::chrono::milliseconds(0) : kSignInResolveWait, !window);
    if (!resolved) return false;  // still under way: the sign-in starts the stack
    host = *resolved;
    std::lock_guard lock(impl_->startMutex);
    if (impl_->stack.started()) return true;
    impl_->serverHost = host;
    int port = std::atoi(impl_->serverPort.c_str());
    impl_->stack.setUserAgent(kUserAgent);
    bool started = impl_->stack.start(impl_->serverHost, port);
    if (!started) {
        impl_->events->problem(PhoneProblem::StartFailed);
        return false;
    }
    phoneLog("SIP stack for %s:%d (TCP)", impl_->serverHost.c_str(), port);
    // The audio engine is not started here: it is loaded when the first call is placed.
    impl_->inCall = false;
    return true;
}

bool SipPhone::registerAccount(int expires) {
    // An automatic sign-in may be quicker than the first paint, after which the stack starts.
    if (expires != 0 && !impl_->stack.started()) init();
    impl_->attempts = 0;
    impl_->failureReported = false;
    impl_->rememberedExpires = expires;
    impl_->sendRegister(expires);
    Impl* impl = impl_.get();
    if (expires != 0) {
        postToUiThread([impl] { impl->startRetryTimer(); });
    } else {
        // An unregistration is not retried by the timer (its callers repeat it themselves). A
        // timer still running from a sign-in a moment ago would otherwise go on sending it every
        // 2 s and end, long after the sign-out, in "登录超时！" and WM_SIP_REGISTER_FAILED.
        if (onUiThread()) {
            if (impl->retryTimer) impl->retryTimer->stop();
        } else {
            postToUiThread([impl] {
                if (impl->retryTimer) impl->retryTimer->stop();
            });
        }
    }
    return true;
}

bool SipPhone::unregisterAccount() {
    return registerAccount(0);
}

bool SipPhone::isUnregistered() const {
    return impl_->unregistered;
}

bool SipPhone::startRegisterThread() {
    std::lock_guard lock(impl_->threadMutex);
    int error = 0;
    Impl* impl = impl_.get();
    int queue = impl_->stack.openQueue(sipq::Registration);
    ++impl_->liveThreads;
    if (!impl_->registerThread.start(
            [impl, queue](const StopToken& t) {
                impl->registerLoop(t, queue);
                --impl->liveThreads;
            },
            "sip-register", &error)) {
        --impl_->liveThreads;
        impl_->stack.closeQueue(queue);
        impl_->events->problem(PhoneProblem::RegisterThreadFailed, error);
        return false;
    }
    return true;
}

void SipPhone::stopRegisterThread() {
    std::lock_guard lock(impl_->threadMutex);
    impl_->registerThread.stop();
    impl_->stack.wake();
}

bool SipPhone::startCallThread() {
    std::lock_guard lock(impl_->threadMutex);
    int error = 0;
    Impl* impl = impl_.get();
    int queue = impl_->stack.openQueue(sipq::All);
    ++impl_->liveThreads;
    if (!impl_->callThread.start(
            [impl, queue](const StopToken& t) {
                impl->callLoop(t, queue);
                --impl->liveThreads;
            },
            "sip-call", &error)) {
        --impl_->liveThreads;
        impl_->stack.closeQueue(queue);
        impl_->events->problem(PhoneProblem::CallThreadFailed, error);
        return false;
    }
    return true;
}

void SipPhone::stopCallThread() {
    std::lock_guard lock(impl_->threadMutex);
    impl_->callThread.stop();
    impl_->stack.wake();
    std::lock_guard upload(impl_->uploadMutex);
    impl_->uploader.stop();
    // What the stopped worker had not sent goes with the session.
    impl_->uploads = std::make_shared<Impl::UploadQueue>();
}

void SipPhone::call(const std::string& number) {
    Impl& d = *impl_;
    std::unique_lock lock(d.callMutex);
    // A call the far end ended is finished here if its own hang-up has not come yet, so that
    // its stream cannot pass for the new call's.
    if (d.inCall && d.callId == -1) d.hangUpLocked();
    std::string host = d.serverHost + ":" + d.serverPort;
    std::string from = "sip:" + d.user.get() + "@" + host;
    std::string to = "sip:" + userPart(number) + "@" + host;
    // The address the route to the server leaves from now: the stack opens its flow there.
    std::string local = SipStack::localAddressToward(d.serverHost, std::atoi(d.serverPort.c_str()));
    if (local.size() >= 128) local.resize(127);
    char offer[4096];
    std::snprintf(offer, sizeof(offer), number == kNumberWithoutG729 ? kOfferA : kOfferB,
                  local.c_str(), local.c_str(), d.rtpPort);
    int id = d.user.empty() ? -1 : d.stack.invite(to, from, kSubject, offer, "application/sdp");
    if (id == -1) {
        lock.unlock();
        d.events->problem(PhoneProblem::CallNotBuilt);
        return;
    }
    // The answer takes a round trip at least: the audio engine loads meanwhile, off this thread.
    d.audio->prepare();
    // Sent (or lost on the way, which leaves the call to the user's hang-up).
    d.callId = id > 0 ? id : -1;
    d.inCall = true;
    d.dialled = number;
}

void SipPhone::sendDtmf(char key) {
    int dialog = impl_->dialogId;
    if (dialog == 0) return;
    char body[64];
    int length = std::snprintf(body, sizeof(body), kDtmfBody, key);
    impl_->stack.sendInDialog(dialog, "INFO", std::string(body, length), "application/dtmf-relay");
}

void SipPhone::hangUp() {
    std::lock_guard lock(impl_->callMutex);
    impl_->hangUpLocked();
}

bool SipPhone::startAudio(const std::string& address, int port, int payloadType) {
    return impl_->audio->start(impl_->rtpPort, address, port, payloadType, nullptr, kJitterMs, true,
                               0);
}

bool SipPhone::resetRtpStats() {
    return impl_->audio->resetStats();
}

AudioEngine& SipPhone::audioEngine() {
    return *impl_->audio;
}

SipStack& SipPhone::sipStack() {
    return impl_->stack;
}

}  // namespace tellaro
