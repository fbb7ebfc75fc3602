// A listening TCP socket on a loop thread that keeps accepting when the process runs out of file
// handles: one descriptor is held in reserve, so that a connection that cannot be served can
// still be taken and closed (instead of staying in the backlog and waking the loop for ever),
// and accepting pauses briefly until handles are free again.
#pragma once

#include <functional>
#include <string>

#include "sipcore/Connection.h"
#include "sipcore/Loop.h"

namespace tellaro::sipcore {

class Listener {
  public:
    using Accepted = std::function<void(int fd, const Endpoint& peer)>;
    using Log = std::function<void(const std::string& line)>;

    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on address:port (port 0: any free one). The owner of `accepted` adopts the socket
    // or closes it.
    bool open(const std::string& address, int port, Accepted accepted, Log log);
    void close();
    const Endpoint& local() const { return local_; }

    static constexpr unsigned kPauseMs = 200;

  private:
    static void onFd(int flags, void* arg);
    void acceptSome();
    void outOfHandles(int error);

    int fd_ = -1;
    int reserve_ = -1;
    Endpoint local_;
    Accepted accepted_;
    Log log_;
    Timer resume_;
};

}  // namespace tellaro::sipcore
