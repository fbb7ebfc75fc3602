/*
 * Checks reading and writing of files made of [section] headers and key=value lines, each test in
 * a temporary folder of its own. The reading test looks up values as text and as numbers. The
 * writing tests compare the whole file, its mode and its inode, since a change is expected to put
 * a complete new file in place of the old one. The last tests make a write fail or kill the
 * writer, then check that what is left on disk is a complete version.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "TestUtil.h"
#include "platform/Profile.h"

using namespace tellaro;
using tellaro::testing::readFile;
using tellaro::testing::TempDir;
using tellaro::testing::writeFile;

TEST(Profile, ReadsAsTheProgramExpects) {
    TempDir dir;
    std::string path = dir.file("Phone.cfg");
    // The lines end in CRLF and Last_User has spaces around its value, so the exact matches below
    // also show that both are stripped.
    writeFile(path,
              "[Application]\r\n"
              "Last_User = 1001 \r\n"
              "source=official\r\n"
              "empty=\r\n"
              "one=1\r\n"
              "zero=0\r\n"
              "two=2\r\n"
              "minus=-1\r\n"
              "letters=abc\r\n"
              "mixed=12ab\r\n"
              "long=" +
                  std::string(300, 'x') +
                  "\r\n"
                  "[normal_config]\r\n"
                  "recent_count=7\r\n");
    // Every row is read both as text and as a number. The number is unsigned, so -1 wraps to 2^32
    // - 1 = 4294967295; parsing stops at the first character that is no digit, so 12ab gives 12
    // and abc gives 0.
    struct Case {
        const char* section;
        const char* key;
        std::string text;
        std::uint32_t number;
    } cases[] = {
        {"application", "last_user", "1001",
         1001},  // sections and keys ignore case, values trimmed
        {"APPLICATION", "SOURCE", "official", 0},
        {"application", "empty", "", 0},
        {"application", "one", "1", 1},
        {"application", "zero", "0", 0},
        {"application", "two", "2", 2},
        {"application", "minus", "-1", 4294967295u},
        {"application", "letters", "abc", 0},
        {"application", "mixed", "12ab", 12},
        {"application", "long", std::string(255, 'x'), 0},  // cut at 255 bytes
        {"application", "missing", "", 0},
        {"normal_config", "recent_count", "7", 7},
        {"nosection", "one", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(profile::readString(path, c.section, c.key), c.text);
        EXPECT_EQ(profile::readInt(path, c.section, c.key), c.number);
    }
    // A missing file reads like a missing key. Callers cannot tell either from a stored empty
    // value or a stored 0.
    EXPECT_EQ(profile::readString(dir.file("absent.ini"), "a", "b"), "");
    EXPECT_EQ(profile::readInt(dir.file("absent.ini"), "a", "b"), 0u);
}

TEST(Profile, WritesCreateFileAndSectionAndReplaceValues) {
    TempDir dir;
    std::string path = dir.file("sub.ini");
    // The file does not exist yet; this first write creates it together with the section.
    EXPECT_TRUE(profile::writeString(path, "user", "save_password", "1"));
    EXPECT_TRUE(profile::writeString(path, "user", "account", "张三"));
    EXPECT_TRUE(profile::writeString(path, "recent_list", "recent1",
                                     "加入通讯录|800|12-31 23:05|00:01:05"));
    EXPECT_TRUE(profile::writeString(path, "USER", "Save_Password", "0"));  // replaces, any case
    EXPECT_EQ(profile::readString(path, "user", "save_password"), "0");
    EXPECT_EQ(profile::readString(path, "user", "account"), "张三");
    EXPECT_EQ(profile::readString(path, "recent_list", "recent1"),
              "加入通讯录|800|12-31 23:05|00:01:05");
    // New keys go into their own section, not at the end of the file.
    EXPECT_TRUE(profile::writeString(path, "user", "password", "x=y"));
    // password lands after account although [recent_list] already follows. Replacing through
    // "USER" and "Save_Password" kept the spelling first written, and x=y is stored without
    // quoting.
    EXPECT_EQ(readFile(path),
              "[user]\nsave_password=0\naccount=张三\npassword=x=y\n"
              "[recent_list]\nrecent1=加入通讯录|800|12-31 23:05|00:01:05\n");
    // A line break in a value cannot break the file's lines.
    EXPECT_TRUE(profile::writeString(path, "user", "account", "a\nb=c"));
    // The line break turns into one space. Kept as it was, it would have started a line "b=c" and
    // so added a key b, which the next check rules out.
    EXPECT_EQ(profile::readString(path, "user", "account"), "a b=c");
    EXPECT_EQ(profile::readString(path, "user", "b"), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds account data
}

// A file that an older version, the user or a copy left readable by others holds the remembered
// password after the next write: every write path leaves 0600, whatever the mode was.
TEST(Profile, EveryWriteLeavesTheFile0600WhateverItHadBefore) {
    TempDir dir;
    // The lambdas capture nothing, so they convert to plain function pointers; the path has to
    // come in as an argument.
    struct Write {
        const char* name;
        bool (*run)(const std::string& path);
        const char* expected;
    };
    const Write writes[] = {
        {"writeString",
         [](const std::string& p) { return profile::writeString(p, "user", "password", "x"); },
         "[user]\nsave_password=1\npassword=x\n[recent_list]\nrecent_count=0\n"},
        {"update",
         [](const std::string& p) {
             // Both changes are made on the text in memory and reach the file as one write.
             return profile::update(p, [](profile::ProfileText& t) {
                 t.writeString("user", "password", "y");
                 t.writeString("recent_list", "recent_count", "1");
             });
         },
         "[user]\nsave_password=1\npassword=y\n[recent_list]\nrecent_count=1\n"},
        {"deleteSection",
         [](const std::string& p) { return profile::deleteSection(p, "recent_list"); },
         "[user]\nsave_password=1\n"},
    };
    // 0400 denies writing even to the owner, so a write must not depend on the old file's write
    // permission. The trace prints the mode in decimal: 0644 appears as 420.
    for (mode_t before : {0644, 0666, 0604, 0640, 0755, 0400, 0600}) {
        for (const Write& w : writes) {
            SCOPED_TRACE(std::string(w.name) + " over mode " + std::to_string(before));
            const std::string path = dir.file("Info.ini");
            writeFile(path, "[user]\nsave_password=1\n[recent_list]\nrecent_count=0\n");
            // Set with chmod because the mode of a newly created file also depends on the umask.
            ASSERT_EQ(::chmod(path.c_str(), before), 0);
            EXPECT_TRUE(w.run(path));
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of those may
            // be left either.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(readFile(path), w.expected) << "the content is what was written";
            ::unlink(path.c_str());
        }
    }
    // Nothing but the file is left behind (no temporary file of any write).
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Writing what the file holds already does not replace it: the program writes the same values
// at every start and sign-in, and each replacement is two fsyncs. A loose mode is still fixed.
TEST(Profile, AWriteThatChangesNothingLeavesTheFileAlone) {
    TempDir dir;
    struct Case {
        const char* name;
        bool (*run)(const std::string& path);
        // Whether the path is expected to lead to another inode afterwards.
        bool replaced;
    };
    const Case cases[] = {
        {"the same value",
         [](const std::string& p) { return profile::writeString(p, "user", "account", "10001"); },
         false},
        {"the same value, another case of the key",
         [](const std::string& p) { return profile::writeString(p, "USER", "Account", "10001"); },
         false},
        {"an update of the same values",
         [](const std::string& p) {
             return profile::update(p, [](profile::ProfileText& t) {
                 t.writeString("user", "account", "10001");
                 t.writeString("recent_list", "recent_count", "0");
             });
         },
         false},
        {"a section that is not there",
         [](const std::string& p) { return profile::deleteSection(p, "audio_config"); }, false},
        {"another value",
         [](const std::string& p) { return profile::writeString(p, "user", "account", "10002"); },
         true},
        {"a new key",
         [](const std::string& p) { return profile::writeString(p, "user", "remember", "0"); },
         true},
    };
    const std::string content = "[user]\naccount=10001\n[recent_list]\nrecent_count=0\n";
    // With 0644 the unchanged cases must correct the mode on the same inode, without writing a new
    // file.
    for (mode_t before : {0600, 0644}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " over mode " + std::to_string(before));
            const std::string path = dir.file("Info.ini");
            writeFile(path, content);
            ASSERT_EQ(::chmod(path.c_str(), before), 0);
            struct stat old {};
            ASSERT_EQ(::stat(path.c_str(), &old), 0);
            EXPECT_TRUE(c.run(path));
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            // The old file still exists while its replacement is being written, so the two cannot
            // share an inode number. An equal number means that the file stayed in place.
            EXPECT_EQ(now.st_ino != old.st_ino, c.replaced) << "the file was replaced";
            if (!c.replaced) {
                EXPECT_EQ(readFile(path), content);
            }
            EXPECT_EQ(now.st_mode & 07777, 0600u);
            ::unlink(path.c_str());
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Profile, DeleteSectionRemovesOnlyThatSection) {
    TempDir dir;
    std::string path = dir.file("Info.ini");
    writeFile(
        path,
        "[user]\nsave_password=1\n[recent_list]\nrecent_count=2\nrecent1=a|1|t|d\n[other]\nk=v\n");
    // The name matches in any case, and the section goes from its header up to the next header.
    EXPECT_TRUE(profile::deleteSection(path, "RECENT_LIST"));
    EXPECT_EQ(readFile(path), "[user]\nsave_password=1\n[other]\nk=v\n");
    // Having nothing to delete counts as success, and so does a file that does not exist.
    EXPECT_TRUE(profile::deleteSection(path, "missing"));
    EXPECT_TRUE(profile::deleteSection(dir.file("absent.ini"), "user"));
}

TEST(Profile, AFailedWriteLeavesTheOldFileWhole) {
    if (::geteuid() == 0) {
        // Root ignores folder permissions; the kill test below covers the atomic replace.
        GTEST_SKIP() << "read-only folders do not stop root";
    }
    TempDir dir;
    // A folder inside the temporary one, so that only this one becomes read-only.
    std::string sub = dir.file("ro");
    ::mkdir(sub.c_str(), 0700);
    std::string path = sub + "/Phone.cfg";
    ASSERT_TRUE(profile::writeString(path, "application", "source", "official"));
    std::string before = readFile(path);
    ::chmod(sub.c_str(), 0500);
    // In a 0500 folder no file can be created or renamed, but Phone.cfg itself is still writable.
    // The failure expected here therefore shows that the write goes through a new file and does
    // not fall back to overwriting the old one.
    EXPECT_FALSE(profile::writeString(path, "application", "last_user", "1001"));
    ::chmod(sub.c_str(), 0700);
    EXPECT_EQ(readFile(path), before);
}

TEST(Profile, AProcessKilledWhileWritingLeavesTheOldOrTheNewFile) {
    TempDir dir;
    std::string path = dir.file("Info.ini");
    // The child never touches [user], so every complete version of the file begins with these two
    // lines.
    ASSERT_TRUE(profile::writeString(path, "user", "account", "1001"));
    std::string big(200, 'v');
    // A child writes large files over and over; we kill it at random moments and check that the
    // file is always one of the complete versions.
    for (int round = 0; round < 20; ++round) {
        // The wait before the kill grows from 2 ms in the first round to 2000 + 19 * 1500 = 30500
        // microseconds in the last, so the kills land at different points of the child's work.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot run on into the parent's checks; only
            // the kill ends it.
            for (int i = 0;; ++i) {
                // Fifty values of 200 bytes bring the file to over 10 kB before the section is
                // deleted and the growth starts again.
                for (int k = 0; k < 50; ++k)
                    profile::writeString(path, "recent_list", "recent" + std::to_string(k), big);
                profile::deleteSection(path, "recent_list");
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(pid, SIGKILL);
        // Waiting for the child makes sure it has ended before the file is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(profile::readString(path, "user", "account"), "1001");
        std::string content = readFile(path);
        // back() on an empty string is undefined, so an empty file has to end the test here.
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n') << "a half-written file";
        // rfind with position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(content.rfind("[user]\naccount=1001\n", 0), 0u);
    }
}

TEST(Profile, AFullDiskLeavesTheOldFileWhole) {
    // A file-size limit makes writes fail the way a full disk does, even for root.
    TempDir dir;
    std::string path = dir.file("Phone.cfg");
    ASSERT_TRUE(profile::writeString(path, "application", "source", "official"));
    std::string before = readFile(path);
    // The limit is set in a child because it holds for the whole process and would hit the test
    // runner's own files.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The old content is 30 bytes and fits into 64; the new one, with 200 digits added, does
        // not. With SIGXFSZ ignored, the write returns an error where the signal would have ended
        // the child.
        struct rlimit limit {
            64, 64
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code is turned round: 0 means writeString reported the failure. _exit skips the
        // destructors and exit handlers copied from the parent, so the child does not remove the
        // temporary folder.
        bool ok = profile::writeString(path, "application", "last_user", std::string(200, '9'));
        ::_exit(ok ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have reported failure";
    EXPECT_EQ(readFile(path), before);
}
