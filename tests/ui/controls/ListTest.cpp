/*
 * Drives a list control with simulated mouse and wheel input and checks its rows, selection,
 * scrolling and notifications. The fixture builds one list with five columns on a RecordingOwner;
 * a test adds rows, clicks cells by row and column, and reads the newest notification from the
 * owner. Selection, expansion and scroll position carry over from one click to the next, so the
 * steps within a test depend on their order. Tests clear the owner's messages in between where
 * only the next click should count.
 */
#include <gtest/gtest.h>

#include <QWheelEvent>

#include "WidgetTestUtil.h"
#include "controls/UCListCtrl.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// The contacts view's layout: check box, name, number, fold image, edit link.
struct ListFixture : ::testing::Test {
    // Declared before the list, so it is destroyed after it: the attached list never outlives its
    // owner.
    RecordingOwner owner;
    UCListCtrl list;
    // Only its address matters: it is the identity handed to SetExpansion and compared in
    // GetExpansion.
    int marker = 0;

    void SetUp() override {
        owner.resize(320, 260);
        list.Attach(&owner, 1077);
        // The width is the sum of the columns added below: 20 + 80 + 70 + 20 + 56 = 246.
        list.setGeometry(0, 20, 246, 150);  // six rows of 25
        list.AddColumn("", 20);
        list.AddColumn("Name", 80);
        list.AddColumn("Number", 70);
        list.AddColumn("Arrow", 20);
        list.AddColumn("", 56);
        list.SetCheckImages(ImageList::FromResource(239, 16, 16, RGB(255, 0, 255)));
        list.SetItemImages(ImageList::FromResource(244, 16, 16, RGB(255, 0, 255)));
        showAndWait(&owner);
    }
    // Appends a row and fills columns 0 to 2, leaving 3 and 4 to the test. The number also decides
    // whether the row can be selected, since a click on a row with an empty third column selects
    // nothing.
    int addPerson(const std::string& name, const std::string& number) {
        const int row = list.AddRow();
        list.SetCellType(row, 0, LCT_CHECKBOX);
        list.SetCellText(row, 0, "0");
        list.SetCellText(row, 1, name);
        list.SetCellText(row, 2, number);
        return row;
    }
    // The middle of a cell, in list coordinates.
    QPoint at(int row, int column) { return list.CellRect(row, column).center(); }
    void click(int row, int column) {
        QTest::mouseClick(&list, Qt::LeftButton, {}, at(row, column));
    }
    int count(int code) { return owner.count(WM_NOTIFY, code); }
    // Refers to the cell inside the newest message, so there must be at least one, and the
    // reference must not be kept across owner.clear().
    const NMLISTCELL& last() { return owner.received.back().cell; }
};

}  // namespace

TEST_F(ListFixture, ClickSelectsAndReportsTheCellWithThePreviousSelection) {
    addPerson("Wang", "100");
    addPerson("Li", "200");
    click(0, 1);
    ASSERT_EQ(count(LCN_CELL_CLICK), 1);
    EXPECT_EQ(last().row, 0);
    EXPECT_EQ(last().column, 1);
    EXPECT_EQ(last().previousRow, -1);
    EXPECT_EQ(last().previousColumn, -1);
    EXPECT_EQ(owner.received.back().id, 1077);
    EXPECT_EQ(list.GetSelectedRow(), 0);
    EXPECT_TRUE(list.IsSelectionShown());
    // The selected row is painted with the selection gradient.
    const QImage image = grabImage(&list);
    // x = 200 lies in the last column (190 to 245), which has no text here, so only the background
    // is sampled. With rows of 25, y = 12 is in row 0 and y = 37 in row 1.
    EXPECT_NE(image.pixelColor(200, 12), QColor(255, 255, 255));
    EXPECT_EQ(image.pixelColor(200, 37), QColor(255, 255, 255));

    click(1, 2);
    EXPECT_EQ(last().row, 1);
    EXPECT_EQ(last().column, 2);
    EXPECT_EQ(last().previousRow, 0);
    EXPECT_EQ(last().previousColumn, 1);

    QTest::mouseDClick(&list, Qt::LeftButton, {}, at(1, 2));
    ASSERT_EQ(count(LCN_DOUBLE_CLICK), 1);
    EXPECT_EQ(last().row, 1);
    // A double click reports no previous selection, unlike the single click before it, which named
    // row 0.
    EXPECT_EQ(last().previousRow, -1);
    EXPECT_EQ(last().previousColumn, -1);
}

