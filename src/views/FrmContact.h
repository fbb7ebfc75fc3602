// The contacts view: one row per person (check box, name, first number, a fold image when the
// person has further numbers, the edit link of the selected row), filled from the service by a
// loading thread, with add, edit, delete, unfolding and dialling by click or double click.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controls/Controls.h"
#include "platform/Thread.h"
#include "service/ServiceClient.h"

namespace tellaro {

class FrmContact : public SkinWindow {
  public:
    static constexpr int kAddLabelId = 1069;
    static constexpr int kDeleteLabelId = 1070;
    static constexpr int kListId = 1077;
    // Columns.
    static constexpr int kCheckColumn = 0;
    static constexpr int kNameColumn = 1;
    static constexpr int kNumberColumn = 2;
    static constexpr int kArrowColumn = 3;
    static constexpr int kEditColumn = 4;

    // Starts loading the account's contacts at once; the rows appear when they arrive.
    explicit FrmContact(QWidget* parent = nullptr);
    ~FrmContact() override;

    UCListCtrl* list() const { return list_; }
    // Whether the loading thread's result has been shown (or dropped for an empty answer).
    bool loaded() const { return loaded_; }
    // The person row unfolded now, or -1.
    int unfoldedRow() const { return unfolded_; }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void startLoading();
    void showLoaded(std::vector<Contact> contacts);
    void fillRows();
    int appendPersonRow(const Contact& contact);
    const Contact* rowContact(int row) const;
    void setRowContact(int row, const Contact& contact);
    void foldUnfolded(int* row);
    void cellClicked(int row, int column);
    void linkClicked(int row);
    void doubleClicked(int row);
    void addContact();
    void deleteChecked();
    std::intptr_t contactAdded(const Contact* record);
    std::intptr_t contactUpdated(const Contact* record);
    void refreshFoldImages(const std::string& name);
    void rebuild();

    UCLabel* add_ = nullptr;
    UCLabel* delete_ = nullptr;
    UCListCtrl* list_ = nullptr;
    // The copies of the persons' records the rows carry as row data.
    std::vector<std::unique_ptr<Contact>> rowData_;
    WorkerThread loader_;
    bool loaded_ = false;
    int unfolded_ = -1;
    int unfoldedCount_ = 0;
    int editedRow_ = -1;
};

}  // namespace tellaro
