// The answers of the account-data operations: whatever text the web service sends back, parsed
// as the transport parses it and read by each operation.
#include <json/json.h>

#include "FuzzCheck.h"
#include "service/JsonText.h"
#include "service/ServiceClient.h"

using namespace tellaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json::Value answer;
    parseJson(fuzz::bytes(data, size), answer);

    // Balance: a text exactly for object answers.
    const std::string balance = balanceTextFromAnswer(answer);
    FUZZ_CHECK(balance.empty() == !answer.isObject());

    // Contacts: at most one per element of `result`, each with a decimal id.
    const std::vector<Contact> contacts = contactsFromAnswer(answer);
    const Json::Value* result = findMember(answer, "result");
    const size_t elements = result && result->isArray() ? result->size() : 0;
    FUZZ_CHECK(contacts.size() <= elements);
    for (const Contact& c : contacts) FUZZ_CHECK(fuzz::isDecimalInt(c.id));

    // Add: the id changes only for object answers, and then to decimal text.
    Contact added{"name", "800", "home", "unchanged"};
    takeAddedContactId(answer, added);
    if (answer.isObject())
        FUZZ_CHECK(fuzz::isDecimalInt(added.id));
    else
        FUZZ_CHECK(added.id == "unchanged");

    // Update and delete: no answer at all counts as success; the session deletion needs an
    // object.
    const bool updated = updateContactAnswer(answer);
    const bool deleted = deleteContactAnswer(answer);
    FUZZ_CHECK(updated == deleted);
    if (!result) FUZZ_CHECK(updated);
    if (deleteSessionAnswer(answer)) FUZZ_CHECK(answer.isObject());
    return 0;
}