TEST_F(ListFixture, RowWithAnEmptyThirdColumnSelectsNothingAndNotifiesNothing) {
    addPerson("Wang", "100");
    addPerson("", "");  // a spacer row
    click(0, 1);
    owner.clear();
    click(1, 1);
    EXPECT_TRUE(owner.received.empty());
    // Whether the selection is shown and which row is selected are separate: the click on the
    // spacer hides the highlight but leaves row 0 as the selected row.
    EXPECT_FALSE(list.IsSelectionShown());
    EXPECT_EQ(list.GetSelectedRow(), 0);
    const QImage image = grabImage(&list);
    EXPECT_EQ(image.pixelColor(200, 12), QColor(255, 255, 255));  // highlight gone
}

TEST_F(ListFixture, RowLimitKeepsTheNewestRows) {
    list.SetMaxRows(20);
    list.SetMaxRows(0);  // ignored
    list.SetMaxRows(-5);
    EXPECT_EQ(list.GetMaxRows(), 20);
    for (int i = 0; i < 30; ++i) list.AddRow(std::to_string(i));
    // The list settles at one row more than the limit: of the texts 0 to 29, those from 9 to 29
    // stay, which makes 21.
    ASSERT_EQ(list.RowCount(), 21);
    EXPECT_EQ(list.GetCellText(0, 1), "9");
    EXPECT_EQ(list.GetCellText(20, 1), "29");
}

TEST_F(ListFixture, CheckCellTogglesThroughZeroAndOne) {
    const int row = addPerson("Wang", "100");
    // A value other than 0 or 1 counts as checked, so the first click turns 5 into 0, and the next
    // ones give 1 and 0.
    list.SetCellText(row, 0, "5");
    click(row, 0);
    EXPECT_EQ(list.GetCellText(row, 0), "0");
    click(row, 0);
    EXPECT_EQ(list.GetCellText(row, 0), "1");
    click(row, 0);
    EXPECT_EQ(list.GetCellText(row, 0), "0");
    // Toggling does not replace the notification: three clicks give three messages, although the
    // row is already selected after the first.
    EXPECT_EQ(count(LCN_CELL_CLICK), 3);
    EXPECT_EQ(last().column, 0);
}

TEST_F(ListFixture, InertCellsNeitherNotifyNorToggleActiveLinksDo) {
    const int row = addPerson("Wang", "100");
    list.SetCellType(row, 4, LCT_LINK, LCF_INERT);
    list.SetCellText(row, 4, "修改");
    list.SetCellType(row, 0, LCT_CHECKBOX, LCF_INERT);
    list.SetCellText(row, 0, "1");

    QTest::mouseMove(&list, at(row, 4));
    EXPECT_NE(list.cursor().shape(), Qt::PointingHandCursor);
    click(row, 4);
    click(row, 0);
    EXPECT_TRUE(owner.received.empty());
    EXPECT_EQ(list.GetCellText(row, 0), "1");

    list.SetCellType(row, 4, LCT_LINK, 0);
    // Passing over column 3 makes the next move a fresh entry into column 4, whose inert flag is
    // now gone.
    QTest::mouseMove(&list, at(row, 3));
    QTest::mouseMove(&list, at(row, 4));
    EXPECT_EQ(list.cursor().shape(), Qt::PointingHandCursor);
    click(row, 4);
    // One message in total: following a link sends LCN_LINK_CLICK without an LCN_CELL_CLICK beside
    // it.
    ASSERT_EQ(owner.received.size(), 1u);
    EXPECT_EQ(owner.received.back().code, LCN_LINK_CLICK);
    EXPECT_EQ(last().row, row);
    EXPECT_EQ(last().column, 4);
    EXPECT_EQ(last().previousRow, -1);
}

TEST_F(ListFixture, FlagsExcludeEachOtherDownwards) {
    // Of the flags 4, 2 and 1 the highest one given wins, so 7 is stored as 4. LCF_INERT is
    // outside this rule: 2 | 1 with it keeps 2 and LCF_INERT.
    const int row = list.AddRow("x", -1, LCT_TEXT, 4 | 2 | 1);
    EXPECT_EQ(list.GetCellFlags(row, 0), 4);
    list.SetCellType(row, 1, LCT_TEXT, 2 | 1 | LCF_INERT);
    EXPECT_EQ(list.GetCellFlags(row, 1), 2 | LCF_INERT);
}

