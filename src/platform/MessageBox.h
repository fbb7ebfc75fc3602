// Message boxes callable from any thread. The text and caption are GBK. A box shown from a worker
// thread is handed to the window thread, and the worker waits for the user's answer.
#pragma once

#include <string>
#include <string_view>

#include "platform/WindowMessages.h"

namespace tellaro {

namespace mb {
// Buttons.
constexpr unsigned Ok = 0x0;
constexpr unsigned OkCancel = 0x1;
// Icons.
constexpr unsigned IconError = 0x10;
constexpr unsigned IconQuestion = 0x20;
constexpr unsigned IconWarning = 0x30;
constexpr unsigned IconInformation = 0x40;
// Answers.
constexpr int IdOk = 1;
constexpr int IdCancel = 2;
}  // namespace mb

// Whoever shows the boxes: the Qt implementation in the program, a recorder in tests.
// `show` is always called on the window thread.
class MessageBoxHandler {
  public:
    virtual ~MessageBoxHandler() = default;
    virtual int show(WindowHandle owner, const std::string& text, const std::string& caption,
                     unsigned flags) = 0;
};

// Installs the handler (nullptr: boxes are only written to the diagnostic log and answered OK).
void setMessageBoxHandler(MessageBoxHandler* handler);
MessageBoxHandler* messageBoxHandler();

// Shows a box and returns the answer (mb::IdOk, mb::IdCancel). A worker that has been told to
// stop shows nothing and gets mb::IdCancel.
int messageBox(WindowHandle owner, std::string_view text, std::string_view caption,
               unsigned flags = mb::Ok);

}  // namespace tellaro
