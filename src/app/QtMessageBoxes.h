// The program's message boxes: Qt dialogs on the window thread, owned by the window the caller
// named.
#pragma once

#include "platform/MessageBox.h"

namespace tellaro {

class QtMessageBoxes : public MessageBoxHandler {
  public:
    int show(WindowHandle owner, const std::string& text, const std::string& caption,
             unsigned flags) override;
};

}  // namespace tellaro
