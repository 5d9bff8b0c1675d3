#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "support/test_support.h"

namespace qb {
namespace {

using test::slurp;
using test::spit;

class AtomicFileTest : public test::TempDirTest {};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTempFile) {
  fs::path target = dir() / "a.json";
  spit(target, "old");
  write_file_atomic(target, "new content");
  EXPECT_EQ(slurp(target), "new content");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldFile) {
  // A read-only folder makes the temp file impossible; the old file must stay.
  if (geteuid() == 0) {
    // root ignores permission bits; use a missing folder instead.
    fs::path target = dir() / "missing" / "a.json";
    EXPECT_THROW(write_file_atomic(target, "x"), Error);
    EXPECT_FALSE(fs::exists(target));
    return;
  }
  fs::path sub = dir() / "ro";
  fs::create_directories(sub);
  fs::path target = sub / "a.json";
  spit(target, "old");
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(write_file_atomic(target, "new"), Error);
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(slurp(target), "old");
}

TEST_F(AtomicFileTest, FailedRenameKeepsOldFileAndRemovesTemp) {
  // Renaming a file over a non-empty directory fails after the temp file is
  // fully written: the target stays and the temp file is cleaned up.
  fs::path target = dir() / "blocked";
  fs::create_directories(target / "inner");
  EXPECT_THROW(write_file_atomic(target, "data"), Error);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, ConcurrentAppendsKeepWholeLines) {
  fs::path target = dir() / "log.jsonl";
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string line = std::string(500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) append_line(target, line);
    });
  }
  for (auto& th : threads) th.join();
  std::string all = slurp(target);
  size_t pos = 0;
  int count = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 500u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    pos = nl + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(AtomicFileTest, LockIsSharedByAliasesOfOneDirectory) {
  // Two spellings of one directory must serialise against each other.
  fs::create_directories(dir() / "data");
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](fs::path p) {
    for (int i = 0; i < 200; ++i) {
      DataDirLock lock(p);
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker, dir() / "data");
  std::thread b(worker, dir() / "data" / ".." / "data");
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
}

// Writers of distinct files run at once for the lock's holder: they take the
// lock as nested calls would, and everyone else stays out until the holder
// lets go.
TEST_F(AtomicFileTest, LockHolderLendsItsLockToItsWorkers) {
  fs::path data = dir() / "data";
  fs::create_directories(data);
  EXPECT_THROW(run_as_lock_holder(data, 2, 2, [](size_t) {}), std::logic_error);

  std::atomic<bool> holder_done{false};
  std::atomic<bool> outsider_early{false};
  std::atomic<int> tasks_inside{0};
  std::atomic<int> most_inside{0};
  std::thread outsider;
  {
    DataDirLock lock(data);
    outsider = std::thread([&] {
      DataDirLock other(data);
      if (!holder_done) outsider_early = true;
    });
    run_as_lock_holder(data, 8, 4, [&](size_t i) {
      DataDirLock nested(data);  // would wait forever if it were not lent
      int now = ++tasks_inside;
      for (int seen = most_inside; now > seen && !most_inside.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --tasks_inside;
      spit(data / ("part" + std::to_string(i)), "x");
    });
    EXPECT_THROW(run_as_lock_holder(data, 3, 3,
                                    [](size_t i) {
                                      if (i == 1) throw failure("写入文件失败");
                                    }),
                 Error);
    holder_done = true;
  }
  outsider.join();
  EXPECT_FALSE(outsider_early);
  EXPECT_GT(most_inside, 1) << "the tasks ran one after another";
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(data / ("part" + std::to_string(i))));

  // Nothing stays lent: a worker thread of a later run takes the lock again
  // for real, so another thread is kept out while it holds it.
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  auto worker = [&] {
    for (int i = 0; i < 100; ++i) {
      DataDirLock lock(data);
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace qb
