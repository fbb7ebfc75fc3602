// The contacts view and the add/edit dialog as widgets against the local service's web half:
// loading, folding, dialling by click and double click, deleting checked persons, adding numbers
// to a person, the save checks, the number rows of the dialog, and edits that keep the service's
// records right.
#include <QComboBox>
#include <algorithm>

#include "RawHttpListener.h"
#include "SignedInFixture.h"
#include "platform/Codepage.h"
#include "views/ContactLists.h"
#include "views/FrmAddContact.h"
#include "views/FrmContact.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Drives FrmContact and FrmAddContact with simulated clicks and messages, and checks that the
// list's rows, the global contactList and extraNumbers, and the service's store agree afterwards.
// The fixture stores three records of account 10001, Wang with 100 and 101 and Li with 200, so a
// loaded list has two rows. They go in before a view is built, because a view starts loading when
// it is constructed. makeView waits for that load, withDialog steers the modal dialog that a click
// opens, and stored reads the service's side back. A Recorder takes the call panel's place, so
// dialling is seen as messages.
class Contacts : public ViewsFixture {
  protected:
    void SetUp() override {
        ViewsFixture::SetUp();
        AppWindows::callPanel = panel.handle();
        // Li's record sits between Wang's two, so grouping by name cannot rely on neighbouring
        // records. Wang's 100 comes first and leads the row; 101 becomes a further number.
        wang100 = serviceContact("10001", "Wang", "100", "mobile");
        li200 = serviceContact("10001", "Li", "200", "home");
        wang101 = serviceContact("10001", "Wang", "101", "office");
    }

    // The wait uses EXPECT, so after a timeout the test is marked as failed but still gets the
    // pointer, perhaps with rows missing. Tests that read cells therefore assert RowCount first
    // where a missing row would matter.
    FrmContact* makeView() {
        auto* v = new FrmContact(host.get());
        v->show();
        // FrmDialManager records this handle when it creates the view; here the view stands alone,
        // so the helper has to do it.
        AppWindows::contactsView = v->handle();
        EXPECT_TRUE(pumpUntil([&] { return v->loaded(); }, 20s));
        return v;
    }
    // Columns are 0 check box, 1 name, 2 number, 3 fold image and 4 edit link. Rows shift when a
    // person unfolds, so work the point out anew for each click instead of keeping it.
    QPoint cell(FrmContact* v, int row, int column) {
        return v->list()->CellRect(row, column).center();
    }
    // The service's records of the account as "name/number/type", in id order.
    std::vector<std::string> stored(const std::string& account = "10001") {
        // The store holds names in UTF-8, while the narrow literals in the tests are compared as
        // GBK, so the name is converted before the parts are joined.
        std::vector<std::string> out;
        for (const auto& c : service.store().contacts(account))
            out.push_back(utf8ToGbk(c.name) + "/" + c.number + "/" + c.type);
        return out;
    }
    // Works the next add/edit dialog with `fn`, then waits until it is closed.
    void withDialog(const std::function<void(FrmAddContact*)>& fn,
                    const std::function<void()>& open) {
        bool done = false;
        // Has to be registered before open runs, because it catches the next dialog to appear. fn
        // must close the dialog itself, by saving or cancelling.
        onNextModal<FrmAddContact>([&](FrmAddContact* d) {
            fn(d);
            done = true;
        });
        open();
        // Both conditions are needed: without done the wait could end before the dialog had come
        // up, and without the modal check while it was still open. A failed ASSERT leaves only
        // this helper; the calling test goes on.
        ASSERT_TRUE(
            pumpUntil([&] { return done && QApplication::activeModalWidget() == nullptr; }, 20s));
    }
    void clickSave(FrmAddContact* d) { click(d->controlAs<UCButtonBMP>(FrmAddContact::kSaveId)); }

    Recorder panel;
    // The ids the service gave in SetUp, kept so that a test can tell a changed record from one
    // deleted and added again.
    long long wang100 = 0, li200 = 0, wang101 = 0;
};

