#include "controls/UCShape.h"

#include <QFocusEvent>
#include <QPainter>
#include <algorithm>

#include "platform/Codepage.h"

namespace tellaro {

UCShape::UCShape(QWidget* parent) : QWidget(parent) {}

UCShape::~UCShape() = default;

void UCShape::Attach(QWidget* parent, int id) {
    setParent(parent);
    SetDlgCtrlID(id);
    show();
}

void UCShape::SetKind(int kind) {
    kind_ = kind;
    update();
}

void UCShape::SetFrameColor(ColorRef color) {
    frameColor_ = color;
    update();
}

void UCShape::SetFillColors(ColorRef first, ColorRef second) {
    fill1_ = first;
    fill2_ = second;
    update();
}

void UCShape::SetShapeFont(const QFont& font) {
    font_ = font;
    setFont(font);
    update();
}

void UCShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintShape(painter);
}

void UCShape::paintShape(QPainter& painter) {
    if (font_) painter.setFont(*font_);
    const QRect client = rect();
    if (kind_ == 1 || kind_ == 2) {
        FillGradientRect(&painter, client, fill1_, fill2_,
                         kind_ == 1 ? LinearGradientModeHorizontal : LinearGradientModeVertical);
        return;
    }
    if (kind_ >= 3) painter.fillRect(client, toQColor(fill1_));
    painter.setPen(QPen(toQColor(frameColor_), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(client.adjusted(0, 0, -1, -1));
}

UCBorderEdit::UCBorderEdit(QWidget* parent) : UCShape(parent) {}

UCBorderEdit::~UCBorderEdit() = default;

QRect UCBorderEdit::editRect() const {
    return rect().adjusted(4, 3, -4, -3);
}

void UCBorderEdit::CreateEdit(unsigned extraStyles, ColorRef fill, ColorRef frame) {
    kind_ = 3;
    fill1_ = fill2_ = fill;
    frameColor_ = frame;
    // The edit sits inside the frame as part of one field, so it takes the field's fill.
    editBack_ = fill;
    setFocusPolicy(Qt::StrongFocus);
    if (edit_ == nullptr) {
        edit_ = new QLineEdit(this);
        edit_->setFrame(false);
        edit_->installEventFilter(this);
        setFocusProxy(edit_);
        // The text before each change, whichever of the two signals Qt sends first.
        QObject::connect(edit_, &QLineEdit::textChanged, this, [this] {
            const QString now = edit_->text();
            if (now == shown_) return;
            previous_ = shown_;
            shown_ = now;
        });
        QObject::connect(edit_, &QLineEdit::textEdited, this,
                         [this](const QString& text) { filterTyped(text); });
        QFont normal = font();
        normal.setBold(false);
        edit_->setFont(normal);
    }
    edit_->clear();
    edit_->setEchoMode((extraStyles & ES_PASSWORD) != 0 ? QLineEdit::Password : QLineEdit::Normal);
    digitsOnly_ = (extraStyles & ES_NUMBER) != 0;
    edit_->setGeometry(editRect());
    edit_->show();
    applyEditColors();
    update();
}

// Digits only, judged per character as it is typed or pasted: what the user adds keeps its digits
// and loses the rest ("138-0000-0000" pastes as 13800000000), and what the field already holds
// stays, even characters the program put there ("*" and "#" from the dial pad). A check of the
// whole text would refuse every key after such a character, and a paste with a separator whole.
void UCBorderEdit::filterTyped(const QString& text) {
    if (!digitsOnly_) return;
    const QString before = shown_ == text ? previous_ : shown_;
    // The edit replaced before[prefix, before.size() - suffix) by text[prefix, text.size() -
    // suffix).
    qsizetype prefix = 0;
    const qsizetype shorter = std::min(before.size(), text.size());
    while (prefix < shorter && before[prefix] == text[prefix]) ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix &&
           before[before.size() - 1 - suffix] == text[text.size() - 1 - suffix])
        ++suffix;
    const QString added = text.mid(prefix, text.size() - prefix - suffix);
    QString kept;
    for (QChar ch : added)
        if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) kept += ch;
    if (kept.size() == added.size()) return;
    // The caret stays after what was kept of the insertion.
    edit_->setText(text.left(prefix) + kept + text.right(suffix));
    edit_->setCursorPosition(static_cast<int>(prefix + kept.size()));
}

void UCBorderEdit::SetText(const std::string& gbkText) {
    if (edit_ != nullptr) edit_->setText(toQt(gbkText));
    update();
}

std::string UCBorderEdit::GetText() const {
    return edit_ ? fromQt(edit_->text()) : std::string();
}

void UCBorderEdit::SetEditColors(ColorRef text, ColorRef background) {
    editText_ = text;
    editBack_ = background;
    applyEditColors();
}

void UCBorderEdit::applyEditColors() {
    if (edit_ == nullptr) return;
    QPalette palette = edit_->palette();
    const bool enabled = isEnabled();
    // A disabled field greys out; it takes its own colours back when enabled again.
    const QColor text = toQColor(enabled ? editText_ : syscolor::GrayText);
    const QColor back = toQColor(enabled ? editBack_ : syscolor::ButtonFace);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Base, back);
    }
    edit_->setPalette(palette);
}

void UCBorderEdit::resizeEvent(QResizeEvent* event) {
    if (edit_ != nullptr) edit_->setGeometry(editRect());
    UCShape::resizeEvent(event);
}

void UCBorderEdit::focusInEvent(QFocusEvent* event) {
    if (edit_ != nullptr) edit_->setFocus(event->reason());
    UCShape::focusInEvent(event);
}

bool UCBorderEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && event->type() == QEvent::FocusIn) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus given to the field (Tab, or by the program) selects its whole text with the caret
        // at the end; a click places the caret where it lands.
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
            reason == Qt::OtherFocusReason || reason == Qt::ShortcutFocusReason) {
            QLineEdit* e = edit_;
            e->end(false);
            e->selectAll();
            update();
        }
    }
    return UCShape::eventFilter(watched, event);
}

void UCBorderEdit::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        applyEditColors();
        update();
    }
    UCShape::changeEvent(event);
}

}  // namespace tellaro
