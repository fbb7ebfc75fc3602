#include "service/SignIn.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "platform/MessageBox.h"
#include "service/Encoding.h"
#include "service/JsonText.h"
#include "service/ServiceClient.h"
#include "system/SystemProbes.h"

namespace tellaro {

namespace {

const char* const kCaption = "Tellaro";

// The refusals of the session check, in the order they are tested.
struct Refusal {
    const char* code;
    const char* text;
};
const Refusal kRefusals[] = {
    {"NO_MOBILEUSER", "您输入手机号未绑定,绑定前您只能用Tellaro号登陆！"},
    {"NO_EMAILUSER", "您输入Email邮箱未绑定,绑定前您只能用Tellaro号登陆！"},
    {"ERROR_PWD", "您输入的用户名密码不匹配，请检查后重新输入！"},
    {"NOUSER", "您输入的用户名不存在！"},
};
const char* const kConnectionFailed = "与服务器连接失败！";
const char* const kNotBound = "您输入的Email或者手机号未绑定,绑定前您只能用Tellaro号登陆！";
const char* const kForceQuestion = "您的账号在其他地方已登录，是否强制登陆?";

// Back to the idle look after a refusal or a Cancel. A sign-in that was cancelled leaves the flag
// alone: it belongs to the sign-in that replaced it by now.
int endSignIn(SignInOwner& owner) {
    owner.setInputsVisible(true);
    owner.stopAnimationTimer();
    unlessCurrentThreadStopped([] { AppState::signingIn.store(false); });
    return -1;
}

int refuse(SignInOwner& owner, const char* text) {
    messageBox(owner.messageBoxOwner(), text, kCaption, mb::Ok);
    return endSignIn(owner);
}

}  // namespace

SessionVerdict judgeSessionAnswer(const Json::Value& answer) {
    SessionVerdict verdict;
    auto refusedWith = [&verdict](const char* text) {
        verdict.refused = true;
        verdict.refusal = text;
        return verdict;
    };
    // An answer that is not an object carries no members: nothing usable came back.
    if (!answer.isObject()) return refusedWith(kConnectionFailed);
    const Json::Value* result = findMember(answer, "result");
    if (result && result->isString()) {
        const std::string code = result->asString();
        for (const Refusal& r : kRefusals)
            if (code == r.code) return refusedWith(r.text);
    }
    if (const Json::Value* n = findMember(answer, "number"))
        verdict.number = jsonInt(*n).value_or(0);
    if (verdict.number == 0) return refusedWith(kNotBound);
    // A missing result counts as a session open elsewhere.
    verdict.openElsewhere = result ? jsonTruth(*result) : true;
    return verdict;
}

int signInThread(SignInOwner& owner, AccountRegistrar& registrar) {
    // Every request of this sign-in names the account as typed, even after the account number
    // has replaced it in the session.
    const std::string typed = AppSession::account.get();
    // What this sign-in changes of the process's state, it changes only while it has not been
    // cancelled: Login pressed twice cancels one sign-in and starts another at once, and the
    // cancelled one may still be winding down when the new one has set these.
    unlessCurrentThreadStopped([] { ServiceTransport::resetToken(); });

    owner.setAccountCaption(typed);
    owner.setInputsVisible(false);
    unlessCurrentThreadStopped([] { AppState::signingIn.store(true); });
    owner.startAnimationTimer();

    // Normally the client of the process; a sign-in started before there is one gets its own.
    std::unique_ptr<ServiceClient> ownClient;
    ServiceClient* client = serviceClient();
    if (!client) {
        ownClient = std::make_unique<ServiceClient>();
        client = ownClient.get();
    }

    const SessionVerdict verdict = judgeSessionAnswer(client->checkSession(typed));
    if (verdict.refused) return refuse(owner, verdict.refusal);

    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", verdict.number);
    if (!unlessCurrentThreadStopped([&] { AppSession::account.set(digits); }))
        return endSignIn(owner);

    if (verdict.openElsewhere) {
        int answerId = messageBox(owner.messageBoxOwner(), kForceQuestion, kCaption,
                                  mb::OkCancel | mb::IconWarning);
        if (answerId != mb::IdOk) return endSignIn(owner);
        if (!client->deleteSession(typed)) return endSignIn(owner);
    }

    // From here the SIP registration's outcome, handled by the main window, ends the sign-in.
    registrar.registerAccount(300);
    return 0;
}

void clientRegistrationThread() {
    MacAddress table[kMaxAdapters] = {};
    int count = getMacAddresses(table);
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", table[0][0], table[0][1],
                  table[0][2], table[0][3], table[0][4], table[0][5]);
    for (char* p = mac; *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (count <= 0) return;

    const std::string source = AppConfig.readString("application", "source");
    const std::string encode = md5Hex(std::string(mac) + source + clientConstant());

    Json::Value body(Json::objectValue);
    body["mac"] = mac;
    body["src"] = source;
    body["encode"] = encode;
    ServiceTransport transport;
    transport.request("/client", "POST", body);
}

}  // namespace tellaro
