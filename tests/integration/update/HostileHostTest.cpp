// A hostile update host against whole starts of a program: the stand-in client (the real update
// check, a version stamp of its own) and the real updater, as processes. Each case serves what an
// attacker on the path, or a careless host, could serve; the program is then started three times
// in a row (starts the updater makes count). What must hold in every case: nothing is installed
// or run that should not be, each start's check ends within its bound, there is no hand-over loop,
// and the files on disk are the old ones, whole. The honest release, also behind a connection that
// is refused once, is the case that must install.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "ScriptedHttpServer.h"
#include "TestUtil.h"
#include "UpdateTestSupport.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;
using Answer = ScriptedHttpServer::Answer;
using Mode = ScriptedHttpServer::Mode;

extern char** environ;

namespace {

// Limits of these runs, in milliseconds (the stand-in takes them from STANDIN_LIMITS).
constexpr long kConnect = 2000, kStall = 2000, kSmallFile = 2000, kCheckBound = 4000,
               kProgramBase = 2000, kRetryDelay = 1000;
// What one start may take at most by these limits: the small files, the updater and the program
// (each with its time limit and a retry pause).
constexpr long kStartBound = kCheckBound + 2 * (kProgramBase + kRetryDelay);

// Every process this test starts, and every one they leave behind, ends up as our child: the
// updater's restart of the program would otherwise be nobody's to reap.
class Children {
  public:
    Children() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    pid_t spawn(const std::string& program, const std::map<std::string, std::string>& env,
                const std::string& output) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
        }
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Reaps whatever ended; the exit codes of those asked for are kept.
    void reap() {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
            if (WIFEXITED(status)) codes_[pid] = WEXITSTATUS(status);
    }
    std::optional<int> wait(pid_t pid, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            reap();
            if (codes_.count(pid)) return codes_[pid];
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Children() {
        // Anything still running from a failed case.
        reap();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

  private:
    std::map<pid_t, int> codes_;
};

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Start {
    long version = 0;
    bool handedOver = false;
    long ms = 0;
    int progress = 0;
};

// The stand-in's log: one "start" and one "end" line per start.
std::vector<Start> readStarts(const std::string& log, int* unfinished) {
    std::vector<Start> starts;
    std::istringstream in(readFile(log));
    std::string line;
    int open = 0;
    static const std::regex end(R"(end version=(\d+) handed-over=(\d) ms=(\d+) progress=(\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("start ", 0) == 0) {
            ++open;
        } else if (std::regex_match(line, m, end)) {
            --open;
            starts.push_back({std::stol(m[1]), m[2] == "1", std::stol(m[3]), std::stoi(m[4])});
        }
    }
    if (unfinished) *unfinished = open;
    return starts;
}

struct Case {
    const char* name;
    // Changes the honest release before it is published, or the host after.
    std::function<void(Release&)> release;
    std::function<void(ScriptedHttpServer&, const Release&)> host;
    const KeyPair* signer = nullptr;  // null: the release key
    bool refuseFirst = false;         // the host refuses connections until the first retry
    long installed;                   // the version on disk afterwards
    int handOvers;                    // over the three starts
};

}  // namespace

