// Renders every control in its states, and the skin images in the windows that use them, to PNG
// files in the build folder (gallery/), so that the look can be judged by eye.
#include <gtest/gtest.h>

#include <QDir>
#include <QEnterEvent>
#include <QPainter>
#include <functional>

#include "WidgetTestUtil.h"
#include "controls/Controls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

// Colours shared by the scenes: kLink for link-like text, kBox behind the number field and call
// details, kPanel for the filled panel areas.
const ColorRef kLink = RGB(84, 147, 179);
const ColorRef kBox = RGB(220, 235, 248);
const ColorRef kPanel = RGB(102, 196, 239);

// A window that paints a background and skin images under its controls.
class Canvas : public RecordingOwner {
  public:
    // The paint callback may be left out. WA_OpaquePaintEvent tells Qt not to clear the widget
    // first, which holds only because paintEvent fills the whole rectangle itself.
    Canvas(int w, int h, std::function<void(QPainter&)> paint = {}) : paint_(std::move(paint)) {
        resize(w, h);
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        // Calling an empty std::function throws, hence the test. The callback draws over the
        // white, and child controls are painted on top of both.
        if (paint_) paint_(p);
    }

  private:
    std::function<void(QPainter&)> paint_;
};

QString galleryDir() {
    const QString dir = QStringLiteral(TELLARO_GALLERY_DIR);
    // Creates missing parent folders too and succeeds when the folder is already there, so each
    // caller may simply ask again.
    QDir().mkpath(dir);
    return dir;
}

// Shows the window if needed, grabs it with its child controls and writes the picture under the
// given name. A failed write fails the test, but the image is still returned.
QImage save(QWidget* window, const char* name) {
    // Shown once: hover states set by hand must not meet the window system's leave events.
    if (!window->isVisible()) showAndWait(window);
    const QImage image = window->grab().toImage();
    EXPECT_TRUE(
        image.save(galleryDir() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png")));
    return image;
}

// Sends the enter event straight to the widget without moving the pointer, so several controls can
// look hovered at the same time. Call it after the window is shown, or events caused by showing it
// may undo the state.
void hover(QWidget* w) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(w, &enter);
}

// Creates a label owned by parent and sized to its text in the default font. It returns the label
// so that callers can style it further; after a change of font, size or weight they must call
// SizeToText again, or the old size stays.
UCLabel* label(QWidget* parent, int x, int y, const std::string& text, ColorRef color,
               ColorRef back = RGB(255, 255, 255)) {
    auto* l = new UCLabel(parent);
    l->SetText(text);
    l->SetTextColor(color).SetBackColor(back);
    l->SizeToText();
    l->move(x, y);
    return l;
}

// Gives a track bar the common grey look; only the back colour differs, since it has to match the
// surface the bar lies on.
void trackColours(UCTrackBarCtrl* t, ColorRef back) {
    t->SetBorderColors(RGB(102, 102, 102), RGB(152, 152, 152));
    t->SetChannelGradient(RGB(255, 255, 255), RGB(178, 178, 178));
    t->SetThumbGradient(RGB(241, 241, 241), RGB(229, 229, 229));
    t->SetBackColor(back);
}

}  // namespace

