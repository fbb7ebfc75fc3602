/*
 * Shows the call history and keeps three copies of an entry in step: the one in recentCalls
 * (oldest first), the row's own copy in rowData_, and current_ for the call added last. The serial
 * ties them together, since row numbers shift whenever the detail line opens or closes. Messages
 * from the program and notifications from the list arrive in onMessage. Adding a call or changing
 * its duration rebuilds the rows through fill(), while a click edits them in place. Deleting an
 * entry or naming a contact writes the file at once; other changes wait for the next write or the
 * destructor.
 */
#include "views/FrmRecent.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>

#include "core/AppState.h"
#include "core/Messages.h"
#include "views/ContactLists.h"
#include "views/FrmAddContact.h"
#include "views/SignedInSupport.h"

namespace tellaro {
namespace {
constexpr char kDeleteLink[] = "删除";
// The expansion marker the list keeps while a detail line is open.
int g_detailMarker = 0;
}  // namespace

FrmRecent::FrmRecent(QWidget* parent) : SkinWindow(parent) {
    clear_ = new UCLabel(this);
    clear_->Attach(this, kClearLabelId, "清空");
    clear_->SetTextColor(signedin::kLinkColor).SetBackColor(signedin::kWhite);
    clear_->SetLink(true, true).UseHandCursor();
    clear_->SizeToText();

    list_ = new UCListCtrl(this);
    list_->Attach(this, kListId);
    list_->SetItemImages(ImageList::FromResource(235, 13, 14, signedin::kMagenta));
    list_->SetBackColor(signedin::kWhite);
    list_->SetLinkColor(signedin::kLinkColor);
    list_->AddColumn("", 20);
    list_->AddColumn("name", 80);
    list_->AddColumn("number", 90);
    list_->AddColumn("", 54);
    resetDetail();

    limit_ = recentLimit();
    list_->SetMaxRows(limit_);
    // The file of the account signed in now; the same file is written when the view goes, even if
    // the session's account text changes meanwhile.
    store_.setPath(recentCallsPath(AppSession::account));
    recentCalls = loadRecentCalls(store_, limit_);
    setGeometry(0, 0, 244, 175);
    fill();
}

FrmRecent::~FrmRecent() {
    // The list is a child widget and outlives rowData_, which goes with the members. The rows are
    // emptied here so that none is left pointing at a freed copy.
    list_->DeleteAllRows();
    saveRecentCalls(store_, recentCalls);
    WindowHandle mine = handle();
    // The shared handle is cleared only while it still names this view; if another view has
    // registered meanwhile, its handle stays.
    AppWindows::recentView.compare_exchange_strong(mine, WindowHandle{});
}

// Forgets the detail line without deleting its row, for callers that rebuild or empty the list.
// closeDetail() is the one that removes the row.
void FrmRecent::resetDetail() {
    list_->SetExpansion(nullptr, 0);
    openRow_ = -1;
}

void FrmRecent::closeDetail() {
    if (openRow_ < 0) return;
    const int detail = openRow_ + 1;
    // The expansion goes first: with it set, deleting a row would take the rows it owns too.
    list_->SetExpansion(nullptr, 0);
    // A detail line carries no row data, which tells it from an entry. The check keeps an entry
    // from being deleted if the row below is not a detail line.
    if (detail < list_->RowCount() && list_->GetRowData(detail) == nullptr)
        list_->DeleteRow(detail);
    openRow_ = -1;
}

const RecentCall* FrmRecent::rowEntry(int row) const {
    return static_cast<const RecentCall*>(list_->GetRowData(row));
}

// Serial 0 stands for "no call" and matches nothing. The result points into recentCalls, so it
// must not be kept across an insertion or a removal there.
RecentCall* FrmRecent::findEntry(std::uint64_t serial) {
    if (serial == 0) return nullptr;
    for (RecentCall& e : recentCalls)
        if (e.serial == serial) return &e;
    return nullptr;
}

void FrmRecent::fill() {
    list_->DeleteAllRows();
    resetDetail();
    // The copies are freed only after the rows that point at them are gone.
    rowData_.clear();
    // Walking backwards puts the newest call in row 0. The first empty entry ends the list, so
    // anything older than it is not shown.
    for (auto it = recentCalls.rbegin(); it != recentCalls.rend(); ++it) {
        if (it->empty()) break;
        const int row = list_->AddRow();
        list_->SetCellImage(row, kIconColumn, 0);
        list_->SetCellText(row, kNameColumn, it->name);
        list_->SetCellText(row, kNumberColumn, it->number);
        if (it->name == kRecentPlaceholderName) list_->SetCellType(row, kNameColumn, LCT_LINK);
        // Each copy is allocated on its own, so its address stays the same while more are added,
        // and the row can hold a plain pointer to it.
        rowData_.push_back(std::make_unique<RecentCall>(*it));
        list_->SetRowData(row, rowData_.back().get());
    }
}

std::intptr_t FrmRecent::addCall(const char* time, const char* number) {
    resetDetail();
    if (number == nullptr) return -1;
    RecentCall call;
    call.number = number;
    call.name = contactNameForNumber(call.number);
    if (call.name.empty()) call.name = kRecentPlaceholderName;
    call.time = time != nullptr ? time : "";
    call.duration = "00:00";
    call.index = std::to_string(recentCalls.size());
    call.serial = nextRecentSerial();
    current_ = call;
    // Makes room before adding: with a limit of 20 and 20 entries, the oldest goes, 19 remain and
    // the new call makes 20 again.
    if (static_cast<int>(recentCalls.size()) >= limit_ && !recentCalls.empty())
        recentCalls.erase(recentCalls.begin());
    recentCalls.push_back(call);
    fill();
    return 0;
}

std::intptr_t FrmRecent::durationUpdate(const char* duration) {
    const std::string text = duration != nullptr ? duration : "00:00";
    // Only the entry of the call this sign-in placed last takes the duration; when that entry was
    // deleted or cleared meanwhile, or no call was placed yet, no other entry is written over.
    RecentCall* entry = findEntry(current_.serial);
    if (entry == nullptr) return 0;
    current_.duration = text;
    entry->duration = text;
    fill();
    return 0;
}

// Selects an entry: the delete link moves to it and a detail line opens below it. The link cells
// are changed before the old detail line is closed, because row and linkRow are positions in the
// list as it stood at the click.
std::intptr_t FrmRecent::cellClicked(int row) {
    if (row < 0 || row >= list_->RowCount()) return 0;
    if (rowEntry(row) == nullptr) {
        // The detail line: it closes; the entry above keeps its delete link.
        closeDetail();
        return -1;
    }
    // With several rows, a click on the entry that already has the link does nothing. With a
    // single row it goes on, so that a lone entry can open its detail line again after it was
    // closed.
    const bool several = list_->RowCount() > 1;
    int linkRow = -1;
    for (int r = 0; r < list_->RowCount(); ++r)
        if (list_->GetCellType(r, kLinkColumn) == LCT_LINK) linkRow = r;
    if (row == linkRow && several) return 0;
    list_->SetCellType(row, kLinkColumn, LCT_LINK);
    list_->SetCellText(row, kLinkColumn, kDeleteLink);
    // In a list of one row, linkRow can be the clicked row itself; clearing it then would remove
    // the link that was just set.
    if (linkRow >= 0 && several) {
        list_->SetCellType(linkRow, kLinkColumn, LCT_TEXT);
        list_->SetCellText(linkRow, kLinkColumn, "");
    }
    if (openRow_ >= 0) {
        const int detail = openRow_ + 1;
        closeDetail();
        // Removing the old detail line moves the rows below it up by one. With entry 1 open its
        // detail is row 2, so a click on row 4 becomes row 3, while a click on row 0 stays.
        if (detail < row) --row;
    }
    const RecentCall* entry = rowEntry(row);
    // The new row gets no row data, which is how the other methods recognise it as the detail
    // line.
    const int at = list_->InsertRow(row);
    list_->SetCellText(at, kNameColumn, entry->time);
    list_->SetCellText(at, kNumberColumn, entry->duration);
    list_->SetExpansion(&g_detailMarker, 1);
    openRow_ = row;
    return 0;
}

std::intptr_t FrmRecent::linkClicked(int row, int column) {
    const RecentCall* entry = rowEntry(row);
    if (entry == nullptr) return -1;
    // Copied because the entry is the row's copy, which is freed further down or by any fill()
    // before the dialog returns.
    const std::uint64_t serial = entry->serial;
    if (column == kNameColumn) {
        // Saved as a contact: the dialog's loop runs once this click has been handled.
        runAfterEvent(this, [this, serial, number = entry->number] {
            // The dialog runs its own event loop, in which this view can be destroyed; no member
            // may be touched until the pointer has been checked.
            QPointer<FrmRecent> alive(this);
            FrmAddContact dialog(QApplication::activeWindow(), number);
            const int result = dialog.runModal();
            if (!alive || result != IDOK) return;
            const std::string name = contactNameForNumber(number);
            if (name.empty()) return;
            // Calls may have arrived or gone while the dialog was open, so the row is searched by
            // serial instead of using the clicked row number.
            for (int r = 0; r < list_->RowCount(); ++r) {
                auto* shown = static_cast<RecentCall*>(list_->GetRowData(r));
                if (shown == nullptr || shown->serial != serial) continue;
                list_->SetCellType(r, kNameColumn, LCT_TEXT);
                list_->SetCellText(r, kNameColumn, name);
                shown->name = name;
            }
            if (RecentCall* stored = findEntry(serial)) stored->name = name;
            if (current_.serial == serial) current_.name = name;
            // The whole section in the full save's layout: every key then names its own entry.
            rewriteFile();
        });
        return 0;
    }
    // The delete link.
    if (openRow_ != row) closeDetail();
    // Read before the deletion, after which the same row number would name another entry. The copy
    // itself is freed once no row refers to it.
    void* data = list_->GetRowData(row);
    list_->DeleteRow(row);
    list_->SetExpansion(nullptr, 0);
    openRow_ = -1;
    std::erase_if(rowData_, [&](const auto& p) { return p.get() == data; });
    std::erase_if(recentCalls, [&](const RecentCall& e) { return e.serial == serial; });
    rewriteFile();
    return 0;
}

void FrmRecent::doubleClicked(int row) {
    const RecentCall* entry = rowEntry(row);
    // A double click on the detail line counts for the entry directly above it.
    if (entry == nullptr) entry = rowEntry(row - 1);
    if (entry == nullptr || AppState::inCall) return;
    // A call added while the request is handled would rebuild the rows and free this entry, so the
    // number is copied first.
    const std::string number = entry->number;
    sendText(AppWindows::callPanel, WM_DIAL_REQUEST, number);
}

// Empties the list and the history in memory. current_ keeps its serial, which no longer matches
// anything, so a late duration changes no entry.
void FrmRecent::clearAll() {
    list_->DeleteAllRows();
    resetDetail();
    rowData_.clear();
    recentCalls.clear();
}

void FrmRecent::rewriteFile() {
    saveRecentCalls(store_, recentCalls);
}

std::intptr_t FrmRecent::onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
        case WM_RECENT_ADD:
            return addCall(recentAddOf(wParam, lParam).time, recentAddOf(wParam, lParam).number);
        case WM_CALL_DURATION:
            // The service's billed duration (it carries the start time) means the call has been
            // charged by now: the call panel's balance, fetched as the call ended, may predate it.
            if (callDurationOf(wParam, lParam).startTime != nullptr)
                sendMessage(AppWindows::callPanel, WM_RELOAD_BALANCE);
            return durationUpdate(callDurationOf(wParam, lParam).text);
        case WM_NOTIFY: {
            const auto* header = NotifyRecord<NMHDR>(lParam);
            if (header == nullptr) return 0;
            if (header->code == UCN_LABEL_CLICK && header->idFrom == kClearLabelId) {
                clearAll();
                return 0;
            }
            // The sender is checked before the record is read as a list cell, since notifications
            // from other controls need not carry a row and column.
            if (header->idFrom != kListId) return 0;
            const auto* cell = NotifyRecord<NMLISTCELL>(lParam);
            switch (header->code) {
                case LCN_CELL_CLICK:
                    return cellClicked(cell->row);
                case LCN_LINK_CLICK:
                    return linkClicked(cell->row, cell->column);
                case LCN_DOUBLE_CLICK:
                    doubleClicked(cell->row);
                    return 0;
                default:
                    return 0;
            }
        }
        default:
            return 0;
    }
}

void FrmRecent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

void FrmRecent::resizeEvent(QResizeEvent* event) {
    SkinWindow::resizeEvent(event);
    // The view keeps one fixed size. If the parent gave it another, setGeometry brings a further
    // resize event, and that one does the layout.
    if (geometry() != QRect(0, 0, 244, 175)) {
        setGeometry(0, 0, 244, 175);
        return;
    }
    clear_->move(10, 5);
    // bottom() is the last pixel inside the label, so one is added before the gap of 5. A label 12
    // high at y 5 ends at 16; the list then starts at 22 and is 153 high.
    const int top = clear_->geometry().bottom() + 1 + 5;
    list_->setGeometry(0, top, width(), std::max(0, height() - top));
}

void FrmRecent::mouseMoveEvent(QMouseEvent* event) {
    dragMainWindow(this, event);
}

}  // namespace tellaro
