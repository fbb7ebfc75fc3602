// The update check, the manifest and the updater program against a real host on loopback and
// the real updater binary. The hostile-host table with whole program starts is in
// HostileHostTest.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "ScriptedHttpServer.h"
#include "TestUtil.h"
#include "UpdateTestSupport.h"
#include "core/AppState.h"
#include "core/ConfigStore.h"
#include "platform/VersionStamp.h"
#include "update/Manifest.h"
#include "update/Signature.h"
#include "update/UpdateCheck.h"
#include "update/UpdateState.h"

using namespace tellaro;
using namespace tellaro::testing;
using namespace std::chrono_literals;
using Answer = ScriptedHttpServer::Answer;
using Mode = ScriptedHttpServer::Mode;

// The binary carries version 215 so that it can play the installed program: the cases below offer
// a main version of 216 as newer and 215 as equal. Changing the number here shifts the meaning of
// both, so the releases and expectations would have to move with it.
TELLARO_VERSION_STAMP(0, 0, 0, 215)

namespace {

// Polls every 20 ms and looks only at whether the file exists, not at what it holds. A file left
// by an earlier step satisfies it at once, so a test that waits for the same path twice has to
// remove it in between.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);  // let the writer finish its line
    return true;
}

std::string ownExecutable() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string takes its length from the returned count.
    return std::string(buf, static_cast<size_t>(n));
}

// A manifest that parses, as text to break in one place at a time.
std::string validManifestText() {
    // The contents are chosen for their lengths: "main program" has 12 bytes and "updater program"
    // 15, so a search for a size of 12 in the text can only hit the main program's entry. The two
    // versions differ for the same reason.
    Release r;
    r.main = "main program";
    r.updater = "updater program";
    r.mainVersion = 216;
    r.updaterVersion = 215;
    return formatManifest(r.manifest());
}

// Runs the check inside the test process against a loopback host, with a fresh data folder and
// signing key for each test. Paths, endpoints, limits and the launched flag are process-wide, so
// SetUp sets them anew instead of relying on what the test before left. Tests call
// updateCheckThread directly, and each call stands for one program start.
class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        AppPaths::dataDir = data.path();
        AppPaths::exePath = ownExecutable();  // this test carries version 0.0.0.215
        AppEndpoints::updateHost = "127.0.0.1";
        AppEndpoints::updatePort = static_cast<std::uint16_t>(host.port());
        // A true left over from an earlier test would make the checks that nothing was launched
        // fail.
        updaterLaunched = false;
        // Two small files at their full 2000 ms each would take 4000 ms, more than the 3000 ms for
        // the whole check, so the overall bound can take effect before the limits of the single
        // files add up.
        UpdateLimits limits;
        limits.connect = 2000ms;
        limits.stall = 2000ms;
        limits.smallFile = 2000ms;
        limits.checkBound = 3000ms;
        limits.programBase = 3000ms;
        limits.retryDelay = 100ms;
        setUpdateLimits(limits);
        // Both scripts write to the same marker file, each with its own tag first, so the start of
        // the marker tells which program ran and a missing marker tells that neither did.
        release.updater = scriptProgram(215, "updater", marker);
        release.updaterVersion = 215;
        release.main = scriptProgram(216, "main", marker);
        release.mainVersion = 216;
    }
    // The limits outlive the fixture, so the defaults are put back for whatever runs next in this
    // process.
    void TearDown() override { setUpdateLimits(UpdateLimits{}); }

    // Signs with the key the environment names as trusted. Tests that need another signer call
    // publish directly with a key of their own.
    void publishRelease() { publish(host, release, key); }
    // The updater in the data folder as an earlier start left it.
    void installUpdater() {
        // With the manifest's updater already in place, a single check can go as far as launching
        // it. Without this, the first check only fetches the updater and a second one is needed to
        // see a launch.
        writeFile(updaterPath(), release.updater);
        ::chmod(updaterPath().c_str(), 0755);
    }

    // Members are built in the order they are declared: marker needs data, and pub needs key, so
    // neither may move above the member it uses.
    TempDir data;
    ScriptedHttpServer host;
    KeyPair key;
    Release release;
    std::string marker = data.file("ran");
    ScopedEnv pub{"TELLARO_UPDATE_PUBKEY", key.publicHex()};
    ScopedEnv noFailFlag{"TELLARO_UPDATE_FAILED", ""};
};

}  // namespace

