/*
 * Checks the helpers that look up hosts, read version stamps out of binaries and work with
 * folders, numbers and adapters, against real files in temporary folders. The stamp that the macro
 * puts into this executable is what the first version check reads back, so the two numbers have to
 * change together. The subfolder checks measure growth from a starting size, because that list is
 * shared by the whole process and outlives a call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestUtil.h"
#include "platform/Desktop.h"
#include "platform/VersionStamp.h"
#include "system/SystemProbes.h"

using namespace tellaro;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;

TELLARO_VERSION_STAMP(0, 0, 0, 215)

TEST(SystemProbes, ResolveHost) {
    EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(ResolveHost("localhost"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), "no-such-host.invalid");
    EXPECT_EQ(ResolveHost(""), "");
}

TEST(SystemProbes, FileVersionDigitsReadsTheStamp) {
    EXPECT_EQ(fileVersionDigits(desktop::executablePath()), "000215");
    TempDir dir;
    // Joined at run time: the first check scans this very executable, and neither literal alone is
    // a full marker there.
    const std::string marker = std::string("@@TELLARO-FILE-") + "VERSION@@";
    writeFile(dir.file("a.bin"), std::string(100000, 'x') + marker + "1.2.3.4@@" + "tail");
    EXPECT_EQ(fileVersionDigits(dir.file("a.bin")), "1234");
    // A stamp that straddles the scanner's read blocks is still found.
    writeFile(dir.file("b.bin"), std::string(65536 - 10, 'x') + marker + "0.0.0.216@@");
    // The 24-byte marker starts at byte 65526, so ten bytes of it lie before the 65536 boundary.
    EXPECT_EQ(fileVersionDigits(dir.file("b.bin")), "000216");
    writeFile(dir.file("plain.txt"), "no version here");
    EXPECT_EQ(fileVersionDigits(dir.file("plain.txt")), "");
    EXPECT_EQ(fileVersionDigits(dir.file("missing")), "");
    EXPECT_EQ(toLong(fileVersionDigits(dir.file("missing"))), 0);
}

TEST(SystemProbes, FilesAndFolders) {
    TempDir dir;
    EXPECT_FALSE(fileExists(dir.file("x")));
    EXPECT_TRUE(createDirectory(dir.file("x")));
    EXPECT_TRUE(createDirectory(dir.file("x")));  // an existing folder is fine
    EXPECT_TRUE(fileExists(dir.file("x")));
    writeFile(dir.file("f"), "");
    EXPECT_FALSE(createDirectory(dir.file("f")));  // a file of that name is not a folder
    EXPECT_FALSE(createDirectory(dir.file("no/such/parent")));
}

TEST(SystemProbes, ListSubdirectoriesTakesPlainFoldersOnlyAndAppends) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("1001"));
    std::filesystem::create_directory(dir.file(".1002"));  // hidden
    writeFile(dir.file("1003.txt"), "");
    std::filesystem::create_directory(dir.file("1004"));
    ::chmod(dir.file("1004").c_str(), 0500);  // read-only
    // A link does not count, although its target is a folder that does.
    std::filesystem::create_directory_symlink(dir.file("1001"), dir.file("1005"));
    size_t before = subdirectoryList().size();
    EXPECT_EQ(listSubdirectories(dir.path() + "/"), 1);
    auto list = subdirectoryList();
    ASSERT_EQ(list.size(), before + 1);
    EXPECT_EQ(list.back(), "1001");
    EXPECT_EQ(listSubdirectories(dir.path()), 1);  // the list is never cleared: it grows
    EXPECT_EQ(subdirectoryList().size(), before + 2);
    EXPECT_EQ(listSubdirectories(""), 0);
}

TEST(SystemProbes, NumbersAndAdapters) {
    EXPECT_EQ(intToString(-42), "-42");
    EXPECT_EQ(toLong("215abc"), 215);
    MacAddress table[kMaxAdapters] = {};
    int n = getMacAddresses(table);
    EXPECT_GE(n, 0);
    EXPECT_TRUE(isNetworkAlive("127.0.0.1"));
}
