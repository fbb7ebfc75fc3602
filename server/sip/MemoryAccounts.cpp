/*
 * Holds accounts, bindings and call entries in plain containers behind one mutex, and hands out
 * copies so callers never hold a reference into them. Changes that concern the listener are made
 * under the lock, and the listener is called after it is released. Lapsed bindings are filtered
 * out when read rather than erased.
 */
#include "sip/MemoryAccounts.h"

#include <algorithm>
#include <ctime>

#include "sipcore/Digest.h"

namespace tellaro::server::sip {

MemoryAccounts::MemoryAccounts(std::string realm) : realm_(std::move(realm)) {}

void MemoryAccounts::addAccount(const std::string& number, const std::string& password,
                                long long balance) {
    // realm_ is set in the constructor and not changed afterwards, so the digest can be computed
    // before taking the lock. Adding a number again replaces its digest and balance.
    std::string ha1 = sipcore::digestHa1(number, realm_, password);
    std::lock_guard lock(mutex_);
    accounts_[number] = SipAccount{number, ha1, balance};
}

std::vector<Binding> MemoryAccounts::deleteSession(const std::string& account) {
    std::vector<Binding> removed;
    AccountEvents* events;
    {
        std::lock_guard lock(mutex_);
        for (auto it = bindings_.begin(); it != bindings_.end();) {
            if (it->account == account) {
                removed.push_back(*it);
                // erase returns the iterator to the next element, so this branch must not advance
                // it as well.
                it = bindings_.erase(it);
            } else {
                ++it;
            }
        }
        events = events_;
    }
    // The lock is already released: std::mutex is not recursive, so a listener calling back into
    // this store would otherwise block itself. It is told even when no binding was removed.
    if (events) events->sessionDeleted(account, removed);
    return removed;
}

long long MemoryAccounts::topUp(const std::string& account, long long amount) {
    long long balance = 0;
    AccountEvents* events;
    {
        std::lock_guard lock(mutex_);
        balance = accounts_[account].balance += amount;
        events = events_;
    }
    if (events) events->toppedUp(account, balance);
    return balance;
}

std::vector<CallEntry> MemoryAccounts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::string MemoryAccounts::realm() const {
    return realm_;
}

std::optional<SipAccount> MemoryAccounts::findAccount(const std::string& number) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(number);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

std::optional<long long> MemoryAccounts::balance(const std::string& number) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(number);
    if (it == accounts_.end()) return std::nullopt;
    return it->second.balance;
}

std::optional<long long> MemoryAccounts::charge(const std::string& number, long long amount) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(number);
    if (it == accounts_.end()) return std::nullopt;
    // A balance of 50 charged 80 becomes 0, not -30, and a negative amount counts as 0, so a
    // charge cannot raise the balance.
    it->second.balance = std::max(0LL, it->second.balance - std::max(0LL, amount));
    return it->second.balance;
}

void MemoryAccounts::saveBinding(const Binding& binding) {
    std::lock_guard lock(mutex_);
    // Replacing in place keeps one entry for each account and contact, so a client that refreshes
    // does not pile up duplicates.
    for (Binding& b : bindings_) {
        if (b.account == binding.account && b.contact == binding.contact) {
            b = binding;
            return;
        }
    }
    bindings_.push_back(binding);
}

void MemoryAccounts::removeBinding(const std::string& account, const std::string& contact) {
    std::lock_guard lock(mutex_);
    bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                   [&](const Binding& b) {
                                       return b.account == account && b.contact == contact;
                                   }),
                    bindings_.end());
}

std::vector<Binding> MemoryAccounts::bindings(const std::string& account) {
    std::lock_guard lock(mutex_);
    std::vector<Binding> out;
    // A binding whose expiry equals the current second already counts as lapsed, because the test
    // below is strict.
    long long now = std::time(nullptr);
    for (const Binding& b : bindings_)
        if (b.account == account && b.expires > now) out.push_back(b);
    return out;
}

void MemoryAccounts::recordCall(const CallEntry& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

void MemoryAccounts::setEvents(AccountEvents* events) {
    std::lock_guard lock(mutex_);
    events_ = events;
}

}  // namespace tellaro::server::sip
