#include "update/HttpDownloader.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace tellaro {
namespace {

std::atomic<long> g_connectMs{10000};
std::atomic<long> g_stallSeconds{30};

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

// One attempt. Returns the curl result; the HTTP status in `status`.
CURLcode attempt(const std::string& url, FILE* out, long& status) {
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "PhoneUpdate");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, g_connectMs.load());
    // The check holds the start-up: a host that stops answering must not hold it forever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stallSeconds.load());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    CURLcode rc = curl_easy_perform(curl);
    status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return rc;
}

}  // namespace

HttpDownloader::HttpDownloader() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpDownloader::~HttpDownloader() {
    wait();
}

void HttpDownloader::setTimeouts(long connectMs, long stallSeconds) {
    g_connectMs = connectMs;
    g_stallSeconds = stallSeconds;
}

bool HttpDownloader::fetch(const std::string& host, std::uint16_t port, const std::string& path,
                           const std::string& localFile) {
    std::string url = "http://" + host + ":" + std::to_string(port) + path;
    // The body goes to a temporary file beside the target, renamed over it when complete.
    std::string tmpl = localFile + ".partXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    FILE* out = ::fdopen(fd, "wb");
    if (!out) {
        ::close(fd);
        ::unlink(name.data());
        return false;
    }
    long status = 0;
    CURLcode rc = attempt(url, out, status);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
        // One retry of a failed connection, as the transfer always allowed.
        std::rewind(out);
        if (::ftruncate(fd, 0) == 0) rc = attempt(url, out, status);
    }
    bool ok = rc == CURLE_OK && status == 200;
    ok = std::fflush(out) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    if (ok && ::rename(name.data(), localFile.c_str()) == 0) return true;
    ::unlink(name.data());
    return false;
}

int HttpDownloader::start(const std::string& host, std::uint16_t port, const std::string& path,
                          const std::string& localFile) {
    wait();
    thread_ = std::thread([host, port, path, localFile] {
        // Transfers run below normal priority, out of the way of the window thread.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
        fetch(host, port, path, localFile);
    });
    return counter_++;
}

void HttpDownloader::wait() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace tellaro
