// The program's files on a disk that fills up or turns read-only while Phone.cfg and Info.ini are
// written: the write reports failure and the old file stays whole, byte for byte, with no
// temporary file left beside it. Each write runs the program's own code in a child process, whose
// file-size limit makes writes fail the way a full disk does (even for root), or which sees the
// folder through a read-only mount of its own (a user and mount namespace).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "core/ConfigStore.h"
#include "platform/Profile.h"
#include "service/Encoding.h"
#include "views/FrmLogin.h"
#include "views/RecentCalls.h"

using namespace tellaro;
using namespace tellaro::testing;

namespace {

constexpr int kReportedFailure = 0;
constexpr int kReportedSuccess = 1;
constexpr int kCannotSetUp = 77;

enum class Disk {
    FullNow,     // not one more byte fits
    FullMidway,  // room for as much as the file held before, and no more
    ReadOnly,    // the folder's file system is mounted read-only
};

// Sees `dir` through a read-only bind mount, in a user and mount namespace of this (single-
// threaded, forked) process.
bool makeReadOnly(const std::string& dir) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto write = [](const char* path, const std::string& text) {
        FILE* f = std::fopen(path, "w");
        if (!f) return false;
        const bool ok = std::fputs(text.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    };
    write("/proc/self/setgroups", "deny");
    if (!write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    struct statvfs st {};
    ::statvfs(dir.c_str(), &st);
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    // Flags the outer mount has are locked in the namespace and must be kept.
    if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return ::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
}

// Runs `write` in a child on a disk in the given state; its report, or kCannotSetUp.
int writeOnFaultyDisk(Disk disk, const std::string& dir, const std::string& file,
                      const std::function<bool()>& write) {
    const auto oldSize = static_cast<rlim_t>(std::filesystem::file_size(file));
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (disk == Disk::ReadOnly) {
            if (!makeReadOnly(dir)) ::_exit(kCannotSetUp);
        } else {
            // A write past the limit fails (EFBIG) instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = disk == Disk::FullNow ? 0 : oldSize;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(kCannotSetUp);
        }
        ::_exit(write() ? kReportedSuccess : kReportedFailure);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::set<std::string> folderListing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

RecentCall entry(int i) {
    RecentCall c;
    c.name = "加入通讯录";
    c.number = "55501" + std::to_string(100 + i);
    c.time = "12-13 10:" + std::to_string(10 + i % 50);
    c.duration = "00:01:" + std::to_string(10 + i % 50);
    return c;
}

std::vector<RecentCall> history(int count) {
    std::vector<RecentCall> calls;
    for (int i = 0; i < count; ++i) calls.push_back(entry(i));
    return calls;
}

// The program's files as a signed-in account left them: Phone.cfg after the first run and a
// sign-in, the account's Info.ini with its remembered data and a full history of 20 calls.
class DiskFaults : public ::testing::TestWithParam<Disk> {
  protected:
    void SetUp() override {
        AppPaths::dataDir = home.file("My Phone");
        AppPaths::usersDir = AppPaths::dataDir + "/Users/";
        AppPaths::configPath = AppPaths::dataDir + "/Phone.cfg";
        std::filesystem::create_directories(AppPaths::usersDir + "10001");
        AppConfig.setPath(AppPaths::configPath);
        AppConfig.writeString("application", "main_version", "000215");
        AppConfig.writeString("application", "first_open", "0");
        AppConfig.writeString("application", "source", "official");
        setUpAccountFolder("10001");
        info = accountInfoPath("10001");
        ASSERT_TRUE(saveAccountFile(info, 0, "10001", "demo1234"));
        ASSERT_TRUE(saveRecentCalls(ConfigStore(info), history(20)));
    }

    // Runs the write, then checks that it reported failure and left `file` as it was.
    void expectOldFileWhole(const std::string& file, const std::function<bool()>& write) {
        const std::string dir = std::filesystem::path(file).parent_path().string();
        const std::string before = readFile(file);
        const std::set<std::string> listing = folderListing(dir);
        const int report = writeOnFaultyDisk(GetParam(), dir, file, write);
        if (report == kCannotSetUp) GTEST_SKIP() << "no user and mount namespaces here";
        EXPECT_EQ(report, kReportedFailure) << "the write should have reported its failure";
        EXPECT_EQ(readFile(file), before) << "the old file changed";
        EXPECT_EQ(folderListing(dir), listing) << "something was left beside the file";
    }

    TempDir home;
    std::string info;
};

TEST_P(DiskFaults, SettingsKeepTheirOldFile) {
    expectOldFileWhole(AppPaths::configPath,
                       [] { return AppConfig.writeString("normal_config", "auto_login", "1"); });
    // The account folder and last_user of a sign-in.
    expectOldFileWhole(AppPaths::configPath, [] {
        setUpAccountFolder("100002");
        return AppConfig.readString("application", "last_user") == "100002";
    });
}

TEST_P(DiskFaults, TheHistoryIsWrittenWholeOrNotAtAll) {
    // One call more than the file holds: a bigger file.
    std::vector<RecentCall> calls = history(20);
    calls.push_back(entry(20));
    expectOldFileWhole(info, [&] { return saveRecentCalls(ConfigStore(info), calls); });
    EXPECT_EQ(loadRecentCalls(ConfigStore(info), 20).size(), 20u);
}

TEST_P(DiskFaults, TheRememberedAccountIsWrittenWholeOrNotAtAll) {
    // Now the password is to be remembered: the flag and the password go together or not at all.
    expectOldFileWhole(info, [&] { return saveAccountFile(info, 1, "10001", "demo1234"); });
    ConfigStore file(info);
    EXPECT_EQ(file.readString("user", "save_password"), "0");
    EXPECT_EQ(file.readString("user", "password"), "");
    // On a healthy disk both go in, and the history stays.
    ASSERT_TRUE(saveAccountFile(info, 1, "10001", "demo1234"));
    EXPECT_EQ(file.readString("user", "save_password"), "1");
    EXPECT_EQ(decryptPassword(file.readString("user", "password")), "demo1234");
    EXPECT_EQ(loadRecentCalls(file, 20).size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskFaults,
                         ::testing::Values(Disk::FullNow, Disk::FullMidway, Disk::ReadOnly),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Disk::FullNow:
                                     return std::string("FullNow");
                                 case Disk::FullMidway:
                                     return std::string("FullMidway");
                                 case Disk::ReadOnly:
                                     return std::string("ReadOnly");
                             }
                             return std::string();
                         });

}  // namespace
