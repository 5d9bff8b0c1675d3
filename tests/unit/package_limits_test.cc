// What package imports may cost and leave on disk: the inflated size of a
// package workbook, the backup taken before an import (the stock, not earlier
// exports or backups), how many backups stay, and the folders a killed import
// leaves behind, which the next start sweeps away unless a running import
// still fills them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "platform/error.h"
#include "support/test_support.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/exchange/packfile.h"

namespace qb::warehouse::packfile {
namespace {

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(root).string()] = test::slurp(e.path());
  }
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class PackageLimitsTest : public test::TempDirTest {
 protected:
  fs::path app() const { return dir() / "app"; }
  fs::path data() const { return app() / "data"; }
  fs::path backups() const { return app() / "backups"; }
};

TEST_F(PackageLimitsTest, BackupCopiesTheStockButNotExportsOrBackups) {
  ExcelStore(data()).save("贴片电阻", header_labels(),
                          {Row{"10k", "国巨", "0603", "100", "A1", "", "1%", "", ""}});
  test::spit(data() / "ledger.jsonl", "{}\n");
  // Earlier exports and a backup folder kept inside the data directory: each
  // import used to copy them again, so backups grew with every import.
  test::spit(data() / "exports" / "binhold_导出_20260101_120000.zip", std::string(4096, 'z'));
  test::spit(data() / "backups" / "binhold_data_20260101_120000" / "ledger.jsonl", "{}\n");
  std::map<std::string, std::string> stock;
  for (const auto& [path, bytes] : tree_of(data())) {
    if (!path.starts_with("exports/") && !path.starts_with("backups/")) stock[path] = bytes;
  }
  ASSERT_EQ(stock.size(), 2u);

  Json result = import_package(data(), test::zip_bytes({{"manifest.json", "{}"}}), app());
  EXPECT_EQ(tree_of(result["backup"].get<std::string>()), stock);
}

// A workbook of a few hundred KB whose sheet inflates to 70 MB: its rows are
// never read, as an upload of it would not be, and the stock stays as it was.
TEST_F(PackageLimitsTest, APackageWorkbookThatInflatesPastTheCapIsNotRead) {
  const Row stock_row{"10k", "国巨", "0603", "100", "A1", "", "1%", "", ""};
  ExcelStore(data()).save("贴片电阻", header_labels(), {stock_row});
  auto cell = [](const char* ref, const std::string& text) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  std::string sheet =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
      "<row r=\"1\">" +
      cell("A1", "名称/型号") + cell("D1", "数量") + "</row>" +
      std::string(70u << 20, ' ') +  // white space between rows, as XML allows
      "<row r=\"2\">" + cell("A2", "10k") + cell("B2", "国巨") + cell("C2", "0603") +
      cell("D2", "5") + "</row></sheetData></worksheet>";
  const fs::path bomb = dir() / "bomb.xlsx";
  test::write_minimal_workbook(bomb, "Sheet1", sheet);
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  std::string package =
      test::zip_bytes({{"manifest.json", "{}"}, {"电阻/贴片电阻.xlsx", test::slurp(bomb)}});

  const std::vector<Row> before = ExcelStore(data()).load("贴片电阻").rows;
  try {
    import_package(data(), package, app());
  } catch (const Error&) {
    // Refusing the whole package is as good as skipping the workbook.
  }
  EXPECT_EQ(ExcelStore(data()).load("贴片电阻").rows, before);
}