// The two version numbers are far apart (216 and 3), so a mix-up of the main and updater fields
// would show. One rotation is included so that the optional list is read back too.
TEST(Manifest, FormatsAndReadsBackEveryFieldItBinds) {
    Release r;
    r.main = "main";
    r.updater = "updater";
    r.mainVersion = 216;
    r.updaterVersion = 3;
    r.minVersion = 200;
    KeyPair a, b;
    r.rotations = {a.rotateTo(b)};
    auto parsed = parseManifest(formatManifest(r.manifest()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->main, 216);
    EXPECT_EQ(parsed->update, 3);
    const ManifestFile* main = parsed->file(FileRole::Main);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name, "tellaro");
    EXPECT_EQ(main->size, 4u);
    EXPECT_EQ(main->sha256, sha256("main"));
    EXPECT_EQ(main->minVersion, 200);
    ASSERT_TRUE(parsed->file(FileRole::Updater));
    EXPECT_EQ(parsed->file(FileRole::Updater)->name, "PhoneUpdate.exe_");
    ASSERT_EQ(parsed->rotations.size(), 1u);
    EXPECT_EQ(parsed->rotations[0].key, b.publicKey());
    // Formatting the parsed manifest again has to give the same text, which also covers what is
    // not compared one by one above, such as the updater's size and digest and the rotation's
    // signature.
    EXPECT_EQ(formatManifest(*parsed), formatManifest(r.manifest()));
}

