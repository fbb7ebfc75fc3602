// The recent-calls view as a widget: loading from and writing to the account's Info.ini, adding
// calls up to the limit, the two duration updates, the detail line, deleting (written at once),
// clearing (written when the view goes), dialling again and saving a number as a contact.
#include <filesystem>

#include "SignedInFixture.h"
#include "views/ContactLists.h"
#include "views/FrmAddContact.h"
#include "views/FrmRecent.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Fixture for the tests below. The store points at the same Info.ini the view uses, so a test can
// prepare the file before makeView() and read back what the view wrote. The recorder stands in for
// the call panel and collects the messages the view sends there.
class Recent : public ViewsFixture {
  protected:
    // The base set-up runs first. The panel handle is in place before a view exists, so no message
    // misses the recorder, and the account folder is created here so the store has somewhere to
    // write.
    void SetUp() override {
        ViewsFixture::SetUp();
        AppWindows::callPanel = panel.handle();
        store.setPath(infoPath("10001"));
        std::filesystem::create_directories(AppPaths::usersDir + "10001");
    }

    // Loading happens while the view is being made, so entries and settings must be written before
    // this call. The tests that check the closing save delete the view themselves.
    FrmRecent* makeView() {
        auto* v = new FrmRecent(host.get());
        v->show();
        AppWindows::recentView = v->handle();
        return v;
    }
    // Writes entries in file order, where number 1 is the newest. Fields are name, number, time
    // and duration: i = 12 gives "n12|112|01-01 10:00|00:00:02".
    void writeEntries(int count) {
        store.writeString("recent_list", "recent_count", std::to_string(count));
        for (int i = 1; i <= count; ++i)
            store.writeString("recent_list", "recent" + std::to_string(i),
                              "n" + std::to_string(i) + "|" + std::to_string(100 + i) +
                                  "|01-01 10:00|00:00:0" + std::to_string(i % 10));
    }
    // The time travels in the first parameter and the number in the second, both as pointers to
    // text. The result is the view's answer: 0 for an accepted call, -1 when there is no number.
    std::intptr_t add(FrmRecent* v, const char* number, const char* time = "12-31 23:05") {
        return sendMessage(v->handle(), WM_RECENT_ADD, reinterpret_cast<std::uintptr_t>(time),
                           textParam(number));
    }
    // A key that is not in the file reads as an empty string, which the tests use to see that
    // surplus entries were removed.
    std::string entry(int i) {
        return store.readString("recent_list", "recent" + std::to_string(i));
    }
    std::string count() { return store.readString("recent_list", "recent_count"); }

    Recorder panel;
    ConfigStore store;
};

TEST_F(Recent, LoadsTheNewestEntriesUpToTheLimitAndSavesThemAtTheEnd) {
    AppConfig.writeString("normal_config", "recent_count", "0");  // limit 20
    writeEntries(25);
    FrmRecent* v = makeView();
    EXPECT_EQ(v->limit(), 20);
    // The vector runs the opposite way to the list: its back is the newest call, shown in row 0,
    // and its front is the oldest.
    ASSERT_EQ(recentCalls.size(), 20u);
    UCListCtrl* list = v->list();
    ASSERT_EQ(list->RowCount(), 20);
    EXPECT_EQ(list->GetCellText(0, 1), "n1");  // newest first
    EXPECT_EQ(list->GetCellText(19, 1), "n20");
    EXPECT_EQ(list->GetCellImage(0, 0), 0);
    // Deleting the view triggers the save. The file held 25 entries, so the save must also remove
    // the keys beyond 20, not just overwrite the first ones.
    delete v;
    EXPECT_EQ(count(), "20");
    EXPECT_EQ(entry(1), "n1|101|01-01 10:00|00:00:01");
    EXPECT_EQ(entry(20), "n20|120|01-01 10:00|00:00:00");
    EXPECT_EQ(entry(21), "");
    EXPECT_FALSE(AppWindows::recentView.load());
}

