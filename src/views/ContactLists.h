// The signed-in account's contacts in memory. The service keeps one flat record per number; here
// the first record of each name stands for the person (contactList) and the records after it with
// the same name are that person's further numbers (extraNumbers). Names and numbers compare as
// exact byte strings (GBK names).
//
// Everything here is used on the window thread only: the contacts view hands its fetched list over
// to that thread before it touches these lists.
#pragma once

#include <string>
#include <vector>

#include "service/ServiceClient.h"

namespace tellaro {

// One record per person, in the service's order, then the persons added during the run.
extern std::vector<Contact> contactList;
// The further numbers of the persons of contactList, in the service's order, then the numbers
// added during the run.
extern std::vector<Contact> extraNumbers;
// The result of the last searchContactsByNumber.
extern std::vector<Contact> contactSearchResults;

// The type choice of a number row: 0 "手机" mobile, 1 "家庭电话" home, 2 "工作电话" office.
constexpr int kContactTypeCount = 3;
// The text shown for a type index (GBK), "" outside 0-2.
std::string contactTypeLabel(int index);
// The stored type text for a type index; "" outside 0-2.
std::string contactTypeText(int index);
// The index of a stored type text; -1 for any other text.
int contactTypeIndex(const std::string& type);

// Name of the first record with that number (contactList, then extraNumbers); "" when none.
std::string contactNameForNumber(const std::string& number);
// Type of the first record with that number (contactList, then extraNumbers); "" when none.
std::string contactTypeForNumber(const std::string& number);
// Id of the first record with that number, searching extraNumbers first; "" when none.
std::string contactIdForNumber(const std::string& number);
// The numbers of every record with that name: contactList's first, then extraNumbers'.
std::vector<std::string> numbersForName(const std::string& name);
// Every record with that name, in the order of numbersForName.
std::vector<Contact> recordsForName(const std::string& name);
// How many records of extraNumbers have that name.
int extraNumberCount(const std::string& name);
// Whether a record of contactList has that name.
bool nameInContactList(const std::string& name);
// Takes the records now in contactList in order, empties both lists, and sorts each record into
// extraNumbers when its name is already in contactList, else appends it to contactList.
void regroupContacts();
// The same over every record held (contactList, then extraNumbers): used after an edit, which may
// rename a person into another one's name.
void regroupAllContacts();
// Removes every record with that name from extraNumbers.
void removeExtraNumbers(const std::string& name);
// Removes the first record equal to `record` from contactList or extraNumbers; false when none.
bool removeContactRecord(const Contact& record);
// Replaces the record with the same (non-empty) id; false when there is none.
bool replaceContactRecord(const Contact& record);
// The records of contactList whose number contains `text` anywhere (first numbers of persons
// only); also kept in contactSearchResults. Empty when contactList is empty.
const std::vector<Contact>& searchContactsByNumber(const std::string& text);
// Empties all three lists (Log out).
void clearContactLists();

// Whether an id names a record stored on the service (a positive decimal number). Records saved
// while the service could not be reached carry "" or "-1".
bool isStoredContactId(const std::string& id);

}  // namespace tellaro
