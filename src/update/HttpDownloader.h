// Fetches files from the update host over plain HTTP, each transfer on a thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace tellaro {

class HttpDownloader {
  public:
    HttpDownloader();
    virtual ~HttpDownloader();  // waits for a transfer still running

    // Starts fetching `path` from `host`:`port` into `localFile` and returns the transfer's
    // number. Only a 200 answer writes the file, and only a complete body replaces it: a failed
    // transfer leaves any earlier file as it was.
    int start(const std::string& host, std::uint16_t port, const std::string& path,
              const std::string& localFile);
    // Waits for the most recent transfer to end.
    void wait();

    // Time-outs: connecting (one retry after a failed attempt) and a stalled answer.
    static void setTimeouts(long connectMs, long stallSeconds);

    // The transfer itself, on the calling thread. True when the file was written.
    static bool fetch(const std::string& host, std::uint16_t port, const std::string& path,
                      const std::string& localFile);

  private:
    std::thread thread_;
    int counter_ = 0;
};

}  // namespace tellaro
