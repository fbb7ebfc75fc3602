/*
 * Links widgets to the message layer. A host registers itself on construction, and messages for
 * its handle arrive in onMessage. A control walks up its ancestors to the nearest host, or uses an
 * owner set by hand, and sends WM_COMMAND or WM_NOTIFY to that handle with its id, which is kept
 * as a dynamic property on the widget.
 */
#include "controls/SkinWindow.h"

#include <QVariant>

#include "controls/FontAliases.h"

namespace tellaro {
namespace {
constexpr char kIdProperty[] = "tellaroControlId";
}

SkinHost::SkinHost() : handle_(registerWindow(this)) {}

SkinHost::~SkinHost() {
    unregisterWindow(handle_);
}

// Default for views that handle nothing: every message is answered with 0.
std::intptr_t SkinHost::onMessage(unsigned, std::uintptr_t, std::intptr_t) {
    return 0;
}

std::intptr_t SkinHost::handleMessage(unsigned message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
    return onMessage(message, wParam, lParam);
}

void setControlId(QWidget* widget, int id) {
    if (widget != nullptr) widget->setProperty(kIdProperty, id);
}

int controlId(const QWidget* widget) {
    if (widget == nullptr) return 0;
    const QVariant v = widget->property(kIdProperty);
    return v.isValid() ? v.toInt() : 0;
}

QWidget* findControl(const QWidget* root, int id) {
    // 0 is what controlId gives for a widget without an id, so searching for it would match
    // unrelated widgets.
    if (root == nullptr || id == 0) return nullptr;
    const auto children = root->findChildren<QWidget*>();
    for (QWidget* child : children)
        if (controlId(child) == id) return child;
    return nullptr;
}

SkinHost* findOwner(const QWidget* widget) {
    // The walk starts at the parent, so a host that is itself a control does not find itself.
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w != nullptr;
         w = w->parentWidget())
        if (auto* host = dynamic_cast<SkinHost*>(w)) return host;
    return nullptr;
}

void ControlAccess::showControl(int id, bool show) const {
    if (QWidget* w = control(id)) w->setVisible(show);
}

void ControlAccess::enableControl(int id, bool enable) const {
    if (QWidget* w = control(id)) w->setEnabled(enable);
}

bool ControlAccess::isControlVisible(int id) const {
    QWidget* w = control(id);
    // isVisibleTo ignores whether the view itself is shown; isVisible would be false for each
    // control of a hidden view.
    return w != nullptr && w->isVisibleTo(const_cast<QWidget*>(self()));
}

bool ControlAccess::isControlEnabled(int id) const {
    QWidget* w = control(id);
    return w != nullptr && w->isEnabled();
}

SkinWindow::SkinWindow(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
    installFontAliases();
}

SkinWindow::~SkinWindow() = default;

SkinDialog::SkinDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    installFontAliases();
}

SkinDialog::~SkinDialog() = default;

int SkinDialog::runModal() {
    return exec();
}

WindowHandle SkinControl::GetOwner() const {
    if (owner_) return owner_;
    SkinHost* host = findOwner(widget());
    return host ? host->handle() : WindowHandle{};
}

std::intptr_t SkinControl::notifyCommand(int code) {
    return sendMessage(GetOwner(), WM_COMMAND, MakeCommandParam(GetDlgCtrlID(), code),
                       reinterpret_cast<std::intptr_t>(widget()));
}

std::intptr_t SkinControl::notifyOwner(NMHDR* header, int code) {
    // The record must begin with this header, because the owner casts its address back to the
    // whole record.
    header->hwndFrom = widget();
    header->idFrom = GetDlgCtrlID();
    header->code = code;
    return sendMessage(GetOwner(), WM_NOTIFY, static_cast<std::uintptr_t>(header->idFrom),
                       reinterpret_cast<std::intptr_t>(header));
}

}  // namespace tellaro
