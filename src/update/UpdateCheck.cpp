/*
 * Fetches version.ini and the signed manifest, decides from them whether a newer main program may
 * be installed, and if so stages it and starts the updater. The start-up check and the upgrade on
 * request both end in stageAndLaunch, with a Session carrying the client, limits, sink and stop
 * token through the steps. Decisions rest on the manifest read back from the data folder and
 * verified again, so a failed fetch leaves the last good one in force. Failed program downloads
 * are recorded under the manifest's digest, and that record keeps the same version from being
 * offered again.
 */
#include "update/UpdateCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/ConfigStore.h"
#include "net/HttpClient.h"
#include "platform/Codepage.h"
#include "system/SystemProbes.h"
#include "update/UpdateState.h"

namespace tellaro {

// Set by runStartupCheck when it has started the updater; upgradeNow reports through its result
// instead.
std::atomic<bool> updaterLaunched{false};

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_limits, which is copied in and out whole, so a reader never sees half of a new set.
std::mutex g_limitsMutex;
UpdateLimits g_limits;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    // A longer message is cut at 511 characters; vsnprintf still terminates it.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "update: %s\n", line);
}

std::string hostUrl(const std::string& path) {
    return net::HttpClient::url(AppEndpoints::updateHost, AppEndpoints::updatePort, path);
}

// Reads at most `cap` bytes; nothing when the file is missing or larger.
std::optional<std::string> readCapped(const std::string& path, std::size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::vector<char> buffer(8192);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before the append, so the text never grows past the cap: with a cap
        // of 64, a 64-byte file is returned and a 65-byte one gives nothing. A read error is
        // caught by the first test, before its negative count is cast to an unsigned size.
        if (n <= 0 || out.size() + static_cast<size_t>(n) > cap) {
            ::close(fd);
            if (n == 0) return out;
            return std::nullopt;
        }
        out.append(buffer.data(), static_cast<size_t>(n));
    }
}

// Temporary file, fsync, rename: the old file stays whole until the new one is.
bool writeAtomically(const std::string& path, const std::string& content) {
    // The temporary file lies in the target's own folder because a rename cannot cross file
    // systems.
    std::string pattern = path + ".partXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must be on the disk before the rename, or a crash could leave the final name on an
    // incomplete file. Both calls stand before the && so that the descriptor is closed even after
    // a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(name.data(), path.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok;
}

long stampOf(const std::string& path) {
    return toLong(fileVersionDigits(path));
}

net::HttpLimits smallFileLimits(const UpdateLimits& limits, Clock::time_point deadline,
                                std::size_t cap) {
    net::HttpLimits l;
    l.connect = limits.connect;
    l.stall = limits.stall;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left until the shared deadline caps the file's own limit: with 300 ms left and a
    // limit of 5 s, the request gets 300 ms. Once the deadline has passed the difference is
    // negative, and the floor turns it into 1 ms.
    l.total = std::max(std::chrono::milliseconds(1), std::min(limits.smallFile, left));
    l.maxBytes = cap;
    l.retryDelay = limits.retryDelay;
    return l;
}

void logRetry(const net::HttpResult& failed) {
    say("no connection to the update host (%s); trying once more", failed.describe().c_str());
}

// What one run carries through its steps. The limits are copied when the session is built, so a
// later setUpdateLimits does not change its small-file limits; programTimeLimit reads the current
// set instead. The sink may be null.
struct Session {
    net::HttpClient client{"PhoneUpdate"};
    UpdateLimits limits = updateLimits();
    UpdateSink* sink = nullptr;
    std::stop_token stop;
};