TEST_F(Recent, TheTwentyFirstCallDropsTheOldest) {
    AppConfig.writeString("normal_config", "recent_count", "0");
    writeEntries(20);
    FrmRecent* v = makeView();
    EXPECT_EQ(add(v, "555"), 0);
    ASSERT_EQ(recentCalls.size(), 20u);
    EXPECT_EQ(recentCalls.back().number, "555");
    // The index is text and follows the position after the oldest entry was dropped, so the newest
    // of 20 calls gets "20", not "21".
    EXPECT_EQ(recentCalls.back().index, "20");
    EXPECT_EQ(recentCalls.front().name, "n19");  // n20, the oldest, is gone
    EXPECT_EQ(v->list()->GetCellText(0, 2), "555");
    EXPECT_EQ(v->list()->RowCount(), 20);
    // No number: refused, nothing changes.
    EXPECT_EQ(sendMessage(v->handle(), WM_RECENT_ADD, 0, 0), -1);
    EXPECT_EQ(recentCalls.size(), 20u);
}

TEST_F(Recent, ACallGetsThePlaceholderOrTheContactsNameAndBothDurations) {
    // The contact is in place before the call is added, so number 100 finds its name while 800
    // gets the link text.
    contactList = {{"Wang", "100", "mobile", "1"}};
    FrmRecent* v = makeView();
    UCListCtrl* list = v->list();
    add(v, "100");
    add(v, "800");
    EXPECT_EQ(list->GetCellText(0, 1), "加入通讯录");
    EXPECT_EQ(list->GetCellType(0, 1), LCT_LINK);
    EXPECT_EQ(list->GetCellText(1, 1), "Wang");
    EXPECT_EQ(list->GetCellType(1, 1), LCT_TEXT);
    EXPECT_EQ(recentCalls.back().duration, "00:00");

    // The panel's count at hang-up, then the service's billed time (with its start time).
    sendMessage(v->handle(), WM_CALL_DURATION, 0, textParam("00:01:03"));
    EXPECT_EQ(recentCalls.back().duration, "00:01:03");
    // A start time marks the message as the billed one. The earlier message had none, so it
    // changed the duration but asked for no balance.
    const char* start = "2024-12-31 23:05:10";
    EXPECT_EQ(panel.count(WM_RELOAD_BALANCE), 0);
    sendMessage(v->handle(), WM_CALL_DURATION, reinterpret_cast<std::uintptr_t>(start),
                textParam("00:01:05"));
    EXPECT_EQ(recentCalls.back().duration, "00:01:05");
    // The call has been charged by now: the panel fetches the balance again.
    EXPECT_EQ(panel.count(WM_RELOAD_BALANCE), 1);
    EXPECT_EQ(recentCalls.back().number, "800");
    EXPECT_EQ(recentCalls[0].duration, "00:00");  // the older call keeps its own
    // A message without text puts the duration back to "00:00", and that value, not 00:01:05, is
    // what the save below writes.
    sendMessage(v->handle(), WM_CALL_DURATION, 0, 0);
    EXPECT_EQ(recentCalls.back().duration, "00:00");
    EXPECT_EQ(list->RowCount(), 2);
    delete v;
    // The link text is stored as the name, so a call without a contact keeps it in the file.
    EXPECT_EQ(entry(1), "加入通讯录|800|12-31 23:05|00:00");
    EXPECT_EQ(entry(2), "Wang|100|12-31 23:05|00:00");
}

