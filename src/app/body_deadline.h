#pragma once
// Time limits on request bodies. The socket library gives each read of a body
// its own timeout, so a client that trickles a body a byte at a time keeps
// its connection, thread and partial body for as long as it likes. Here each
// body gets a whole allowance; a connection still reading its body when that
// runs out is shut down, and the library then drops the request.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qb::app {

class BodyDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // `local_port` is the service's own port; a connection is cut only while
  // its socket still joins that port to the same peer.
  BodyDeadlines(int local_port, std::chrono::milliseconds grace);
  ~BodyDeadlines();  // stops the watcher; cuts nothing more
  BodyDeadlines(const BodyDeadlines&) = delete;
  BodyDeadlines& operator=(const BodyDeadlines&) = delete;

  // The time a body of `bytes` may take: the grace plus one second per MiB.
  std::chrono::milliseconds allowance(unsigned long long bytes) const;

  // Starts the clock for the body now arriving on socket `fd` from
  // `peer_addr`:`peer_port`. Thread-safe.
  void watch(int fd, const std::string& peer_addr, int peer_port, unsigned long long bytes);
  // The body from that peer has arrived (or the request ended): stop its
  // clock. Thread-safe.
  void finish(const std::string& peer_addr, int peer_port);

 private:
  struct Watched {
    int fd;
    Clock::time_point deadline;
  };
  void run();
  bool still_joins(int fd, const std::string& peer_addr, int peer_port) const;

  const int local_port_;
  const std::chrono::milliseconds grace_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, int>, Watched> watched_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace qb::app
