/*
 * Bridges the SIP side's account interface to the store: requests go to Store with the record
 * types translated, and store events come back as SIP events. The object is a store listener from
 * construction to destruction, so the Store must outlive it. Events run on the thread that reports
 * them and reach the target given to setEvents, or nobody while it is null.
 */
#include "sip/StoreAccounts.h"

namespace tellaro::server::sip {

namespace {

Binding toBinding(const SipRegistration& r) {
    return Binding{r.account, r.contact, r.expires, r.source};
}

}  // namespace

StoreAccounts::StoreAccounts(Store& store) : store_(store) {
    store_.addListener(this);
}

StoreAccounts::~StoreAccounts() {
    store_.removeListener(this);
}

std::string StoreAccounts::realm() const {
    return store_.realm();
}

std::optional<SipAccount> StoreAccounts::findAccount(const std::string& number) {
    std::optional<Account> a = store_.findAccountByNumber(number);
    if (!a) return std::nullopt;
    return SipAccount{a->accountNumber, a->ha1, a->balance};
}

std::optional<long long> StoreAccounts::balance(const std::string& number) {
    return store_.balance(number);
}

std::optional<long long> StoreAccounts::charge(const std::string& number, long long amount) {
    // The reason must differ from "topup", the text by which pollTopUps picks the rows it
    // announces.
    return store_.charge(number, amount, "call");
}

void StoreAccounts::saveBinding(const Binding& b) {
    store_.saveRegistration(SipRegistration{b.account, b.contact, b.expires, b.source});
}

void StoreAccounts::removeBinding(const std::string& account, const std::string& contact) {
    store_.removeRegistration(account, contact);
}

std::vector<Binding> StoreAccounts::bindings(const std::string& account) {
    std::vector<Binding> out;
    for (const SipRegistration& r : store_.activeRegistrations(account))
        out.push_back(toBinding(r));
    return out;
}

void StoreAccounts::recordCall(const CallEntry& c) {
    CallRecord r;
    r.account = c.account;
    r.dialled = c.dialled;
    r.startTime = c.startMs;
    r.durationMs = c.durationMs;
    r.dtmf = c.dtmf;
    r.codec = c.codec;
    store_.recordCall(r);
}

void StoreAccounts::setEvents(AccountEvents* events) {
    // Waits for an event being delivered, which holds the same mutex: once setEvents(nullptr)
    // returns, the old target gets no more calls.
    std::lock_guard lock(mutex_);
    events_ = events;
}

void StoreAccounts::sessionDeleted(const std::string& account,
                                   const std::vector<SipRegistration>& removed) {
    // Held through the callback, so the target must not call setEvents from inside it: the mutex
    // is not recursive.
    std::lock_guard lock(mutex_);
    if (!events_) return;
    std::vector<Binding> bindings;
    for (const SipRegistration& r : removed) bindings.push_back(toBinding(r));
    events_->sessionDeleted(account, bindings);
}

void StoreAccounts::balanceToppedUp(const std::string& account, long long balance) {
    std::lock_guard lock(mutex_);
    if (events_) events_->toppedUp(account, balance);
}

}  // namespace tellaro::server::sip