// Each altered row starts from a text that parses and breaks it in one place, so a refusal can be
// traced to that place. The valid text is checked first, because otherwise every row could be
// refused for an unrelated reason.
TEST(Manifest, MalformedOrInconsistentOnesAreRefusedWithAReason) {
    const std::string valid = validManifestText();
    ASSERT_TRUE(parseManifest(valid));
    // Replaces the first occurrence only. When the formatter's spacing or key names change and the
    // pattern is no longer found, the expectation names the missing pattern, which is easier to
    // follow than a row that unexpectedly parses.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The digest serves two rows: without its first digit it has 63 characters and is wrong in
    // length, while with a "z" in that place it keeps 64 and is wrong only in its characters.
    const std::string digest = toHex(sha256("main program"));
    std::string deep;
    // 5000 brackets that are never closed: the parser has to come back with a refusal instead of
    // following the nesting until the stack runs out.
    for (int i = 0; i < 5000; ++i) deep += "[";
    // Some rows are well-formed JSON and wrong only by the manifest's own rules. Changing a file's
    // version to 217 leaves the top-level main at 216, so the two disagree. The row over the size
    // cap only appends spaces, which JSON allows after a value, so its length is the one thing
    // wrong with it.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "version=216"},
        {"a list", "[]"},
        {"nested without end", deep},
        {"over the size cap", valid + std::string(kMaxManifestBytes, ' ')},
        {"unknown format", replaced("tellaro-update-manifest-1", "tellaro-update-manifest-9")},
        {"version as text", replaced("\"main\" : 216", "\"main\" : \"216\"")},
        {"negative version", replaced("\"main\" : 216", "\"main\" : -216")},
        {"main under the updater's name",
         replaced("\"name\" : \"tellaro\"", "\"name\" : \"PhoneUpdate.exe_\"")},
        {"updater under the main's name",
         replaced("\"name\" : \"PhoneUpdate.exe_\"", "\"name\" : \"tellaro\"")},
        {"unknown role", replaced("\"role\" : \"main\"", "\"role\" : \"installer\"")},
        {"a file's version differs", replaced("\"version\" : 216", "\"version\" : 217")},
        {"size zero", replaced("\"size\" : 12", "\"size\" : 0")},
        {"size above the program cap",
         replaced("\"size\" : 12", "\"size\" : " + std::to_string(kMaxProgramBytes + 1))},
        {"short digest", replaced(digest, digest.substr(1))},
        {"digest not hex", replaced(digest, "z" + digest.substr(1))},
        {"two main programs", replaced("\"files\" : \n  [",
                                       "\"files\" : \n  [{\"role\" : \"main\", "
                                       "\"name\" : \"tellaro\", \"version\" : "
                                       "216, \"size\" : 1, \"sha256\" : \"" +
                                           digest + "\"},")},
        {"duplicate key", replaced("\"main\" : 216", "\"main\" : 216, \"main\" : 216")},
        {"a rotation without signature",
         replaced("\"update\" : 215", "\"update\" : 215, \"key_rotations\" : [{\"key\" : \"" +
                                          std::string(64, 'a') + "\"}]")},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(parseManifest(c.text, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        std::printf("%-32s %s\n", c.name, why.c_str());
    }
}

// Key a is the trusted one throughout. With rotations a to b and b to c, a vouches for b and b for
// c, so a manifest signed by c is accepted and c is reported as the signer. With only b to c,
// nothing leads from a to b, and the same signer is refused.
TEST(Manifest, SignatureUnderTheTrustedKeyOrAChainOfRotationsFromIt) {
    KeyPair a, b, c, stranger;
    Release r;
    r.main = "main";
    r.updater = "updater";
    r.mainVersion = 216;
    r.updaterVersion = 215;
    struct Case {
        const char* name;
        std::vector<KeyRotation> rotations;
        const KeyPair* signer;
        bool ok;
        // The key that the result must name as signer, or null where the manifest is refused. An
        // announced rotation alone does not change it: while a still signs, a is what is reported.
        const KeyPair* adopted;
    } cases[] = {
        {"signed by the trusted key", {}, &a, true, &a},
        {"signed by another key", {}, &stranger, false, nullptr},
        {"rotated once", {a.rotateTo(b)}, &b, true, &b},
        {"rotated twice", {a.rotateTo(b), b.rotateTo(c)}, &c, true, &c},
        {"a rotation not signed by the trusted key", {stranger.rotateTo(b)}, &b, false, nullptr},
        {"a rotation signed by the new key itself", {b.rotateTo(b)}, &b, false, nullptr},
        {"announced rotation, still signed by the trusted key", {a.rotateTo(b)}, &a, true, &a},
        {"a chain that skips a link", {b.rotateTo(c)}, &c, false, nullptr},
    };
    for (const Case& k : cases) {
        // The rotations are part of the signed text, so they have to be set before the manifest is
        // formatted and signed.
        r.rotations = k.rotations;
        const std::string text = formatManifest(r.manifest());
        std::string why;
        auto v = verifyManifest(text, k.signer->sign(text), a.publicKey(), &why);
        EXPECT_EQ(v.has_value(), k.ok) << k.name << ": " << why;
        if (v && k.adopted) {
            EXPECT_EQ(v->signer, k.adopted->publicKey()) << k.name;
            EXPECT_EQ(v->digest, sha256(text)) << k.name;
        }
    }
    // One byte changed after signing.
    r.rotations.clear();
    std::string text = formatManifest(r.manifest());
    const std::string signature = a.sign(text);
    // Turns the first 216 in the text into 916, so the length stays the same and the signature no
    // longer fits the content.
    text[text.find("216")] = '9';
    EXPECT_FALSE(verifyManifest(text, signature, a.publicKey()));
    // Here the text is the signed one again and the signature lacks its first byte, so a wrong
    // length alone has to lead to a refusal.
    EXPECT_FALSE(verifyManifest(formatManifest(r.manifest()), signature.substr(1), a.publicKey()));
}

// Covers the signature check by itself, without a manifest: another key, other content, and
// signatures that are empty or too short each have to give false.
TEST(Signatures, VerifyOnlyTheSignedContentUnderTheConfiguredKey) {
    KeyPair key, other;
    const std::string signature = key.sign("program");
    EXPECT_TRUE(verifySignature("program", signature, key.publicKey()));
    EXPECT_FALSE(verifySignature("program", signature, other.publicKey()));
    EXPECT_FALSE(verifySignature("programX", signature, key.publicKey()));
    EXPECT_FALSE(verifySignature("program", "", key.publicKey()));
    EXPECT_FALSE(verifySignature("program", "abc", key.publicKey()));
    {
        ScopedEnv env("TELLARO_UPDATE_PUBKEY", key.publicHex());
        EXPECT_EQ(updatePublicKey(), key.publicKey());
    }
    {
        ScopedEnv env("TELLARO_UPDATE_PUBKEY", "not hex");
        EXPECT_NE(updatePublicKey(), key.publicKey());  // falls back to the built-in release key
    }
    TempDir dir;
    writeFile(dir.file("f"), std::string(200000, 'f'));
    std::uint64_t size = 0;
    EXPECT_EQ(sha256File(dir.file("f"), &size), sha256(std::string(200000, 'f')));
    EXPECT_EQ(size, 200000u);
    // A missing file must give no digest at all. An empty file has a valid digest, so the two
    // cases have to stay distinguishable.
    EXPECT_FALSE(sha256File(dir.file("missing")));
}

TEST_F(UpdateCheck, FirstStartFetchesTheUpdaterButDoesNotRunIt) {
    publishRelease();
    EXPECT_EQ(updateCheckThread(), 0);
    EXPECT_FALSE(updaterLaunched);
    EXPECT_EQ(readFile(updaterPath()), release.updater);
    EXPECT_NE(
        std::filesystem::status(updaterPath()).permissions() & std::filesystem::perms::owner_exec,
        std::filesystem::perms::none);
    EXPECT_TRUE(savedManifest());
    EXPECT_EQ(host.hits("/update/tellaro"), 0) << "the new program waits for the next start";
    EXPECT_EQ(announcedMainVersion(), 216) << "the login view asks for the upgrade";
    // A launched updater would run as a process of its own and need a moment to write the marker.
    // Checking at once could pass even though it had been started.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(UpdateCheck, NewerMainVersionStagesTheProgramAndRunsTheUpdaterWithPidAndPath) {
    publishRelease();
    updateCheckThread();  // first start: fetch only
    EXPECT_FALSE(updaterLaunched);
    updateCheckThread();
    EXPECT_TRUE(updaterLaunched);
    EXPECT_EQ(readFile(stagedProgramPath()), release.main);
    ASSERT_TRUE(waitForFile(marker, 5s));
    // The updater gets one argument, the process id and the program's path joined by a plus sign,
    // as in "4711+/opt/app/tellaro". The UpdaterProgram tests hand the real updater the same form,
    // so both sides have to change together.
    EXPECT_EQ(readFile(marker),
              "updater " + std::to_string(::getpid()) + "+" + AppPaths::exePath + "\n");
    // One request over two checks: the first start did not ask for the program, and the second
    // fetched it once.
    EXPECT_EQ(host.hits("/update/tellaro"), 1);
}

TEST_F(UpdateCheck, EqualVersionStartsNothing) {
    release.main = scriptProgram(215, "main", marker);
    release.mainVersion = 215;
    publishRelease();
    updateCheckThread();
    // The second check is the one that counts here: the first only fetches the updater, so the
    // absence of a launch after it would prove nothing about equal versions.
    updateCheckThread();
    EXPECT_FALSE(updaterLaunched);
    EXPECT_EQ(host.hits("/update/PhoneUpdate.exe_"), 1);  // the updater is current
    EXPECT_EQ(host.hits("/update/tellaro"), 0);
    EXPECT_EQ(announcedMainVersion(), 0);
    EXPECT_FALSE(std::filesystem::exists(stagedProgramPath()));
}

TEST_F(UpdateCheck, AnUpdaterTheManifestDoesNotNameIsNeverRun) {
    const std::string planted = scriptProgram(215, "planted", marker);
    // A manifest signed by someone else: nothing it names is believed or fetched.
    KeyPair stranger;
    publish(host, release, stranger);
    writeFile(updaterPath(), planted);
    ::chmod(updaterPath().c_str(), 0755);
    updateCheckThread();
    EXPECT_FALSE(updaterLaunched);
    EXPECT_FALSE(savedManifest());
    EXPECT_EQ(host.hits("/update/tellaro"), 0);
    EXPECT_EQ(host.hits("/update/PhoneUpdate.exe_"), 0);
    EXPECT_EQ(announcedMainVersion(), 0);
    // Asks for the launch outright, since the check above never got that far. No verified manifest
    // is saved that could vouch for the file, so the call has to return false.
    EXPECT_FALSE(launchUpdater());
    EXPECT_FALSE(std::filesystem::exists(updaterPath())) << "deleted, never run";

    // With the genuine manifest, an updater put in its place is replaced before anything runs.
    publishRelease();
    updateCheckThread();
    // Overwrites the genuine updater that the check before it fetched. The next check has to
    // notice the difference from the manifest, fetch the file again and launch it, all in one go,
    // unlike a first start, which ends after the fetch.
    writeFile(updaterPath(), planted);
    updateCheckThread();
    EXPECT_TRUE(updaterLaunched);
    EXPECT_EQ(readFile(updaterPath()), release.updater);
    ASSERT_TRUE(waitForFile(marker, 5s));
    // rfind with position 0 can match only at the very start, so this tests for a prefix. The
    // planted script would have written "planted" there.
    EXPECT_EQ(readFile(marker).rfind("updater ", 0), 0u) << readFile(marker);
}

TEST_F(UpdateCheck, A404KeepsTheOlderVersionFile) {
    writeFile(versionFilePath(), "[version]\nmain=300\n");
    // The local file survives the failed request, but its 300 is not announced, because there is
    // no verified manifest to confirm it.
    updateCheckThread();  // nothing served at all
    EXPECT_EQ(readFile(versionFilePath()), "[version]\nmain=300\n");
    EXPECT_FALSE(updaterLaunched);
    EXPECT_EQ(announcedMainVersion(), 0) << "no manifest agrees";
}

TEST_F(UpdateCheck, VersionIniIsBelievedOnlyWhereTheManifestAgrees) {
    installUpdater();
    // An announced value of 0 means no upgrade is offered, and then there must be neither a launch
    // nor a request for the program. In the third row version.ini says 215 while the manifest
    // already says 216, so the program waits until both agree.
    struct Case {
        const char* name;
        std::string versionIni;
        long manifestMain;
        long announced;
    } cases[] = {
        {"both say 216", versionIni(216, 215), 216, 216},
        {"version.ini claims more than the manifest", versionIni(216, 215), 215, 0},
        {"the build is up before version.ini", versionIni(215, 215), 216, 0},
        {"version.ini's updater number differs", versionIni(216, 300), 216, 0},
        {"version.ini without numbers", "[version]\n", 216, 0},
    };
    for (const Case& c : cases) {
        release.mainVersion = c.manifestMain;
        release.main = scriptProgram(c.manifestMain, "main", marker);
        publishRelease();
        // Has to follow publishRelease, which puts up a version.ini matching the release and would
        // overwrite the one under test.
        host.serve("/update/version.ini", c.versionIni);
        // The host counts requests over the whole test, so each case compares with the count at
        // its own start.
        const int before = host.hits("/update/tellaro");
        updateCheckThread();
        EXPECT_EQ(announcedMainVersion(), c.announced) << c.name;
        EXPECT_EQ(updaterLaunched.load(), c.announced != 0) << c.name;
        EXPECT_EQ(host.hits("/update/tellaro") - before, c.announced != 0 ? 1 : 0) << c.name;
        // The check's results would carry over into the next case, so the flag and the staged file
        // are cleared by hand.
        updaterLaunched = false;
        ::unlink(stagedProgramPath().c_str());
    }
}

TEST_F(UpdateCheck, AnUndeliverableReleaseIsRememberedUntilTheManifestChanges) {
    installUpdater();
    // The manifest announces a program the host does not have: a different file under its name.
    publishRelease();
    // The impostor carries the same version, 216, so the version number cannot give it away; its
    // content does not match what the manifest records.
    host.serve("/update/tellaro", scriptProgram(216, "impostor", marker));
    updateCheckThread();
    EXPECT_FALSE(updaterLaunched);
    EXPECT_FALSE(std::filesystem::exists(stagedProgramPath()));
    auto v = savedManifest();
    ASSERT_TRUE(v);
    EXPECT_TRUE(deliveryRemembered(FileRole::Main, 216, v->digest)) << "a wrong file: at once";
    EXPECT_EQ(announcedMainVersion(), 0) << "the login view does not ask for it either";
    updateCheckThread();
    EXPECT_EQ(host.hits("/update/tellaro"), 1) << "not asked again";

    // Missing on the host: counted, remembered at the second failure.
    release.main = scriptProgram(216, "main again", marker);
    // The changed content gives the manifest a new digest. Failures are remembered by role,
    // version and manifest digest, so the memory of the impostor does not apply here although the
    // version is still 216.
    publishRelease();
    host.remove("/update/tellaro");
    updateCheckThread();
    EXPECT_EQ(announcedMainVersion(), 216) << "one failure may be the network";
    updateCheckThread();
    EXPECT_EQ(announcedMainVersion(), 0);
    updateCheckThread();
    // One request for the impostor and two for the missing file make three. The third check in
    // this round adds none, because the failure is remembered by then.
    EXPECT_EQ(host.hits("/update/tellaro"), 3);

    // A new manifest is a new chance.
    release.main = scriptProgram(216, "main fixed", marker);
    publishRelease();
    updateCheckThread();
    EXPECT_TRUE(updaterLaunched);
    EXPECT_EQ(readFile(stagedProgramPath()), release.main);
}

TEST_F(UpdateCheck, ARotatedKeyIsAdoptedAndTheOldOneNoLongerAccepted) {
    installUpdater();
    KeyPair next;
    release.rotations = {key.rotateTo(next)};
    // Equal to the running version, so this check can adopt the new key without launching
    // anything, and the launch expected further down can only come from the 216 release.
    release.mainVersion = 215;
    release.main = scriptProgram(215, "main", marker);
    publish(host, release, next);
    updateCheckThread();
    ASSERT_TRUE(savedManifest()) << "verified through the rotation";
    EXPECT_EQ(trustedUpdateKey(), next.publicKey());
    // The old key signs a newer release: no longer believed.
    release.rotations.clear();
    release.mainVersion = 216;
    release.main = scriptProgram(216, "main", marker);
    // The old key signs a manifest without rotations. Trust has already moved to the next key, so
    // the configured key is no longer enough by itself.
    publish(host, release, key);
    updateCheckThread();
    EXPECT_FALSE(updaterLaunched);
    EXPECT_EQ(savedManifest()->manifest.main, 215) << "the last verified one stays";
    // The new key signs it: believed.
    publish(host, release, next);
    updateCheckThread();
    EXPECT_TRUE(updaterLaunched);
    // Another configured key starts afresh: the rotation belonged to the old one.
    KeyPair other;
    ScopedEnv env("TELLARO_UPDATE_PUBKEY", other.publicHex());
    EXPECT_EQ(trustedUpdateKey(), other.publicKey());
}

TEST_F(UpdateCheck, TheSmallFilesTogetherEndWithinTheCheckBound) {
    installUpdater();
    // The pauses of 300 ms stay well below the 2000 ms stall limit, so the host never counts as
    // stalled and only the limits on total time can end these downloads.
    for (const char* path : {"/update/version.ini", "/update/manifest.json"})
        host.on(path, Answer::trickle(std::string(4000, ' '), 300ms));
    const auto start = std::chrono::steady_clock::now();
    updateCheckThread();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("check against a trickling host: %lld ms (bound %lld ms)\n",
                static_cast<long long>(ms),
                static_cast<long long>(updateLimits().checkBound.count()));
    // Allows three times the bound, 9000 ms for a bound of 3000 ms, so a slow machine does not
    // fail the test while an unbounded wait still does.
    EXPECT_LT(ms, 3 * updateLimits().checkBound.count());
    EXPECT_FALSE(updaterLaunched);
    EXPECT_FALSE(std::filesystem::exists(versionFilePath()));
}

// A host whose connection is never made within version.ini's time (its listener's queue is full,
// as a name server that does not answer leaves it too): not reachable, so the manifest is not
// asked for and waited on as long again.
TEST_F(UpdateCheck, AHostNeverConnectedIsAskedForNothingElse) {
    installUpdater();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    socklen_t len = sizeof at;
    // The port is still zero, so the system picks a free one, and getsockname below reads it back
    // into the same address for the fillers and the endpoint.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    // The queue's one place taken: later connections wait for an answer that never comes.
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, so connect returns at once. A blocking one would hold up the test itself
        // as soon as the queue is full.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&at), sizeof at);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(100ms);
    AppEndpoints::updatePort = ntohs(at.sin_port);
    // The connect limit is longer than the small file's, so version.ini ends on its own 1000 ms
    // while still connecting. The 20000 ms for the whole check leave ample time for the manifest,
    // so if it is not asked for, running out of time is not the cause.
    UpdateLimits limits = updateLimits();
    limits.connect = 10000ms;
    limits.smallFile = 1000ms;
    limits.checkBound = 20000ms;
    setUpdateLimits(limits);
    ::testing::internal::CaptureStderr();
    updateCheckThread();
    const std::string said = ::testing::internal::GetCapturedStderr();
    for (int f : fillers) ::close(f);
    ::close(listener);
    // The log is the evidence here, since this listener counts no requests: version.ini must have
    // hit its time limit, and no line about the manifest may follow.
    EXPECT_NE(said.find("version.ini: time limit reached"), std::string::npos) << said;
    EXPECT_EQ(said.find("manifest:"), std::string::npos) << said;
    EXPECT_FALSE(updaterLaunched);
}

TEST_F(UpdateCheck, TheLoginViewsUpgradeStartsTheUpdaterAndACancelLeavesNothing) {
    publishRelease();
    updateCheckThread();  // first start: the updater arrives, the login view will ask
    ASSERT_EQ(announcedMainVersion(), 216);
    // Cancelled while the program trickles in: nothing staged, nothing remembered.
    host.on("/update/tellaro", Answer::trickle(release.main, 200ms));
    std::stop_source stop;
    std::thread canceller([&] {
        // upgradeNow blocks its caller until it is done, so the stop request has to come from a
        // second thread while the download is running.
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
    });
    EXPECT_EQ(upgradeNow(nullptr, stop.get_token()), UpgradeResult::Cancelled);
    canceller.join();
    EXPECT_FALSE(std::filesystem::exists(stagedProgramPath()));
    EXPECT_EQ(announcedMainVersion(), 216) << "a cancel is not the host's failure";
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(marker));

    host.serve("/update/tellaro", release.main);
    std::string why;
    // The default stop token can never be triggered, so this call runs to its end. It also shows
    // that the cancelled attempt left nothing behind that stops a retry.
    EXPECT_EQ(upgradeNow(nullptr, {}, &why), UpgradeResult::Started) << why;
    EXPECT_EQ(readFile(stagedProgramPath()), release.main);
    ASSERT_TRUE(waitForFile(marker, 5s));
    EXPECT_EQ(readFile(marker).rfind("updater ", 0), 0u);
}