TEST_F(Recent, ADurationThatBelongsToNoCallOfThisSignInChangesNothing) {
    writeEntries(2);
    FrmRecent* v = makeView();
    // No call placed yet.
    sendMessage(v->handle(), WM_CALL_DURATION, 0, textParam("00:09:09"));
    EXPECT_EQ(recentCalls.back().duration, "00:00:01");
    EXPECT_EQ(recentCalls.back().name, "n1");
    EXPECT_EQ(v->list()->RowCount(), 2);
    // The call it belonged to was cleared away: nothing comes back, nothing is written over.
    add(v, "300");
    // Clearing must also forget which call was placed last, or the late duration would have no
    // entry to land on.
    click(v->controlAs<UCLabel>(FrmRecent::kClearLabelId));
    sendMessage(v->handle(), WM_CALL_DURATION, 0, textParam("00:09:09"));
    EXPECT_TRUE(recentCalls.empty());
    add(v, "301");
    delete v;
    // A new sign-in: the last call belongs to the earlier one.
    v = makeView();
    // The one entry comes from the file the previous view saved. Being the newest is not enough to
    // receive a duration; it must have been added through this view.
    ASSERT_EQ(recentCalls.size(), 1u);
    sendMessage(v->handle(), WM_CALL_DURATION, 0, textParam("00:09:09"));
    EXPECT_EQ(recentCalls.back().number, "301");
    EXPECT_EQ(recentCalls.back().duration, "00:00");
}

TEST_F(Recent, TheDetailLineFollowsTheClickedEntry) {
    writeEntries(3);
    FrmRecent* v = makeView();
    UCListCtrl* list = v->list();
    click(list, list->CellRect(1, 2).center());  // n2
    ASSERT_EQ(list->RowCount(), 4);
    // This is the list row of the entry, not of its detail line, which sits one row below. It is
    // -1 when no detail line is open.
    EXPECT_EQ(v->openEntryRow(), 1);
    EXPECT_EQ(list->GetCellText(1, 3), "删除");
    EXPECT_EQ(list->GetCellType(1, 3), LCT_LINK);
    EXPECT_EQ(list->GetCellText(2, 1), "01-01 10:00");
    EXPECT_EQ(list->GetCellText(2, 2), "00:00:02");
    // Null row data tells the detail line apart from the rows that stand for a call.
    EXPECT_EQ(list->GetRowData(2), nullptr);
    // Another entry below: the detail line moves with it.
    click(list, list->CellRect(3, 2).center());  // n3
    ASSERT_EQ(list->RowCount(), 4);
    // n3 was clicked at row 3 because n2's detail line pushed it down. With that line gone it
    // moves up to row 2, and its own detail line takes row 3.
    EXPECT_EQ(v->openEntryRow(), 2);
    EXPECT_EQ(list->GetCellText(2, 1), "n3");
    EXPECT_EQ(list->GetCellText(3, 2), "00:00:03");
    EXPECT_EQ(list->GetCellText(1, 3), "");
    EXPECT_EQ(list->GetCellText(2, 3), "删除");
    // A click on the detail line closes it; the delete link stays.
    sendMessage(v->handle(), WM_NOTIFY, FrmRecent::kListId, [&] {
        // Static, because the pointer is used after the lambda has returned.
        static NMLISTCELL record;
        record.hdr.idFrom = FrmRecent::kListId;
        record.hdr.code = LCN_CELL_CLICK;
        record.row = 3;
        record.column = 1;
        return reinterpret_cast<std::intptr_t>(&record);
    }());
    EXPECT_EQ(list->RowCount(), 3);
    EXPECT_EQ(v->openEntryRow(), -1);
    EXPECT_EQ(list->GetCellText(2, 3), "删除");
}

TEST_F(Recent, DeletingAnEntryRewritesTheSectionAtOnce) {
    writeEntries(4);
    FrmRecent* v = makeView();
    UCListCtrl* list = v->list();
    click(list, list->CellRect(2, 2).center());  // the third row: n3
    ASSERT_EQ(list->GetCellText(2, 3), "删除");
    // The link appears only after the entry was clicked. The open detail line is below, at row 3,
    // so the entry itself is still at row 2.
    click(list, list->CellRect(2, 3).center());
    EXPECT_EQ(list->RowCount(), 3);
    EXPECT_EQ(v->openEntryRow(), -1);
    ASSERT_EQ(recentCalls.size(), 3u);
    // Read while the view still exists. n4 moves up to entry 3, and the old fourth key has to go.
    EXPECT_EQ(count(), "3");
    EXPECT_EQ(entry(1), "n1|101|01-01 10:00|00:00:01");
    EXPECT_EQ(entry(2), "n2|102|01-01 10:00|00:00:02");
    EXPECT_EQ(entry(3), "n4|104|01-01 10:00|00:00:04");
    EXPECT_EQ(entry(4), "");
}

