// The local service's plain HTTP hosts besides the web interface: the update host ("/update/..."
// files), the service's web pages that the client opens in the browser, and the banner page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guard/HttpFront.h"

namespace httplib {
class Server;
}

namespace tellaro::server {

// What a host bears at once: its pages and files are fetched now and then, by few; requests
// carry no body worth the name. An update file is taken from its handler whole even when its
// peer reads slowly (1 MiB in memory, the rest on disk, up to 256 MiB for all peers), so that the
// handler is free again at once and peers that never read cannot hold the host's handlers.
inline FrontLimits defaultHostLimits() {
    FrontLimits limits;
    limits.maxConnections = 128;
    limits.maxConnectionsPerPeer = 32;
    limits.maxBodyBytes = 4 * 1024;
    limits.answerBytesPerConnection = 1u << 20;
    limits.answerBytesInAll = 32u << 20;
    limits.answerSpillBytesInAll = 256u << 20;
    limits.workers = 4;
    return limits;
}

// One HTTP server behind its own bounded front (see guard/HttpFront.h).
class HttpHost {
  public:
    explicit HttpHost(FrontLimits limits = defaultHostLimits(), std::string area = "http");
    ~HttpHost();
    httplib::Server& routes();
    // Binds (port 0 = any) and starts serving; returns the port, or -1.
    int start(const std::string& address, int port);
    void stop();
    FrontStats stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves the files of `directory` under "/update/<name>": plain names only (no folders, no ".."),
// regular files only (no symbolic links, pipes or devices).
void addUpdateRoutes(httplib::Server& server, const std::string& directory);

// What the pages need to know of an account. The signed pages carry "?u=<account>&h=<proof>",
// where the proof is made from MD5(password); `pageKey` gives that digest (32 hex digits) for an
// account number, or nothing for an unknown account.
struct PageAccounts {
    std::function<std::optional<std::string>(const std::string& account)> pageKey;
    // Calls of the account for "/bill/list": one line each (time, number, duration).
    std::function<std::vector<std::string>(const std::string& account)> callLines;
};

// "/user/register", "/user/forgotPassword", "/bill/combo", "/help", "/bill/list",
// "/user/changePassword".
void addPageRoutes(httplib::Server& server, PageAccounts accounts);
// "/banner.html" and the image it shows.
void addBannerRoutes(httplib::Server& server);

// Checks a signed page address's proof against MD5(password) in hex (`digestHex`).
bool verifyPageProof(const std::string& proof, const std::string& digestHex);

}  // namespace tellaro::server