TEST_F(ListFixture, ExpansionMovesTheSelectionAndGoesWithItsRow) {
    for (int i = 0; i < 6; ++i) addPerson("P" + std::to_string(i), std::to_string(100 + i));
    click(1, 1);
    // Row 1 is selected, so the two rows it now owns are rows 2 and 3.
    list.SetExpansion(&marker, 2);
    EXPECT_EQ(list.GetExpansion(), &marker);
    owner.clear();
    // A click below the expanded row lands where that row will be once the two rows are gone.
    click(5, 2);
    // The selection becomes 5 - 2 = 3, while the message still carries the clicked row 5, because
    // the list itself has not removed the rows yet.
    EXPECT_EQ(list.GetSelectedRow(), 3);
    EXPECT_EQ(last().row, 5);
    EXPECT_EQ(last().previousRow, 1);
    // A click above it is taken as it is.
    click(0, 1);
    EXPECT_EQ(list.GetSelectedRow(), 0);

    // Deleting a row with an expansion set takes the rows it owns and ends the expansion.
    list.SetExpansion(&marker, 2);
    // P1 goes together with the two rows after it, which leaves 6 - 3 = 3 rows and moves P4 up to
    // index 1.
    ASSERT_TRUE(list.DeleteRow(1));
    EXPECT_EQ(list.RowCount(), 3);
    EXPECT_EQ(list.GetCellText(1, 1), "P4");
    EXPECT_EQ(list.GetExpansion(), nullptr);

    // A click outside the rows clears the selection and the expansion count.
    list.SetExpansion(&marker, 2);
    owner.clear();
    // Three rows of 25 end at y = 75, so y = 140 is inside the list but below its last row.
    QTest::mouseClick(&list, Qt::LeftButton, {}, QPoint(100, 140));
    EXPECT_EQ(list.GetSelectedRow(), -1);
    EXPECT_EQ(list.GetExpansionCount(), 0);
    ASSERT_EQ(count(LCN_CELL_CLICK), 1);
    EXPECT_EQ(last().row, -1);
    EXPECT_EQ(last().column, 0);
    EXPECT_EQ(last().previousRow, 0);
}

TEST_F(ListFixture, ClickInsideTheShownSelectionOnlyFollowsLinks) {
    // The recent-calls layout: an icon first (no check box), the delete link in column 3.
    UCListCtrl recent;
    recent.Attach(&owner, 1078);
    recent.setGeometry(0, 180, 246, 75);
    recent.AddColumn("", 20);
    recent.AddColumn("name", 80);
    recent.AddColumn("number", 90);
    recent.AddColumn("", 54);
    for (int i = 0; i < 2; ++i) {
        recent.AddRow();
        recent.SetCellText(i, 1, "N" + std::to_string(i));
        // The third column needs text here, or the click on the name would select nothing.
        recent.SetCellText(i, 2, std::to_string(800 + i));
    }
    const QPoint name = recent.CellRect(0, 1).center();
    QTest::mouseClick(&recent, Qt::LeftButton, {}, name);
    ASSERT_EQ(owner.count(WM_NOTIFY, LCN_CELL_CLICK), 1);
    recent.SetCellType(0, 3, LCT_LINK);
    recent.SetCellText(0, 3, "删除");
    // repaint() paints at once, where update() would wait for the event loop, so the next click
    // finds the selection already drawn.
    recent.repaint();  // the selection is shown
    owner.clear();
    QTest::mouseClick(&recent, Qt::LeftButton, {}, name);
    EXPECT_TRUE(owner.received.empty());
    EXPECT_EQ(recent.GetSelectedRow(), 0);

    recent.repaint();
    QTest::mouseClick(&recent, Qt::LeftButton, {}, recent.CellRect(0, 3).center());
    ASSERT_EQ(owner.received.size(), 1u);
    EXPECT_EQ(owner.received.back().code, LCN_LINK_CLICK);
    EXPECT_EQ(owner.received.back().cell.row, 0);
    EXPECT_EQ(owner.received.back().cell.column, 3);
    // Following a link inside the selected row also drops the selection, whereas the click on the
    // name before it kept row 0.
    EXPECT_EQ(recent.GetSelectedRow(), -1);
}

