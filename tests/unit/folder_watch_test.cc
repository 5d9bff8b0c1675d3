// The folder watch the statistics cache trusts instead of looking at every
// workbook: every change to a watched folder's files must move its
// generation, including in folders created after the watch was placed.

#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/test_support.h"

namespace qb {
namespace {

class FolderWatchTest : public test::TempDirTest {
 protected:
  FolderWatchTest() : root_(dir() / "data") {
    fs::create_directories(root_ / "a");
    test::spit(root_ / "a" / "x.xlsx", "1");
  }
  fs::path root_;
};

TEST_F(FolderWatchTest, EveryChangeInAWatchedFolderMovesTheGeneration) {
  auto watch = FolderWatch::open(root_, {"a", "b"});
  ASSERT_NE(watch, nullptr);
  const fs::path a = root_ / "a";
  struct Case {
    const char* what;
    std::function<void()> change;
    bool counts;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a log beside the folders", [&] { test::spit(root_ / "ledger.jsonl", "{}\n"); }, false},
      {"an unwatched folder", [&] { fs::create_directory(root_ / "c"); }, false},
      {"written in place", [&] { std::ofstream(a / "x.xlsx", std::ios::app) << "2"; }, true},
      {"created", [&] { test::spit(a / "y.xlsx", "y"); }, true},
      {"renamed over",
       [&] {
         test::spit(a / ".x.tmp", "3");
         fs::rename(a / ".x.tmp", a / "x.xlsx");
       },
       true},
      {"touched", [&] { fs::last_write_time(a / "y.xlsx", fs::file_time_type::clock::now()); },
       true},
      {"removed", [&] { fs::remove(a / "y.xlsx"); }, true},
      {"a watched folder created", [&] { fs::create_directory(root_ / "b"); }, true},
      {"a file in the new folder", [&] { test::spit(root_ / "b" / "z.xlsx", "z"); }, true},
      {"a folder removed", [&] { fs::remove_all(a); }, true},
      {"the folder back", [&] { fs::create_directory(a); }, true},
      {"a file in it again", [&] { test::spit(a / "w.xlsx", "w"); }, true},
  };
  std::optional<std::uint64_t> last = watch->generation();
  ASSERT_TRUE(last);
  for (const Case& c : cases) {
    c.change();
    std::optional<std::uint64_t> now = watch->generation();
    ASSERT_TRUE(now) << c.what;
    EXPECT_EQ(*now != *last, c.counts) << c.what;
    last = now;
  }
}

TEST_F(FolderWatchTest, WithoutItsRootTheWatchVouchesForNothing) {
  EXPECT_EQ(FolderWatch::open(dir() / "missing", {"a"}), nullptr);
  auto watch = FolderWatch::open(root_, {"a"});
  ASSERT_NE(watch, nullptr);
  std::optional<std::uint64_t> before = watch->generation();
  ASSERT_TRUE(before);
  fs::remove_all(root_);
  EXPECT_FALSE(watch->generation());
  fs::create_directories(root_ / "a");
  std::optional<std::uint64_t> back = watch->generation();
  ASSERT_TRUE(back);
  EXPECT_NE(*back, *before);
  test::spit(root_ / "a" / "x.xlsx", "again");
  EXPECT_NE(watch->generation(), back);
}

}  // namespace
}  // namespace qb
