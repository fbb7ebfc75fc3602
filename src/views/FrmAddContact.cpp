/*
 * Shows a dialog that creates a person or edits a stored one with up to three numbers, and writes
 * the result to the service row by row. Each constructor records its form and starting data, then
 * build() creates the controls, fill() loads the rows and layoutControls() places them. The count
 * rows_ ties the rest together: it decides which rows show, where the two links stand and which
 * fields save() reads. Row i is paired with original_[i], the record it was loaded from, and that
 * pairing decides between update, add and delete.
 */
#include "views/FrmAddContact.h"

#include <QComboBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include "core/AppState.h"
#include "core/Messages.h"
#include "platform/Codepage.h"
#include "platform/MessageBox.h"
#include "views/ContactLists.h"
#include "views/SignedInSupport.h"

namespace tellaro {
namespace {
constexpr int kWidth = 300;
constexpr int kHeight = 200;
constexpr ColorRef kFieldFrame = RGB(12, 107, 176);
// The name field; every number field has its size and stands 5 pixels below the one above.
const QRect kNameRect(QPoint(100, 35), QPoint(229, 56));
constexpr int kRowGap = 5;

// QRect corners are inclusive, so the name field from 35 to 56 is 22 pixels high and each row
// steps down by 27: rows 0, 1 and 2 start at y 62, 89 and 116.
QRect numberRect(int row) {
    return kNameRect.translated(0, (row + 1) * (kNameRect.height() + kRowGap));
}
}  // namespace

FrmAddContact::FrmAddContact(QWidget* parent)
    : SkinDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), form_(Form::NewEmpty) {
    build();
}

FrmAddContact::FrmAddContact(QWidget* parent, const std::string& number)
    : SkinDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), form_(Form::NewWithNumber) {
    // stored_ has to be set before build(), because fill() reads it from there.
    stored_.number = number;
    build();
}

FrmAddContact::FrmAddContact(QWidget* parent, const Contact& contact)
    : SkinDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), form_(Form::Edit) {
    stored_ = contact;
    build();
}

FrmAddContact::~FrmAddContact() = default;

void FrmAddContact::build() {
    setFixedSize(kWidth, kHeight);
    setWindowTitle(toQt("Tellaro"));
    setMouseTracking(true);
    // Centred on the owner (or the screen when there is none), with 3 x 3 rounded corners.
    if (QWidget* owner = parentWidget()) {
        const QPoint centre = owner->mapToGlobal(owner->rect().center());
        move(centre.x() - kWidth / 2, centre.y() - kHeight / 2);
    } else if (QScreen* screen = this->screen()) {
        move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
    }
    SetRoundRegion(this, 0, 0, kWidth, kHeight);

    nameLabel_ = new UCLabel(this);
    nameLabel_->Attach(this, kNameLabelId, "姓名");
    nameLabel_->SetBackColor(signedin::kWhite).SetTextColor(RGB(0, 0, 0));

    more_ = new UCLabel(this);
    more_->Attach(this, kMoreNumbersId, "添加更多电话");
    more_->SetTextColor(signedin::kLinkColor).SetBackColor(signedin::kWhite);
    more_->SetLink(true, true).UseHandCursor();
    more_->SizeToText();

    name_ = new UCBorderEdit(this);
    name_->Attach(this, kNameFieldId);
    name_->setGeometry(kNameRect);
    name_->CreateEdit(0, signedin::kWhite, kFieldFrame);

    for (int i = 0; i < 3; ++i) {
        numbers_[i] = new UCBorderEdit(this);
        numbers_[i]->Attach(this, kNumberFieldIds[i]);
        numbers_[i]->setGeometry(numberRect(i));
        numbers_[i]->CreateEdit(ES_NUMBER, signedin::kWhite, kFieldFrame);
        types_[i] = new QComboBox(this);
        setControlId(types_[i], kTypeListIds[i]);
        for (int t = 0; t < kContactTypeCount; ++t) types_[i]->addItem(toQt(contactTypeLabel(t)));
        // Unless fill() finds a stored type, the three rows start as mobile, home and office.
        types_[i]->setCurrentIndex(i);
    }

    remove_ = new UCLabel(this);
    remove_->Attach(this, kRemoveRowId, "删除");
    remove_->SetTextColor(signedin::kLinkColor).SetBackColor(signedin::kWhite);
    remove_->SetLink(true, true).UseHandCursor();
    remove_->SizeToText();
    // The link appears only while the pointer is in removeZone(); its own filter is needed to
    // notice when the pointer leaves it.
    remove_->hide();
    remove_->setMouseTracking(true);
    remove_->installEventFilter(this);

    close_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    close_->Attach(this, kCloseId);
    close_->LoadImages(258, 30, 19, 3);
    cancel_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    cancel_->Attach(this, kCancelId);
    cancel_->LoadImages(294, 59, 20, 3);
    save_ = new UCButtonBMP(BMPBTN_AUTOSIZE, this);
    save_->Attach(this, kSaveId);
    save_->LoadImages(295, 59, 20, 3);

    // Moving over a field or a list keeps the hover link up to date as well.
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w == remove_) continue;
        // Without tracking, a widget reports moves only while a button is down. The search is
        // recursive and sees only existing children, so this loop has to follow the creation of
        // all controls.
        w->setMouseTracking(true);
        w->installEventFilter(this);
    }

    // The rows are filled first because the place of the "more" link depends on rows_.
    fill();
    layoutControls();
    name_->edit()->setFocus();
}