// Fetches version.ini into the data folder. False when the host could not be reached at all,
// which includes a time limit that passed before a connection was made (a name server that does
// not answer): the manifest would only wait as long again.
bool fetchVersionFile(Session& s, Clock::time_point deadline) {
    net::HttpRequest request;
    request.url = hostUrl("/update/version.ini");
    request.limits = smallFileLimits(s.limits, deadline, kMaxVersionFileBytes);
    request.stop = s.stop;
    request.onRetry = logRetry;
    net::HttpResult r = s.client.download(request, versionFilePath());
    if (!r.ok()) say("version.ini: %s; the one in the data folder stays", r.describe().c_str());
    if (r.error == net::HttpError::Timeout && !r.connected) return false;
    // Any other failure still counts as reachable, so the manifest is tried even when version.ini
    // could not be had. A cancelled request counts as unreachable, which keeps the caller from
    // starting another.
    return r.error != net::HttpError::Connect && r.error != net::HttpError::BadAddress &&
           r.error != net::HttpError::Cancelled;
}

// Fetches the manifest and its signature; keeps them in the data folder when they verify.
void fetchManifest(Session& s, Clock::time_point deadline) {
    std::string text, signature;
    net::HttpRequest request;
    request.url = hostUrl("/update/manifest.json");
    request.limits = smallFileLimits(s.limits, deadline, kMaxManifestBytes);
    request.stop = s.stop;
    request.onRetry = logRetry;
    net::HttpResult r = s.client.get(request, text);
    if (r.ok()) {
        request.url = hostUrl("/update/manifest.json.sig");
        // Worked out afresh from the same deadline, so the time the manifest took is no longer
        // available to the signature.
        request.limits = smallFileLimits(s.limits, deadline, kSignatureBytes);
        r = s.client.get(request, signature);
    }
    if (!r.ok()) {
        say("manifest: %s; the last verified one stays", r.describe().c_str());
        return;
    }
    const PublicKey trusted = trustedUpdateKey();
    std::string why;
    auto verified = verifyManifest(text, signature, trusted, &why);
    if (!verified) {
        say("manifest refused: %s; the last verified one stays", why.c_str());
        return;
    }
    // The signer differs from the trusted key only when the manifest's rotation statements led to
    // it.
    if (verified->signer != trusted) {
        say("the release key changed to %s (signed by the one before)",
            toHex(verified->signer).c_str());
        adoptUpdateKey(verified->signer);
    }
    // The signature is written first, and a failure there skips the text, so the old pair stays
    // together.
    if (!writeAtomically(manifestPath() + ".sig", signature) ||
        !writeAtomically(manifestPath(), text))
        say("manifest: could not be kept in the data folder (%s)", std::strerror(errno));
}

enum class Fetched { Ok, Cancelled, Failed };

// Downloads the program `entry` names into `target`, which it replaces only when the file is
// exactly the manifest's: its size, its SHA-256 and its version stamp.
Fetched fetchProgram(Session& s, const VerifiedManifest& v, const ManifestFile& entry,
                     const std::string& target) {
    net::HttpRequest request;
    request.url = hostUrl(std::string("/update/") + entry.name);
    request.limits.connect = s.limits.connect;
    request.limits.stall = s.limits.stall;
    request.limits.total = programTimeLimit(entry.size);
    request.limits.maxBytes = entry.size;  // nothing beyond what the manifest announced
    request.limits.retryDelay = s.limits.retryDelay;
    request.stop = s.stop;
    request.onRetry = logRetry;
    UpdateSink* sink = s.sink;
    if (sink) {
        sink->downloadStarted(entry.role, entry.version, entry.size);
        // The lambda refers to the entry inside the caller's manifest, which has to outlive the
        // download. The sink is given the manifest's size as the total; the second argument is
        // ignored.
        request.progress = [sink, &entry](std::uint64_t received, std::uint64_t) {
            sink->downloadProgress(received, entry.size);
        };
    }
    say("downloading %s %ld (%llu bytes)", entry.name.c_str(), entry.version,
        static_cast<unsigned long long>(entry.size));
    const auto started = Clock::now();
    // Judges the file at the path download hands over, cheapest comparison first. A false result
    // carries its reason in why.
    auto accept = [&entry](const std::string& path, std::string* why) {
        std::uint64_t size = 0;
        auto digest = sha256File(path, &size);
        if (!digest || size != entry.size) {
            *why = "size " + std::to_string(size) + " instead of " + std::to_string(entry.size);
            return false;
        }
        if (*digest != entry.sha256) {
            *why = "SHA-256 differs from the manifest's";
            return false;
        }
        // The digest already fixes the bytes, so this catches a manifest whose version does not
        // fit its own file.
        if (stampOf(path) != entry.version) {
            *why = "version stamp " + std::to_string(stampOf(path)) + " instead of " +
                   std::to_string(entry.version);
            return false;
        }
        // The executable bit is part of being accepted, so a file whose mode cannot be set is
        // refused too.
        if (::chmod(path.c_str(), 0755) != 0) {
            *why = std::strerror(errno);
            return false;
        }
        return true;
    };
    net::HttpResult r = s.client.download(request, target, accept);
    // No return lies between downloadStarted and this call, so a sink sees the end of each
    // download it saw begin, failed and cancelled ones included.
    if (sink) sink->downloadEnded(r.ok());
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (r.ok()) {
        say("downloaded %s %ld in %lld ms", entry.name.c_str(), entry.version, ms);
        return Fetched::Ok;
    }
    say("%s %ld not taken: %s", entry.name.c_str(), entry.version, r.describe().c_str());
    // Leaves before the failure is recorded: a download the user stopped does not count against
    // that version.
    if (r.error == net::HttpError::Cancelled) return Fetched::Cancelled;
    // A file that arrived but is not the announced one, or one that never ends, will not get
    // better by asking again; a broken transfer might.
    const bool definite =
        r.error == net::HttpError::Rejected || r.error == net::HttpError::TooLarge;
    recordDeliveryFailure(entry.role, entry.version, v.digest, definite);
    return Fetched::Failed;
}

