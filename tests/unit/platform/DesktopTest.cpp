/*
 * Checks how the desktop functions find the documents folder, keep the autostart entry and name
 * the running program. The first two are steered through environment variables that point into a
 * temporary folder, so the user's real settings stay untouched. Within a test the steps build on
 * each other, since each call meets the files left by the one before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestUtil.h"
#include "platform/Desktop.h"

using namespace tellaro;
using tellaro::testing::readFile;
using tellaro::testing::ScopedEnv;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;

TEST(Desktop, DocumentsFolderComesFromUserDirsOrDefaultsAndIsCreated) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    // Set even though it equals the usual default, because a value from the tester's own
    // environment would lead the lookup elsewhere.
    ScopedEnv x("XDG_CONFIG_HOME", home.path() + "/.config");
    EXPECT_EQ(desktop::documentsDir(), home.path() + "/Documents");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/Documents"));

    std::filesystem::create_directories(home.path() + "/.config");
    // The file now overrides the default, and the $HOME inside the quoted value has to be
    // expanded.
    writeFile(home.path() + "/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(desktop::documentsDir(), home.path() + "/Dokumente");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/Dokumente"));

    // A documents folder set to the home folder itself means "not set".
    writeFile(home.path() + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(desktop::documentsDir(), home.path() + "/Documents");
}

TEST(Desktop, AutostartEntryIsWrittenAndRemoved) {
    TempDir home;
    ScopedEnv x("XDG_CONFIG_HOME", home.path());
    std::string entry = home.path() + "/autostart/Tellaro.desktop";
    EXPECT_TRUE(desktop::setAutostart(false, "/opt/tellaro/bin/tellaro"));  // nothing to remove
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(desktop::setAutostart(true, "/opt/tellaro/bin/tellaro"));
    std::string text = readFile(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/opt/tellaro/bin/tellaro\n"), std::string::npos);
    // An older entry readable by others is replaced by one that is not.
    ASSERT_EQ(::chmod(entry.c_str(), 0644), 0);
    // The path has a space, so the Exec value must be quoted; the plain path above must stay
    // unquoted.
    EXPECT_TRUE(desktop::setAutostart(true, "/home/a b/tellaro"));
    EXPECT_NE(readFile(entry).find("\nExec=\"/home/a b/tellaro\"\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, so this demands
    // exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() + "/autostart"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file stays behind";
    EXPECT_TRUE(desktop::setAutostart(false, "/opt/tellaro/bin/tellaro"));
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Desktop, ExecutablePathIsThisProgram) {
    std::string exe = desktop::executablePath();
    EXPECT_EQ(exe.front(), '/');
    // The path must name the running test binary, so renaming that target breaks this check.
    EXPECT_NE(exe.find("platform_tests"), std::string::npos);
}
