/*
 * Turns engine events into window messages and message boxes. Session events go to the main
 * window, call and balance events to the call panel, and a call's duration to the recent-calls
 * view. Target handles are read from AppWindows when an event arrives, because the signed-in views
 * are made anew at every sign-in. Problems become boxes through warn and error, shown by
 * QtMessageBoxes once tellaroMain has set it as the handler.
 */
#include "app/EngineRoutes.h"

#include <cstdio>

#include "core/AppState.h"
#include "core/Messages.h"
#include "platform/MessageBox.h"

namespace tellaro {

namespace {

WindowHandle mainWindow() {
    return AppWindows::mainWindow.load();
}
// removeSignedInLayout empties this handle and the next sign-in sets a new one, so it must not be
// cached.
WindowHandle callPanel() {
    return AppWindows::callPanel.load();
}

void warn(WindowHandle owner, const char* text) {
    messageBox(owner, text, "Warning", mb::Ok | mb::IconWarning);
}
void error(WindowHandle owner, const char* text) {
    messageBox(owner, text, "Error", mb::Ok | mb::IconError);
}

}  // namespace

void WindowRoutes::registered() {
    sendMessage(mainWindow(), WM_SIP_REGISTERED);
}

void WindowRoutes::registrationFailed() {
    sendMessage(mainWindow(), WM_SIP_REGISTER_FAILED);
}

void WindowRoutes::sessionEnded(bool elsewhere) {
    // The first parameter carries the reason: 2 when elsewhere is true, otherwise 0.
    sendMessage(mainWindow(), WM_SIP_LOGOUT, elsewhere ? 2 : 0);
}

void WindowRoutes::callRinging() {
    sendMessage(callPanel(), WM_CALL_RINGING);
}

void WindowRoutes::callAnswered() {
    sendMessage(callPanel(), WM_CALL_ANSWERED);
}

void WindowRoutes::callEnded() {
    sendMessage(callPanel(), WM_CALL_ENDED);
}

void WindowRoutes::callNotFound() {
    sendMessage(callPanel(), WM_CALL_NOT_FOUND);
}

void WindowRoutes::callDuration(const std::string& startTime, const std::string& duration) {
    sendCallDuration(AppWindows::recentView.load(), startTime, duration);
}

void WindowRoutes::balanceLacking() {
    sendMessage(callPanel(), WM_BALANCE_LACKING);
}

void WindowRoutes::reloadBalance() {
    sendMessage(callPanel(), WM_RELOAD_BALANCE);
}

void WindowRoutes::problem(PhoneProblem what, int code) {
    switch (what) {
        case PhoneProblem::StartFailed:
            error(mainWindow(), "初始化失败!\n");
            break;
        case PhoneProblem::RegisterNotBuilt:
            warn(mainWindow(), "初始化登录信息失败!");
            break;
        case PhoneProblem::RegisterNotSent:
            warn(mainWindow(), "发送登录信息失败! ");
            break;
        case PhoneProblem::UnknownUser:
            warn(mainWindow(), "用户名不存在！");
            break;
        case PhoneProblem::WrongPassword:
            warn(mainWindow(), "密码不正确！");
            break;
        case PhoneProblem::NoConnection:
            warn(mainWindow(), "与服务器连接失败！");
            break;
        case PhoneProblem::RegisterTimedOut:
            error(mainWindow(), "登录超时！");
            break;
        case PhoneProblem::CallNotBuilt:
            warn(mainWindow(), "初始化呼叫信息失败!\n");
            break;
        case PhoneProblem::MediaFailed:
            // The one phone problem owned by the call panel; the others name the main window.
            warn(callPanel(), "媒体建立失败，无法创建通话，请挂断！");
            break;
        case PhoneProblem::RegisterThreadFailed:
        case PhoneProblem::CallThreadFailed: {
            // The longer text has 35 characters before the number and an int takes at most 11, so
            // 47 bytes with the closing zero fit.
            char text[64];
            std::snprintf(text, sizeof text,
                          what == PhoneProblem::RegisterThreadFailed
                              ? "Error in creating register thread: %d"
                              : "Error in creating call thread: %d",
                          code);
            warn(mainWindow(), text);
            break;
        }
    }
}

void WindowRoutes::problem(AudioProblem what) {
    switch (what) {
        case AudioProblem::CodecError:
            // Audio problems name no owner, so windowOf returns null and the box has no parent.
            error(WindowHandle{}, "编解码器错误!\n");
            break;
        case AudioProblem::VideoError:
            warn(WindowHandle{}, "codec select error!\n");
            break;
        case AudioProblem::NoDevice:
            error(WindowHandle{}, "请设置音频设备!\n");
            break;
        case AudioProblem::SessionError:
            warn(WindowHandle{}, "session error!\n");
            break;
    }
}

WindowRoutes& windowRoutes() {
    // SipPhone and AudioEngine are both given this object, so it needs static storage to outlast
    // the call that hands it over.
    static WindowRoutes routes;
    return routes;
}

}  // namespace tellaro
