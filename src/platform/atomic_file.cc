/*
 * Replaces files through a temp file in the target's own folder and a rename, and keeps one mutex
 * per data directory for its writers. write_temp does the writing for three public functions that
 * differ in syncing: write_temp_beside syncs before it returns, write_file_atomic leaves that to
 * commit_temp_file, and replace_file_unsynced skips it. None of these takes the directory lock;
 * that is up to the caller. DataDirLock and run_as_lock_holder cooperate through two per-thread
 * lists of mutexes, held and lent.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/error.h"
#include "platform/ordered_pool.h"

namespace qb {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// write() may accept fewer bytes than asked, so the loop advances by n until nothing is left and
// repeats a call that a signal interrupted. `path` serves only the error message.
void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure("写入文件失败: " + path.string() + ": " + errno_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Best effort: commit_temp_file calls this when the rename has already happened, so a failure here
// is not reported. An empty `dir` is the parent of a bare file name and means the current
// directory.
void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string random_suffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::memset(bytes, 0, sizeof bytes);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

// The same folder means the same file system, which rename() needs. For "d/a.json" and process 42
// the result is "d/.a.json.tmp-42-" plus twelve hex digits.
fs::path temp_path_beside(const fs::path& target) {
  return target.parent_path() /
         ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
          random_suffix());
}

void commit_temp_file(const fs::path& temp, const fs::path& target) {
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    throw failure("写入文件失败: " + target.string() + ": " + errno_text(err));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing content. A read-only descriptor is enough for fsync, whoever wrote
  // the file.
  int rc = ::fsync(fd);
  // Saved at once because close() may overwrite errno; if fsync succeeded, a failed rename sets
  // `err` anew below.
  int err = errno;
  ::close(fd);
  if (rc != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    if (rc == 0) err = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    throw failure("写入文件失败: " + target.string() + ": " + errno_text(err));
  }
  fsync_dir(target.parent_path());
}

namespace {

// Writes `content` to a new temp file beside `target`; fsyncs it on request.
fs::path write_temp(const fs::path& target, std::string_view content, bool sync) {
  fs::path temp = temp_path_beside(target);
  // O_EXCL refuses a name that already exists. After the rename the target has this file's mode,
  // 0644 cut by the umask, not the mode of the file it replaces.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw failure("写入文件失败: " + target.string() + ": " + errno_text(errno));
  }
  int err = 0;
  try {
    write_all(fd, content, target);
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  if (sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw failure("写入文件失败: " + target.string() + ": " + errno_text(err));
  }
  return temp;
}

}  // namespace

fs::path write_temp_beside(const fs::path& target, std::string_view content) {
  return write_temp(target, content, true);
}

void write_file_atomic(const fs::path& target, std::string_view content) {
  commit_temp_file(write_temp(target, content, false), target);
}

void replace_file_unsynced(const fs::path& target, std::string_view content) {
  fs::path temp = write_temp(target, content, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    throw failure("写入文件失败: " + target.string() + ": " + errno_text(err));
  }
}

void append_line(const fs::path& target, std::string_view line) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw failure("写入文件失败: " + target.string() + ": " + errno_text(errno));
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  // The newline joins the line in one buffer so that both go to the same write() call.
  buf.push_back('\n');
  try {
    write_all(fd, buf, target);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// A read error part way discards what was read, so a caller gets the bytes up to end of file or
// nullopt. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Different spellings of one directory resolve to one key and so to one mutex. Entries are never
// erased and each mutex lives on the heap, so the returned reference stays valid as the map grows.
std::recursive_mutex& lock_for(const fs::path& data_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(data_dir), ec);
  if (ec) key = fs::absolute(data_dir).lexically_normal();
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

// The directory locks this thread holds, once per nesting level, and those
// lent to it by a holder (run_as_lock_holder).
thread_local std::vector<std::recursive_mutex*> t_held;
thread_local std::vector<std::recursive_mutex*> t_lent;

bool holds(const std::vector<std::recursive_mutex*>& list, std::recursive_mutex* m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

}  // namespace

DataDirLock::DataDirLock(const fs::path& data_dir) : mutex_(&lock_for(data_dir)) {
  // A lent mutex is owned by another thread, so locking it here would block until that thread let
  // go, while it waits for this task. `locked_` stays false and the destructor releases nothing.
  if (holds(t_lent, mutex_)) return;
  mutex_->lock();
  locked_ = true;
  t_held.push_back(mutex_);
}

DataDirLock::~DataDirLock() {
  if (!locked_) return;
  // Removes the innermost entry: base() points one past the element found, hence the - 1. With [A,
  // B, A], releasing A leaves [A, B].
  t_held.erase(std::find(t_held.rbegin(), t_held.rend(), mutex_).base() - 1);
  mutex_->unlock();
}

void run_as_lock_holder(const fs::path& data_dir, std::size_t n, std::size_t workers,
                        const std::function<void(std::size_t)>& task) {
  std::recursive_mutex* m = &lock_for(data_dir);
  // A lent lock counts too, so a task may itself hand work on to further threads.
  if (!holds(t_held, m) && !holds(t_lent, m)) {
    throw std::logic_error("run_as_lock_holder: the caller does not hold the lock");
  }
  std::atomic<bool> stop{false};
  run_ordered<bool>(n, workers, [&](std::size_t i) {
    t_lent.push_back(m);
    // The destructor takes the loan back even when the task throws; a pool thread must not keep it
    // for later work.
    struct Return {
      ~Return() { t_lent.pop_back(); }
    } give_back;
    task(i);
    return true;
  }, stop);
}

}  // namespace qb
