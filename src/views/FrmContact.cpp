/*
 * Keeps a list of people in step with the shared contact lists and the service. A worker fetches
 * the records and sends them to the window, which groups them and makes one row per person; later
 * messages add or change single records. contactList supplies the person rows and extraNumbers
 * takes further numbers of a known name, which appear as temporary rows while that person is
 * unfolded. At most one person is unfolded at a time, and row numbers below it shift when it is
 * folded, so code that deletes or rebuilds rows folds first.
 */
#include "views/FrmContact.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>

#include "core/AppState.h"
#include "core/Messages.h"
#include "platform/MessageBox.h"
#include "service/Encoding.h"
#include "views/ContactLists.h"
#include "views/FrmAddContact.h"
#include "views/SignedInSupport.h"

namespace tellaro {
namespace {
// Filling stops at this many rows; people beyond it stay in contactList without a row.
constexpr int kMaxRows = 1000;
constexpr char kEditLink[] = "修改";
// The expansion marker the list keeps while a person is unfolded.
int g_unfoldMarker = 0;
}  // namespace

FrmContact::FrmContact(QWidget* parent) : SkinWindow(parent) {
    add_ = new UCLabel(this);
    add_->Attach(this, kAddLabelId, "添加");
    delete_ = new UCLabel(this);
    delete_->Attach(this, kDeleteLabelId, "删除");
    for (UCLabel* label : {add_, delete_}) {
        label->SetTextColor(signedin::kLinkColor).SetBackColor(signedin::kWhite);
        label->SetLink(true, true).UseHandCursor();
        label->SizeToText();
    }

    list_ = new UCListCtrl(this);
    list_->Attach(this, kListId);
    list_->SetCheckImages(ImageList::FromResource(239, 16, 16, signedin::kMagenta));
    list_->SetItemImages(ImageList::FromResource(244, 16, 16, signedin::kMagenta));
    list_->SetMaxRows(kMaxRows);
    list_->AddColumn("", 20);
    list_->AddColumn("Name", 80);
    list_->AddColumn("Number", 70);
    list_->AddColumn("Arrow", 20);
    list_->AddColumn("", 56);
    list_->SetBackColor(signedin::kWhite);
    list_->SetLinkColor(signedin::kLinkColor);
    setGeometry(0, 0, 244, 175);
    // Loading starts last, when the list that showLoaded() fills already exists.
    startLoading();
}

FrmContact::~FrmContact() {
    // A list still on its way finds no window and is dropped.
    loader_.stop();
    // The rows hold bare pointers into rowData_, so they go before that vector is destroyed.
    list_->DeleteAllRows();
    WindowHandle mine = handle();
    // The shared handle is cleared only if it is still this window's; a handle another view has
    // put there stays.
    AppWindows::contactsView.compare_exchange_strong(mine, WindowHandle{});
}

void FrmContact::startLoading() {
    // The handle and account are copied here so that the worker never touches the window object;
    // the rows are made in showLoaded(), when the message arrives.
    const WindowHandle self = handle();
    const std::string account = AppSession::account;
    int error = 0;
    const bool started = loader_.start(
        [self, account](const StopToken& token) {
            ServiceClient* client = serviceClient();
            if (client == nullptr) return;
            std::vector<Contact> contacts = client->listContacts(account);
            // The request may have taken a while, so a stop made in the meantime is noticed before
            // anything is sent.
            if (token.stopRequested()) return;
            sendContactsLoaded(self, contacts);
        },
        "contacts", &error);
    if (!started)
        messageBox(self, "Error in creating contacts-loading thread: " + std::to_string(error),
                   "Warning");
}

void FrmContact::showLoaded(std::vector<Contact> contacts) {
    contactList = std::move(contacts);
    // Grouping comes before the rows, because appendPersonRow() asks for the number of extra
    // numbers to decide on the fold image.
    regroupContacts();
    fillRows();
    loaded_ = true;
}

void FrmContact::fillRows() {
    list_->SetExpansion(nullptr, 0);
    list_->DeleteAllRows();
    // The records are freed only after the rows pointing to them are gone.
    rowData_.clear();
    unfolded_ = -1;
    unfoldedCount_ = 0;
    editedRow_ = -1;
    for (const Contact& c : contactList) {
        if (list_->RowCount() >= kMaxRows) break;
        // An entry with neither name nor number ends the filling.
        if (c.name.empty() && c.number.empty()) break;
        appendPersonRow(c);
    }
}

int FrmContact::appendPersonRow(const Contact& contact) {
    const int row = list_->AddRow();
    list_->SetCellType(row, kCheckColumn, LCT_CHECKBOX);
    list_->SetCellText(row, kCheckColumn, "0");
    list_->SetCellText(row, kNameColumn, contact.name);
    list_->SetCellText(row, kNumberColumn, contact.number);
    // Image 1 marks a folded person with further numbers; cellClicked() changes it to 0 on
    // unfolding.
    if (extraNumberCount(contact.name) > 0) list_->SetCellImage(row, kArrowColumn, 1);
    setRowContact(row, contact);
    return row;
}

// Null for the number rows inserted under an unfolded person, which get no row data; callers use
// this to tell the two kinds of row apart.
const Contact* FrmContact::rowContact(int row) const {
    return static_cast<const Contact*>(list_->GetRowData(row));
}

void FrmContact::setRowContact(int row, const Contact& contact) {
    // An existing record is overwritten in place, so the list's pointer stays valid. New ones are
    // allocated singly, so their addresses survive growth of the vector.
    if (Contact* old = static_cast<Contact*>(list_->GetRowData(row))) {
        *old = contact;
        return;
    }
    rowData_.push_back(std::make_unique<Contact>(contact));
    list_->SetRowData(row, rowData_.back().get());
}

void FrmContact::foldUnfolded(int* row) {
    if (unfolded_ < 0) return;
    const int person = unfolded_;
    const int count = unfoldedCount_;
    // The expansion goes first: with it set, deleting a row would take the rows it owns too.
    list_->SetExpansion(nullptr, 0);
    // The same index is deleted each time, because the rows below move up.
    for (int i = 0; i < count; ++i) list_->DeleteRow(person + 1);
    // Keeps the caller's row on the same person: with person 2 unfolded into 3 rows, row 7 becomes
    // 4. A row inside the unfolded block falls back to the person, and rows above stay as they
    // are.
    if (row != nullptr && *row > person) *row = std::max(person, *row - count);
    const Contact* c = rowContact(person);
    if (c != nullptr && numbersForName(c->name).size() > 1)
        list_->SetCellImage(person, kArrowColumn, 1);
    unfolded_ = -1;
    unfoldedCount_ = 0;
}

void FrmContact::cellClicked(int row, int column) {
    if (row < 0 || row >= list_->RowCount()) return;
    const std::string number = list_->GetCellText(row, kNumberColumn);
    if (rowContact(row) != nullptr) {
        const std::string name = list_->GetCellText(row, kNameColumn);
        // Folding may move the clicked row, so its number and name were read beforehand and row is
        // corrected through the pointer.
        if (unfolded_ >= 0 && unfolded_ != row) foldUnfolded(&row);
        // The edit link follows the selected person.
        for (int r = 0; r < list_->RowCount(); ++r) {
            list_->SetCellType(r, kEditColumn, LCT_TEXT);
            list_->SetCellText(r, kEditColumn, "");
        }
        list_->SetCellType(row, kEditColumn, LCT_LINK);
        list_->SetCellText(row, kEditColumn, kEditLink);
        if (column == kArrowColumn) {
            // 1 means folded. 0 counts as unfolded only when this row is also the one in
            // unfolded_.
            const int image = list_->GetCellImage(row, kArrowColumn);
            if (image == 1) {
                list_->SetCellImage(row, kArrowColumn, 0);
                int inserted = 0;
                for (const std::string& other : numbersForName(name)) {
                    if (other == number) continue;
                    // Each number goes in after the previous one, because foldUnfolded() expects
                    // the block directly below the person. For row 4 the calls use 4, then 5.
                    const int at = list_->InsertRow(row + inserted);
                    list_->SetCellText(at, kNumberColumn, other);
                    ++inserted;
                }
                unfolded_ = row;
                unfoldedCount_ = inserted;
                list_->SetExpansion(&g_unfoldMarker, inserted);
            } else if (image == 0 && unfolded_ == row) {
                foldUnfolded(nullptr);
            }
        }
    }
    // Reached from person and number rows alike, whichever column was clicked.
    if (AppState::inCall || number.empty()) return;
    sendText(AppWindows::callPanel, WM_DIAL_NUMBER, number);
}

void FrmContact::linkClicked(int row) {
    const Contact* c = rowContact(row);
    if (c == nullptr) return;
    // Tells contactUpdated() which row to redraw when the dialog's changes arrive.
    editedRow_ = row;
    // The dialog's own loop runs once the click has been handled: the window may go while it is
    // open (a sign-out), and then nothing of it may be on the stack but this call.
    runAfterEvent(this, [this, contact = *c] {
        QPointer<FrmContact> alive(this);
        FrmAddContact dialog(QApplication::activeWindow(), contact);
        const int result = dialog.runModal();
        // The window is checked first, since after a sign-out none of its members may be used.
        if (!alive || result != IDOK) return;
        for (const Contact& gone : dialog.removedRecords()) removeContactRecord(gone);
        // An edit may have renamed the person into another one's name, or added and removed
        // numbers: the rows are made again from the lists.
        rebuild();
    });
}

void FrmContact::rebuild() {
    // Regrouping the shared lists comes first, as fillRows() reads them; it also resets the
    // unfolded and edited rows.
    regroupAllContacts();
    fillRows();
}

void FrmContact::doubleClicked(int row) {
    const std::string number = list_->GetCellText(row, kNumberColumn);
    if (number.empty() || AppState::inCall) return;
    sendText(AppWindows::callPanel, WM_DIAL_REQUEST, number);
}

void FrmContact::addContact() {
    // The result is not needed: new records arrive as WM_CONTACT_ADDED.
    runAfterEvent(this, [] {
        FrmAddContact dialog(QApplication::activeWindow());
        dialog.runModal();
    });
}

void FrmContact::deleteChecked() {
    // With everything folded, the remaining rows are people, and deleting one takes no other row
    // along.
    foldUnfolded(nullptr);
    list_->SetExpansion(nullptr, 0);
    ServiceClient* client = serviceClient();
    for (int row = 0; row < list_->RowCount();) {
        const Contact* c = rowContact(row);
        if (c == nullptr || list_->GetCellText(row, kCheckColumn) != "1") {
            ++row;
            continue;
        }
        // A copy, because the record c points to is freed further down while the name is still in
        // use.
        const std::string name = c->name;
        // Every record of the person goes, each by its own id (records the service never stored
        // have none to delete).
        for (const Contact& record : recordsForName(name))
            if (client != nullptr && isStoredContactId(record.id)) client->deleteContact(record.id);
        // The records were collected above, before this call takes the extra numbers out of the
        // lists. row is not advanced after a deletion, because the next person moves into its
        // place.
        removeExtraNumbers(name);
        auto it = std::find_if(contactList.begin(), contactList.end(),
                               [&](const Contact& k) { return k.name == name; });
        if (it != contactList.end()) contactList.erase(it);
        // The pointer is fetched while the row exists, and the record is freed once the row no
        // longer refers to it.
        void* data = list_->GetRowData(row);
        list_->DeleteRow(row);
        std::erase_if(rowData_, [&](const auto& p) { return p.get() == data; });
    }
    if (editedRow_ >= list_->RowCount()) editedRow_ = -1;
}

// Called after a number was added to a known name. If that person is unfolded, the visible block
// lacks the new number, so it is folded and the next unfolding reads the full set.
void FrmContact::refreshFoldImages(const std::string& name) {
    if (unfolded_ >= 0) {
        const Contact* c = rowContact(unfolded_);
        if (c != nullptr && c->name == name) foldUnfolded(nullptr);
    }
    for (int r = 0; r < list_->RowCount(); ++r)
        if (rowContact(r) != nullptr && list_->GetCellText(r, kNameColumn) == name)
            list_->SetCellImage(r, kArrowColumn, 1);
}

std::intptr_t FrmContact::contactAdded(const Contact* record) {
    if (record == nullptr) return -1;
    Contact c = *record;
    // The name is converted first, so that it is compared and stored in the code page form the
    // rows show.
    Utf8ToAnsi(c.name);
    if (!nameInContactList(c.name)) {
        contactList.push_back(c);
        if (list_->RowCount() < kMaxRows) appendPersonRow(c);
    } else {
        // A further number of a known name gets no row of its own; it shows when the person is
        // unfolded.
        extraNumbers.push_back(c);
        refreshFoldImages(c.name);
    }
    return 0;
}

std::intptr_t FrmContact::contactUpdated(const Contact* record) {
    if (record == nullptr) return -1;
    Contact c = *record;
    Utf8ToAnsi(c.name);
    // The lists follow the service: the record with this id is replaced.
    replaceContactRecord(c);
    if (editedRow_ < 0 || editedRow_ >= list_->RowCount()) return 0;
    const Contact* shown = rowContact(editedRow_);
    if (shown == nullptr) return 0;
    list_->SetCellText(editedRow_, kNameColumn, c.name);
    // The row shows one record of the person. If it holds id 5 and the change is for 9, only the
    // name is taken over and the number stays. A change without an id counts as the row's own.
    if (shown->id == c.id || c.id.empty()) {
        list_->SetCellText(editedRow_, kNumberColumn, c.number);
        setRowContact(editedRow_, c);
    } else {
        Contact renamed = *shown;
        renamed.name = c.name;
        setRowContact(editedRow_, renamed);
    }
    return 0;
}

std::intptr_t FrmContact::onMessage(unsigned message, std::uintptr_t, std::intptr_t lParam) {
    switch (message) {
        case WM_VIEW_CONTACTS_LOADED: {
            // The contacts are moved out of the message's vector, which the sender must not expect
            // to find filled afterwards.
            std::vector<Contact>* contacts = contactsLoadedOf(lParam);
            if (contacts != nullptr) showLoaded(std::move(*contacts));
            return 0;
        }
        case WM_CONTACT_ADDED:
            return contactAdded(contactOf(lParam));
        case WM_CONTACT_UPDATED:
            return contactUpdated(contactOf(lParam));
        case WM_NOTIFY: {
            const auto* header = NotifyRecord<NMHDR>(lParam);
            if (header == nullptr) return 0;
            if (header->code == UCN_LABEL_CLICK) {
                if (header->idFrom == kAddLabelId) addContact();
                if (header->idFrom == kDeleteLabelId) deleteChecked();
                return 0;
            }
            // The id is checked before the record is read as NMLISTCELL, the form the list sends.
            if (header->idFrom != kListId) return 0;
            const auto* cell = NotifyRecord<NMLISTCELL>(lParam);
            switch (header->code) {
                case LCN_CELL_CLICK:
                    cellClicked(cell->row, cell->column);
                    break;
                case LCN_LINK_CLICK:
                    linkClicked(cell->row);
                    break;
                case LCN_DOUBLE_CLICK:
                    doubleClicked(cell->row);
                    break;
                default:
                    break;
            }
            return 0;
        }
        default:
            return 0;
    }
}

void FrmContact::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

void FrmContact::resizeEvent(QResizeEvent* event) {
    SkinWindow::resizeEvent(event);
    // The view keeps its own size at the top-left of the dial manager.
    if (geometry() != QRect(0, 0, 244, 175)) {
        // A change of size here brings another resize event, and that one places the controls.
        setGeometry(0, 0, 244, 175);
        return;
    }
    add_->move(10, 5);
    // right() is the last pixel inside, hence + 1, then a gap of 3: a label at x 10 and 24 wide
    // ends at 33, so the next starts at 37.
    delete_->move(add_->geometry().right() + 1 + 3, 5);
    const int top = std::max(add_->geometry().bottom(), delete_->geometry().bottom()) + 1 + 5;
    list_->setGeometry(0, top, width(), std::max(0, height() - top));
}

void FrmContact::mouseMoveEvent(QMouseEvent* event) {
    dragMainWindow(this, event);
}

}  // namespace tellaro