TEST_F(Contacts, OnePersonPerNameWithTheFoldImage) {
    FrmContact* v = makeView();
    UCListCtrl* list = v->list();
    ASSERT_EQ(list->RowCount(), 2);
    EXPECT_EQ(list->GetCellText(0, 1), "Wang");
    EXPECT_EQ(list->GetCellText(0, 2), "100");
    // Image 1 marks a folded person with further numbers, 0 an unfolded one, and -1 a person with
    // a single number, who has nothing to unfold.
    EXPECT_EQ(list->GetCellImage(0, 3), 1);
    EXPECT_EQ(list->GetCellType(0, 0), LCT_CHECKBOX);
    EXPECT_EQ(list->GetCellText(1, 1), "Li");
    EXPECT_EQ(list->GetCellImage(1, 3), -1);
    ASSERT_EQ(contactList.size(), 2u);
    // contactList has one entry per person and extraNumbers one for each number after the first,
    // so three records split into 2 and 1.
    ASSERT_EQ(extraNumbers.size(), 1u);
    EXPECT_EQ(extraNumbers[0].number, "101");
    EXPECT_EQ(extraNumbers[0].id, std::to_string(wang101));
    EXPECT_EQ(list->GetMaxRows(), 1000);
    EXPECT_EQ(list->ColumnCount(), 5);
}

TEST_F(Contacts, TheArrowUnfoldsAndFoldsTheFurtherNumbers) {
    FrmContact* v = makeView();
    UCListCtrl* list = v->list();
    click(list, cell(v, 0, 3));
    ASSERT_EQ(list->RowCount(), 3);
    EXPECT_EQ(list->GetCellText(1, 2), "101");
    // The row of a further number leaves the name blank, as it belongs to the person above it.
    EXPECT_EQ(list->GetCellText(1, 1), "");
    EXPECT_EQ(list->GetCellImage(0, 3), 0);
    EXPECT_EQ(list->GetCellText(0, 4), "修改");
    EXPECT_EQ(list->GetCellType(0, 4), LCT_LINK);
    click(list, cell(v, 0, 3));
    ASSERT_EQ(list->RowCount(), 2);
    EXPECT_EQ(list->GetCellImage(0, 3), 1);
    // Unfolded again, a click on another person folds Wang and moves the edit link.
    click(list, cell(v, 0, 3));
    ASSERT_EQ(list->RowCount(), 3);
    // Li is at row 2 here because Wang's 101 fills row 1. The click folds Wang, Li moves up to row
    // 1, and the checks below look for the link there.
    click(list, cell(v, 2, 1));
    ASSERT_EQ(list->RowCount(), 2);
    EXPECT_EQ(list->GetCellImage(0, 3), 1);
    EXPECT_EQ(list->GetCellText(1, 4), "修改");
    EXPECT_EQ(list->GetCellText(0, 4), "");
}

TEST_F(Contacts, AClickPutsTheNumberInThePanelAndADoubleClickDialsIt) {
    FrmContact* v = makeView();
    UCListCtrl* list = v->list();
    click(list, cell(v, 1, 2));
    // Read before the double click, so the one entry comes from the single click alone.
    auto numbers = panel.entries(WM_DIAL_NUMBER);
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(numbers[0].lText, "200");
    QTest::mouseDClick(list, Qt::LeftButton, {}, cell(v, 1, 2));
    auto requests = panel.entries(WM_DIAL_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].lText, "200");

    // During a call neither reaches the panel.
    panel.clear();
    // The recorder was emptied just before, since the entries from the first half would spoil the
    // zero counts below.
    AppState::inCall = true;
    click(list, cell(v, 0, 2));
    QTest::mouseDClick(list, Qt::LeftButton, {}, cell(v, 0, 2));
    EXPECT_EQ(panel.count(WM_DIAL_NUMBER), 0);
    EXPECT_EQ(panel.count(WM_DIAL_REQUEST), 0);
}

TEST_F(Contacts, DeletingACheckedPersonDeletesEachOfItsRecords) {
    FrmContact* v = makeView();
    UCListCtrl* list = v->list();
    click(list, cell(v, 0, 0));  // Wang's check box
    EXPECT_EQ(list->GetCellText(0, 0), "1");
    // The check box stands for the whole person, so this one click has to remove 100 and 101 from
    // the store and also take 101 out of extraNumbers.
    click(v->controlAs<UCLabel>(FrmContact::kDeleteLabelId));
    ASSERT_EQ(list->RowCount(), 1);
    EXPECT_EQ(list->GetCellText(0, 1), "Li");
    EXPECT_EQ(stored(), (std::vector<std::string>{"Li/200/home"}));
    ASSERT_EQ(contactList.size(), 1u);
    EXPECT_EQ(contactList[0].name, "Li");
    EXPECT_TRUE(extraNumbers.empty());
}