namespace {

// The real updater in a data folder of its own, with the manifest and the staged program the
// softphone would have left there, and a program installed in another folder.
class UpdaterProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dataDir);
        std::filesystem::create_directories(appDir);
        std::filesystem::copy_file(PHONEUPDATE_PATH, dataDir + "/PhoneUpdate");
        // The manifest describes the very bytes that were copied into the data folder, so the
        // updater that runs is the one the manifest names.
        release.updater = readFile(PHONEUPDATE_PATH);
        release.updaterVersion = 215;
        release.main = program(216, "new");
        release.mainVersion = 216;
        writeFile(exe, program(215, "old"));
        ::chmod(exe.c_str(), 0755);
    }
    // A shell script with the version stamp in a comment line, so the file carries a version and
    // can still be run. It appends its tag and the failure flag to the marker: "old" with the flag
    // at 1 gives "old 1", and with an empty flag the space after the tag remains, as in "new ".
    std::string program(long version, const std::string& tag) {
        return "#!/bin/sh\n# " + versionStamp(version) + "\necho " + tag +
               " \"$TELLARO_UPDATE_FAILED\" >> '" + marker + "'\n";
    }
    // The staged content is passed separately from the release, so a test can stage something the
    // signed manifest does not describe.
    void leaveForTheUpdater(const Release& r, const std::string& staged) {
        const std::string text = formatManifest(r.manifest());
        writeFile(dataDir + "/manifest.json", text);
        writeFile(dataDir + "/manifest.json.sig", key.sign(text));
        writeFile(dataDir + "/tellaro.staged", staged);
    }
    // Returns once the updater itself has ended. The program it starts may still be running then,
    // so callers wait for the marker before reading it. An exit code of 127 means the updater
    // could not be executed.
    int runUpdater(const std::string& arg) {
        pid_t pid = ::fork();
        if (pid == 0) {
            const std::string updater = dataDir + "/PhoneUpdate";
            ::execl(updater.c_str(), updater.c_str(), arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    }
    // A process that has already ended: its id is free.
    static pid_t endedProcess() {
        // The waitpid matters: until the child is collected it remains as a zombie and its id
        // still counts as in use, so an updater waiting for that process could wait in vain.
        pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        return gone;
    }

    TempDir dir;
    std::string dataDir = dir.file("data");
    std::string appDir = dir.file("app");
    std::string exe = appDir + "/tellaro";
    std::string marker = dir.file("started");
    KeyPair key;
    Release release;
    ScopedEnv keyEnv{"TELLARO_UPDATE_PUBKEY", key.publicHex()};
    ScopedEnv noFailFlag{"TELLARO_UPDATE_FAILED", ""};
};

}  // namespace

