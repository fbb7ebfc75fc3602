/*
 * Splits a flat run of contact records into one leading record per name and a list of further
 * numbers, then answers lookups, searches and edits over the two lists. The grouping is done in
 * sortInto for both regroup functions, while lookups by name or number scan linearly and return
 * copies, so their results outlive later changes. Replacing or removing a record touches that
 * record alone, so the grouping has to be restored afterwards with regroupAllContacts.
 */
#include "views/ContactLists.h"

#include <algorithm>

namespace tellaro {

std::vector<Contact> contactList;
std::vector<Contact> extraNumbers;
std::vector<Contact> contactSearchResults;

namespace {

struct TypeEntry {
    const char* label;
    const char* type;
};
// The position is the type index; a missing entry would leave null pointers that the accessors
// turn into strings.
const TypeEntry kTypes[kContactTypeCount] = {
    {"手机", "mobile"}, {"家庭电话", "home"}, {"工作电话", "office"}};

const Contact* firstWithNumber(const std::vector<Contact>& list, const std::string& number) {
    for (const Contact& c : list)
        if (c.number == number) return &c;
    return nullptr;
}

// The pointer leads into one of the two vectors and holds only until that list changes, so callers
// copy the field they need at once.
const Contact* findByNumber(const std::string& number) {
    if (const Contact* c = firstWithNumber(contactList, number)) return c;
    return firstWithNumber(extraNumbers, number);
}

// Takes the records by value because both lists are emptied first. The name test reads contactList
// while it grows: A/1, B/2, A/3 leaves A/1 and B/2 there and puts A/3 into extraNumbers.
void sortInto(std::vector<Contact> records) {
    contactList.clear();
    extraNumbers.clear();
    for (Contact& c : records) {
        if (nameInContactList(c.name))
            extraNumbers.push_back(std::move(c));
        else
            contactList.push_back(std::move(c));
    }
}

}  // namespace

std::string contactTypeLabel(int index) {
    return index >= 0 && index < kContactTypeCount ? kTypes[index].label : "";
}

std::string contactTypeText(int index) {
    return index >= 0 && index < kContactTypeCount ? kTypes[index].type : "";
}

int contactTypeIndex(const std::string& type) {
    for (int i = 0; i < kContactTypeCount; ++i)
        if (type == kTypes[i].type) return i;
    return -1;
}

std::string contactNameForNumber(const std::string& number) {
    const Contact* c = findByNumber(number);
    return c ? c->name : std::string();
}

std::string contactTypeForNumber(const std::string& number) {
    const Contact* c = findByNumber(number);
    return c ? c->type : std::string();
}

// A number held in both lists gives the id from extraNumbers, the opposite order to the name and
// type lookups.
std::string contactIdForNumber(const std::string& number) {
    const Contact* c = firstWithNumber(extraNumbers, number);
    if (!c) c = firstWithNumber(contactList, number);
    return c ? c->id : std::string();
}

std::vector<Contact> recordsForName(const std::string& name) {
    std::vector<Contact> records;
    for (const Contact& c : contactList)
        if (c.name == name) records.push_back(c);
    for (const Contact& c : extraNumbers)
        if (c.name == name) records.push_back(c);
    return records;
}

std::vector<std::string> numbersForName(const std::string& name) {
    std::vector<std::string> numbers;
    for (const Contact& c : recordsForName(name)) numbers.push_back(c.number);
    return numbers;
}

int extraNumberCount(const std::string& name) {
    return static_cast<int>(std::count_if(extraNumbers.begin(), extraNumbers.end(),
                                          [&](const Contact& c) { return c.name == name; }));
}

bool nameInContactList(const std::string& name) {
    return std::any_of(contactList.begin(), contactList.end(),
                       [&](const Contact& c) { return c.name == name; });
}

// Whatever extraNumbers held is dropped, since only the records of contactList are passed on and
// sortInto clears both lists.
void regroupContacts() {
    std::vector<Contact> records = std::move(contactList);
    sortInto(std::move(records));
}

void regroupAllContacts() {
    std::vector<Contact> records = std::move(contactList);
    records.insert(records.end(), std::make_move_iterator(extraNumbers.begin()),
                   std::make_move_iterator(extraNumbers.end()));
    sortInto(std::move(records));
}

void removeExtraNumbers(const std::string& name) {
    std::erase_if(extraNumbers, [&](const Contact& c) { return c.name == name; });
}

bool removeContactRecord(const Contact& record) {
    for (auto* list : {&contactList, &extraNumbers}) {
        auto it = std::find(list->begin(), list->end(), record);
        if (it != list->end()) {
            list->erase(it);
            return true;
        }
    }
    return false;
}

bool replaceContactRecord(const Contact& record) {
    if (record.id.empty()) return false;
    for (auto* list : {&contactList, &extraNumbers}) {
        for (Contact& c : *list) {
            if (c.id == record.id) {
                c = record;
                return true;
            }
        }
    }
    return false;
}

// An empty text matches every record, as find returns 0 for it. The result refers to a shared list
// that the next search overwrites.
const std::vector<Contact>& searchContactsByNumber(const std::string& text) {
    if (contactList.empty()) return contactList;
    contactSearchResults.clear();
    for (const Contact& c : contactList)
        if (c.number.find(text) != std::string::npos) contactSearchResults.push_back(c);
    return contactSearchResults;
}

void clearContactLists() {
    contactList.clear();
    extraNumbers.clear();
    contactSearchResults.clear();
}

bool isStoredContactId(const std::string& id) {
    // Eighteen digits stay below 10^18 and so fit a signed 64-bit integer; "-1" fails the digit
    // test below and "000" the last one.
    if (id.empty() || id.size() > 18) return false;
    if (!std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    return std::any_of(id.begin(), id.end(), [](char ch) { return ch != '0'; });
}

}  // namespace tellaro
