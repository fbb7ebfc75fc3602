/*
 * Answers the client's HTTP requests with JSON taken from or written to the Store. start()
 * registers the routes and the error, exception and log hooks on the httplib server, then hands
 * that server to an HttpFront, which runs until stop(). Sign-in goes through the throttle and the
 * password check to a token. The session, balance, contact and statistics handlers first turn that
 * token into an account and then work on that account alone, while client reports are checked by
 * digest and top-ups by peer address. Bodies pass parseBody and the field checks before the store
 * is touched, and handlers share no state of their own beyond what Impl holds.
 */
#include "web/WebService.h"

#include <httplib.h>
#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "store/Log.h"

namespace tellaro::server {

namespace {

constexpr const char* kArea = "web";

// Contact fields the views can produce, with room to spare.
constexpr size_t kMaxNameBytes = 96;
constexpr size_t kMaxNumberChars = 32;
// Compared exactly, so "Mobile" or an empty type is refused by contactProblem.
const std::set<std::string> kContactTypes = {"mobile", "home", "office"};
// The counters of an uploaded call statistics object.
const char* const kStatisticsCounters[] = {"bad",       "cum_packet_loss", "discarded",
                                           "outoftime", "packet_recv",     "packet_sent",
                                           "recv",      "unavaillable"};

// Gives two lowercase hex digits per digest byte, high half first: 0x3F becomes "3f". The case
// matters to clientReport, which compares the text byte for byte.
std::string md5Hex(const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

void reply(httplib::Response& res, int status, const Json::Value& body) {
    res.status = status;
    res.set_content(writeJson(body), "application/json; charset=utf-8");
}

// Carries no "result" member. Use it where the client expects an id, a list or a number, and
// refusedBody where it expects true or false.
Json::Value errorBody(const std::string& text) {
    Json::Value v(Json::objectValue);
    v["error"] = text;
    return v;
}

// For the operations whose answer the client reads as a truth value: a refusal must say false,
// or a missing member would read as success.
Json::Value refusedBody(const std::string& text) {
    Json::Value v = errorBody(text);
    v["result"] = false;
    return v;
}

// Takes a Json::Value, so strings and booleans convert by themselves. Callers wrap ids and
// balances in Json::Int64 because that need not be the same type as long long, and the conversion
// could then be ambiguous.
Json::Value resultBody(const Json::Value& result) {
    Json::Value v(Json::objectValue);
    v["result"] = result;
    return v;
}

// Decodes one character per round and accepts nothing but its shortest form. The bytes E2 82 AC
// give extra = 2 and cp = 0x02, then 0x82, then 0x20AC, which is accepted. An empty string is
// valid.
bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index must exist. This keeps the
        // loop below inside the string when a character is cut off at the end.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point that needs 1, 2 or 3 continuation bytes, indexed by extra. C0 80
        // decodes to 0, below 0x80, and is refused as overlong. Surrogates and values above
        // 0x10FFFF are refused as well.
        static const unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool hasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool isLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" ||
           address.rfind("::ffff:127.", 0) == 0;
}

// The code for a name that leads to no account: mobile-looking and e-mail-looking names are
// "not bound yet", anything else does not exist.
std::string unknownNameCode(const std::string& name) {
    // Tested first, so any name with an "@" counts as an e-mail address, whatever else it holds.
    if (name.find('@') != std::string::npos) return "NO_EMAILUSER";
    // Exactly 11 digits starting with 1: "13800000000" gives NO_MOBILEUSER, while "1380000000"
    // with its 10 digits gives NOUSER.
    bool mobile =
        name.size() == 11 && name[0] == '1' &&
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    return mobile ? "NO_MOBILEUSER" : "NOUSER";
}

// The client's bodies are flat objects. Deeper nesting is refused before the reader sees it: the
// reader recurses per level and gives up with an exception, not a refusal.
constexpr int kMaxJsonDepth = 32;

// Counts open brackets in a single pass without recursion, so long input cannot exhaust the stack
// here. Whether brackets match is left to the reader; this answers for depth alone.
bool nestedTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that in "a\"[" the inner quote does not end the
            // string and the bracket after it is not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // 32 open levels pass, the 33rd is refused.
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A body as the client sends it: JSON, possibly after "_method=VERB&".
struct Body {
    Json::Value json;
    std::string method;  // the "_method" override, "" when none
};

// Returns false with the reason in `problem`. The method is stored before the JSON is read, so
// body.method is set even when the JSON then fails; changeContact depends on this to choose the
// shape of its refusal.
bool parseBody(const std::string& raw, Body& body, std::string& problem) {
    std::string_view text = raw;
    constexpr std::string_view kPrefix = "_method=";
    if (text.substr(0, kPrefix.size()) == kPrefix) {
        size_t amp = text.find('&');
        if (amp == std::string_view::npos) {
            problem = "\"_method=\" without \"&\"";
            return false;
        }
        // For "_method=PUT&{...}" the prefix is 8 long and amp is 11, so the method is the 3
        // characters from 8, "PUT", and the JSON starts at 12. The verb is not checked here.
        body.method = std::string(text.substr(kPrefix.size(), amp - kPrefix.size()));
        text.remove_prefix(amp + 1);
    }
    if (nestedTooDeeply(text)) {
        problem = "JSON nested too deeply";
        return false;
    }
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, repeated keys and anything after the value. It also sets a
    // stackLimit of its own, so ours has to be assigned after this call.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Twice the depth already enforced above, so the reader's own limit, which it reports by
    // throwing, stays out of reach of bodies that passed nestedTooDeeply.
    builder.settings_["stackLimit"] = kMaxJsonDepth * 2;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &body.json, &errors);
    } catch (const std::exception&) {
        // Whatever else the reader refuses by throwing is a malformed body, not a fault here.
        parsed = false;
    }
    if (!parsed) {
        problem = "malformed JSON";
        return false;
    }
    // Strict mode also accepts an array as the root, so "[]" parses and is turned away here. After
    // this the handlers can look up members without checking the root again.
    if (!body.json.isObject()) {
        problem = "the body must be a JSON object";
        return false;
    }
    return true;
}

