// The SIP engine against Kamailio, a registrar and record-routing proxy nobody here wrote, with
// digest authentication from an SQLite subscriber table, and a second user agent (SIPp) that
// registered over UDP as the callee. What must hold on the way through a real proxy: the
// challenges answered, audio both ways, DTMF and the callee's in-call NOTIFY along the route set,
// hang-up from either side reaching the other end, a proxy restarted with a new secret (nonces
// renewed without "stale") keeping the session, and no binding left after signing out.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "PhoneFixture.h"
#include "phone/SipStack.h"

extern char** environ;

using namespace tellaro;
using namespace tellaro::testing;

namespace {

std::string kamailioScenario(const std::string& name) {
    return "../../kamailio/sipp/" + name;
}

// Kamailio in the foreground on a loopback port, with its own configuration and database.
class Kamailio {
  public:
    Kamailio() {
        port_ = freeTcpPort();
        db_ = dir_.file("kamailio.db");
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        for (const char* schema : {"standard", "auth_db", "usrloc"}) {
            const std::string sql =
                readFile(std::string("/usr/share/kamailio/db_sqlite/") + schema + "-create.sql");
            EXPECT_FALSE(sql.empty()) << schema;
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        EXPECT_EQ(sqlite3_exec(db,
                               "INSERT INTO subscriber(username, domain, password) VALUES "
                               "('1001', '127.0.0.1', 'secret'), ('2002', '127.0.0.1', 'callee')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ~Kamailio() { stop(); }

    int port() const { return port_; }

    bool start(const std::string& secret) {
        std::string cfg = readFile(TELLARO_KAMAILIO_CFG);
        for (auto [key, value] :
             std::vector<std::pair<std::string, std::string>>{{"@PORT@", std::to_string(port_)},
                                                              {"@DIR@", dir_.path()},
                                                              {"@DB@", db_},
                                                              {"@SECRET@", secret}})
            for (size_t pos; (pos = cfg.find(key)) != std::string::npos;)
                cfg.replace(pos, key.size(), value);
        writeFile(dir_.file("kamailio.cfg"), cfg);
        std::vector<std::string> args = {
            "kamailio", "-f", dir_.file("kamailio.cfg"), "-DD", "-E", "-m", "32", "-M", "4"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir_.file("kamailio.log");
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string kamailio =
            ::access("/usr/sbin/kamailio", X_OK) == 0 ? "/usr/sbin/kamailio" : "kamailio";
        int rc = posix_spawnp(&pid_, kamailio.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        // Up once it takes TCP connections (and still runs).
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (accepts()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Its children may hold the port a moment longer; the next start must not find it taken.
        auto end = std::chrono::steady_clock::now() + 10s;
        while (accepts() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
    }

    // Contacts Kamailio keeps for a user, asked over its control socket.
    std::vector<std::string> contacts(const std::string& user) const {
        std::vector<std::string> out;
        const std::string kamcmd =
            ::access("/usr/sbin/kamcmd", X_OK) == 0 ? "/usr/sbin/kamcmd" : "kamcmd";
        std::istringstream dump(runCommand(kamcmd + " -s unix:" + dir_.file("kamailio.ctl") +
                                           " ul.lookup location s:" + user + " 2>/dev/null"));
        const std::string key = "Address: ";
        for (std::string line; std::getline(dump, line);)
            if (size_t at = line.find(key); at != std::string::npos)
                out.push_back(line.substr(at + key.size()));
        return out;
    }

    std::string log() const { return readFile(dir_.file("kamailio.log")); }

  private:
    TempDir dir_;
    int port_ = 0;
    std::string db_;
    pid_t pid_ = -1;
};

// Ends of the callee's scenario.
const char* kCallerHangsUp = R"(<recv request="BYE"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>)";

const char* kCalleeHangsUp = R"(<pause milliseconds="1500"/>
  <send retrans="500">
    <![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[routes]
From: <sip:2002@127.0.0.1>;tag=[pid]SIPpTag01[call_number]
To: <sip:1001@127.0.0.1>;tag=[$caller_tag]
Call-ID: [call_id]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>)";

class ThroughKamailio : public PhoneFixture {
  protected:
    void SetUp() override {
        PhoneFixture::SetUp();
        ASSERT_TRUE(kamailio.start("first-secret")) << kamailio.log();
    }

    void TearDown() override {
        PhoneFixture::TearDown();
        kamailio.stop();
    }

    // The callee answers on UDP and registers that port with the proxy.
    std::unique_ptr<Sipp> callee(const char* ending) {
        Sipp::Options o = Sipp::server(kamailioScenario("callee.xml"), {{"ending", ending}});
        o.transport = "u1";
        o.calls = 1;
        const int media = freeRtpPort();
        o.extra = {"-mi", "127.0.0.1", "-mp", std::to_string(media), "-rtp_echo"};
        auto sipp = std::make_unique<Sipp>(o);
        EXPECT_TRUE(sipp->start()) << sipp->output();
        registerCallee(sipp->port(), 300);
        return sipp;
    }

    void registerCallee(int port, int expires) {
        Sipp::Options r;
        r.scenario = kamailioScenario("callee_register.xml");
        r.transport = "u1";
        r.calls = 1;
        r.remote = "127.0.0.1:" + std::to_string(kamailio.port());
        r.keys = {{"callee_port", std::to_string(port)}, {"expires", std::to_string(expires)}};
        Sipp registration(r);
        ASSERT_TRUE(registration.start());
        ASSERT_EQ(registration.wait(15s), 0) << registration.dump() << kamailio.log();
    }

    void startAndSignIn() {
        startPhone(kamailio.port());
        signIn();
        ASSERT_TRUE(pumpUntil([&] { return !kamailio.contacts("1001").empty(); }, 5s));
    }

    void callAndWaitForAnswer() {
        phone->call("2002");
        ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ANSWERED) >= 1; }, 15s))
            << kamailio.log();
    }

    Kamailio kamailio;
};

TEST_F(ThroughKamailio, CallWithAudioDtmfAndInCallNotifyEndedByTheCaller) {
    auto sipp = callee(kCallerHangsUp);
    startAndSignIn();
    // The binding names the flow's own address: Kamailio sends back over that connection.
    const std::vector<std::string> bound = kamailio.contacts("1001");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_NE(bound[0].find("@127.0.0.1:" + std::to_string(phone->sipStack().flowPort())),
              std::string::npos)
        << bound[0];

    callAndWaitForAnswer();
    phone->sendDtmf('5');
    // The callee's NOTIFY inside the dialog came back through the proxy and acted.
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) >= 1; }, 10s))
        << sipp->dump();
    pumpFor(1500ms);  // audio both ways for a while
    phone->hangUp();
    EXPECT_EQ(sipp->wait(15s), 0) << sipp->dump() << kamailio.log();