TEST_F(UpdaterProgram, InstallsOnlyTheCheckedNewerProgramAndStartsIt) {
    const std::string arg = std::to_string(endedProcess()) + "+" + exe;
    const std::string old = readFile(exe);
    // Each copy differs from the good release in one respect. The fenced one offers 216, which is
    // newer than the installed 215, but its minimum of 216 excludes the installed version.
    Release older = release, equal = release, fenced = release;
    older.main = program(214, "older");
    older.mainVersion = 214;
    equal.main = program(215, "same");
    equal.mainVersion = 215;
    fenced.minVersion = 216;  // may only replace 216 and newer
    struct Case {
        const char* name;
        Release manifest;
        std::string staged;
    } refused[] = {
        {"nothing staged", release, ""},
        {"staged file differs from the manifest's", release, program(216, "other")},
        {"an older release", older, older.main},
        {"the same version again", equal, equal.main},
        {"the installed one is below the manifest's minimum", fenced, fenced.main},
    };
    for (const Case& c : refused) {
        // The programs append to the marker, so a line from the case before would both end the
        // wait too early and spoil the comparison.
        std::filesystem::remove(marker);
        leaveForTheUpdater(c.manifest, c.staged);
        // leaveForTheUpdater has written an empty file in this case, and the case is about there
        // being no file.
        if (c.staged.empty()) std::filesystem::remove(dataDir + "/tellaro.staged");
        // A refusal also ends with 0, because the updater did its job by starting the old program
        // again. The outcome shows only in the marker and the files.
        EXPECT_EQ(runUpdater(arg), 0) << c.name;
        ASSERT_TRUE(waitForFile(marker, 5s)) << c.name;
        EXPECT_EQ(readFile(marker), "old 1\n") << c.name << ": the old program, told it failed";
        EXPECT_EQ(readFile(exe), old) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dataDir + "/tellaro.staged")) << c.name;
        // Points this process at the updater's data folder, so that savedManifest and
        // deliveryRemembered read what the updater left there.
        AppPaths::dataDir = dataDir;
        auto v = savedManifest();
        ASSERT_TRUE(v) << c.name;
        EXPECT_TRUE(deliveryRemembered(FileRole::Main, c.manifest.mainVersion, v->digest))
            << c.name << ": not offered again";
    }
    for (const auto& e : std::filesystem::directory_iterator(appDir))
        EXPECT_EQ(e.path().filename(), "tellaro") << "nothing left beside the program";

    // The checked newer program: replaced and started without the failure flag.
    std::filesystem::remove(marker);
    leaveForTheUpdater(release, release.main);
    EXPECT_EQ(runUpdater(arg), 0);
    ASSERT_TRUE(waitForFile(marker, 5s));
    EXPECT_EQ(readFile(marker), "new \n");
    EXPECT_EQ(readFile(exe), release.main);
    EXPECT_NE(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/tellaro.staged"));
    for (const auto& e : std::filesystem::directory_iterator(appDir))
        EXPECT_EQ(e.path().filename(), "tellaro") << "no copy or backup left behind";
    // The refused cases each left a remembered failure, and a successful install has to clear it.
    EXPECT_EQ(ConfigStore(dataDir + "/update.ini").readString("undelivered", "manifest"), "");
}