// Looks a member up without creating it, as operator[] on a non-const object would. The type test
// comes first because find() may not be used on a text or a number. A member that is present but
// null is returned, not treated as missing.
const Json::Value* member(const Json::Value& object, const char* name) {
    if (!object.isObject()) return nullptr;
    return object.find(name, name + std::strlen(name));
}

// A member that must be text; nullptr when it is missing or is not text.
const std::string* textMember(const Json::Value& object, const char* name, std::string& storage) {
    // The returned pointer is `storage` itself, so the caller's string must outlive its use. On
    // nullptr `storage` is left unchanged.
    const Json::Value* v = member(object, name);
    if (!v || !v->isString()) return nullptr;
    storage = v->asString();
    return &storage;
}

// A contact id given as decimal text (how the client sends it) or as an integer.
std::optional<long long> contactId(const Json::Value& v) {
    if (v.isString()) {
        const std::string s = v.asString();
        // 18 digits always fit a long long, whose largest value has 19, so stoll below cannot
        // overflow. A sign, a space or a decimal point fails the digit test.
        if (s.empty() || s.size() > 18 ||
            !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        return std::stoll(s);
    }
    // isInt64 is what keeps asInt64 from throwing on a number that is integral but too large.
    if (v.isIntegral() && v.isInt64() && v.asInt64() > 0) return v.asInt64();
    return std::nullopt;
}

// For ids taken from a path. Wrapping the text sends it through the same digit and length checks
// as an id in a body.
std::optional<long long> contactId(const std::string& text) {
    return contactId(Json::Value(text));
}

// Checks the fields of a contact; "" when they are fine, else what is wrong.
std::string contactProblem(const ContactRecord& c) {
    // size() counts bytes, not characters: 96 bytes hold 32 characters of three bytes each. An
    // empty name passes, an empty number does not.
    if (c.name.size() > kMaxNameBytes) return "name too long";
    if (!validUtf8(c.name) || hasControl(c.name)) return "name is not UTF-8 text";
    if (c.number.empty() || c.number.size() > kMaxNumberChars) return "number missing or too long";
    for (unsigned char ch : c.number)
        if (!std::isdigit(ch) && !std::strchr("+*#-() ", ch))
            return "number has invalid characters";
    if (!kContactTypes.count(c.type)) return "type must be mobile, home or office";
    return {};
}

Json::Value contactJson(const ContactRecord& c) {
    Json::Value v(Json::objectValue);
    // Sent as a JSON number; contactId takes it back either as a number or as text. The owning
    // account is left out of the answer.
    v["id"] = Json::Int64(c.id);
    v["name"] = c.name;
    v["number"] = c.number;
    v["type"] = c.type;
    return v;
}

}  // namespace