TEST_F(Contacts, SavingANumberForAKnownNameAddsItToThePerson) {
    FrmContact* v = makeView();
    withDialog(
        [&](FrmAddContact* d) {
            EXPECT_EQ(d->form(), FrmAddContact::Form::NewEmpty);
            d->nameField()->SetText("Li");
            // The type list is left alone, so the record gets the first row's default, mobile.
            d->numberField(0)->SetText("300");
            clickSave(d);
        },
        [&] { click(v->controlAs<UCLabel>(FrmContact::kAddLabelId)); });
    UCListCtrl* list = v->list();
    EXPECT_EQ(list->RowCount(), 2);  // no new row
    EXPECT_EQ(list->GetCellImage(1, 3), 1);
    // Wang's 101 keeps index 0, so Li's 300 comes in at index 1. Li now has a further number,
    // which is why the image above turned from -1 to 1.
    ASSERT_EQ(extraNumbers.size(), 2u);
    EXPECT_EQ(extraNumbers[1].name, "Li");
    EXPECT_EQ(extraNumbers[1].number, "300");
    EXPECT_EQ(extraNumbers[1].type, "mobile");
    EXPECT_TRUE(isStoredContactId(extraNumbers[1].id));
    auto records = stored();
    EXPECT_NE(std::find(records.begin(), records.end(), "Li/300/mobile"), records.end());

    // A new name with three numbers and a Chinese name: one new row, two further numbers.
    withDialog(
        [&](FrmAddContact* d) {
            d->nameField()->SetText("王小明");
            d->numberField(0)->SetText("500");
            // The dialog opens with one row and each click shows one more, so two clicks bring up
            // rows 1 and 2 before they are filled.
            click(d->moreNumbersLink());
            click(d->moreNumbersLink());
            d->numberField(1)->SetText("501");
            d->numberField(2)->SetText("502");
            // Row 2 starts on index 2, office. Choosing 1 makes 502 a home number, which the last
            // check of this test looks for.
            d->typeList(2)->setCurrentIndex(1);
            clickSave(d);
        },
        [&] { click(v->controlAs<UCLabel>(FrmContact::kAddLabelId)); });
    ASSERT_EQ(list->RowCount(), 3);
    EXPECT_EQ(list->GetCellText(2, 1), "王小明");
    EXPECT_EQ(list->GetCellImage(2, 3), 1);
    EXPECT_EQ(numbersForName("王小明"), (std::vector<std::string>{"500", "501", "502"}));
    records = stored();
    EXPECT_NE(std::find(records.begin(), records.end(), "王小明/502/home"), records.end());
}

TEST_F(Contacts, OpenedWithANumberTheDialogPreselectsTheTypeOfItsContact) {
    makeView();  // the lists the dialog looks the number up in
    const struct {
        const char* number;
        int type;  // 手机, 家庭电话, 工作电话
    } cases[] = {
        {"100", 0},  // Wang's first number, mobile
        {"200", 1},  // Li, home
        {"101", 2},  // Wang's further number, office
        {"999", 0},  // nobody's: the first choice
    };
    for (const auto& c : cases) {
        // The constructor does the look-up, so the dialog need not be shown, and each case gets a
        // fresh one.
        FrmAddContact d(host.get(), std::string(c.number));
        EXPECT_EQ(d.form(), FrmAddContact::Form::NewWithNumber);
        EXPECT_EQ(d.numberField(0)->GetText(), c.number);
        EXPECT_EQ(d.nameField()->GetText(), "") << "only the type comes with the number";
        EXPECT_EQ(d.typeList(0)->currentIndex(), c.type) << c.number;
    }
}

TEST_F(Contacts, SaveChecksNameThenNumberAndKeepsTheDialogOpen) {
    FrmContact* v = makeView();
    withDialog(
        [&](FrmAddContact* d) {
            // Name and number are both empty here, yet only the box about the name appears: that
            // check comes first and ends the save before the number is looked at.
            clickSave(d);
            // A failed ASSERT returns from this lambda only, and the click on cancel at its end is
            // then skipped.
            ASSERT_EQ(boxes.count(), 1u);
            EXPECT_EQ(boxes.boxes()[0].text, "请输入姓名后，再保存！");
            EXPECT_EQ(boxes.boxes()[0].caption, "Tellaro");
            EXPECT_EQ(boxes.boxes()[0].owner, d->handle());
            EXPECT_TRUE(d->isVisible());
            d->nameField()->SetText("Zhao");
            clickSave(d);
            ASSERT_EQ(boxes.count(), 2u);
            EXPECT_EQ(boxes.boxes()[1].text, "请输入号码后，再保存！");
            EXPECT_TRUE(d->isVisible());
            EXPECT_EQ(d->nameField()->GetText(), "Zhao");
            // Neither refused save closed the dialog, and withDialog waits for it to close, so
            // cancel has to do it. The store must still have its three records afterwards.
            click(d->controlAs<UCButtonBMP>(FrmAddContact::kCancelId));
        },
        [&] { click(v->controlAs<UCLabel>(FrmContact::kAddLabelId)); });
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(v->list()->RowCount(), 2);
}

