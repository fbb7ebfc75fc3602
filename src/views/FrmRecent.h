// The recent-calls view: the account's call history newest first, a detail line (time and
// duration) under the selected entry with its delete link, the placeholder name as a link that
// saves the number as a contact, a double click to dial again, and "清空". The list is read from
// the account's Info.ini when the view is made and written back when it goes.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "controls/Controls.h"
#include "views/RecentCalls.h"

namespace tellaro {

class FrmRecent : public SkinWindow {
  public:
    static constexpr int kClearLabelId = 1074;
    static constexpr int kListId = 1078;
    static constexpr int kIconColumn = 0;
    static constexpr int kNameColumn = 1;
    static constexpr int kNumberColumn = 2;
    static constexpr int kLinkColumn = 3;

    // Loads the history of AppSession::account.
    explicit FrmRecent(QWidget* parent = nullptr);
    // Writes the history back (the full save).
    ~FrmRecent() override;

    UCListCtrl* list() const { return list_; }
    int limit() const { return limit_; }
    // The file this view reads and writes ("" when the account has no safe folder name).
    const std::string& filePath() const { return store_.path(); }
    // The entry row showing the detail line, or -1.
    int openEntryRow() const { return openRow_; }
    const RecentCall& currentCall() const { return current_; }

  protected:
    std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void fill();
    const RecentCall* rowEntry(int row) const;
    RecentCall* findEntry(std::uint64_t serial);
    void resetDetail();
    void closeDetail();
    std::intptr_t addCall(const char* time, const char* number);
    std::intptr_t durationUpdate(const char* duration);
    std::intptr_t cellClicked(int row);
    std::intptr_t linkClicked(int row, int column);
    void doubleClicked(int row);
    void clearAll();
    void rewriteFile();

    ConfigStore store_;
    int limit_ = 20;
    UCLabel* clear_ = nullptr;
    UCListCtrl* list_ = nullptr;
    // The copies of the entries the rows carry as row data.
    std::deque<std::unique_ptr<RecentCall>> rowData_;
    // The call added most recently in this sign-in (serial 0: none yet). A duration that arrives
    // without one belongs to no call of this sign-in and is not written over any entry.
    RecentCall current_;
    int openRow_ = -1;
};

}  // namespace tellaro