TEST(HostileHost, NothingIsInstalledOrRunThatShouldNotBeAndNoStartLoops) {
    const std::string v214 = readFile(STANDIN_214), v215 = readFile(STANDIN_215),
                      v216 = readFile(STANDIN_216), updater = readFile(PHONEUPDATE_PATH);
    ASSERT_FALSE(v214.empty() || v215.empty() || v216.empty() || updater.empty());
    KeyPair releaseKey, stranger;
    auto corrupt = [](std::string bytes) {
        bytes[bytes.size() / 2] ^= 0x20;
        return bytes;
    };
    const Case cases[] = {
        {"honest release", {}, {}, nullptr, false, 216, 1},
        {"connection refused, then accepted", {}, {}, nullptr, true, 216, 1},
        {"the signed updater served as the client",
         {},
         [&](ScriptedHttpServer& h, const Release&) { h.serve("/update/tellaro", updater); },
         nullptr,
         false,
         215,
         0},
        {"an older signed release announced",
         [&](Release& r) {
             r.main = v214;
             r.mainVersion = 214;
         },
         {},
         nullptr,
         false,
         215,
         0},
        {"an older signed build in place of the new one",
         {},
         [&](ScriptedHttpServer& h, const Release&) { h.serve("/update/tellaro", v214); },
         nullptr,
         false,
         215,
         0},
        {"version.ini claims more than the manifest",
         [&](Release& r) {
             r.main = v215;
             r.mainVersion = 215;
         },
         [&](ScriptedHttpServer& h, const Release&) {
             h.serve("/update/version.ini", versionIni(216, 215));
         },
         nullptr, false, 215, 0},
        {"a manifest with a wrong signature", {}, {}, &stranger, false, 215, 0},
        {"a manifest with a wrong size",
         {},
         [&](ScriptedHttpServer& h, const Release& r) {
             Manifest m = r.manifest();
             m.files[0].size -= 1;
             const std::string text = formatManifest(m);
             h.serve("/update/manifest.json", text);
             h.serve("/update/manifest.json.sig", releaseKey.sign(text));
         },
         nullptr,
         false,
         215,
         0},
        {"a manifest with a wrong hash",
         {},
         [&](ScriptedHttpServer& h, const Release&) { h.serve("/update/tellaro", corrupt(v216)); },
         nullptr,
         false,
         215,
         0},
        {"an endless body",
         {},
         [&](ScriptedHttpServer& h, const Release&) {
             h.on("/update/tellaro", Answer::of(Mode::Endless));
         },
         nullptr,
         false,
         215,
         0},
        {"an endless version.ini",
         {},
         [&](ScriptedHttpServer& h, const Release&) {
             h.on("/update/version.ini", Answer::of(Mode::Endless));
         },
         nullptr,
         false,
         215,
         0},
        {"an endless manifest",
         {},
         [&](ScriptedHttpServer& h, const Release&) {
             h.on("/update/manifest.json", Answer::of(Mode::Endless));
         },
         nullptr,
         false,
         215,
         0},
        {"one byte per second",
         {},
         [&](ScriptedHttpServer& h, const Release& r) {
             h.on("/update/tellaro", Answer::trickle(r.main, 1000ms));
             h.on("/update/manifest.json.sig", Answer::trickle(std::string(64, 's'), 1000ms));
         },
         nullptr,
         false,
         215,
         0},
        {"one byte per second, the program only",
         {},
         [&](ScriptedHttpServer& h, const Release& r) {
             h.on("/update/tellaro", Answer::trickle(r.main, 1000ms));
         },
         nullptr,
         false,
         215,
         0},
    };

    std::printf("%-46s %-9s %-10s %-16s %s\n", "case", "installed", "hand-overs", "checks (ms)",
                "what the first start said");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Children children;
        TempDir dir;
        const std::string data = dir.file("data"), app = dir.file("app");
        const std::string exe = app + "/tellaro", log = dir.file("starts.log"),
                          output = dir.file("output");
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(app);
        writeFile(exe, v215);
        ::chmod(exe.c_str(), 0755);
        // Not the first start: the genuine updater is in place.
        writeFile(data + "/PhoneUpdate", updater);
        ::chmod((data + "/PhoneUpdate").c_str(), 0755);

        Release release;
        release.main = v216;
        release.mainVersion = 216;
        release.updater = updater;
        release.updaterVersion = 215;
        if (c.release) c.release(release);
        ScriptedHttpServer host(!c.refuseFirst);
        publish(host, release, c.signer ? *c.signer : releaseKey);
        if (c.host) c.host(host, release);

        const std::map<std::string, std::string> env = {
            {"STANDIN_DATA", data},
            {"STANDIN_LOG", log},
            {"STANDIN_LIMITS", std::to_string(kConnect) + "," + std::to_string(kStall) + "," +
                                   std::to_string(kSmallFile) + "," + std::to_string(kCheckBound) +
                                   "," + std::to_string(kProgramBase) + "," +
                                   std::to_string(kRetryDelay)},
            {"TELLARO_UPDATE_HOST", host.hostPort()},
            {"TELLARO_UPDATE_PUBKEY", releaseKey.publicHex()},
            {"TELLARO_UPDATE_FAILED", ""},
        };
        // Three starts: the test starts the program unless the updater already started it.
        for (int launched = 0; launched < 3; ++launched) {
            int unfinished = 0;
            if (readStarts(log, &unfinished).size() >= 3) break;
            const pid_t pid = children.spawn(exe, env, output);
            ASSERT_GT(pid, 0);
            if (c.refuseFirst && launched == 0) {
                // The check says it will try once more; the host starts listening meanwhile.
                ASSERT_TRUE(waitFor(
                    [&] { return readFile(output).find("trying once more") != std::string::npos; },
                    std::chrono::milliseconds(kStartBound * 3)))
                    << readFile(output);
                host.listen();
            }
            auto code = children.wait(pid, std::chrono::milliseconds(kStartBound * 3));
            ASSERT_TRUE(code.has_value()) << "a start did not end\n" << readFile(output);
            if (*code == 255) {
                // The updater replaces the program and starts it: wait for that start to end.
                const size_t before = readStarts(log, nullptr).size();
                EXPECT_TRUE(waitFor(
                    [&] {
                        children.reap();
                        int open = 0;
                        return readStarts(log, &open).size() > before && open == 0;
                    },
                    std::chrono::milliseconds(kStartBound * 3 + 10000)))
                    << readFile(output);
            }
        }
        int unfinished = 0;
        const auto starts = readStarts(log, &unfinished);
        int handOvers = 0;
        std::string times;
        for (const Start& s : starts) {
            handOvers += s.handedOver;
            times += std::to_string(s.ms) + " ";
            EXPECT_LT(s.ms, 3 * kStartBound) << "a start waited too long for the host";
        }
        const std::string installed = readFile(exe);
        const long installedVersion = installed == v216 ? 216 : installed == v215 ? 215 : -1;
        // What the check made of the host, as it said on its first start.
        std::string why;
        {
            std::istringstream out(readFile(output));
            static const std::regex said(
                R"(update: (.*(not taken|refused|not believed|manifest:|version\.ini:).*))");
            for (std::string line; why.empty() && std::getline(out, line);) {
                std::smatch m;
                if (std::regex_match(line, m, said)) why = m[1];
            }
        }
        std::printf("%-46s %-9ld %-10d %-16s %s\n", c.name, installedVersion, handOvers,
                    times.c_str(), why.c_str());
        EXPECT_EQ(unfinished, 0);
        EXPECT_GE(starts.size(), 3u) << readFile(output);
        EXPECT_EQ(installedVersion, c.installed) << "the program on disk is whole";
        EXPECT_EQ(handOvers, c.handOvers) << readFile(output);
        EXPECT_EQ(readFile(data + "/PhoneUpdate"), updater) << "the updater is the genuine one";
        EXPECT_NE(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec,
                  std::filesystem::perms::none);
        for (const auto& e : std::filesystem::directory_iterator(app))
            EXPECT_EQ(e.path().filename(), "tellaro") << "nothing beside the program";
        EXPECT_FALSE(std::filesystem::exists(data + "/tellaro.staged"));
        for (const auto& e : std::filesystem::directory_iterator(data))
            EXPECT_EQ(e.path().string().find(".part"), std::string::npos)
                << "no partial download left: " << e.path();
        // Every start after the update runs the new version, and the downloads showed progress.
        bool updated = false;
        for (const Start& s : starts) {
            EXPECT_EQ(s.version, updated ? 216 : 215);
            if (s.handedOver) {
                updated = true;
                EXPECT_GT(s.progress, 0) << "the download reported its progress";
            }
        }
    }
}
