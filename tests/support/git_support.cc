/*
 * Sets up Git remotes and a mute server on the loopback interface. make_bare_repo builds a
 * repository through run_shell, and GitHttpServer writes a lighttpd configuration, starts the
 * daemon and waits until its port answers. SilentServer instead runs a thread that accepts
 * connections and holds them until a byte on a pipe tells it to end. Set-up problems are reported
 * as test failures rather than exceptions, except where the filesystem calls throw.
 */
#include "support/git_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace qb::test {

std::string run_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose returns the wait status, which is 0 only for a normal exit with code 0. The failure is
  // not fatal, so the caller still gets the output.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::string make_bare_repo(const fs::path& path) {
  // The commit is made in a sibling working copy, such as /t/r.git-seed for /t/r.git, and then
  // cloned bare. Identity and signing are passed with -c so that the result does not depend on the
  // user's Git settings. Paths sit in single quotes and must not contain one.
  fs::path seed = path.parent_path() / (path.filename().string() + "-seed");
  run_shell("git init -q -b main '" + seed.string() + "' && cd '" + seed.string() +
            "' && echo sync > README && git add README && "
            "git -c user.name=seed -c user.email=seed@example.invalid -c commit.gpgsign=false "
            "commit -q -m init && git clone -q --bare . '" +
            path.string() + "'");
  fs::remove_all(seed);
  return "file://" + path.string();
}

namespace {

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

GitHttpServer::GitHttpServer(const fs::path& work, const fs::path& repos, const std::string& user,
                             const std::string& password) {
  port_ = free_port();
  fs::create_directories(work);
  spit(work / "users", user + ":" + password + "\n");
  // A URL below /git is mapped to git-http-backend, run as a CGI program, which looks up the rest
  // of the path under GIT_PROJECT_ROOT. The auth rule covers the same prefix, using the users file
  // written above.
  spit(work / "lighttpd.conf",
       "server.document-root = \"" + work.string() +
           "\"\n"
           "server.port = " +
           std::to_string(port_) +
           "\n"
           "server.bind = \"127.0.0.1\"\n"
           "server.errorlog = \"" +
           (work / "error.log").string() +
           "\"\n"
           "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_setenv\", "
           "\"mod_cgi\")\n"
           "alias.url = (\"/git\" => \"/usr/lib/git-core/git-http-backend\")\n"
           "$HTTP[\"url\"] =~ \"^/git\" {\n"
           "  cgi.assign = (\"\" => \"\")\n"
           "  setenv.add-environment = (\"GIT_PROJECT_ROOT\" => \"" +
           repos.string() +
           "\", "
           "\"GIT_HTTP_EXPORT_ALL\" => \"\")\n"
           "}\n"
           "auth.backend = \"plain\"\n"
           "auth.backend.plain.userfile = \"" +
           (work / "users").string() +
           "\"\n"
           "auth.require = (\"/git\" => (\"method\" => \"basic\", \"realm\" => \"git\", "
           "\"require\" => \"valid-user\"))\n");
  std::string conf = (work / "lighttpd.conf").string();
  // With -D lighttpd stays in the foreground, so pid_ is the server itself and the destructor's
  // signal reaches it.
  std::vector<std::string> args = {"/usr/sbin/lighttpd", "-D", "-f", conf};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "lighttpd could not be started (is it installed? scripts/setup)";
    return;
  }
  // Startup gets ten seconds, tried every 20 ms; the check after the loop fails the test with the
  // server's error log.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts_connections(port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(accepts_connections(port_)) << slurp(work / "error.log");
}

GitHttpServer::~GitHttpServer() {
  // Nothing was started, and kill with -1 would reach far beyond this server.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string GitHttpServer::url(const std::string& repo) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/git/" + repo;
}

SilentServer::SilentServer() {
  // Close-on-exec keeps programs started by the test from inheriting the listener.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  // Binding to port 0 lets the system choose, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) ADD_FAILURE() << "pipe";
  // Started last, because the thread uses both the listener and the wake pipe.
  thread_ = std::thread([this] {
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // poll has no timeout; activity on the pipe is what ends the loop at shutdown.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) held.push_back(c);
    }
    for (int c : held) ::close(c);
  });
}

SilentServer::~SilentServer() {
  char c = 0;
  // The byte wakes the thread, and the join comes before the closes so that it never polls a
  // closed descriptor.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace qb::test