// Both numbers have to match. With a manifest at 216 and 216, a version.ini saying main 217 or
// update 215 makes announcedMainVersion give 0.
bool versionFileAgrees(const Manifest& m) {
    ConfigStore version(versionFilePath());
    return static_cast<long>(version.readInt("version", "main")) == m.main &&
           static_cast<long>(version.readInt("version", "update")) == m.update;
}

// The updater is the manifest's one, or it can be fetched (not found undeliverable).
bool updaterAvailable(const VerifiedManifest& v) {
    const ManifestFile* entry = v.manifest.file(FileRole::Updater);
    if (!entry) return false;
    // The record of failures matters only when the updater on disk is not the right one, so a good
    // updater stays usable after an earlier failed download.
    return fileMatches(updaterPath(), *entry) ||
           !deliveryRemembered(FileRole::Updater, entry->version, v.digest);
}

// Makes the updater the manifest's one; false when it is not.
Fetched refreshUpdater(Session& s, const VerifiedManifest& v) {
    const ManifestFile* entry = v.manifest.file(FileRole::Updater);
    if (!entry) return Fetched::Failed;
    // A matching updater needs no request to the host.
    if (fileMatches(updaterPath(), *entry)) return Fetched::Ok;
    // An updater the manifest does not name is never run: it goes, whether or not the host
    // delivers the right one.
    if (::unlink(updaterPath().c_str()) == 0)
        say("%s is not the updater the manifest names; deleted", updaterPath().c_str());
    // Tested after the deletion, so a remembered failure leaves no updater rather than a wrong
    // one.
    if (deliveryRemembered(FileRole::Updater, entry->version, v.digest)) return Fetched::Failed;
    return fetchProgram(s, v, *entry, updaterPath());
}