// A program the package manager installed stays the package manager's: the updater changes
// nothing and starts the program with the word for it ("package"), whatever path dpkg knows it by.
TEST_F(UpdaterProgram, AProgramADebianPackageInstalledIsLeftToThePackageManager) {
    const std::string admin = dir.file("dpkg");
    std::filesystem::create_directories(admin + "/info");
    // The link makes app/tellaro and linked/tellaro two paths to the same file.
    std::filesystem::create_directory_symlink(appDir, dir.file("linked"));
    // Neither this list nor the format file names the program, so the lookup has to get past both
    // without taking either for a match.
    writeFile(admin + "/info/other.list", "/.\n/usr\n/usr/bin/other\n");
    writeFile(admin + "/info/format", "1\n");
    // The updater is forked from this process and inherits the variable, so it looks into this
    // folder instead of the system's package database.
    ScopedEnv dpkg("DPKG_ADMINDIR", admin);
    const std::string old = readFile(exe);
    const struct {
        const char* listed;  // how the package's file list names the program
        std::string path;
    } cases[] = {
        {"the program's own path", exe},
        {"the path behind a link", dir.file("linked/tellaro")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        writeFile(admin + "/info/tellaro:amd64.list",
                  "/.\n/usr\n/usr/bin\n" + std::filesystem::path(c.path).string() + "\n");
        std::filesystem::remove(marker);
        leaveForTheUpdater(release, release.main);
        // The argument uses the linked path in both cases. In the first, the package lists the
        // real path, so comparing the two as plain text would miss the match.
        const std::string arg = std::to_string(endedProcess()) + "+" + dir.file("linked/tellaro");
        EXPECT_EQ(runUpdater(arg), 0);
        ASSERT_TRUE(waitForFile(marker, 5s));
        EXPECT_EQ(readFile(marker), "old package\n") << "the old program, told why";
        EXPECT_EQ(readFile(exe), old) << "nothing replaced";
        EXPECT_FALSE(std::filesystem::exists(dataDir + "/tellaro.staged"));
        AppPaths::dataDir = dataDir;
        auto v = savedManifest();
        ASSERT_TRUE(v);
        EXPECT_TRUE(deliveryRemembered(FileRole::Main, release.mainVersion, v->digest))
            << "not offered again";
        for (const auto& e : std::filesystem::directory_iterator(appDir))
            EXPECT_EQ(e.path().filename(), "tellaro") << "nothing written beside the program";
    }
    // Not listed by any package: installed as usual.
    std::filesystem::remove(admin + "/info/tellaro:amd64.list");
    std::filesystem::remove(marker);
    // The cases above recorded this same release as undelivered, so the record is cleared before
    // the normal install is tried.
    forgetDeliveryFailures();
    leaveForTheUpdater(release, release.main);
    EXPECT_EQ(runUpdater(std::to_string(endedProcess()) + "+" + exe), 0);
    ASSERT_TRUE(waitForFile(marker, 5s));
    EXPECT_EQ(readFile(marker), "new \n");
}

// Exit code 2 is kept apart from the 0 of a refused release. The three arguments lack the plus
// sign, an absolute path and the process id in turn.
TEST_F(UpdaterProgram, RefusesBadArguments) {
    EXPECT_EQ(runUpdater("garbage"), 2);
    EXPECT_EQ(runUpdater("12+relative/path"), 2);
    EXPECT_EQ(runUpdater("+/abs/path"), 2);
}