// Member order matters. config must be filled before ownThrottle is built from it, and ownThrottle
// before throttle takes its address. front comes after server so that it is destroyed first, since
// it works on that server.
struct WebService::Impl {
    Store& store;
    WebConfig config;
    // Empty when the caller supplied a throttle; in that case the caller's object is not owned
    // here and must outlive the service.
    std::unique_ptr<LoginThrottle> ownThrottle;
    LoginThrottle* throttle;
    httplib::Server server;
    std::unique_ptr<HttpFront> front;
    int port = -1;

    Impl(Store& s, WebConfig c, LoginThrottle* shared)
        : store(s),
          config(std::move(c)),
          ownThrottle(shared ? nullptr : std::make_unique<LoginThrottle>(config.throttle)),
          throttle(shared ? shared : ownThrottle.get()) {}

    // The account of the request's token; answers 403 itself when there is none.
    std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res) {
        // A missing TOKEN header and a token the store does not accept get the same 403. A
        // successful lookup also refreshes the token, so requests made here keep a sign-in alive.
        // On nullopt the answer is already written and the handler must return at once.
        std::optional<std::string> account;
        if (req.has_header("TOKEN")) account = store.tokenAccount(req.get_header_value("TOKEN"));
        if (!account) reply(res, 403, errorBody("sign in first"));
        return account;
    }

    // The account a path or body names (account number, service number, mobile or e-mail) when
    // it is the token's own; nullopt for unknown names and other accounts alike.
    std::optional<Account> ownAccount(const std::string& name, const std::string& tokenAccount) {
        // Compares account numbers, not the name given, so a user may name the account by its
        // mobile or e-mail and still match the token.
        std::optional<Account> a = store.resolveAccount(name);
        if (!a || a->accountNumber != tokenAccount) return std::nullopt;
        return a;
    }

    // Parses the request body and, on failure, writes the 400 itself, so the caller just returns.
    // refusalWithResult is for the operations whose answer is read as true or false.
    bool body(const httplib::Request& req, httplib::Response& res, Body& out,
              bool refusalWithResult = false) {
        std::string problem;
        if (parseBody(req.body, out, problem)) return true;
        reply(res, 400, refusalWithResult ? refusedBody(problem) : errorBody(problem));
        return false;
    }

    // Must run before the server starts to accept requests. The patterns capture one path segment
    // without a slash, which the handlers read as req.matches[1].
    void routes() {
        server.Post("/security", [this](const auto& req, auto& res) { signIn(req, res); });
        server.Post("/client", [this](const auto& req, auto& res) { clientReport(req, res); });
        server.Post("/rtpstats", [this](const auto& req, auto& res) { statistics(req, res); });
        server.Post("/admin/topup", [this](const auto& req, auto& res) { topUp(req, res); });
        server.Get(R"(/session/([^/]+)\.json)",
                   [this](const auto& req, auto& res) { checkSession(req, res); });
        server.Delete(R"(/session/([^/]+))",
                      [this](const auto& req, auto& res) { deleteSession(req, res); });
        server.Get(R"(/balance/([^/]+))",
                   [this](const auto& req, auto& res) { balance(req, res); });
        server.Get(R"(/contact/([^/]+))",
                   [this](const auto& req, auto& res) { listContacts(req, res); });
        server.Post("/contact", [this](const auto& req, auto& res) { changeContact(req, res); });
        server.Delete(R"(/contact/([^/]+))",
                      [this](const auto& req, auto& res) { deleteContact(req, res); });

        // httplib calls this for error statuses set by the handlers too, so an answer that already
        // has a body must be left alone. What remains are errors raised by httplib itself, such as
        // an unmatched path.
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            if (res.status == 413)
                reply(res, 413, refusedBody("body too large"));
            else if (res.status == 404)
                reply(res, 404, errorBody("no such resource"));
            else
                reply(res, res.status, errorBody("bad request"));
        });
        server.set_exception_handler(
            [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
                // Stays "unknown" for anything thrown that is not a std::exception. The text, for
                // example that of a StoreError, goes to the log; the client is told just "internal
                // error".
                std::string what = "unknown";
                try {
                    if (ep) std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                log::error(kArea, req.method + " " + log::printable(req.path) + ": " + what);
                reply(res, 500, refusedBody("internal error"));
            });
        // One line per request: method, path, status, peer. Never a header or a body, so neither
        // a password nor a token reaches the log.
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            log::info(kArea, req.method + " " + log::printable(req.path) + " -> " +
                                 std::to_string(res.status) + " (" + peerAddress(req) + ")");
        });
    }

    // POST /security {"password", "username"} -> {"result": token or refusal code}
    void signIn(const httplib::Request& req, httplib::Response& res) {
        // The order below matters: resolve the name, ask the throttle, look at the password, then
        // report the outcome to the throttle. Wrong names and passwords are answered with 200 and
        // a code in "result", the same member that holds the token on success.
        Body b;
        if (!body(req, res, b)) return;
        std::string userStore, passStore;
        const std::string* user = textMember(b.json, "username", userStore);
        const std::string* pass = textMember(b.json, "password", passStore);
        if (!user || !pass) return reply(res, 400, errorBody("username and password are texts"));
        const std::string peer = peerAddress(req);
        std::optional<Account> account = store.resolveAccount(*user);
        // Empty for a name that leads to no account, in which case the throttle is given the peer
        // address alone to go by.
        const std::string number = account ? account->accountNumber : std::string();
        // A throttled try is answered before the password is looked at, so that it tells the
        // guesser nothing.
        if (LoginThrottle::Verdict v = throttle->check(number, peer); !v.allowed) {
            const std::string wait = std::to_string(v.retryAfter.count());
            log::warn(kArea, "sign-in throttled (" + std::string(v.reason) + ") from " + peer +
                                 (number.empty() ? "" : " for account " + number) + " for " + wait +
                                 " s");
            Json::Value body = errorBody("too many failed sign-ins; try again in " + wait + " s");
            // The same number of seconds as in the Retry-After header, repeated for a client that
            // reads just the body.
            body["retry_after"] = Json::Int64(v.retryAfter.count());
            reply(res, 429, body);
            res.set_header("Retry-After", wait);
            return;
        }
        if (!account) {
            // Unknown names count as failures too, so trying out names from one address is not
            // free.
            throttle->failed("", peer);
            std::string code = unknownNameCode(*user);
            log::info(kArea, "sign-in refused: " + code);
            return reply(res, 200, resultBody(code));
        }
        if (!store.checkPassword(*account, *pass)) {
            throttle->failed(number, peer);
            log::info(kArea,
                      "sign-in refused for account " + account->accountNumber + ": ERROR_PWD");
            return reply(res, 200, resultBody("ERROR_PWD"));
        }
        throttle->succeeded(number, peer);
        log::info(kArea, "account " + account->accountNumber + " signed in");
        // The token is made after the throttle has been told of the success. If the store throws
        // here, the exception handler answers 500 and no token is sent.
        reply(res, 200, resultBody(store.issueToken(account->accountNumber)));
    }

    // GET /session/<account>.json -> {"result": open elsewhere, "number": account number}
    void checkSession(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        const std::string name = req.matches[1];
        // ownAccount is not used because it merges two cases that differ here: an unknown name
        // gets its refusal code with 200, another user's account gets 404.
        std::optional<Account> a = store.resolveAccount(name);
        if (!a) return reply(res, 200, resultBody(unknownNameCode(name)));
        if (a->accountNumber != *tokenAccount) return reply(res, 404, errorBody("no such account"));
        Json::Value v(Json::objectValue);
        // True while the account has at least one SIP binding that has not lapsed. It says nothing
        // about web tokens.
        v["result"] = !store.activeRegistrations(a->accountNumber).empty();
        v["number"] = Json::Int64(std::stoll(a->accountNumber));
        reply(res, 200, v);
    }

    // DELETE /session/<account> -> {"result": true}; the SIP side signs the old client out.
    void deleteSession(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        std::optional<Account> a = ownAccount(req.matches[1], *tokenAccount);
        if (!a) return reply(res, 404, refusedBody("no such account"));
        // The store tells its listeners on this thread before it returns, so their work is done
        // before the client sees the answer. An account without bindings is answered with true as
        // well.
        store.deleteSession(a->accountNumber);
        reply(res, 200, resultBody(true));
    }

    // GET /balance/<account> -> {"result": hundredths}
    void balance(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        std::optional<Account> a = ownAccount(req.matches[1], *tokenAccount);
        if (!a) return reply(res, 404, errorBody("no such account"));
        // Uses the balance read with the account a moment ago, in hundredths: 1250 stands for
        // 12.50.
        reply(res, 200, resultBody(Json::Int64(a->balance)));
    }

    // GET /contact/<account> -> {"result": [{"id", "name", "number", "type"}...]}
    void listContacts(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        std::optional<Account> a = ownAccount(req.matches[1], *tokenAccount);
        if (!a) return reply(res, 404, errorBody("no such account"));
        // Created as an array so that an account without contacts gives [] and not null.
        Json::Value list(Json::arrayValue);
        for (const ContactRecord& c : store.contacts(a->accountNumber)) list.append(contactJson(c));
        reply(res, 200, resultBody(list));
    }

    // POST /contact: a new contact -> {"result": id}; with "_method=PUT&": a change by id ->
    // {"result": true}. A refused change says {"result": false}; a refused addition has no
    // result at all, which the client reads as "no id".
    void changeContact(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        Body b;
        std::string problem;
        // parseBody is called directly, not through body(), because the refusal depends on the
        // method found in the same text. "_method=PUT&" followed by broken JSON still gets
        // {"result": false}, while broken JSON without the prefix gets an error text alone.
        const bool parsed = parseBody(req.body, b, problem);
        const bool update = b.method == "PUT";
        auto refuse = [&](int status, const std::string& text) {
            reply(res, status, update ? refusedBody(text) : errorBody(text));
        };
        if (!parsed) return refuse(400, problem);
        // PUT is the one override understood; "_method=DELETE&" is refused, since deleting has its
        // own route.
        if (!b.method.empty() && !update) return refuse(400, "unknown _method");

        std::string belongs, name, number, type;
        if (!textMember(b.json, "belongs", belongs) || !textMember(b.json, "name", name) ||
            !textMember(b.json, "number", number) || !textMember(b.json, "type", type))
            return refuse(400, "belongs, name, number and type are texts");
        std::optional<Account> a = ownAccount(belongs, *tokenAccount);
        if (!a) return refuse(404, "no such account");
        // The owner is the resolved account number, not the text in "belongs", which may be a
        // mobile or an e-mail. The id stays 0 for an addition and is filled in below for a change.
        ContactRecord c{0, a->accountNumber, name, number, type};
        if (std::string bad = contactProblem(c); !bad.empty()) return refuse(400, bad);

        if (!update) {
            long long id = store.addContact(c);
            return reply(res, 200, resultBody(Json::Int64(id)));
        }
        const Json::Value* idValue = member(b.json, "id");
        // A missing id and a malformed one both end as nullopt and get the same 400.
        std::optional<long long> id = idValue ? contactId(*idValue) : std::nullopt;
        if (!id) return refuse(400, "id must be a contact id");
        c.id = *id;
        // Unknown ids and other accounts' contacts look alike.
        if (!store.updateContact(c)) return refuse(404, "no such contact");
        reply(res, 200, resultBody(true));
    }

    // DELETE /contact/<id> -> {"result": true}
    void deleteContact(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        std::optional<long long> id = contactId(std::string(req.matches[1]));
        if (!id) return reply(res, 400, refusedBody("id must be a contact id"));
        // The owner passed is the token's account, since the path names just the contact. An id
        // that belongs to someone else therefore gets the same 404 as one that does not exist.
        if (!store.deleteContact(*tokenAccount, *id))
            return reply(res, 404, refusedBody("no such contact"));
        reply(res, 200, resultBody(true));
    }

    // POST /client {"encode", "mac", "src"}: recorded when encode = MD5(mac + src + client key).
    void clientReport(const httplib::Request& req, httplib::Response& res) {
        // Needs no token: the digest over the shared client key stands in for a sign-in.
        Body b;
        if (!body(req, res, b, true)) return;
        std::string encode, mac, src;
        if (!textMember(b.json, "encode", encode) || !textMember(b.json, "mac", mac) ||
            !textMember(b.json, "src", src))
            return reply(res, 400, refusedBody("encode, mac and src are texts"));
        // Checked before the digest, so that oversized or unprintable text reaches neither the
        // hash nor the store. The limit is 64 bytes for each of the two.
        if (mac.size() > 64 || src.size() > 64 || hasControl(mac) || hasControl(src) ||
            !validUtf8(src))
            return reply(res, 400, refusedBody("mac or src malformed"));
        const std::string expected = md5Hex(mac + src + config.clientKey);
        // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from
        // both sides. It takes the same time wherever the first difference lies, so the timing
        // does not show how much of a digest was right.
        if (encode.size() != expected.size() ||
            CRYPTO_memcmp(encode.data(), expected.data(), expected.size()) != 0) {
            log::warn(kArea, "client report with a wrong digest from " + peerAddress(req));
            return reply(res, 400, refusedBody("digest does not match"));
        }
        store.recordClientRegistration(mac, src, peerAddress(req));
        reply(res, 200, resultBody(true));
    }

    // POST /rtpstats {"userId", "dest", "server", counters...}
    void statistics(const httplib::Request& req, httplib::Response& res) {
        auto tokenAccount = authorise(req, res);
        if (!tokenAccount) return;
        Body b;
        if (!body(req, res, b, true)) return;
        std::string user, dest, serverText;
        if (!textMember(b.json, "userId", user) || !textMember(b.json, "dest", dest) ||
            !textMember(b.json, "server", serverText))
            return reply(res, 400, refusedBody("userId, dest and server are texts"));
        // Counters may be missing, but one that is present must be a whole number; null or "5" as
        // text is refused with the counter's name.
        for (const char* counter : kStatisticsCounters) {
            const Json::Value* v = member(b.json, counter);
            if (v && !v->isIntegral())
                return reply(res, 400, refusedBody(std::string(counter) + " must be an integer"));
        }
        std::optional<Account> a = ownAccount(user, *tokenAccount);
        if (!a) return reply(res, 404, refusedBody("no such account"));
        if (!validUtf8(dest) || !validUtf8(serverText))
            return reply(res, 400, refusedBody("dest or server is not UTF-8 text"));
        // The body is written out again from the parsed object: white space is gone, but members
        // not checked above are kept. A "_method=" prefix is not part of it.
        store.recordCallStatistics(a->accountNumber, dest, serverText, writeJson(b.json));
        reply(res, 200, resultBody(true));
    }

    // POST /admin/topup {"account", "amount"} from this machine only -> {"result": balance}
    void topUp(const httplib::Request& req, httplib::Response& res) {
        const std::string peer = peerAddress(req);
        // Tested before the body is parsed, so a remote caller learns nothing about accounts or
        // amounts from the answer.
        if (!isLoopback(peer)) {
            log::warn(kArea, "top-up refused for " + peer);
            return reply(res, 403, refusedBody("top-ups are accepted from this machine only"));
        }
        Body b;
        if (!body(req, res, b, true)) return;
        std::string name;
        const Json::Value* amount = member(b.json, "amount");
        // The amount is in hundredths, so 1000 adds 10.00. Zero, negative and fractional amounts,
        // and those beyond 64 bits, are refused here.
        if (!textMember(b.json, "account", name) || !amount || !amount->isIntegral() ||
            !amount->isInt64() || amount->asInt64() <= 0)
            return reply(res, 400, refusedBody("account is a text, amount a positive integer"));
        std::optional<Account> a = store.resolveAccount(name);
        if (!a) return reply(res, 404, refusedBody("no such account"));
        std::optional<long long> balance = store.topUp(a->accountNumber, amount->asInt64());
        // The store gives nullopt for an unknown account or a bad amount. The account was just
        // resolved, so the answer blames the amount.
        if (!balance) return reply(res, 400, refusedBody("amount out of range"));
        reply(res, 200, resultBody(Json::Int64(*balance)));
    }
};