// The new main program in the data folder and the updater started.
UpgradeResult stageAndLaunch(Session& s, const VerifiedManifest& v, std::string* why) {
    const ManifestFile* entry = v.manifest.file(FileRole::Main);
    if (!entry) {
        if (why) *why = "the manifest names no main program";
        return UpgradeResult::Failed;
    }
    // The updater comes first, since without it the main program would be downloaded for nothing.
    Fetched updater = refreshUpdater(s, v);
    if (updater != Fetched::Ok) {
        if (why) *why = "no updater that the manifest names";
        return updater == Fetched::Cancelled ? UpgradeResult::Cancelled : UpgradeResult::Failed;
    }
    const std::string staged = stagedProgramPath();
    // A staged program left by an earlier run is used without a download when it is still the
    // manifest's.
    if (!fileMatches(staged, *entry) || stampOf(staged) != entry->version) {
        Fetched program = fetchProgram(s, v, *entry, staged);
        if (program != Fetched::Ok) {
            if (why) *why = "the new program did not arrive whole";
            return program == Fetched::Cancelled ? UpgradeResult::Cancelled : UpgradeResult::Failed;
        }
    }
    if (!launchUpdater()) {
        if (why) *why = "the updater could not be started";
        return UpgradeResult::Failed;
    }
    return UpgradeResult::Started;
}

// The manifest's main program is newer than this one and may replace it, with an updater that
// may be used for this version too.
bool offered(const VerifiedManifest& v, long running) {
    const ManifestFile* entry = v.manifest.file(FileRole::Main);
    const ManifestFile* updater = v.manifest.file(FileRole::Updater);
    // With a main program at 216 and a min_version of 200, a running 215 passes while 216 and 199
    // do not; the updater's own min_version must be met as well. updaterAvailable stands last
    // because it hashes a file.
    return entry && updater && entry->version > running && running >= entry->minVersion &&
           running >= updater->minVersion &&
           !deliveryRemembered(FileRole::Main, entry->version, v.digest) && updaterAvailable(v);
}

}  // namespace

void setUpdateLimits(const UpdateLimits& limits) {
    std::lock_guard lock(g_limitsMutex);
    g_limits = limits;
}

UpdateLimits updateLimits() {
    std::lock_guard lock(g_limitsMutex);
    return g_limits;
}

std::chrono::milliseconds programTimeLimit(std::uint64_t size) {
    const UpdateLimits limits = updateLimits();
    // A configured rate of 0 would divide by zero, so it counts as 1 byte a second. At a rate of
    // 100000, a program of 9123456 bytes gets 91234 ms on top of the base.
    const std::uint64_t rate = std::max<std::uint64_t>(limits.programRate, 1);
    return limits.programBase + std::chrono::milliseconds(size * 1000 / rate);
}

std::string updaterPath() {
    return AppPaths::dataDir + "/PhoneUpdate";
}
std::string versionFilePath() {
    return AppPaths::dataDir + "/version.ini";
}
std::string manifestPath() {
    return AppPaths::dataDir + "/manifest.json";
}
std::string stagedProgramPath() {
    return AppPaths::dataDir + "/tellaro.staged";
}

// For process 4321 this gives 4321+/path/to/program. The updater splits at the first plus sign, so
// one inside the path does no harm.
std::string updaterArgument() {
    return std::to_string(::getpid()) + "+" + AppPaths::exePath;
}

// Read from the executable file at exePath rather than from a constant in the code, the same kind
// of stamp the updater compares before it installs.
long runningVersion() {
    return stampOf(AppPaths::exePath);
}

std::optional<VerifiedManifest> savedManifest() {
    auto text = readCapped(manifestPath(), kMaxManifestBytes);
    auto signature = readCapped(manifestPath() + ".sig", kSignatureBytes);
    if (!text || !signature) return std::nullopt;
    // The signature is checked on each call, so files altered in the data folder since the last
    // check give nothing.
    return verifyManifest(*text, *signature, trustedUpdateKey());
}

bool fileMatches(const std::string& path, const ManifestFile& entry) {
    std::uint64_t size = 0;
    auto digest = sha256File(path, &size);
    // A missing or unreadable file has no digest and so never matches.
    return digest && size == entry.size && *digest == entry.sha256;
}

long announcedMainVersion() {
    auto v = savedManifest();
    if (!v || !versionFileAgrees(v->manifest)) return 0;
    // Zero stands for nothing to install, which covers a missing manifest, a version.ini that
    // disagrees and a version that may not be offered.
    return offered(*v, runningVersion()) ? v->manifest.main : 0;
}