TEST(Gallery, ButtonStripsInEveryState) {
    struct Strip {
        // The size of one frame, not of the whole strip, and the number of frames in the strip.
        int id, w, h, frames;
    };
    const Strip strips[] = {
        {221, 72, 37, 4},  {223, 72, 37, 4}, {230, 72, 37, 3}, {272, 72, 37, 4}, {259, 101, 35, 3},
        {278, 101, 35, 3}, {260, 72, 37, 3}, {261, 72, 37, 3}, {262, 72, 37, 3}, {271, 72, 37, 3},
        {275, 81, 31, 3},  {276, 81, 31, 3}, {277, 82, 31, 3}, {294, 59, 20, 3}, {295, 59, 20, 3},
        {257, 29, 19, 3},  {258, 30, 19, 3}, {283, 20, 20, 1}, {284, 16, 16, 1}, {285, 16, 16, 1},
        {286, 16, 16, 1},  {287, 16, 16, 1}};
    // An 80-pixel column for the id plus four state columns of 110 make 520; 22 strips of 42
    // pixels plus 30 for the headings make 954.
    Canvas canvas(4 * 110 + 80, static_cast<int>(std::size(strips)) * 42 + 30);
    label(&canvas, 80, 4, "正常", kLink);
    label(&canvas, 190, 4, "悬停", kLink);
    label(&canvas, 300, 4, "按下", kLink);
    label(&canvas, 410, 4, "禁用", kLink);
    // Buttons to hover are only collected while the grid is built, because the enter events must
    // wait until the canvas is visible.
    std::vector<QWidget*> hovered;
    int y = 24;
    for (const Strip& s : strips) {
        label(&canvas, 8, y + 10, std::to_string(s.id), RGB(0, 0, 0));
        // State 0 is left alone as the normal look, 1 is hovered later, 2 is held down and 3 is
        // disabled. The columns start at x = 80, 190, 300 and 410, under their headings.
        for (int state = 0; state < 4; ++state) {
            // The canvas is the parent, so these buttons are deleted with it.
            auto* b = new UCButtonBMP(BMPBTN_AUTOSIZE, &canvas);
            EXPECT_TRUE(b->LoadImages(s.id, s.w, s.h, s.frames));
            b->SizeToImage();
            b->move(80 + state * 110, y);
            if (state == 1) hovered.push_back(b);
            if (state == 2) b->setDown(true);
            if (state == 3) b->setEnabled(false);
        }
        y += 42;
    }
    showAndWait(&canvas);
    // The canvas is visible by now, so save() will not show it again and the hover states survive
    // until the grab.
    for (QWidget* w : hovered) hover(w);
    save(&canvas, "buttons");
}

TEST(Gallery, CheckButtonsLabelsShapesAndEdits) {
    // The right part from x = 270 gets a tinted ground, so that check boxes can be judged on a
    // background other than white.
    Canvas canvas(520, 300,
                  [](QPainter& p) { p.fillRect(QRect(270, 0, 250, 300), QColor(236, 245, 251)); });
    std::vector<QWidget*> hovered;
    // Places a check box in a given state. The size hint is read after the text is set, so that it
    // can allow for the text.
    auto check = [&](int x, int y, const char* text, int state, bool hot) {
        auto* c = new UCCheckButton(&canvas);
        c->SetWindowText(text);
        c->SetCheck(state);
        c->resize(c->sizeHint());
        c->move(x, y);
        if (hot) hovered.push_back(c);
    };
    check(10, 10, "自动登录", BST_UNCHECKED, false);
    check(10, 32, "记住密码", BST_CHECKED, false);
    check(10, 54, "悬停", BST_UNCHECKED, true);
    check(10, 76, "不确定", BST_INDETERMINATE, false);
    check(280, 10, "自动登录", BST_CHECKED, false);
    check(280, 32, "记住密码", BST_UNCHECKED, true);

    label(&canvas, 120, 10, "注册(获取最多1000分钟免费话费)", RGB(255, 0, 0))->SetLink(true, true);
    label(&canvas, 120, 32, "忘记密码", kLink)->SetLink(true, true);
    label(&canvas, 120, 54, "设置", kLink)->SetBold(true).SizeToText();
    label(&canvas, 160, 54, "|", kLink);
    label(&canvas, 170, 54, "帮助", kLink)->SetBold(true).SizeToText();
    auto* big = label(&canvas, 120, 76, "正在登录", kLink);
    // SizeToText comes last, because the larger bold font needs more room than the size label()
    // worked out.
    big->SetFontSize(15).SetBold(true).SizeToText();
    // Keeps a fixed size on purpose: 23 characters at size 20 do not fit into 100 pixels, so the
    // picture shows how centred text copes with too little room.
    auto* centred = label(&canvas, 0, 0, "13800138000-13800138000", kLink);
    centred->SetAlignment(UCLabel::Align::Center).SetFontSize(20).SetBold(true);
    centred->setGeometry(120, 100, 100, 30);
    auto* hint = label(&canvas, 280, 60, "请输入电话号码", RGB(153, 153, 153), kBox);
    hint->SetFontFace("黑体").SetFontSize(17).SizeToText();
    auto* red = label(&canvas, 280, 90, "您拨打的号码不正确！", RGB(222, 39, 38), kBox);
    red->SizeToText();

    // Kinds 0 to 3 side by side, 56 pixels wide with a gap of 6, so they start at x = 10, 72, 134
    // and 196.
    for (int kind = 0; kind < 4; ++kind) {
        auto* s = new UCShape(&canvas);
        s->setGeometry(10 + kind * 62, 140, 56, 40);
        s->SetFrameColor(RGB(12, 107, 176));
        s->SetFillColors(kPanel, RGB(255, 255, 255));
        s->SetKind(kind);
    }
    // Builds an edit field in the order the other scenes use as well: geometry, then CreateEdit
    // with style and colours, then the text.
    auto edit = [&](int x, int y, unsigned style, ColorRef fill, ColorRef frame,
                    const std::string& text, bool enabled) {
        auto* e = new UCBorderEdit(&canvas);
        e->setGeometry(x, y, 176, 21);
        e->CreateEdit(style, fill, frame);
        e->SetText(text);
        e->setEnabled(enabled);
        return e;
    };
    edit(10, 195, 0, RGB(255, 255, 255), RGB(12, 107, 176), "13800138000", true);
    edit(10, 222, ES_PASSWORD, RGB(255, 255, 255), RGB(12, 107, 176), "secret", true);
    edit(10, 249, 0, RGB(255, 255, 255), RGB(12, 107, 176), "禁用的账号", false);
    // Fill and frame have the same colour, so no border stands out. The field is enlarged below to
    // make room for the 25-pixel font.
    auto* number = edit(280, 195, ES_NUMBER, kBox, kBox, "13800138000", true);
    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(25);
    arial.setBold(true);
    number->setFont(arial);
    number->resize(200, 36);
    showAndWait(&canvas);
    for (QWidget* w : hovered) hover(w);
    save(&canvas, "checks_labels_edits");
}

