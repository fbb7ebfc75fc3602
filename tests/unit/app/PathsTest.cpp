/*
 * Checks the folders, settings and autostart entry that the program keeps under the user's home.
 * Each test gets a home of its own through the environment, and initPaths() then fills the global
 * paths that the later checks read. Those globals outlive a test, so each one calls initPaths()
 * after its home is in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestUtil.h"
#include "core/ConfigStore.h"
#include "platform/Desktop.h"
#include "platform/VersionStamp.h"

using namespace tellaro;
using tellaro::testing::readFile;
using tellaro::testing::ScopedEnv;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;

// The parts written one after another give the "000215" that the tests expect as main_version.
TELLARO_VERSION_STAMP(0, 0, 0, 215)

namespace {
// The order of the members matters: home must exist before the two initialisers below it ask for
// its path.
struct FreshHome {
    TempDir home;
    ScopedEnv h{"HOME", home.path()};
    ScopedEnv x{"XDG_CONFIG_HOME", home.path() + "/.config"};
};
}  // namespace

TEST(Paths, FirstStartCreatesFoldersAndExactlyTheThreeKeys) {
    FreshHome fresh;
    initPaths();
    std::string data = fresh.home.path() + "/Documents/My Phone";
    EXPECT_EQ(AppPaths::dataDir, data);
    EXPECT_EQ(AppPaths::configPath, data + "/Phone.cfg");
    EXPECT_EQ(AppPaths::usersDir, data + "/Users/");
    EXPECT_TRUE(std::filesystem::is_directory(data + "/Users"));
    EXPECT_EQ(AppPaths::exePath, desktop::executablePath());
    // Compares the whole file, so an extra key or another order fails too.
    EXPECT_EQ(readFile(AppPaths::configPath),
              "[application]\nmain_version=000215\nfirst_open=0\nsource=official\n");
}

TEST(Paths, LaterStartsRewriteTheVersionButKeepTheOtherKeys) {
    FreshHome fresh;
    std::string data = fresh.home.path() + "/Documents/My Phone";
    std::filesystem::create_directories(data);
    writeFile(data + "/Phone.cfg",
              "[application]\nmain_version=000100\nfirst_open=5\nsource=partner\n");
    initPaths();
    EXPECT_EQ(AppConfig.readString("application", "main_version"), "000215");
    EXPECT_EQ(AppConfig.readString("application", "first_open"), "5");
    EXPECT_EQ(AppConfig.readString("application", "source"), "partner");
    // Once last_update is set, the first-run block is skipped altogether.
    AppConfig.writeString("application", "last_update", "x");
    // Differs from the stamp's 000215, so finding it unchanged shows that no rewrite took place.
    AppConfig.writeString("application", "main_version", "000001");
    initPaths();
    EXPECT_EQ(AppConfig.readString("application", "main_version"), "000001");
}

TEST(Paths, AccountFolderOnlyForSafeNames) {
    FreshHome fresh;
    initPaths();
    // Cleared so that a path left by an earlier test can't satisfy the check below.
    AppPaths::userInfoPath = "";
    setUpAccountFolder("1001");
    EXPECT_EQ(AppPaths::userInfoPath.get(), AppPaths::usersDir + "1001/Info.ini");
    EXPECT_TRUE(std::filesystem::is_directory(AppPaths::usersDir + "1001"));
    EXPECT_EQ(AppConfig.readString("application", "last_user"), "1001");
    for (const char* bad : {"", ".", "..", "../evil", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isSafeAccountName(bad));
        EXPECT_EQ(accountInfoPath(bad), "");
        setUpAccountFolder(bad);
        // A refused name leaves the previous account's path in place; it does not clear it.
        EXPECT_EQ(AppPaths::userInfoPath.get(), AppPaths::usersDir + "1001/Info.ini");
    }
    // The explicit length keeps the NUL inside the name; as a plain literal it would end after "a"
    // and be a valid name.
    EXPECT_FALSE(isSafeAccountName(std::string_view("a\0b", 3)));
    // Seen from the Users folder, "../evil" would have landed here.
    EXPECT_FALSE(std::filesystem::exists(AppPaths::dataDir + "/evil"));
    EXPECT_EQ(accountInfoPath("user@example.com"),
              AppPaths::usersDir + "user@example.com/Info.ini");
}

TEST(Paths, SetAutorunWritesTheDesktopEntry) {
    FreshHome fresh;
    initPaths();
    EXPECT_TRUE(setAutorun(true));
    std::string entry = readFile(fresh.home.path() + "/.config/autostart/Tellaro.desktop");
    // The newline in the search pins the end of the line, so an added argument would fail.
    EXPECT_NE(entry.find("Exec=" + AppPaths::exePath + "\n"), std::string::npos);
    EXPECT_TRUE(setAutorun(false));
    EXPECT_FALSE(std::filesystem::exists(fresh.home.path() + "/.config/autostart/Tellaro.desktop"));
}
