#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/error.h"

extern char** environ;

namespace qb {

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  // Reap it in the background so it never lingers as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

namespace {

// Closes what it holds on every way out of run_process.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw failure(std::string("无法创建管道: ") + std::strerror(errno));
  }
  Pipe p;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return p;
}

std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

sigset_t pipe_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Starts argv[0] with the pipes as its standard streams and closes the
// child's ends here. Throws failure when it cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, const RunOptions& options, Pipe& in,
                  Pipe& out, Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no terminal to prompt on, and one process group
  // that takes every helper git starts along when it is killed.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t pipe_signal = pipe_signal_set();
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);

  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // posix_spawnp reports a missing working folder as ENOENT too, which would
  // read as a missing program.
  if (!options.cwd.empty() && !std::filesystem::is_directory(options.cwd)) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    throw failure("工作目录不存在: " + options.cwd.string());
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) throw failure("未找到程序 " + argv[0]);
  if (rc != 0) throw failure("无法启动程序 " + argv[0] + ": " + std::strerror(rc));
  in.read.reset();
  out.write.reset();
  err.write.reset();
  return pid;
}

// Feeds the input and collects both outputs until the child closes them or
// the deadline passes (then result.timed_out). Closes the input pipe.
void exchange(Pipe& in, Pipe& out, Pipe& err, const RunOptions& options,
              std::chrono::steady_clock::time_point deadline, RunResult& result) {
  size_t written = 0;
  if (options.input.empty()) in.write.reset();
  if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out.read.fd >= 0 || err.read.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {out.read.fd, err.read.fd}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (in.write.fd >= 0) fds[n++] = {in.write.fd, POLLOUT, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.write.fd) {
        ssize_t w =
            ::write(in.write.fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
          in.write.reset();
        }
        continue;
      }
      Fd& src = fds[i].fd == out.read.fd ? out.read : err.read;
      std::string& dst = fds[i].fd == out.read.fd ? result.out : result.err;
      ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.reset();
      }
    }
  }
  in.write.reset();
}

// Waits for the child's end (killing its group once the deadline has passed),
// kills what it left behind and reaps it; sets result.exit_code.
void finish_child(pid_t pid, std::chrono::steady_clock::time_point deadline, RunResult& result) {
  // Wait for the end without reaping, so the group id cannot be reused before
  // the kill below reaches helpers the child left behind.
  for (;;) {
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (result.timed_out || std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw failure("没有要运行的程序");
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  pid_t pid = spawn_child(argv, options, in, out, err);

  // A child that exits without reading its input must not take this process
  // down with SIGPIPE: block it on this thread and discard it afterwards.
  sigset_t pipe_signal = pipe_signal_set();
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  exchange(in, out, err, options, deadline, result);
  timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  finish_child(pid, deadline, result);
  return result;
}

}  // namespace qb
