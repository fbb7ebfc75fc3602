// The updater. Started as `PhoneUpdate <pid>+<executable path>` by the softphone, it waits for
// that process to end, fetches the new main program and its signature from the update host,
// verifies it, replaces the executable atomically and starts it again. If anything fails the
// old executable stays and is started with TELLARO_UPDATE_FAILED=1, so that it does not hand
// over to the updater again in a loop.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/VersionStamp.h"
#include "update/HttpDownloader.h"
#include "update/Signature.h"

TELLARO_VERSION_STAMP(0, 0, 0, 215)

extern char** environ;

namespace {

using namespace tellaro;

void hostAndPort(std::string& host, std::uint16_t& port) {
    const char* value = std::getenv("TELLARO_UPDATE_HOST");
    std::string text = value && *value ? value : TELLARO_BUILT_IN_UPDATE_HOST;
    port = 8000;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        long p = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (p > 0 && p < 65536) port = static_cast<std::uint16_t>(p);
        text.resize(colon);
    }
    host = text;
}

bool waitForExit(pid_t pid, std::chrono::seconds budget) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool replaceExecutable(const std::string& exe) {
    std::string host;
    std::uint16_t port;
    hostAndPort(host, port);
    const std::string fresh = exe + ".update", freshSig = exe + ".update.sig";
    bool ok = HttpDownloader::fetch(host, port, "/update/tellaro", fresh) &&
              HttpDownloader::fetch(host, port, "/update/tellaro.sig", freshSig) &&
              verifyFileSignature(fresh, freshSig, updatePublicKey());
    ::unlink(freshSig.c_str());
    if (ok) ok = ::chmod(fresh.c_str(), 0755) == 0 && ::rename(fresh.c_str(), exe.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "PhoneUpdate: no verified new program; keeping %s\n", exe.c_str());
        ::unlink(fresh.c_str());
    }
    return ok;
}

int startProgram(const std::string& exe, bool failed) {
    if (failed) ::setenv("TELLARO_UPDATE_FAILED", "1", 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
    pid_t child = 0;
    int rc = ::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: PhoneUpdate <pid>+<executable path>\n");
        return 2;
    }
    std::string arg = argv[1];
    size_t plus = arg.find('+');
    if (plus == std::string::npos || plus == 0) {
        std::fprintf(stderr, "PhoneUpdate: bad argument\n");
        return 2;
    }
    pid_t pid = static_cast<pid_t>(std::strtol(arg.substr(0, plus).c_str(), nullptr, 10));
    std::string exe = arg.substr(plus + 1);
    if (pid <= 0 || exe.empty() || exe.front() != '/') {
        std::fprintf(stderr, "PhoneUpdate: bad argument\n");
        return 2;
    }
    if (!waitForExit(pid, std::chrono::seconds(60))) {
        std::fprintf(stderr, "PhoneUpdate: process %d did not end\n", static_cast<int>(pid));
        return 3;
    }
    bool replaced = replaceExecutable(exe);
    return startProgram(exe, !replaced);
}
