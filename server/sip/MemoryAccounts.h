// Accounts kept in memory: the SIP server's store in tests.
#pragma once

#include <map>
#include <mutex>

#include "sip/SipAccounts.h"

namespace tellaro::server::sip {

class MemoryAccounts : public SipAccounts {
  public:
    explicit MemoryAccounts(std::string realm = "tellaro");

    // An account with this password (kept only as its digest).
    void addAccount(const std::string& number, const std::string& password, long long balance);
    // What the web half does on a forced sign-in and a top-up; tells the listener.
    std::vector<Binding> deleteSession(const std::string& account);
    long long topUp(const std::string& account, long long amount);
    std::vector<CallEntry> calls() const;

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
    std::string realm_;
    mutable std::mutex mutex_;
    std::map<std::string, SipAccount> accounts_;
    std::vector<Binding> bindings_;
    std::vector<CallEntry> calls_;
    AccountEvents* events_ = nullptr;
};

}  // namespace tellaro::server::sip