TEST_F(ListFixture, TitleTipShowsOnlyForACutOffCell) {
    addPerson("Wang", "100");
    const int row = addPerson("Alexander Maximilian Long-Name", "200");
    QTest::mouseMove(&list, at(0, 1));
    EXPECT_FALSE(list.titleTip()->isVisible());
    QTest::mouseMove(&list, at(row, 1));
    ASSERT_TRUE(list.titleTip()->isVisible());
    EXPECT_EQ(list.titleTip()->text(), QStringLiteral("Alexander Maximilian Long-Name"));
    const QRect text = list.CellTextRect(row, 1);
    // The tip starts 4 pixels left of the cell's text and level with its top, in screen
    // coordinates.
    EXPECT_EQ(list.titleTip()->geometry().topLeft(),
              list.mapToGlobal(text.topLeft()) - QPoint(4, 0));
    EXPECT_GT(list.titleTip()->width(), text.width());
    // Leaving the tip hides it.
    QTest::mouseMove(list.titleTip(), QPoint(-30, 5));
    EXPECT_FALSE(list.titleTip()->isVisible());
    // Back over the same cell, it shows again.
    QTest::mouseMove(&list, at(row, 1) + QPoint(1, 0));
    EXPECT_TRUE(list.titleTip()->isVisible());
    // A click on the tip reaches the list.
    QTest::mouseClick(list.titleTip(), Qt::LeftButton, {}, QPoint(10, 5));
    EXPECT_FALSE(list.titleTip()->isVisible());
    EXPECT_EQ(count(LCN_CELL_CLICK), 1);
    EXPECT_EQ(last().row, row);
}

TEST_F(ListFixture, WheelScrollsByRowsAndStopsAtTheTop) {
    for (int i = 0; i < 30; ++i) addPerson("P" + std::to_string(i), std::to_string(i));
    auto wheel = [&](int delta) {
        const QPointF pos(50, 50);
        QWheelEvent event(pos, list.mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&list, &event);
    };
    // One wheel step is 120 units and moves three rows, or 75 pixels. The double step that follows
    // adds six rows, giving top row 9.
    wheel(-120);
    EXPECT_EQ(list.GetScrollPos(), 3 * 25);
    EXPECT_EQ(list.GetTopRow(), 3);
    wheel(-240);
    EXPECT_EQ(list.GetTopRow(), 9);
    // Ten steps up would be 30 rows from row 9, so the position has to stop at 0 instead of going
    // negative.
    wheel(120 * 10);
    EXPECT_EQ(list.GetScrollPos(), 0);
    wheel(120);
    EXPECT_EQ(list.GetScrollPos(), 0);
    // Hit testing follows the scrolled rows.
    wheel(-120);
    EXPECT_EQ(list.CellRect(3, 1).top(), 0);
    click(3, 1);
    EXPECT_EQ(last().row, 3);
}

TEST_F(ListFixture, RowOperationsAndOutOfRangeIndexes) {
    addPerson("A", "1");
    addPerson("C", "3");
    // A row goes in after the given index, so 0 yields row 1, and -1 puts it at the front.
    EXPECT_EQ(list.InsertRow(0, "B"), 1);
    EXPECT_EQ(list.GetCellText(1, 1), "B");
    EXPECT_EQ(list.InsertRow(-1, "top"), 0);
    EXPECT_EQ(list.GetCellText(0, 2), "top");
    // The return value 0 also stands for a row put at the front, so the unchanged count of 4 (A,
    // B, C, top) is what shows that nothing was added.
    EXPECT_EQ(list.InsertRow(9, "x"), 0);
    EXPECT_EQ(list.RowCount(), 4);
    EXPECT_FALSE(list.SetCellText(9, 1, "x"));
    EXPECT_FALSE(list.SetCellText(0, 9, "x"));
    EXPECT_EQ(list.GetCellText(9, 1), "");
    EXPECT_EQ(list.GetCellImage(9, 1), -1);
    EXPECT_FALSE(list.DeleteRow(9));
    int data = 7;
    // The list hands back the very pointer it was given, so the object belongs to the caller and
    // has to outlive its use.
    EXPECT_TRUE(list.SetRowData(1, &data));
    EXPECT_EQ(list.GetRowData(1), &data);
    EXPECT_EQ(list.GetRowData(9), nullptr);
    EXPECT_TRUE(list.SetCellImage(1, 3, 1));
    EXPECT_EQ(list.GetCellImage(1, 3), 1);
    list.DeleteAllRows();
    EXPECT_EQ(list.RowCount(), 0);
    EXPECT_EQ(list.GetSelectedRow(), -1);
}