TEST_F(Contacts, TheDialogShowsUpToThreeNumberRows) {
    FrmAddContact d(host.get());
    d.show();
    // isVisible is false for any child of a hidden window, so the row checks below mean something
    // only once the dialog is shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.size(), QSize(300, 200));
    EXPECT_EQ(d.shownRows(), 1);
    EXPECT_FALSE(d.numberField(1)->isVisible());
    EXPECT_EQ(d.typeList(0)->currentIndex(), 0);
    // The hidden rows already have their defaults: home for row 1 and office for row 2.
    EXPECT_EQ(d.typeList(1)->currentIndex(), 1);
    EXPECT_EQ(d.typeList(2)->currentIndex(), 2);
    EXPECT_EQ(d.typeList(0)->itemText(1), toQt("家庭电话"));
    // A QRect made from two points includes both corners, so the field is 130 by 22 pixels. With a
    // gap of 5, the first number row starts at 35 + 22 + 5 = 62.
    EXPECT_EQ(d.nameField()->geometry(), QRect(QPoint(100, 35), QPoint(229, 56)));
    EXPECT_EQ(d.numberField(0)->geometry().top(), 35 + 22 + 5);
    EXPECT_EQ(d.typeList(0)->geometry().left(), 10);
    EXPECT_EQ(d.controlAs<UCButtonBMP>(FrmAddContact::kCloseId)->geometry(), QRect(264, 2, 30, 19));
    EXPECT_EQ(d.controlAs<UCButtonBMP>(FrmAddContact::kCancelId)->geometry(),
              QRect(233, 175, 59, 20));
    EXPECT_EQ(d.controlAs<UCButtonBMP>(FrmAddContact::kSaveId)->geometry(),
              QRect(166, 175, 59, 20));

    click(d.moreNumbersLink());
    click(d.moreNumbersLink());
    EXPECT_EQ(d.shownRows(), 3);
    EXPECT_TRUE(d.numberField(2)->isVisible());
    EXPECT_FALSE(d.moreNumbersLink()->isVisible());
    // The "删除" link appears over its zone right of the last row and hides that row.
    EXPECT_FALSE(d.removeRowLink()->isVisible());
    const QRect zone = d.removeZone();
    // right() is the last pixel inside the field, so adding 6 leaves five free pixels before the
    // zone.
    EXPECT_EQ(zone.left(), d.numberField(2)->geometry().right() + 6);
    QTest::mouseMove(&d, zone.center());
    ASSERT_TRUE(d.removeRowLink()->isVisible());
    click(d.removeRowLink());
    EXPECT_EQ(d.shownRows(), 2);
    EXPECT_FALSE(d.numberField(2)->isVisible());
    EXPECT_FALSE(d.removeRowLink()->isVisible());
    EXPECT_TRUE(d.moreNumbersLink()->isVisible());
    // With two rows left there is room for another, so the link returns and sits below row 1, now
    // the last one.
    EXPECT_GT(d.moreNumbersLink()->y(), d.numberField(1)->geometry().bottom());
    QTest::mouseMove(&d, QPoint(20, 180));
    EXPECT_FALSE(d.removeRowLink()->isVisible());
    click(d.controlAs<UCButtonBMP>(FrmAddContact::kCloseId));
    // The dialog was opened with show() rather than run modally, so its outcome is read from
    // result(). The close button counts as cancelling.
    EXPECT_EQ(d.result(), IDCANCEL);
}

