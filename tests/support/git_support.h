#pragma once
// Git remotes for the sync tests, all on this machine: a bare repository on
// disk, the same served by git http-backend behind lighttpd with basic
// authentication, and a server that accepts connections and never answers.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>

namespace qb::test {

namespace fs = std::filesystem;

// Runs a shell command line (test set-up only); fails the test when it fails.
std::string run_shell(const std::string& command);

// A bare repository at `path` whose branch "main" holds one commit (a README),
// as a hosting service creates it. Returns its file:// address.
std::string make_bare_repo(const fs::path& path);

// lighttpd serving the bare repositories below `repos` at
// http://127.0.0.1:<port>/git/<name>, for the user `user` with `password`.
class GitHttpServer {
 public:
  GitHttpServer(const fs::path& work, const fs::path& repos, const std::string& user,
                const std::string& password);
  ~GitHttpServer();
  int port() const { return port_; }
  std::string url(const std::string& repo) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Accepts connections on a loopback port and keeps them open in silence.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qb::test