bool launchUpdater() {
    const std::string updater = updaterPath();
    auto v = savedManifest();
    // Points into v, which must therefore live until the last use of entry.
    const ManifestFile* entry = v ? v->manifest.file(FileRole::Updater) : nullptr;
    // Hashed again right before the start, even though refreshUpdater has just done so, because
    // this function can also be called on its own.
    if (!entry || !fileMatches(updater, *entry)) {
        if (fileExists(updater)) {
            say("%s is not the updater the manifest names; deleted", updater.c_str());
            ::unlink(updater.c_str());
        }
        return false;
    }
    // The updater runs detached and waits up to 60 seconds for this process to end before it
    // changes anything, so the program has to quit after a true result.
    if (!QProcess::startDetached(toQt(updater), {toQt(updaterArgument())})) {
        say("the updater could not be started");
        return false;
    }
    say("the updater was started to install version %ld", v->manifest.main);
    return true;
}

void runStartupCheck(UpdateSink* sink, std::stop_token stop) {
    Session s;
    s.sink = sink;
    s.stop = stop;
    // Bounds the two small fetches together; a program download has its own limit from
    // programTimeLimit.
    const auto deadline = Clock::now() + s.limits.checkBound;

    // The small files first, all within the start-up's bound. A host that cannot be reached is
    // not asked for anything else.
    bool reachable = fetchVersionFile(s, deadline);
    if (reachable && Clock::now() < deadline) fetchManifest(s, deadline);
    // Read back whether or not a fetch succeeded, so a start without a network still knows the
    // last verified manifest.
    auto v = savedManifest();

    // Stays 0 unless version.ini agrees with the manifest. The running version is then not below
    // it, and the test further down ends the run with nothing installed.
    long mainVersion = 0;
    if (!fileExists(updaterPath())) {
        // First start: fetch the updater; version.ini is not consulted in this run.
        if (reachable && v) refreshUpdater(s, *v);
    } else if (v && versionFileAgrees(v->manifest)) {
        mainVersion = v->manifest.main;
        if (reachable) refreshUpdater(s, *v);
    } else if (v) {
        ConfigStore version(versionFilePath());
        if (static_cast<long>(version.readInt("version", "main")) != v->manifest.main)
            say("version.ini announces %u, the manifest %ld: version.ini is not believed",
                version.readInt("version", "main"), v->manifest.main);
        // Only the main program's upgrade depends on version.ini; the updater follows the signed
        // manifest even when the two disagree.
        if (reachable) refreshUpdater(s, *v);
    }

    const long running = runningVersion();
    // An equal or newer running version ends here too, which clears away the staged copy once it
    // has served its purpose.
    if (!v || running >= mainVersion || !offered(*v, running)) {
        ::unlink(stagedProgramPath().c_str());  // nothing to install: no program left lying about
        return;
    }
    // After an update that failed, the updater starts us again with this set: do not loop.
    const char* failed = std::getenv("TELLARO_UPDATE_FAILED");
    // Any non-empty value counts, both the 1 and the package that the updater sets. An unreachable
    // host also ends the run here, even if a matching program is already staged.
    if ((failed && *failed) || !reachable) return;
    std::string why;
    if (stageAndLaunch(s, *v, &why) == UpgradeResult::Started) updaterLaunched = true;
}

int updateCheckThread() {
    // No sink to report to, and a default stop token, which can never be asked to stop.
    runStartupCheck(nullptr, {});
    return 0;
}

UpgradeResult upgradeNow(UpdateSink* sink, std::stop_token stop, std::string* why) {
    auto v = savedManifest();
    // Works from the saved manifest without asking the host for a newer one, and does not look at
    // TELLARO_UPDATE_FAILED. Remembered failures still count, since announcedMainVersion gives 0
    // for a version that offered() turns down.
    if (!v || announcedMainVersion() <= runningVersion()) {
        if (why) *why = "no newer version to install";
        return UpgradeResult::Failed;
    }
    Session s;
    s.sink = sink;
    s.stop = stop;
    return stageAndLaunch(s, *v, why);
}

}  // namespace tellaro