void FrmAddContact::fill() {
    rows_ = 1;
    setRowShown(1, false);
    setRowShown(2, false);
    name_->SetText(stored_.name);
    // A new contact, or a person with a single number, needs row 0 alone.
    if (form_ != Form::Edit || extraNumberCount(stored_.name) == 0) {
        numbers_[0]->SetText(stored_.number);
        // Only an edit sets original_, so in the other forms save() treats the row as new.
        if (form_ == Form::Edit) original_[0] = stored_;
        // A number some contact already has comes with that contact's type, in every form.
        const int index = contactTypeIndex(contactTypeForNumber(stored_.number));
        // An unknown number gives -1 here, and the preset type stays.
        if (index >= 0) types_[0]->setCurrentIndex(index);
        return;
    }
    // Every number of the person, in list order. A person the service gave more than three
    // numbers shows the first three; the others are kept as they are (renamed with the person).
    const std::vector<Contact> records = recordsForName(stored_.name);
    // With five records, three fill the rows and two go to beyond_; with two records, rows_
    // becomes 2 and beyond_ stays empty.
    const int shown = std::min<int>(3, static_cast<int>(records.size()));
    for (int i = 0; i < shown; ++i) {
        numbers_[i]->SetText(records[static_cast<size_t>(i)].number);
        types_[i]->setCurrentIndex(contactTypeIndex(records[static_cast<size_t>(i)].type));
        original_[i] = records[static_cast<size_t>(i)];
    }
    beyond_.assign(records.begin() + shown, records.end());
    rows_ = std::max(1, shown);
    for (int i = 1; i < rows_; ++i) setRowShown(i, true);
}

void FrmAddContact::setRowShown(int row, bool shown) {
    numbers_[row]->setVisible(shown);
    types_[row]->setVisible(shown);
}

void FrmAddContact::layoutControls() {
    close_->setGeometry(kWidth - 36, 2, 30, 19);
    cancel_->setGeometry(kWidth - 67, kHeight - 25, 59, 20);
    // Save starts at x 166 and Cancel at 233; both are 59 wide, which leaves 8 pixels between them
    // and 8 at the right edge.
    save_->setGeometry(kWidth - 67 - 67, kHeight - 25, 59, 20);
    nameLabel_->setGeometry(kNameRect.left() - 40, kNameRect.top() + 3, 30, 16);
    for (int i = 0; i < 3; ++i) {
        const QRect r = numberRect(i);
        types_[i]->setGeometry(r.left() - 90, r.top(), 80, r.height());
    }
    placeMoreLink();
}