TEST_F(Contacts, EditingChangesTheRecordsByIdAddsNewRowsAndDeletesRemovedOnes) {
    FrmContact* v = makeView();
    UCListCtrl* list = v->list();
    click(list, cell(v, 0, 1));  // Wang: the edit link comes up
    ASSERT_EQ(list->GetCellText(0, 4), "修改");
    withDialog(
        [&](FrmAddContact* d) {
            EXPECT_EQ(d->form(), FrmAddContact::Form::Edit);
            EXPECT_EQ(d->nameField()->GetText(), "Wang");
            EXPECT_EQ(d->shownRows(), 2);
            EXPECT_EQ(d->numberField(0)->GetText(), "100");
            EXPECT_EQ(d->numberField(1)->GetText(), "101");
            EXPECT_EQ(d->typeList(1)->currentIndex(), 2);  // office
            d->nameField()->SetText("Wang Wu");
            d->numberField(0)->SetText("110");
            d->numberField(1)->SetText("");  // emptied: that record goes
            // Rows 0 and 1 came filled with the stored numbers, so the new number goes into the
            // third row, index 2, which this click opens.
            click(d->moreNumbersLink());
            d->numberField(2)->SetText("130");
            clickSave(d);
        },
        [&] { click(list, cell(v, 0, 4)); });
    auto records = service.store().contacts("10001");
    // Still three, as one record was deleted and one added. In id order they are the changed 100,
    // Li's, and the new one, whose id is higher.
    ASSERT_EQ(records.size(), 3u);
    // 100 became 110 under the same id; 101 is gone; 130 is new.
    EXPECT_EQ(records[0].id, wang100);
    EXPECT_EQ(records[0].name, "Wang Wu");
    EXPECT_EQ(records[0].number, "110");
    EXPECT_EQ(records[1].id, li200);
    EXPECT_EQ(records[2].number, "130");
    EXPECT_EQ(records[2].name, "Wang Wu");
    EXPECT_FALSE(service.store().contact(wang101).has_value());
    // The lists and the rows follow.
    EXPECT_EQ(numbersForName("Wang Wu"), (std::vector<std::string>{"110", "130"}));
    // The rename must leave nothing under the old name, or the lists would know the person twice.
    EXPECT_TRUE(numbersForName("Wang").empty());
    EXPECT_EQ(contactNameForNumber("110"), "Wang Wu");
    ASSERT_EQ(list->RowCount(), 2);
    EXPECT_EQ(list->GetCellText(0, 1), "Wang Wu");
    EXPECT_EQ(list->GetCellText(0, 2), "110");
    // 130 has taken the place of 101 as the further number, so there is still something to unfold.
    EXPECT_EQ(list->GetCellImage(0, 3), 1);
}

TEST_F(Contacts, AListArrivingAfterTheViewIsGoneIsDropped) {
    // makeView is no use here, because it would wait until the list had loaded.
    auto* v = new FrmContact(host.get());
    delete v;  // before the window thread ever handled the loading thread's answer
    // The loading thread can outlive the view, so wait for it to end before looking. The pumping
    // after it gives an answer still queued time to be delivered; it must then leave the global
    // lists untouched.
    EXPECT_TRUE(pumpUntil([] { return WorkerThread::liveCount() == 0; }, 20s));
    pumpFor(100ms);
    EXPECT_TRUE(contactList.empty());
    EXPECT_TRUE(extraNumbers.empty());
    EXPECT_FALSE(AppWindows::contactsView.load());
}

TEST_F(Contacts, MessagesWithoutARecordAreRefused) {
    FrmContact* v = makeView();
    // The record travels as a pointer in the last argument. With 0 there the view answers -1 and
    // leaves its rows as they are.
    EXPECT_EQ(sendMessage(v->handle(), WM_CONTACT_ADDED, 0, 0), -1);
    EXPECT_EQ(sendMessage(v->handle(), WM_CONTACT_UPDATED, 0, 0), -1);
    EXPECT_EQ(v->list()->RowCount(), 2);
    // A record added elsewhere arrives with its name in UTF-8.
    Contact added{u8s(u8"李四"), "900", "home", "77"};
    // A pointer to a local is enough, because sendMessage returns the handler's own result and so
    // the handler is done with the call by then.
    EXPECT_EQ(
        sendMessage(v->handle(), WM_CONTACT_ADDED, 0, reinterpret_cast<std::intptr_t>(&added)), 0);
    ASSERT_EQ(v->list()->RowCount(), 3);
    EXPECT_EQ(v->list()->GetCellText(2, 1), "李四");
    EXPECT_EQ(contactNameForNumber("900"), "李四");
}

TEST_F(Contacts, AnUnreachableServiceLeavesTheListEmpty) {
    // Has to be set before makeView, since loading starts in the view's constructor. A failed load
    // must still turn loaded() true, or makeView would run into its 20 s limit.
    AppEndpoints::webServicePort = static_cast<std::uint16_t>(unusedPort());
    FrmContact* v = makeView();
    EXPECT_EQ(v->list()->RowCount(), 0);
    EXPECT_TRUE(contactList.empty());
}

}  // namespace
