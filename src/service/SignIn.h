// The sign-in conversation with the service, and the client registration that each start sends.
#pragma once

#include <string>

#include <json/json.h>

#include "platform/Thread.h"
#include "platform/WindowHandle.h"

namespace tellaro {

// What the sign-in thread needs of the view that started it (the login view). The thread calls
// these from its own thread; the view hands them to its window thread.
class SignInOwner {
  public:
    virtual ~SignInOwner() = default;
    virtual void setAccountCaption(const std::string& account) = 0;  // GBK
    virtual void setInputsVisible(bool show) = 0;
    virtual void startAnimationTimer() = 0;  // timer 10001, 300 ms
    virtual void stopAnimationTimer() = 0;
    virtual WindowHandle messageBoxOwner() const = 0;
};

// Who registers the account with the SIP server (the SIP engine).
class AccountRegistrar {
  public:
    virtual ~AccountRegistrar() = default;
    virtual bool registerAccount(int expires) = 0;
};

// What the sign-in makes of the session check's answer (apart from the exchange, so that the
// fuzzing harnesses can drive it). Refused: `refusal` is the text of the box (GBK). Otherwise
// `number` is the account number (never 0) and `openElsewhere` asks whether to push out a session
// open elsewhere.
struct SessionVerdict {
    bool refused = false;
    const char* refusal = nullptr;
    int number = 0;
    bool openElsewhere = false;
};
SessionVerdict judgeSessionAnswer(const Json::Value& answer);

// The sign-in thread's body. Returns 0 after handing over to the registrar, -1 after a refusal.
int signInThread(SignInOwner& owner, AccountRegistrar& registrar);
// The client registration thread's body (its answer is not used).
void clientRegistrationThread();

}  // namespace tellaro