TEST(Gallery, TrackBarsListsAndTitleTip) {
    Canvas canvas(520, 330);
    // Three positions, 0, 50 and 100, show the thumb at different points of the channel.
    for (int i = 0; i < 3; ++i) {
        auto* t = new UCTrackBarCtrl(&canvas);
        t->setGeometry(10 + i * 90, 10, 80, 16);
        trackColours(t, RGB(255, 255, 255));
        t->SetPos(i * 50);
    }
    auto* onBox = new UCTrackBarCtrl(&canvas);
    onBox->setGeometry(290, 10, 80, 16);
    trackColours(onBox, kBox);
    onBox->SetPos(70);

    auto* contacts = new UCListCtrl(&canvas);
    contacts->setGeometry(10, 40, 246, 150);
    // The widths 20 + 80 + 70 + 20 + 56 add up to 246, exactly the width of the list.
    contacts->AddColumn("", 20);
    contacts->AddColumn("Name", 80);
    contacts->AddColumn("Number", 70);
    contacts->AddColumn("Arrow", 20);
    contacts->AddColumn("", 56);
    contacts->SetCheckImages(ImageList::FromResource(239, 16, 16, RGB(255, 0, 255)));
    contacts->SetItemImages(ImageList::FromResource(244, 16, 16, RGB(255, 0, 255)));
    // An empty name stands for a row that carries a number only, here the third one.
    const char* names[][2] = {{"王小明", "13800138000"},
                              {"李四", "200"},
                              {"", "101"},
                              {"Alexander Maximilian", "88886666"},
                              {"赵六", "400"},
                              {"钱七", "500"},
                              {"孙八", "600"},
                              {"周九", "700"}};
    for (const auto& n : names) {
        const int r = contacts->AddRow();
        // Rows with a name get a check box and the name; the others keep both cells empty. Only
        // row 1 is ticked, by the text "1" in its check box cell.
        if (n[0][0] != '\0') {
            contacts->SetCellType(r, 0, LCT_CHECKBOX);
            contacts->SetCellText(r, 0, r == 1 ? "1" : "0");
            contacts->SetCellText(r, 1, n[0]);
        }
        contacts->SetCellText(r, 2, n[1]);
    }
    contacts->SetCellImage(0, 3, 1);
    contacts->SetCellImage(1, 3, 0);
    contacts->SetCellType(1, 4, LCT_LINK);
    contacts->SetCellText(1, 4, "修改");

    auto* recent = new UCListCtrl(&canvas);
    recent->setGeometry(266, 40, 246, 150);
    recent->AddColumn("", 20);
    recent->AddColumn("name", 80);
    recent->AddColumn("number", 90);
    recent->AddColumn("", 54);
    recent->SetItemImages(ImageList::FromResource(235, 13, 14, RGB(255, 0, 255)));
    // The first caller has no name; that cell holds the wording for adding a contact and becomes a
    // link after the loop.
    const char* calls[][2] = {{"加入通讯录", "800"}, {"王小明", "13800138000"}, {"李四", "200"}};
    for (const auto& c : calls) {
        const int r = recent->AddRow();
        recent->SetCellImage(r, 0, 0);
        recent->SetCellText(r, 1, c[0]);
        recent->SetCellText(r, 2, c[1]);
    }
    recent->SetCellType(0, 1, LCT_LINK);

    auto* suggestions = new UCBorderList(&canvas);
    suggestions->setGeometry(10, 200, 226, 70);
    suggestions->SetBorderColor(kBox);
    suggestions->SetBackColor(kBox);
    suggestions->SetTextColor(RGB(0, 0, 0));
    suggestions->SetHighlightColor(RGB(222, 39, 38));
    // The three texts hold 138 at different places: at the start and again inside the first, after
    // one digit in the others.
    suggestions->SetHighlightText("138");
    suggestions->AddString("13800138000 王小明");
    suggestions->AddString("01381234567 李四");
    suggestions->AddString("61380000 赵六");
    showAndWait(&canvas);

    // States driven through the mouse: a selected contact, an open detail line, a hot suggestion.
    QTest::mouseClick(contacts, Qt::LeftButton, {}, contacts->CellRect(1, 1).center());
    QTest::mouseClick(recent, Qt::LeftButton, {}, recent->CellRect(1, 2).center());
    recent->SetCellType(1, 3, LCT_LINK);
    recent->SetCellText(1, 3, "删除");
    // InsertRow gets 1, the row just clicked, and the detail texts then go to row 2, directly
    // below it.
    recent->InsertRow(1);
    recent->SetCellText(2, 1, "12-31 23:05");
    recent->SetCellText(2, 2, "00:01:05");
    // Only the address is passed on. Being static, it stays valid for the rest of the run, even
    // while the canvas is being destroyed.
    static int detail = 0;
    recent->SetExpansion(&detail, 1);
    QTest::mouseMove(suggestions, QPoint(40, 20));
    // Taken before the tip is opened below, so the tip cannot appear in this picture.
    const QImage image = save(&canvas, "tracks_lists");

    // Row 3 holds the longest name, too wide for its 80-pixel column, so hovering it brings up the
    // tip with the full text.
    QTest::mouseMove(contacts, contacts->CellRect(3, 1).center());
    ASSERT_TRUE(contacts->titleTip()->isVisible());
    // The tip is grabbed by itself and gets its own file.
    const QImage tip = contacts->titleTip()->grab().toImage();
    EXPECT_TRUE(tip.save(galleryDir() + QStringLiteral("/title_tip.png")));
    contacts->titleTip()->Hide();
    EXPECT_FALSE(image.isNull());
}

