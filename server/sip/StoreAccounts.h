// The SIP side's accounts on the service's SQLite store.
#pragma once

#include <mutex>

#include "sip/SipAccounts.h"
#include "store/Store.h"

namespace tellaro::server::sip {

// Serves the SIP side from a Store it borrows, and passes the store's events on. The listener base
// is private: the Store gets the pointer from the constructor, while other code sees the
// SipAccounts interface.
class StoreAccounts : public SipAccounts, private StoreListener {
  public:
    explicit StoreAccounts(Store& store);
    ~StoreAccounts() override;

    std::string realm() const override;
    std::optional<SipAccount> findAccount(const std::string& number) override;
    std::optional<long long> balance(const std::string& number) override;
    std::optional<long long> charge(const std::string& number, long long amount) override;
    void saveBinding(const Binding& binding) override;
    void removeBinding(const std::string& account, const std::string& contact) override;
    std::vector<Binding> bindings(const std::string& account) override;
    void recordCall(const CallEntry& call) override;
    void setEvents(AccountEvents* events) override;

  private:
    void sessionDeleted(const std::string& account,
                        const std::vector<SipRegistration>& removed) override;
    void balanceToppedUp(const std::string& account, long long balance) override;

    Store& store_;
    // Guards events_ alone and stays locked while an event is delivered.
    std::mutex mutex_;
    // Not owned; while it is null, events are dropped, not kept for later.
    AccountEvents* events_ = nullptr;
};

}  // namespace tellaro::server::sip