TEST_F(Recent, ClearEmptiesTheViewAndTheFileWhenTheViewGoes) {
    writeEntries(3);
    FrmRecent* v = makeView();
    click(v->controlAs<UCLabel>(FrmRecent::kClearLabelId));
    EXPECT_EQ(v->list()->RowCount(), 0);
    EXPECT_TRUE(recentCalls.empty());
    EXPECT_EQ(count(), "3");  // nothing written yet
    delete v;
    EXPECT_EQ(count(), "0");
    EXPECT_EQ(entry(1), "");
    // An absent key and an empty one both read as "", so the raw text is searched to show that the
    // key itself is gone.
    EXPECT_EQ(readFile(infoPath("10001")).find("recent1="), std::string::npos);
}

TEST_F(Recent, ADoubleClickDialsAgainUnlessACallIsUp) {
    writeEntries(2);
    FrmRecent* v = makeView();
    UCListCtrl* list = v->list();
    AppState::inCall = true;
    QTest::mouseDClick(list, Qt::LeftButton, {}, list->CellRect(1, 2).center());
    EXPECT_EQ(panel.count(WM_DIAL_REQUEST), 0);
    // The flag is global and is read at the time of the double click, so the same view dials once
    // it is reset.
    AppState::inCall = false;
    QTest::mouseDClick(list, Qt::LeftButton, {}, list->CellRect(0, 1).center());
    auto requests = panel.entries(WM_DIAL_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].lText, "101");
}

TEST_F(Recent, ThePlaceholderSavesTheNumberAsAContact) {
    AppWindows::contactsView = WindowHandle{};
    FrmRecent* v = makeView();
    UCListCtrl* list = v->list();
    // 800 is added first, so it ends up in row 1 and at recentCalls[0], below 900.
    add(v, "800");
    add(v, "900");
    bool done = false;
    // Registered before the click, since the click is what opens the dialog.
    onNextModal<FrmAddContact>([&](FrmAddContact* d) {
        EXPECT_EQ(d->form(), FrmAddContact::Form::NewWithNumber);
        EXPECT_EQ(d->numberField(0)->GetText(), "800");
        d->nameField()->SetText("王小明");
        click(d->controlAs<UCButtonBMP>(FrmAddContact::kSaveId));
        done = true;
    });
    // The contacts view is not there: the new record reaches the lists through this stand-in.
    contactList.push_back({"王小明", "800", "mobile", "1"});
    click(list, list->CellRect(1, 1).center());
    // Both conditions are needed: done is set inside the handler, when the dialog may not have
    // closed yet, and the list is checked only after it has.
    ASSERT_TRUE(
        pumpUntil([&] { return done && QApplication::activeModalWidget() == nullptr; }, 20s));
    EXPECT_EQ(list->GetCellText(1, 1), "王小明");
    EXPECT_EQ(list->GetCellType(1, 1), LCT_TEXT);
    EXPECT_EQ(recentCalls[0].name, "王小明");
    // Written at once, in the full save's layout.
    EXPECT_EQ(count(), "2");
    EXPECT_EQ(entry(2), "王小明|800|12-31 23:05|00:00");
    EXPECT_EQ(entry(1), "加入通讯录|900|12-31 23:05|00:00");
    // The service's own records are checked too, since the local contact was put in by the test
    // and proves nothing about the save.
    auto records = service.store().contacts("10001");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, "800");
}

TEST_F(Recent, AnAccountWithoutASafeFolderNameKeepsNoFile) {
    signInAs("../10001", "x");
    FrmRecent* v = makeView();
    // An empty path means no file. Adding a call and closing the view must still work, with the
    // call kept in memory only.
    EXPECT_EQ(v->filePath(), "");
    add(v, "1");
    delete v;
    EXPECT_FALSE(std::filesystem::exists(AppPaths::dataDir + "/10001/Info.ini"));
}

}  // namespace