TEST(Gallery, SkinImagesInTheirWindows) {
    // The signed-out main window: frame strips, logo, field icons, fields, boxes, login button.
    Canvas main(252, 525, [](QPainter& p) {
        // The frame strips fit together without a gap: 24 for the top, 497 for the sides and 4 for
        // the bottom make the height of 525.
        DrawResourceImage(&p, ResourceType::Png, 256, 0, 0, 252, 24);
        DrawResourceImage(&p, ResourceType::Png, 254, 0, 24, 4, 497);
        DrawResourceImage(&p, ResourceType::Png, 255, 248, 24, 4, 497);
        DrawResourceImage(&p, ResourceType::Png, 253, 0, 521, 252, 4);
        DrawResourceImage(&p, ResourceType::Png, 217, 4, 44, 246, 187);
        DrawResourceImage(&p, ResourceType::Png, 273, 38, 232, 24, 14);
        DrawResourceImage(&p, ResourceType::Png, 274, 38, 281, 24, 14);
    });
    // One more than the width of 252, because the right bound of the region is exclusive and the
    // corner pixels are cut away.
    SetRoundRegion(&main, 0, 0, 253, 525);
    auto* minimize = new UCButtonBMP(BMPBTN_AUTOSIZE, &main);
    minimize->LoadImages(257, 29, 19, 3);
    // Ends at x = 216, where the close button begins. The size is given directly here and equals
    // one frame.
    minimize->setGeometry(187, 1, 29, 19);
    auto* close = new UCButtonBMP(BMPBTN_AUTOSIZE, &main);
    close->LoadImages(258, 30, 19, 3);
    close->setGeometry(216, 1, 30, 19);
    label(&main, 207, 30, "帮助", kLink)->SetBold(true).SizeToText();
    label(&main, 199, 30, "|", kLink);
    label(&main, 170, 30, "设置", kLink)->SetBold(true).SizeToText();
    auto* account = new UCBorderEdit(&main);
    account->setGeometry(38, 252, 176, 21);
    account->CreateEdit(0, RGB(255, 255, 255), RGB(12, 107, 176));
    account->SetText("13800138000");
    auto* password = new UCBorderEdit(&main);
    password->setGeometry(38, 301, 176, 21);
    password->CreateEdit(ES_PASSWORD, RGB(255, 255, 255), RGB(12, 107, 176));
    password->SetText("secret");
    auto* autoLogin = new UCCheckButton(&main);
    autoLogin->SetWindowText("自动登录");
    autoLogin->setGeometry(38, 343, 80, 16);
    auto* remember = new UCCheckButton(&main);
    remember->SetWindowText("记住密码");
    remember->SetCheck(BST_CHECKED);
    remember->setGeometry(38, 365, 80, 16);
    auto* login = new UCButtonBMP(BMPBTN_AUTOSIZE, &main);
    login->LoadImages(259, 101, 35, 3);
    // Centred in the window: (252 - 101) / 2 is 75 after rounding down.
    login->setGeometry(75, 393, 101, 35);
    label(&main, 38, 453, "注册(获取最多1000分钟免费话费)", RGB(255, 0, 0));
    label(&main, 38, 475, "忘记密码", kLink);
    save(&main, "window_login");

    // The signed-in layout: the call panel's box, the dial pad and the tabs.
    Canvas signedIn(252, 525, [](QPainter& p) {
        DrawResourceImage(&p, ResourceType::Png, 256, 0, 0, 252, 24);
        DrawResourceImage(&p, ResourceType::Png, 254, 0, 24, 4, 497);
        DrawResourceImage(&p, ResourceType::Png, 255, 248, 24, 4, 497);
        DrawResourceImage(&p, ResourceType::Png, 253, 0, 521, 252, 4);
        // Switched on after the skin images, for the curved outline of the box.
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QColor(204, 204, 204));
        p.setBrush(toQColor(kBox));
        // The first four numbers are two corners, not a position and a size: the box runs from
        // (14, 69) to (240, 187).
        p.drawPath(RoundRectPath(14, 69, 240, 187, 4));
        p.fillRect(QRect(4, 260, 244, 261), toQColor(kPanel));
        // Covers the upper 175 rows of the panel colour, so only the part from y = 435 to 521
        // stays tinted, starting where the tabs are placed.
        p.fillRect(QRect(4, 260, 244, 175), Qt::white);
    });
    SetRoundRegion(&signedIn, 0, 0, 253, 525);
    label(&signedIn, 19, 56, "13800138000", kLink)->SetBold(true).SizeToText();
    label(&signedIn, 110, 56, "余额: 12.50元", RGB(153, 153, 153));
    auto* status = label(&signedIn, 19, 76, "通话中... 00:01:05", RGB(0, 0, 0), kBox);
    status->SizeToText();
    auto* num = label(&signedIn, 19, 96, "13800138000", RGB(0, 0, 0), kBox);
    num->SetFontSize(14).SizeToText();
    label(&signedIn, 19, 116, "王小明", RGB(0, 0, 0), kBox);
    auto* speakerButton = new UCButtonBMP(BMPBTN_AUTOSIZE, &signedIn);
    speakerButton->LoadImages(285, 16, 16, 1);
    speakerButton->setGeometry(20, 166, 16, 16);
    auto* speakerLevel = new UCTrackBarCtrl(&signedIn);
    speakerLevel->setGeometry(41, 166, 80, 16);
    trackColours(speakerLevel, kBox);
    speakerLevel->SetPos(60);
    auto* micButton = new UCButtonBMP(BMPBTN_AUTOSIZE, &signedIn);
    micButton->LoadImages(286, 16, 16, 1);
    micButton->setGeometry(133, 166, 16, 16);
    auto* micLevel = new UCTrackBarCtrl(&signedIn);
    micLevel->setGeometry(154, 166, 80, 16);
    trackColours(micLevel, kBox);
    micLevel->SetPos(35);
    const int buttons[] = {223, 230, 272};
    for (int i = 0; i < 3; ++i) {
        auto* b = new UCButtonBMP(BMPBTN_AUTOSIZE, &signedIn);
        // 230 is the one strip of the three with three frames; a wrong count makes LoadImages fail
        // and leaves the button without a picture.
        b->LoadImages(buttons[i], 72, 37, buttons[i] == 230 ? 3 : 4);
        b->setGeometry(10 + i * 78, 203, 72, 37);
        // Shows the last button in its disabled frame.
        if (buttons[i] == 272) b->setEnabled(false);
    }
    // Listed in the order of the pad, left to right and top to bottom; the last row does not
    // follow the numbering.
    const int keys[] = {262, 263, 264, 265, 266, 267, 268, 269, 270, 260, 261, 271};
    for (int i = 0; i < 12; ++i) {
        auto* k = new UCButtonBMP(BMPBTN_AUTOSIZE, &signedIn);
        k->LoadImages(keys[i], 72, 37, 3);
        // Column i % 3 and row i / 3: the last key, i = 11, goes to column 2 and row 3, at x = 12
        // + 156 = 168 and y = 260 + 129 = 389.
        k->setGeometry(4 - 2 + 10 + (i % 3) * 78, 260 + (i / 3) * 43, 72, 37);
    }
    const int tabs[][2] = {{275, 81}, {276, 81}, {277, 82}};
    int x = 4;
    for (int i = 0; i < 3; ++i) {
        auto* t = new UCButtonBMP(BMPBTN_AUTOSIZE, &signedIn);
        t->LoadImages(tabs[i][0], tabs[i][1], 31, 3);
        t->setGeometry(x, 435, tabs[i][1], 31);
        // Pins frame 2 for the normal look, so the first tab appears selected.
        if (i == 0) t->SetImages(2, 2, 2, -1);
        // The widths differ, so x is summed up: the tabs start at 4, 85 and 166 and end at 248,
        // the inner edge of the right frame strip.
        x += tabs[i][1];
    }
    save(&signedIn, "window_signed_in");

    // The settings dialog frame and the add-contact dialog frame.
    Canvas settings(450, 388, [](QPainter& p) {
        // The tinted column for the page names goes first, so the arrow and the names lie on top
        // of it.
        p.fillRect(QRect(4, 24, 116, 332), QColor(236, 245, 251));
        DrawResourceImage(&p, ResourceType::Png, 307, 0, 24, 4, 332);
        DrawResourceImage(&p, ResourceType::Png, 305, 446, 24, 4, 332);
        DrawResourceImage(&p, ResourceType::Png, 306, 0, 356, 450, 32);
        DrawResourceImage(&p, ResourceType::Png, 301, 0, 0, 450, 24);
        QPolygon arrow;
        // Spans the tinted column and ends in a tip at x = 130, ten pixels beyond it, to point at
        // the page on the right.
        arrow << QPoint(4, 48) << QPoint(120, 48) << QPoint(130, 57) << QPoint(120, 67)
              << QPoint(4, 67);
        // Without this the polygon would get an outline in the painter's current pen.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(101, 196, 238));
        p.drawPolygon(arrow);
        // White on the arrow marks the current page; the other two names use the link colour on
        // the plain column.
        DrawTextAt(&p, QRect(36, 51, 51, 13), RGB(255, 255, 255), "常规设置");
        DrawTextAt(&p, QRect(32, 96, 60, 13), kLink, "音频及设备");
        DrawTextAt(&p, QRect(36, 141, 51, 12), kLink, "账户设置");
    });
    auto* settingsClose = new UCButtonBMP(BMPBTN_AUTOSIZE, &settings);
    settingsClose->LoadImages(258, 30, 19, 3);
    settingsClose->setGeometry(414, 2, 30, 19);
    auto* settingsSave = new UCButtonBMP(BMPBTN_AUTOSIZE, &settings);
    settingsSave->LoadImages(295, 59, 20, 3);
    // Ends at x = 375, which leaves 8 pixels to the next button, and that one ends 8 pixels before
    // the window edge.
    settingsSave->setGeometry(316, 363, 59, 20);
    auto* settingsCancel = new UCButtonBMP(BMPBTN_AUTOSIZE, &settings);
    settingsCancel->LoadImages(294, 59, 20, 3);
    settingsCancel->setGeometry(383, 363, 59, 20);
    label(&settings, 160, 40, "登录", RGB(0, 0, 0))->SetBold(true).SizeToText();
    auto* slider = new UCTrackBarCtrl(&settings);
    slider->setGeometry(160, 70, 120, 20);
    trackColours(slider, RGB(255, 255, 255));
    slider->SetPos(80);
    save(&settings, "window_settings");

    Canvas addContact(300, 200, [](QPainter& p) {
        // Same construction with smaller strips: 24 for the top, 146 for the sides and 30 for the
        // bottom make 200.
        DrawResourceImage(&p, ResourceType::Png, 292, 0, 0, 300, 24);
        DrawResourceImage(&p, ResourceType::Png, 290, 0, 24, 4, 146);
        DrawResourceImage(&p, ResourceType::Png, 291, 296, 24, 4, 146);
        DrawResourceImage(&p, ResourceType::Png, 289, 0, 170, 300, 30);
    });
    // The region starts at (1, 1), so the first pixel row and column of the window lie outside the
    // mask.
    SetRoundRegion(&addContact, 1, 1, 301, 200);
    auto* acClose = new UCButtonBMP(BMPBTN_AUTOSIZE, &addContact);
    acClose->LoadImages(258, 30, 19, 3);
    acClose->setGeometry(264, 2, 30, 19);
    auto* acSave = new UCButtonBMP(BMPBTN_AUTOSIZE, &addContact);
    acSave->LoadImages(295, 59, 20, 3);
    acSave->setGeometry(166, 175, 59, 20);
    auto* acCancel = new UCButtonBMP(BMPBTN_AUTOSIZE, &addContact);
    acCancel->LoadImages(294, 59, 20, 3);
    acCancel->setGeometry(233, 175, 59, 20);
    label(&addContact, 60, 38, "姓名", RGB(0, 0, 0));
    auto* nameField = new UCBorderEdit(&addContact);
    nameField->setGeometry(100, 35, 130, 22);
    nameField->CreateEdit(0, RGB(255, 255, 255), RGB(12, 107, 176));
    nameField->SetText("王小明");
    label(&addContact, 100, 66, "添加更多电话", kLink);
    save(&addContact, "window_add_contact");

    // The small images: icons, tray icons, animation frames.
    Canvas small(260, 60, [](QPainter& p) {
        // A step of 24 leaves 8 pixels between the 16-pixel icons, which stand at x = 6, 30 and
        // 54; the larger one follows at 78.
        int x = 6;
        for (int id : {218, 248, 249}) {
            DrawResourceImage(&p, ResourceType::Png, id, x, 6, 16, 16);
            x += 24;
        }
        DrawResourceImage(&p, ResourceType::Png, 227, x, 6, 32, 32);
        x += 40;
        for (int id : {297, 299, 298}) {
            DrawResourceImage(&p, ResourceType::Bitmap, id, x, 6, 63, 16);
            x += 0;
            // Stacks the frames by moving the painter down instead of changing y: they land at y =
            // 6, 24 and 42, all at x = 118. The shift ends with this paint event, because
            // paintEvent creates a new painter each time.
            p.translate(0, 18);
        }
    });
    save(&small, "icons_animation");
}