TEST_F(PackageLimitsTest, PruningKeepsTheNewestOfOurBackupsOnly) {
  const char* ours[] = {
      "binhold_data_20251231_235959",   "binhold_data_20260101_090000",
      "binhold_data_20260101_090000_2", "binhold_data_20260101_090000_10",
      "binhold_data_20260102_080000",   "quillbin_data_20260103_070000",
  };
  for (const char* name : ours) test::spit(backups() / name / "ledger.jsonl", "{}\n");
  // Not ours to remove: the user's own folder, a file, and a copy in progress.
  test::spit(backups() / "我的备份" / "a.xlsx", "x");
  test::spit(backups() / "binhold_data_20200101_000000.txt", "x");
  test::spit(backups() / ".binhold_data_20260104_000000.partial-ab12cd34" / "a", "x");

  // Newest first by the time in the name, then by its number (10 after 2).
  Json removed = prune_backups(app(), 3);
  EXPECT_EQ(removed, (Json{"binhold_data_20260101_090000_2", "binhold_data_20260101_090000",
                           "binhold_data_20251231_235959"}));
  EXPECT_EQ(names_in(backups()),
            (std::set<std::string>{"quillbin_data_20260103_070000", "binhold_data_20260102_080000",
                                   "binhold_data_20260101_090000_10", "我的备份",
                                   "binhold_data_20200101_000000.txt",
                                   ".binhold_data_20260104_000000.partial-ab12cd34"}));
  // At least the newest always stays.
  prune_backups(app(), 0);
  EXPECT_EQ(names_in(backups()).count("quillbin_data_20260103_070000"), 1u);
  EXPECT_EQ(names_in(backups()).count("binhold_data_20260102_080000"), 0u);
}

// The system temporary folder of this test is a folder of its own.
class SweepTest : public PackageLimitsTest {
 protected:
  SweepTest() {
    const char* before = std::getenv("TMPDIR");
    if (before) saved_tmpdir_ = before;
    had_tmpdir_ = before != nullptr;
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~SweepTest() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  fs::path tmp() const { return dir() / "tmp"; }

 private:
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(SweepTest, StartSweepsWhatKilledImportsLeftButNotWhatRunsFill) {
  const fs::path killed_unpack = tmp() / "qb-package-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const fs::path running_unpack = tmp() / "qb-package-00112233445566778899aabbccddeeff";
  const fs::path killed_copy = backups() / ".binhold_data_20260101_120000.partial-1a2b3c4d";
  const fs::path finished = backups() / "binhold_data_20260101_110000";
  for (const fs::path& d : {killed_unpack, running_unpack, killed_copy, finished}) {
    test::spit(d / "电阻" / "贴片电阻.xlsx", std::string(1024, 'x'));
  }
  test::spit(tmp() / "someone-else" / "a", "x");
  test::spit(tmp() / "qb-package-note.txt", "x");  // a file, not one of our folders

  // A running import holds its folder locked, as the import does.
  int fd = ::open(running_unpack.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  Json removed = sweep_leftovers(app());
  ::close(fd);
  std::set<std::string> gone;
  for (const Json& p : removed) gone.insert(p.get<std::string>());
  EXPECT_EQ(gone, (std::set<std::string>{killed_unpack.string(), killed_copy.string()}));
  EXPECT_FALSE(fs::exists(killed_unpack));
  EXPECT_FALSE(fs::exists(killed_copy));
  EXPECT_TRUE(fs::exists(running_unpack / "电阻" / "贴片电阻.xlsx"));
  EXPECT_TRUE(fs::exists(finished / "电阻" / "贴片电阻.xlsx"));
  EXPECT_TRUE(fs::exists(tmp() / "someone-else" / "a"));
  EXPECT_TRUE(fs::exists(tmp() / "qb-package-note.txt"));

  // Once its run has ended, the next start takes it too.
  EXPECT_EQ(sweep_leftovers(app()), Json::array({running_unpack.string()}));
}

// An import's own folders are locked while it runs, so a sweep beside it
// (another program starting on the same machine) leaves them alone, and the
// import ends with nothing left behind.
TEST_F(SweepTest, AnImportLeavesNothingBehindInTheTemporaryFolder) {
  ExcelStore(data()).save("贴片电阻", header_labels(),
                          {Row{"10k", "国巨", "0603", "100", "A1", "", "1%", "", ""}});
  import_package(data(), test::zip_bytes({{"manifest.json", "{}"}}), app());
  EXPECT_TRUE(names_in(tmp()).empty());
  for (const std::string& name : names_in(backups())) EXPECT_FALSE(name.starts_with(".")) << name;
  EXPECT_EQ(sweep_leftovers(app()), Json::array());
}

}  // namespace
}  // namespace qb::warehouse::packfile
