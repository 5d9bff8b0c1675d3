/*
 * Carries a git credential prompt from the helper process to the running program and the answer
 * back, over a Unix socket in a directory of its own. The channel's constructor opens the socket
 * and starts a thread; environment gives the variables the helper needs, and askpass_request, run
 * in the helper, uses them to connect. A request is the token, a newline and the prompt, ended by
 * shutting the sending side; the reply is + and the answer, or - for a refusal.
 */
#include "platform/askpass.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/ids.h"

namespace qb {
namespace {

// Bounds the request and the reply alike.
constexpr size_t kMaxRequest = 16 * 1024;
constexpr int kPeerTimeoutMs = 5000;

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107
  // passes and one of 108 is refused.
  if (p.size() >= sizeof addr.sun_path) throw failure("凭据通道路径过长: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Reads until the peer shuts its side, the limit, or the time runs out.
std::optional<std::string> read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPeerTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream is the only success, so a sender that keeps its side open gets no result.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends the
    // process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

fs::path runtime_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::is_directory(runtime)) return runtime;
  return fs::temp_directory_path();
}

}  // namespace

AskpassChannel::AskpassChannel(fs::path helper,
                               std::function<std::optional<std::string>(const std::string&)> answer)
    : helper_(std::move(helper)), answer_(std::move(answer)), token_(uuid4_hex() + uuid4_hex()) {
  std::string tmpl = (runtime_base() / "qb-askpass-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    throw failure(std::string("无法创建凭据通道: ") + std::strerror(errno));
  dir_ = tmpl;  // mkdtemp makes it 0700: only this user can reach the socket
  try {
    sockaddr_un addr = socket_address(dir_ / "s");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw failure(std::string("无法创建凭据通道: ") + std::strerror(errno));
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the socket and the directory are
    // released here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
  // Started last, because serve uses the descriptors set up above.
  thread_ = std::thread([this] { serve(); });
}

AskpassChannel::~AskpassChannel() {
  if (wake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
  // The byte written above makes serve return; the descriptors may close only once it has.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::map<std::string, std::optional<std::string>> AskpassChannel::environment() const {
  return {{"GIT_ASKPASS", helper_.string()},
          {ASKPASS_SOCKET_VAR, (dir_ / "s").string()},
          {ASKPASS_TOKEN_VAR, token_},
          {"SSH_ASKPASS", std::nullopt}};
}

void AskpassChannel::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A wake-up wins over a waiting connection.
    if (r < 0 || fds[1].revents) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string reply = "-";
    if (same_user(conn)) {
      std::optional<std::string> request = read_all(conn, kMaxRequest);
      size_t nl = request ? request->find('\n') : std::string::npos;
      if (nl != std::string::npos && request->compare(0, nl, token_) == 0) {
        // Runs on the channel's thread, one request at a time. Only the first newline splits, so a
        // prompt may hold more.
        std::optional<std::string> answer = answer_(request->substr(nl + 1));
        // An empty answer still gives a lone +, which the helper tells apart from a refusal.
        if (answer) reply = "+" + *answer;
      }
    }
    write_all(conn, reply);
    ::close(conn);
  }
}

std::optional<std::string> askpass_request(const std::string& prompt) {
  const char* path = std::getenv(ASKPASS_SOCKET_VAR);
  const char* token = std::getenv(ASKPASS_TOKEN_VAR);
  if (!path || !token) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  try {
    sockaddr_un addr = socket_address(path);
    // Shutting the sending side lets read_all in serve see the end; without it both sides would
    // wait until the timeout.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write_all(fd, std::string(token) + "\n" + prompt) && ::shutdown(fd, SHUT_WR) == 0) {
      reply = read_all(fd, kMaxRequest);
    }
  } catch (const std::exception&) {
  }
  ::close(fd);
  if (!reply || reply->empty() || (*reply)[0] != '+') return std::nullopt;
  return reply->substr(1);
}

}  // namespace qb
