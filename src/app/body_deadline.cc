#include "app/body_deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace qb::app {

BodyDeadlines::BodyDeadlines(int local_port, std::chrono::milliseconds grace)
    : local_port_(local_port), grace_(grace), watcher_([this] { run(); }) {}

BodyDeadlines::~BodyDeadlines() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

std::chrono::milliseconds BodyDeadlines::allowance(unsigned long long bytes) const {
  // Loopback carries a MiB in well under a millisecond; a second per MiB
  // leaves room for a loaded machine and a slow page, never for a trickle.
  return grace_ + std::chrono::milliseconds(bytes / 1024 / 1024 * 1000);
}

void BodyDeadlines::watch(int fd, const std::string& peer_addr, int peer_port,
                          unsigned long long bytes) {
  {
    std::lock_guard<std::mutex> g(m_);
    watched_[{peer_addr, peer_port}] = Watched{fd, Clock::now() + allowance(bytes)};
  }
  cv_.notify_all();
}

void BodyDeadlines::finish(const std::string& peer_addr, int peer_port) {
  std::lock_guard<std::mutex> g(m_);
  watched_.erase({peer_addr, peer_port});
}

// The connection may have closed (a body cut short by the client never
// reaches `finish`) and its descriptor been reused: cut only the same one.
bool BodyDeadlines::still_joins(int fd, const std::string& peer_addr, int peer_port) const {
  sockaddr_storage self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      self.ss_family != AF_INET || peer.ss_family != AF_INET) {
    return false;
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(self);
  const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
  char addr[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &p4.sin_addr, addr, sizeof addr);
  return ntohs(s4.sin_port) == local_port_ && ntohs(p4.sin_port) == peer_port &&
         peer_addr == addr;
}

void BodyDeadlines::run() {
  std::unique_lock<std::mutex> lk(m_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->second.deadline <= now) {
        // Shutting down wakes the library's pending read, which then fails
        // and closes the connection on its own thread; the descriptor stays
        // that thread's to close.
        if (still_joins(it->second.fd, it->first.first, it->first.second)) {
          shutdown(it->second.fd, SHUT_RDWR);
        }
        it = watched_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, next);
    }
  }
}

}  // namespace qb::app
