// The account data kept by the service: balance, contacts, and the account's service session.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "service/ServiceTransport.h"

namespace tellaro {

// One entry of the contact list (GBK texts inside the client).
struct Contact {
    std::string name;
    std::string number;
    std::string type;  // "mobile", "home", "office"
    std::string id;    // the service's identifier as decimal text; "" when not stored yet
    bool operator==(const Contact&) const = default;
};

class ServiceClient {
  public:
    ServiceClient();  // creates the shared transport
    virtual ~ServiceClient();

    // "余额: 12.34元", or "" when the service did not answer with an object.
    std::string getBalanceText(const std::string& account);
    std::vector<Contact> listContacts(const std::string& account);
    // Always true; sets contact.id from the answer when it is an object. On return the record's
    // name is UTF-8 (the receivers convert it back).
    bool addContact(const std::string& account, Contact& contact);
    bool updateContact(const std::string& account, Contact& contact);
    bool deleteContact(const std::string& id);
    Json::Value checkSession(const std::string& account);
    bool deleteSession(const std::string& account);

    ServiceTransport& transport() { return *transport_; }

  private:
    std::unique_ptr<ServiceTransport> transport_;
};

// How each operation reads the service's answer, apart from the exchange: what comes back from
// the network is only data, and these are the functions the fuzzing harnesses drive.
std::string balanceTextFromAnswer(const Json::Value& answer);
std::vector<Contact> contactsFromAnswer(const Json::Value& answer);
// Sets contact.id from an object answer ("-1" when it carries no usable identifier).
void takeAddedContactId(const Json::Value& answer, Contact& contact);
bool updateContactAnswer(const Json::Value& answer);
bool deleteContactAnswer(const Json::Value& answer);
bool deleteSessionAnswer(const Json::Value& answer);

// "余额: " + yuan + "." + two-digit cents + "元" for a balance in hundredths.
std::string formatBalanceText(long long hundredths);

// A path segment built from a caller's text (an account or an id): everything but letters,
// digits, "-", ".", "_", "~" and "@" is percent-encoded, so no text can reach another path.
std::string pathSegment(const std::string& text);

// The one ServiceClient of the process (created at start-up; null before).
ServiceClient* serviceClient();
void setServiceClient(ServiceClient* client);

}  // namespace tellaro
