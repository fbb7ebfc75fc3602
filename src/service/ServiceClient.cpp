/*
 * Carries out the account operations on top of ServiceTransport. Each builds a path, and a JSON
 * body when a contact is added or updated, and passes them to request(). A free function then
 * interprets the parsed answer, except in checkSession, which returns it as it came. Contact names
 * are GBK inside the client: request() converts outgoing texts, while names in a contact list are
 * converted here.
 */
#include "service/ServiceClient.h"

#include <atomic>
#include <cstdio>

#include "service/Encoding.h"
#include "service/JsonText.h"

namespace tellaro {

namespace {
// Not owned: storing another pointer deletes nothing, so whoever sets it keeps the client alive
// while threads may use it.
std::atomic<ServiceClient*> g_client{nullptr};

// The integer body that means "no body" to the transport.
const Json::Value kNoBody(0);

// A member read as a truth value, `fallback` when it is missing (answers that are not objects
// have no members).
bool truthMember(const Json::Value& answer, const char* name, bool fallback) {
    // A member that is present but null reads as false; the fallback is for a missing one only.
    const Json::Value* m = findMember(answer, name);
    return m ? jsonTruth(*m) : fallback;
}
}  // namespace

ServiceClient* serviceClient() {
    return g_client.load();
}
void setServiceClient(ServiceClient* client) {
    g_client.store(client);
}

std::string formatBalanceText(long long hundredths) {
    // The sign goes in front of the whole amount: -1234 is -12.34, not "-12.0-34".
    const bool negative = hundredths < 0;
    // Unsigned subtraction also works for the smallest long long, whose negation would overflow.
    // -5 gives 5 here and prints as -0.05.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(hundredths)
                                            : static_cast<unsigned long long>(hundredths);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", magnitude / 100,
                  magnitude % 100);
    return std::string("余额: ") + buf + "元";
}

std::string pathSegment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte of 0x80 or above could otherwise give a negative index into `hex`.
    // A slash, 0x2F, becomes %2F.
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // "." and ".." are path steps, not names.
    if (out == "." || out == "..") {
        std::string dots;
        for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

std::string balanceTextFromAnswer(const Json::Value& answer) {
    if (!answer.isObject()) return {};
    // A text (a refusal code) or anything else that is not a number counts as no balance.
    int balance = 0;
    if (const Json::Value* result = findMember(answer, "result"))
        balance = jsonInt(*result).value_or(0);
    // A missing or non-numeric result shows as 0.00, while 1234 shows as 12.34.
    return formatBalanceText(balance);
}

std::vector<Contact> contactsFromAnswer(const Json::Value& answer) {
    std::vector<Contact> contacts;
    const Json::Value* result = findMember(answer, "result");
    if (!result || !result->isArray()) return contacts;
    for (const Json::Value& item : *result) {
        if (!item.isObject()) continue;
        Contact c;
        if (const Json::Value* m = findMember(item, "name")) c.name = jsonText(*m);
        if (const Json::Value* m = findMember(item, "number")) c.number = jsonText(*m);
        if (const Json::Value* m = findMember(item, "type")) c.type = jsonText(*m);
        int id = 0;
        if (const Json::Value* m = findMember(item, "id")) id = jsonInt(*m).value_or(0);
        // An entry without a usable id gets "0", not the "" of a contact that is not stored yet.
        c.id = std::to_string(id);
        Utf8ToAnsi(c.name);
        contacts.push_back(std::move(c));
    }
    return contacts;
}

void takeAddedContactId(const Json::Value& answer, Contact& contact) {
    if (!answer.isObject()) return;
    // Stays -1 when the result is missing or no int. An answer that is no object has returned
    // above, with the contact's id untouched.
    int id = -1;
    if (const Json::Value* result = findMember(answer, "result"))
        id = jsonInt(*result).value_or(-1);
    contact.id = std::to_string(id);
}

bool updateContactAnswer(const Json::Value& answer) {
    return truthMember(answer, "result", true);
}

bool deleteContactAnswer(const Json::Value& answer) {
    return truthMember(answer, "result", true);
}

bool deleteSessionAnswer(const Json::Value& answer) {
    // The null value of a failed exchange gives false, and signInThread then ends the sign-in
    // instead of registering the account.
    if (!answer.isObject()) return false;
    return truthMember(answer, "result", true);
}

// Building the transport sets the process-wide AppSession::token to "NO", so constructing a second
// client also discards the token the first one is using.
ServiceClient::ServiceClient() : transport_(std::make_unique<ServiceTransport>()) {}

ServiceClient::~ServiceClient() = default;

std::string ServiceClient::getBalanceText(const std::string& account) {
    return balanceTextFromAnswer(
        transport_->request("/balance/" + pathSegment(account), "GET", kNoBody));
}

std::vector<Contact> ServiceClient::listContacts(const std::string& account) {
    return contactsFromAnswer(
        transport_->request("/contact/" + pathSegment(account), "GET", kNoBody));
}

bool ServiceClient::addContact(const std::string& account, Contact& contact) {
    Json::Value body(Json::objectValue);
    // Copied while still GBK: request() converts every text of the body itself, and a name already
    // in UTF-8 would be converted twice.
    body["name"] = contact.name;
    body["type"] = contact.type;
    body["number"] = contact.number;
    body["belongs"] = account;
    Json::Value answer = transport_->request("/contact", "POST", body);
    // The receivers of the record expect its name in UTF-8, whatever the outcome.
    AnsiToUtf8(contact.name);
    takeAddedContactId(answer, contact);
    return true;
}

bool ServiceClient::updateContact(const std::string& account, Contact& contact) {
    Json::Value body(Json::objectValue);
    body["id"] = contact.id;
    body["name"] = contact.name;
    body["type"] = contact.type;
    body["number"] = contact.number;
    body["belongs"] = account;
    Json::Value answer = transport_->request("/contact", "PUT", body);
    // The name leaves here in UTF-8 even when the result is false, so the record must be converted
    // back before it is passed in again.
    AnsiToUtf8(contact.name);
    return updateContactAnswer(answer);
}

bool ServiceClient::deleteContact(const std::string& id) {
    return deleteContactAnswer(
        transport_->request("/contact/" + pathSegment(id), "DELETE", kNoBody));
}

Json::Value ServiceClient::checkSession(const std::string& account) {
    // The suffix is added after encoding, as part of the path. judgeSessionAnswer reads a null
    // value from here as a failed connection.
    return transport_->request("/session/" + pathSegment(account) + ".json", "GET", kNoBody);
}

bool ServiceClient::deleteSession(const std::string& account) {
    return deleteSessionAnswer(
        transport_->request("/session/" + pathSegment(account), "DELETE", kNoBody));
}

}  // namespace tellaro