// Pass a throttle to share its counts with its other users, or null to have the service make its
// own from config.throttle.
WebService::WebService(Store& store, WebConfig config, LoginThrottle* throttle)
    : impl_(std::make_unique<Impl>(store, std::move(config), throttle)) {}

// Stops the front while the server, the store reference and the throttle that running handlers use
// still exist.
WebService::~WebService() {
    stop();
}

// Returns true at once when already running. The routes are registered before the front exists, so
// no request can arrive ahead of its handler.
bool WebService::start() {
    if (impl_->front) return true;
    impl_->routes();
    // The front answers what never reaches a handler in the shapes the handlers use: a body too
    // large as a refusal with a false result, everything else as an error text.
    auto answer = [](int status, const std::string& reason, std::string& type, std::string& body) {
        type = "application/json; charset=utf-8";
        body = writeJson(status == 413 ? refusedBody("body too large") : errorBody(reason));
    };
    impl_->front = std::make_unique<HttpFront>(impl_->server, impl_->config.limits, kArea, answer);
    const std::string& host = impl_->config.listen;
    impl_->port = impl_->front->start(host, impl_->config.port);
    // A negative port means the front could not start. Dropping it makes stop() and stats() treat
    // the service as not running.
    if (impl_->port < 0) {
        impl_->front.reset();
        return false;
    }
    log::info(kArea, "listening on " + host + ":" + std::to_string(impl_->port));
    return true;
}

int WebService::port() const {
    // The port reported by the front, not the configured one; -1 before start() has been called.
    return impl_->port;
}

void WebService::stop() {
    // Does nothing when the service never started or has already stopped, so the destructor may
    // call it after an explicit stop().
    if (!impl_ || !impl_->front) return;
    impl_->front->stop();
    impl_->front.reset();
    log::info(kArea, "stopped");
}

FrontStats WebService::stats() const {
    // The counts live in the front and go away with it, so a stopped service reports a default
    // FrontStats.
    return impl_->front ? impl_->front->stats() : FrontStats{};
}

}  // namespace tellaro::server
