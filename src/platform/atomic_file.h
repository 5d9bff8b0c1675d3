#pragma once
// Data-file writes that never leave a half-written file behind, and the
// process-wide lock that serialises all writers of one data directory.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

namespace fs = std::filesystem;

// Replaces `target` with `content`: writes a temp file beside it, flushes and
// fsyncs it, then renames it over the target. On any failure the old file is
// left whole, the temp file is removed and qb::Error (kFailure) is thrown.
void write_file_atomic(const fs::path& target, std::string_view content);

// Replaces `target` with `content` through a temp file and a rename, but syncs
// neither the file nor its folder: only for derived files (caches beside a
// data file) whose loss, or emptiness after a crash, the reader tolerates. A
// later sync of the folder (write_file_atomic of a file beside it) makes the
// rename durable. Throws qb::Error (kFailure) on I/O failure, old file intact.
void replace_file_unsynced(const fs::path& target, std::string_view content);

// For writers that can only write to a path (the xlsx writer): a fresh temp
// path in the target's folder, and the step that fsyncs it and renames it over
// the target (removing the temp file and throwing on failure).
fs::path temp_path_beside(const fs::path& target);
void commit_temp_file(const fs::path& temp, const fs::path& target);

// The first half of write_file_atomic: `content` in a fresh temp file beside
// `target`, flushed to disk; the target is not touched. The caller renames it
// with commit_temp_file (whose fsync then has nothing left to write) or
// removes it. Throws qb::Error (kFailure), leaving no temp file.
fs::path write_temp_beside(const fs::path& target, std::string_view content);

// Appends one line (a newline is added) with a single write() on an O_APPEND
// descriptor, so concurrent appenders never interleave inside a line.
void append_line(const fs::path& target, std::string_view line);

// Whole file as bytes; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Holds the writer lock of one data directory for its lifetime. All writers of
// a directory (by its canonical path) share one recursive mutex, so one
// operation may take it again in a nested call without deadlocking.
class DataDirLock {
 public:
  explicit DataDirLock(const fs::path& data_dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  std::recursive_mutex* mutex_;
  bool locked_ = false;
};

// Runs task(i) for i in [0, n) on up to `workers` threads that act for the
// calling thread, which must hold `data_dir`'s DataDirLock: a task takes that
// lock as a nested call would, without waiting. The caller keeps the lock
// until every task has ended, so nothing else writes meanwhile; but the tasks
// run at the same time, so each must write files no other task touches. The
// first exception a task throws is rethrown once all have ended. Throws
// std::logic_error when the caller does not hold the lock.
void run_as_lock_holder(const fs::path& data_dir, std::size_t n, std::size_t workers,
                        const std::function<void(std::size_t)>& task);

}  // namespace qb
