// The sign-in's answers: the text of POST "/security" (its result becomes the token or a
// refusal) and the session check the sign-in thread decides on.
#include <json/json.h>

#include <cstdio>

#include "FuzzCheck.h"
#include "service/JsonText.h"
#include "service/ServiceTransport.h"
#include "service/SignIn.h"

using namespace tellaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);

    // The automatic sign-in: a token that is adopted goes into a header line, so it must not
    // be able to end that line.
    const std::string result = signInResultFromAnswer(text);
    const AutoSignIn outcome = judgeAutoSignIn(result);
    if (result.empty()) FUZZ_CHECK(outcome == AutoSignIn::Failed);
    if (outcome == AutoSignIn::Token) {
        for (unsigned char c : result) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }

    // The session check: refused with a text, or an account number that is not 0.
    Json::Value answer;
    parseJson(text, answer);
    const SessionVerdict verdict = judgeSessionAnswer(answer);
    FUZZ_CHECK(verdict.refused == (verdict.refusal != nullptr));
    if (!answer.isObject()) FUZZ_CHECK(verdict.refused);
    if (!verdict.refused) {
        FUZZ_CHECK(verdict.number != 0);
        // The number becomes the account name in a buffer of 16.
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%d", verdict.number);
        FUZZ_CHECK(n > 0 && n < static_cast<int>(sizeof digits));
    }
    return 0;
}
