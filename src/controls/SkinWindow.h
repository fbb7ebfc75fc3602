// The base of every skinned window: a widget that is also a registered message target. Controls
// inside it find it as their owner and report clicks and notifications to its handle; the view
// handles them, and the program's own messages, in its one message handler.
#pragma once

#include <QDialog>
#include <QWidget>
#include <cstdint>

#include "controls/ControlMessages.h"
#include "platform/WindowMessages.h"

namespace tellaro {

// What a window that owns controls offers them: its handle.
class SkinHost : public MessageTarget {
  public:
    WindowHandle handle() const { return handle_; }

  protected:
    SkinHost();
    ~SkinHost() override;
    // The view's message handler: window messages, WM_COMMAND and WM_NOTIFY from its controls.
    virtual std::intptr_t onMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

  private:
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam) final;
    WindowHandle handle_;
};

// Control ids, as a dialog template gave them: any widget can carry one.
void setControlId(QWidget* widget, int id);
int controlId(const QWidget* widget);  // 0 when none
// The first descendant of `root` with that id, or nullptr.
QWidget* findControl(const QWidget* root, int id);
// The nearest ancestor of `widget` that owns controls, or nullptr.
SkinHost* findOwner(const QWidget* widget);

// Helpers a view uses on its controls, by id (nothing happens for an unknown id).
class ControlAccess {
  public:
    virtual ~ControlAccess() = default;
    QWidget* control(int id) const { return findControl(self(), id); }
    template <class T>
    T* controlAs(int id) const {
        return dynamic_cast<T*>(control(id));
    }
    void showControl(int id, bool show = true) const;
    void hideControl(int id) const { showControl(id, false); }
    void enableControl(int id, bool enable = true) const;
    bool isControlVisible(int id) const;
    bool isControlEnabled(int id) const;

  protected:
    virtual const QWidget* self() const = 0;
};

// A child view or a top-level skinned window.
class SkinWindow : public QWidget, public SkinHost, public ControlAccess {
  public:
    explicit SkinWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~SkinWindow() override;

  protected:
    const QWidget* self() const override { return this; }
};

// A dialog run modally (or shown modeless): what a dialog template with a modal loop gave.
// Escape and the close box end it with IDCANCEL.
class SkinDialog : public QDialog, public SkinHost, public ControlAccess {
  public:
    explicit SkinDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~SkinDialog() override;

    // Runs the dialog modally and returns the code it was ended with.
    int runModal();
    void endDialog(int result) { done(result); }

    void accept() override { done(IDOK); }
    void reject() override { done(IDCANCEL); }

  protected:
    const QWidget* self() const override { return this; }
};

// The part every custom control shares: its control id and its owner.
class SkinControl {
  public:
    virtual ~SkinControl() = default;
    int GetDlgCtrlID() const { return controlId(widget()); }
    void SetDlgCtrlID(int id) { setControlId(widget(), id); }
    // The owner is found among the control's ancestors unless one is set explicitly.
    void SetOwner(WindowHandle owner) { owner_ = owner; }
    WindowHandle GetOwner() const;

  protected:
    virtual QWidget* widget() = 0;
    virtual const QWidget* widget() const = 0;
    // Sends WM_COMMAND with the code to the owner.
    std::intptr_t notifyCommand(int code);
    // Sends WM_NOTIFY with a record whose header this fills in.
    std::intptr_t notifyOwner(NMHDR* header, int code);

  private:
    WindowHandle owner_;
};

}  // namespace tellaro