    // The INFO went through the proxy (its Via on top) to the callee's own address.
    auto infos = sipp->received("INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].header("Via").find(":" + std::to_string(kamailio.port())), std::string::npos)
        << infos[0].text;
    EXPECT_EQ(infos[0].body(), "Signal=5\r\nDuration=250\r\n");
    // The NOTIFY was answered inside the dialog: its answer keeps the caller's own tag.
    auto invites = sipp->received("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    const std::string from = invites[0].header("From");
    const std::string callerTag = from.substr(from.find(";tag=") + 5);
    bool notifyAnswered = false;
    for (const LoggedMessage& m : sipp->messages())
        if (m.received && m.isResponse(200) && m.cseqMethod() == "NOTIFY")
            notifyAnswered = m.header("To").find(";tag=" + callerTag) != std::string::npos;
    EXPECT_TRUE(notifyAnswered) << sipp->dump();
    auto byes = sipp->received("BYE");
    ASSERT_EQ(byes.size(), 1u);
    // The remote target stays as the callee wrote it: no transport of ours added.
    EXPECT_EQ(byes[0].firstLine().find("transport=tcp"), std::string::npos) << byes[0].text;

    Json::Value stats = phone->audioEngine().stats();
    EXPECT_GT(stats["packet_sent"].asInt(), 20) << stats.toStyledString();
    EXPECT_GT(stats["packet_recv"].asInt(), 20) << stats.toStyledString();
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 10s));
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(ThroughKamailio, CalleeHangingUpReachesTheCaller) {
    auto sipp = callee(kCalleeHangsUp);
    startAndSignIn();
    callAndWaitForAnswer();
    phone->sendDtmf('5');
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_CALL_ENDED) >= 1; }, 15s))
        << sipp->dump() << kamailio.log();
    EXPECT_EQ(sipp->wait(15s), 0) << sipp->dump();
    EXPECT_TRUE(pumpUntil([&] { return phone->sipStack().liveCalls() == 0; }, 10s));
    // The window hears of the end first; the engine stops the audio right after.
    EXPECT_TRUE(pumpUntil([&] { return !phone->audioEngine().running(); }, 10s));
}

TEST_F(ThroughKamailio, RestartWithANewSecretKeepsTheSession) {
    auto sipp = callee(kCallerHangsUp);
    startAndSignIn();
    const int flows = phone->sipStack().flowsOpened();
    // Its nonces are worth nothing after the restart, and the new challenge is no "stale" one.
    kamailio.stop();
    ASSERT_TRUE(kamailio.start("second-secret")) << kamailio.log();
    // Bindings live in the proxy's memory: the callee registers again, as it would on its timer.
    registerCallee(sipp->port(), 300);
    ASSERT_TRUE(pumpUntil([&] { return phone->sipStack().flowsOpened() > flows; }, 15s));
    // Bound again over the new flow (the old flow's binding lapses in its own time).
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const std::string& c : kamailio.contacts("1001"))
                if (c.find(":" + std::to_string(phone->sipStack().flowPort()) + ";") !=
                    std::string::npos)
                    return true;
            return false;
        },
        20s))
        << kamailio.log();
    pumpFor(1s);
    EXPECT_EQ(main.count(WM_SIP_LOGOUT), 0);
    EXPECT_EQ(boxes.count(), 0u);

    callAndWaitForAnswer();
    phone->sendDtmf('5');
    ASSERT_TRUE(pumpUntil([&] { return panel.count(WM_RELOAD_BALANCE) >= 1; }, 10s));
    phone->hangUp();
    EXPECT_EQ(sipp->wait(15s), 0) << sipp->dump();
}

TEST_F(ThroughKamailio, SigningOutLeavesNoBinding) {
    startAndSignIn();
    ASSERT_EQ(kamailio.contacts("1001").size(), 1u);
    phone->stopCallThread();
    phone->startRegisterThread();
    phone->unregisterAccount();
    ASSERT_TRUE(pumpUntil([&] { return phone->isUnregistered(); }, 5s)) << kamailio.log();
    EXPECT_TRUE(kamailio.contacts("1001").empty());
}

}  // namespace