void FrmAddContact::placeMoreLink() {
    if (rows_ >= 3) {
        more_->hide();
        return;
    }
    // The link takes the place of the next hidden row: with one row shown its top is 83 + 1 + 5 =
    // 89, where row 1 would start.
    const QRect last = numberRect(rows_ - 1);
    more_->move(last.left(), last.bottom() + 1 + kRowGap);
    more_->show();
}

// Only the last shown row can be removed, and never the first. With two rows the zone lies right
// of row 1, x 235 to 264 and y 94 to 110; with one row it is empty.
QRect FrmAddContact::removeZone() const {
    if (rows_ < 2) return {};
    const QRect field = numberRect(rows_ - 1);
    return QRect(QPoint(field.right() + 1 + 5, field.top() + 5),
                 QPoint(field.right() + 35, field.bottom()));
}

// Expects the position in the dialog's own coordinates; callers map it from the child widget or
// the screen first.
void FrmAddContact::updateRemoveLink(const QPoint& pos) {
    const QRect zone = removeZone();
    if (zone.isEmpty() || !zone.contains(pos)) {
        remove_->hide();
        return;
    }
    remove_->move(zone.topLeft());
    remove_->show();
}

bool FrmAddContact::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        auto* w = qobject_cast<QWidget*>(watched);
        auto* me = static_cast<QMouseEvent*>(event);
        if (w) updateRemoveLink(w->mapTo(this, me->position().toPoint()));
    } else if (event->type() == QEvent::Leave && watched == remove_) {
        // A leave event does not say where the pointer went, so the cursor is asked; the link
        // stays if the pointer is still inside the zone.
        updateRemoveLink(mapFromGlobal(QCursor::pos()));
    }
    // The filter only watches: the event goes on to the base class, so the fields keep their
    // normal mouse behaviour.
    return SkinDialog::eventFilter(watched, event);
}

void FrmAddContact::mouseMoveEvent(QMouseEvent* event) {
    updateRemoveLink(event->position().toPoint());
    if (event->buttons() & Qt::LeftButton) {
        // Dragging the dialog itself.
        move(event->globalPosition().toPoint() - dragStart_);
    }
}

// dragStart_ is the pointer's offset within the frame. With the frame at (400, 300) and a press at
// (450, 310) it is (50, 10); moving the pointer to (460, 330) then puts the frame at (410, 320).
void FrmAddContact::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        dragStart_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    SkinDialog::mousePressEvent(event);
}

void FrmAddContact::paintEvent(QPaintEvent*) {
    // Each skin image through a buffer of its own rectangle.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    struct Piece {
        int id;
        QRect r;
    };
    // The four pieces form a border: top rows 0 to 23, sides 24 to 169, bottom 170 to 199. The
    // area between them keeps the white fill.
    const Piece pieces[] = {{292, QRect(QPoint(0, 0), QPoint(299, 23))},
                            {290, QRect(QPoint(0, 24), QPoint(3, 169))},
                            {291, QRect(QPoint(296, 24), QPoint(299, 169))},
                            {289, QRect(QPoint(0, 170), QPoint(299, 199))}};
    for (const Piece& p : pieces) {
        QPixmap buffer(p.r.size());
        buffer.fill(Qt::white);
        QPainter b(&buffer);
        DrawResourceImage(&b, ResourceType::Png, p.id, 0, 0, p.r.width(), p.r.height());
        // Painting on the buffer has to end before the buffer is drawn to the dialog.
        b.end();
        painter.drawPixmap(p.r.topLeft(), buffer);
    }
}

