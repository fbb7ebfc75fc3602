// The add/edit dialog of a contact: a name and up to three numbers, each typed mobile, home or
// office. Saving stores the records on the service and tells the contacts view.
//
// The edit form keeps the service's records right: each number row remembers the record it was
// filled from and is saved as a change of that record (with its id); a row added in the dialog is
// saved as a new record; a record whose row was removed or emptied is deleted. The records deleted
// are kept for the contacts view (removedRecords), which takes them out of its lists.
#pragma once

#include <QPoint>
#include <optional>
#include <string>
#include <vector>

#include "controls/Controls.h"
#include "service/ServiceClient.h"

class QComboBox;

namespace tellaro {

class FrmAddContact : public SkinDialog {
  public:
    enum class Form { NewEmpty, NewWithNumber, Edit };

    // Controls of the dialog.
    static constexpr int kNameLabelId = 1091;
    static constexpr int kMoreNumbersId = 1095;
    static constexpr int kRemoveRowId = 1146;
    static constexpr int kCloseId = 1109;
    static constexpr int kSaveId = 1110;
    static constexpr int kCancelId = 1111;
    static constexpr int kNameFieldId = 1084;
    static constexpr int kNumberFieldIds[3] = {1085, 1086, 1087};
    static constexpr int kTypeListIds[3] = {1089, 1090, 1092};

    // New and empty ("添加" of the contacts view).
    explicit FrmAddContact(QWidget* parent);
    // New with a number (the call history's placeholder link, the call panel's "保存").
    FrmAddContact(QWidget* parent, const std::string& number);
    // Edit of the person whose row holds `contact`.
    FrmAddContact(QWidget* parent, const Contact& contact);
    ~FrmAddContact() override;

    Form form() const { return form_; }
    int shownRows() const { return rows_; }
    const std::vector<Contact>& removedRecords() const { return removed_; }

    // The widgets, for whoever drives the dialog (the tests).
    UCBorderEdit* nameField() const { return name_; }
    UCBorderEdit* numberField(int row) const { return numbers_[row]; }
    QComboBox* typeList(int row) const { return types_[row]; }
    UCLabel* moreNumbersLink() const { return more_; }
    UCLabel* removeRowLink() const { return remove_; }
    // The zone over which the "删除" link appears (dialog coordinates); empty with one row.
    QRect removeZone() const;

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build();
    void fill();
    void layoutControls();
    void setRowShown(int row, bool shown);
    void placeMoreLink();
    void updateRemoveLink(const QPoint& pos);
    void save();
    bool saveRecord(Contact record, bool add);

    Form form_ = Form::NewEmpty;
    Contact stored_;
    // The record each number row was filled from (edit form).
    std::optional<Contact> original_[3];
    // A person's numbers beyond the three rows (edit form).
    std::vector<Contact> beyond_;
    std::vector<Contact> removed_;
    int rows_ = 1;

    UCLabel* nameLabel_ = nullptr;
    UCLabel* more_ = nullptr;
    UCLabel* remove_ = nullptr;
    UCBorderEdit* name_ = nullptr;
    UCBorderEdit* numbers_[3] = {nullptr, nullptr, nullptr};
    QComboBox* types_[3] = {nullptr, nullptr, nullptr};
    UCButtonBMP* close_ = nullptr;
    UCButtonBMP* cancel_ = nullptr;
    UCButtonBMP* save_ = nullptr;
    QPoint dragStart_;
};

}  // namespace tellaro