std::intptr_t FrmAddContact::onMessage(unsigned message, std::uintptr_t wParam,
                                       std::intptr_t lParam) {
    if (message == WM_COMMAND && CommandCode(wParam) == BN_CLICKED) {
        switch (CommandId(wParam)) {
            case kSaveId:
                save();
                break;
            case kCancelId:
            case kCloseId:
                // Closing this way happens before any service call, so the edits are simply
                // dropped.
                endDialog(IDCANCEL);
                break;
            default:
                break;
        }
        return 0;
    }
    if (message == WM_NOTIFY) {
        const auto* header = NotifyRecord<NMHDR>(lParam);
        if (header == nullptr || header->code != UCN_LABEL_CLICK) return 0;
        if (header->idFrom == kMoreNumbersId && rows_ < 3) {
            // rows_ is also the index of the first hidden row, so that row is shown before the
            // count goes up.
            setRowShown(rows_, true);
            ++rows_;
            placeMoreLink();
        } else if (header->idFrom == kRemoveRowId && rows_ > 1) {
            // Counting down first makes rows_ the index of the row to hide. Its field keeps its
            // text, which returns if the row is shown again.
            --rows_;
            setRowShown(rows_, false);
            // The zone has moved up one row, so the link hides until the next mouse move places it
            // again.
            remove_->hide();
            placeMoreLink();
        }
        return 0;
    }
    return 0;
}

// The service comes first, and the contacts view is told only after it accepted the record, so a
// refused change does not reach the list.
bool FrmAddContact::saveRecord(Contact record, bool add) {
    ServiceClient* client = serviceClient();
    if (client == nullptr) return false;
    const std::string account = AppSession::account;
    if (add) {
        if (!client->addContact(account, record)) return false;
        sendContact(AppWindows::contactsView, WM_CONTACT_ADDED, record);
    } else {
        if (!client->updateContact(account, record)) return false;
        sendContact(AppWindows::contactsView, WM_CONTACT_UPDATED, record);
    }
    return true;
}

// A name and a number in row 0 are required; later rows may be empty. Both checks run before the
// first service call.
void FrmAddContact::save() {
    const std::string name = name_->GetText();
    if (name.empty()) {
        messageBox(handle(), "请输入姓名后，再保存！", "Tellaro");
        return;
    }
    if (numbers_[0]->GetText().empty()) {
        messageBox(handle(), "请输入号码后，再保存！", "Tellaro");
        return;
    }
    const bool edit = form_ == Form::Edit;
    for (int i = 0; i < 3; ++i) {
        // A hidden row counts as empty whatever text its field still holds, which is how a removed
        // row reaches the delete branch.
        const bool shown = i < rows_;
        const std::string number = shown ? numbers_[i]->GetText() : std::string();
        const std::optional<Contact>& before = original_[i];
        if (number.empty()) {
            // A removed or emptied row of a stored person: its record goes.
            if (edit && before) {
                // A record without a stored id has nothing to delete on the service, but still
                // goes into removed_.
                if (isStoredContactId(before->id)) serviceClient()->deleteContact(before->id);
                removed_.push_back(*before);
            }
            continue;
        }
        Contact record{name, number, contactTypeText(types_[i]->currentIndex()), {}};
        // Take an edit with ids "12" and "-1" in the first two rows and a new third row: row 0
        // updates record 12, row 1 puts its old record into removed_ and is added again, and row 2
        // is added.
        if (edit && before && isStoredContactId(before->id)) {
            record.id = before->id;
            saveRecord(record, false);
        } else {
            // New rows, and records the service never stored, are added as new records.
            if (edit && before) removed_.push_back(*before);
            saveRecord(record, true);
        }
    }
    // With an unchanged name the records in beyond_ are still right and need no request.
    if (edit && name != stored_.name) {
        // Numbers beyond the three shown follow the person's new name.
        for (const Contact& record : beyond_) {
            if (!isStoredContactId(record.id)) continue;
            Contact renamed = record;
            renamed.name = name;
            saveRecord(renamed, false);
        }
    }
    endDialog(IDOK);
}

}  // namespace tellaro
