// Data packages: what an export holds, that an import into another data
// directory brings every row, the subcategory resolution of workbook entries,
// the refusals that leave everything untouched, and an import killed part
// way that leaves the backup complete and every workbook old or new.

#include "warehouse/exchange/packfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "platform/zip_archive.h"
#include "support/test_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/bom/bom_lists.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/exchange/installation.h"
#include "warehouse/exchange/packfile_internal.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/journal/undo.h"

namespace qb::warehouse::packfile {
namespace {

using test::ZipSpec;

Row item(const std::string& name, Json qty, const std::string& brand = "B",
         const std::string& spec = "") {
  return Row{name, brand, "0603", qty, "A1-1", "", spec, "http://d", "note"};
}

// Name, brand, package, quantity and specification: what a package carries.
std::vector<std::vector<std::string>> carried(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const Row& r : rows) {
    auto text = [&](size_t i) {
      return i < r.size() && r[i].is_string() ? r[i].get<std::string>() : r[i].dump();
    };
    out.push_back({text(0), text(1), text(2), text(3), text(6)});
  }
  return out;
}

// A row as the table shows it: an empty cell as "".
std::vector<std::string> texts(const Row& row) {
  std::vector<std::string> out;
  for (const Json& cell : row)
    out.push_back(cell.is_null() ? "" : cell.is_string() ? cell.get<std::string>() : cell.dump());
  return out;
}

void write_bom_list(const fs::path& path, const std::string& id, const std::string& name) {
  fs::create_directories(path.parent_path());
  bom::write_list_workbook(path,
                           Json{{"id", id},
                                {"name", name},
                                {"source", "x.txt"},
                                {"created_at", "2026-01-01T00:00:00"},
                                {"updated_at", "2026-01-01T00:00:00"},
                                {"items", Json::array({{{"item", {{"name", "LM358"}, {"qty", "1"}}},
                                                        {"selected", Json::object()}}})}});
}

std::string workbook_bytes(const std::vector<Row>& rows, const fs::path& scratch) {
  std::vector<std::string> headers = header_labels();
  xlsx::SheetSpec sheet;
  sheet.title = "Sheet1";
  sheet.rows = {Row(headers.begin(), headers.end())};
  sheet.rows.insert(sheet.rows.end(), rows.begin(), rows.end());
  xlsx::write_workbook(scratch, {sheet});
  return test::slurp(scratch);
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(root).string()] = test::slurp(e.path());
  }
  return out;
}

class PackfileTest : public test::TempDirTest {
 protected:
  fs::path a() const { return dir() / "a" / "data"; }
  fs::path b() const { return dir() / "b" / "data"; }
  fs::path app_b() const { return dir() / "b"; }
  // A package of hand-made entries: each workbook entry holds `rows`.
  std::string package(const std::vector<std::pair<std::string, std::vector<Row>>>& workbooks,
                      bool manifest = true) {
    std::vector<ZipSpec> entries;
    if (manifest) entries.push_back({"manifest.json", "{}"});
    for (const auto& [name, rows] : workbooks) {
      entries.push_back({name, workbook_bytes(rows, dir() / "scratch.xlsx")});
    }
    return test::zip_bytes(entries);
  }
};

TEST_F(PackfileTest, ExportThenImportElsewhereBringsEveryRow) {
  ExcelStore store(a());
  store.save("贴片电阻", header_labels(),
             {item("10k", "100"), item("1k", "2.5"), item("4k7", "7", "", "1%")});
  store.save("稳压二极管", header_labels(), {item("BZT52C3V3", "30", "ST")});
  unclassified::add(a(), {Json{{"name", "?"}, {"qty", "3"}, {"raw", "原文 一行"}}});
  write_bom_list(a() / "BOM清单" / "板子.xlsx", "0123456789abcdef0123456789abcdef", "板子");
  // Never exported: files directly in the data directory, snapshots, logs.
  test::spit(a() / "品牌库.xlsx", "x");
  activity::record(a(), "贴片电阻", {}, {item("10k", "100")});

  Json exported = export_package(a());
  EXPECT_EQ(exported["subcats"], 3);  // two subcategories and the unclassified items
  EXPECT_EQ(exported["items"], 5);
  fs::path zip_path = exported["path"].get<std::string>();
  EXPECT_EQ(zip_path.parent_path(), a() / "exports");
  EXPECT_TRUE(test::has_shape(exported["filename"], "quillbin_导出_########_######.zip"));

  std::string bytes = test::slurp(zip_path);
  zipfile::ZipReader reader(bytes);
  std::vector<std::string> names;
  for (const auto& e : reader.entries()) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"二极管/稳压二极管.xlsx", "电阻/贴片电阻.xlsx",
                                      "未分类/未分类.xlsx", "BOM清单/板子.xlsx", "manifest.json"}));
  fs::create_directories(dir() / "x");
  reader.extract_to(dir() / "x");
  std::string manifest = test::slurp(dir() / "x" / "manifest.json");
  Json m = Json::parse(manifest);
  EXPECT_EQ(m["app"], "redid");
  EXPECT_EQ(m["format_version"], 2);
  EXPECT_EQ(m["subcats"], 3);
  EXPECT_EQ(m["items"], 5);
  EXPECT_EQ(m["bom_lists"], 1);
  EXPECT_EQ(manifest.substr(0, 4), "{\n  ");
  EXPECT_NE(manifest.back(), '\n');

  Json result = import_package(b(), bytes, app_b());
  EXPECT_EQ(result["items"], 5);
  EXPECT_EQ(result["bom_lists"], 1);
  EXPECT_EQ(result["detail"], (Json{{"稳压二极管", 1}, {"贴片电阻", 3}, {"未分类", 1}}));
  EXPECT_EQ(result["subcats"], 3);
  ExcelStore there(b());
  for (const char* label : {"贴片电阻", "稳压二极管"}) {
    EXPECT_EQ(carried(there.load(label).rows), carried(store.load(label).rows)) << label;
  }
  EXPECT_EQ(unclassified::load(b()).rows[0][9], "原文 一行");
  EXPECT_TRUE(fs::exists(b() / "BOM清单" / "板子.xlsx"));
  EXPECT_FALSE(fs::exists(b() / "品牌库.xlsx"));
  // One activity entry and one undo snapshot per changed table.
  EXPECT_EQ(activity::load(b()).size(), 2u);
  EXPECT_EQ(undo::list_recent(b()).size(), 3u);

  // The same package again holds the tables exactly as they now are: asked
  // first, nothing changes; merged when the user says so, quantities add up,
  // no new rows, the list is known.
  auto merged_once = tree_of(b());
  Json asked = import_package(b(), bytes, app_b());
  EXPECT_EQ(asked["needs_choice"], true);
  EXPECT_EQ(asked["own"], false);
  EXPECT_EQ(asked["same_tables"], (Json{"稳压二极管", "贴片电阻"}));
  EXPECT_EQ(tree_of(b()), merged_once);
  result = import_package(b(), bytes, app_b(), ImportMode::kMerge);
  EXPECT_EQ(result["items"], 1);  // only the unclassified item comes again
  EXPECT_EQ(result["bom_lists_skipped"], 1);
  EXPECT_EQ(there.load("贴片电阻").rows[0][3], "200");
}

TEST_F(PackfileTest, EmptyDirectoryExportsOnlyTheManifestAndImportChangesNothing) {
  Json exported = export_package(a());
  EXPECT_EQ(exported["subcats"], 0);
  std::string bytes = test::slurp(exported["path"].get<std::string>());
  ASSERT_EQ(zipfile::ZipReader(bytes).entries().size(), 1u);

  ExcelStore(b()).save("贴片电阻", header_labels(), {item("10k", "5")});
  auto before = tree_of(b());
  Json result = import_package(b(), bytes, app_b());
  EXPECT_EQ(result["detail"], Json::object());
  EXPECT_EQ(tree_of(b()), before);
  // The backup is a full copy of the directory as it was.
  fs::path backup = result["backup"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), app_b() / "backups");
  EXPECT_EQ(tree_of(backup), before);
  Json listed = list_backups(app_b());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], backup.string());
  EXPECT_GT(listed[0]["size"].get<long long>(), 0);
}

TEST_F(PackfileTest, UnusablePackagesAreRefusedBeforeAnyChange) {
  ExcelStore(b()).save("贴片电阻", header_labels(), {item("10k", "5")});
  auto before = tree_of(b());
  std::string good = workbook_bytes({item("x", "1")}, dir() / "s.xlsx");
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {test::zip_bytes({{"manifest.json", "{}"}, {"../电阻/贴片电阻.xlsx", good}}),
       "数据包包含非法路径: ../电阻/贴片电阻.xlsx"},
      {test::zip_bytes({{"C:\\电阻\\贴片电阻.xlsx", good}}),
       "数据包路径越界: C:/电阻/贴片电阻.xlsx"},
      {test::zip_bytes({{"电阻/贴片电阻.xlsx", "x", S_IFLNK | 0777}}),
       "数据包包含链接或特殊文件: 电阻/贴片电阻.xlsx"},
      {test::zip_bytes({{"readme.txt", "hello"}}),
       "不是有效的数据包: 未找到 manifest.json 或 xlsx 文件"},
      {"PK\x03\x04 truncated", std::string(NOT_ZIP_PREFIX)},
  };
  for (const Case& c : cases) {
    try {
      import_package(b(), c.bytes, app_b());
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput);
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(tree_of(b()), before) << c.message;
    EXPECT_FALSE(fs::exists(app_b() / "backups")) << c.message;
  }
}

TEST_F(PackfileTest, WorkbookEntriesFindTheirSubcategory) {
  struct Case {
    const char* entry;
    const char* subcat;
  };
  const Case cases[] = {
      {"电阻/贴片电阻.xlsx", "贴片电阻"},
      {"电阻/电流采样电阻 - 分流器.xlsx", "电流采样电阻 / 分流器"},  // file-name cleaning undone
      {"电阻/电流采样电阻—分流器.xlsx", "电流采样电阻 / 分流器"},
      {"别的文件夹/贴片电阻.xlsx", "贴片电阻"},  // found anywhere
      {"贴片电阻.xlsx", "贴片电阻"},
      {"电阻/不存在的表.xlsx", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::resolve_subcat(c.entry), c.subcat) << c.entry;
}

TEST_F(PackfileTest, RowsMergeByFourKeysAndUnknownTablesSortTheirRows) {
  ExcelStore store(b());
  store.save("贴片电阻", header_labels(), {item("10k", "5", "B", "")});
  std::string bytes = package({
      // Same four keys as the stored row: the quantity adds; an empty one is ten.
      {"电阻/贴片电阻.xlsx", {Row{"10k", "B", "0603", nullptr, "X", "", nullptr}, item("22k", 0)}},
      // No subcategory of this name: rows go by their subcategory cell.
      {"旧分类/杂项.xlsx",
       {Row{"BZT52", "ST", "SOD-123", "4", "", "稳压二极管", ""},
        Row{"??", "", "", "", "", "无此子分类", ""}}},
      {"undo-123_快照.xlsx", {item("never", "1")}},
      {"撤回日志/x.xlsx", {item("never", "1")}},
  });
  Json result = import_package(b(), bytes, "");
  EXPECT_EQ(result["backup"], "");
  EXPECT_EQ(result["detail"], (Json{{"贴片电阻", 1}, {"稳压二极管", 1}, {"杂项→未分类", 1}}));
  std::vector<Row> rows = store.load("贴片电阻").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][3], "15");
  EXPECT_EQ(rows[0][4], "A1-1");  // a merged row keeps its own other cells
  EXPECT_EQ(rows[1][0], "22k");
  EXPECT_EQ(rows[1][3], "10");
  EXPECT_EQ(store.load("稳压二极管").rows[0][0], "BZT52");
  Table uncat = unclassified::load(b());
  ASSERT_EQ(uncat.rows.size(), 1u);
  EXPECT_EQ(uncat.rows[0][9], "[原分类:杂项]");
}

// A damaged workbook used to be skipped and the rest merged: the package is
// refused whole, naming the entry, before the backup.
TEST_F(PackfileTest, ADamagedWorkbookRefusesTheWholePackage) {
  ExcelStore(b()).save("贴片电阻", header_labels(), {item("10k", "5")});
  auto before = tree_of(b());
  std::string good = workbook_bytes({item("10k", "1")}, dir() / "s.xlsx");
  std::string truncated = good.substr(0, good.size() / 2);
  struct Case {
    std::vector<ZipSpec> entries;
    std::string entry;
  };
  const Case cases[] = {
      {{{"manifest.json", "{}"},
        {"电阻/贴片电阻.xlsx", good},
        {"二极管/稳压二极管.xlsx", "this is not a workbook"}},
       "二极管/稳压二极管.xlsx"},
      {{{"电阻/贴片电阻.xlsx", good}, {"杂项.xlsx", truncated}}, "杂项.xlsx"},
      {{{"未分类/未分类.xlsx", "nor is this"}, {"电阻/贴片电阻.xlsx", good}}, "未分类/未分类.xlsx"},
      {{{"BOM清单/板子.xlsx", "junk"}, {"电阻/贴片电阻.xlsx", good}}, "BOM清单/板子.xlsx"},
  };
  for (const Case& c : cases) {
    try {
      import_package(b(), test::zip_bytes(c.entries), app_b(), ImportMode::kMerge);
      ADD_FAILURE() << "accepted: " << c.entry;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput);
      EXPECT_EQ(std::string(e.what()).rfind("数据包中的「" + c.entry + "」已损坏，无法读取", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(tree_of(b()), before) << c.entry;
    EXPECT_FALSE(fs::exists(app_b() / "backups")) << c.entry;
  }
}

// The reported case: a row of -100000 merged into the 0Ω row of 1550, the sum
// went below zero and the store dropped the row. Every row that breaks the
// quantity rule refuses the package, naming the workbook and the row.
TEST_F(PackfileTest, RowsOutsideTheQuantityRuleRefuseThePackageNamingTheRow) {
  const std::string zero_ohm = "0Ω";
  ExcelStore store(b());
  store.save(
      "贴片电阻", header_labels(),
      {Row{zero_ohm, "厚声(UniOhm)", "0603", "1550", "R-01", "贴片电阻", "0Ω ±1% 1/10W", "", ""},
       item("near-limit", "999999999999")});
  auto before = tree_of(b());
  auto row = [&](Json qty) {
    return Row{zero_ohm, "厚声(UniOhm)", "0603", qty, "", "", "0Ω ±1% 1/10W"};
  };
  struct Case {
    std::vector<Row> rows;
    std::string message;
  };
  const std::string where = "数据包中「电阻/贴片电阻.xlsx」第 ";
  const Case cases[] = {
      {{row(-100000)}, where + "1 个数据行的数量「-100000」不能小于 0，未做任何修改"},
      {{row("5"), row("-1")}, where + "2 个数据行的数量「-1」不能小于 0，未做任何修改"},
      {{row("1e30")}, where + "1 个数据行的数量「1e30」不能用科学计数法书写，未做任何修改"},
      {{row(1e30)}, where + "1 个数据行的数量「1e+30」超过上限 1000000000000，未做任何修改"},
      {{row("1000000000001")},
       where + "1 个数据行的数量「1000000000001」超过上限 1000000000000，未做任何修改"},
      {{row("十个")}, where + "1 个数据行的数量「十个」不是数字，未做任何修改"},
      {{row("=A1*2")}, where + "1 个数据行的数量「=A1*2」不是数字，未做任何修改"},
      // Each row is fine, the merged count is not.
      {{item("near-limit", "2")},
       where + "1 个数据行合并后数量超过上限 1000000000000，未做任何修改"},
  };
  for (const Case& c : cases) {
    std::string bytes = package({{"电阻/贴片电阻.xlsx", c.rows}});
    try {
      import_package(b(), bytes, app_b(), ImportMode::kMerge);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(tree_of(b()), before) << c.message;
    EXPECT_FALSE(fs::exists(app_b() / "backups")) << c.message;
  }
  // A fraction an older version stored comes in as it is, not cut to 1.
  import_package(b(), package({{"电阻/贴片电阻.xlsx", {row("1.5"), item("new", "1.5")}}}), "",
                 ImportMode::kMerge);
  std::vector<Row> rows = store.load("贴片电阻").rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][3], "1551.5");
  EXPECT_EQ(rows[2][3], "1.5");
}

// A merge used to make new rows from name, brand, package, quantity and spec
// alone: moving stock through a package lost every location and note.
TEST_F(PackfileTest, NewRowsKeepTheirOwnCellsAndRowsInTwoPlacesStayTwo) {
  ExcelStore store(b());
  store.save("贴片电阻", header_labels(),
             {Row{"10k", "B", "0603", "5", "旧盒", "", "", "", "旧备注"}});
  std::string bytes =
      package({{"电阻/贴片电阻.xlsx",
                {Row{"10k", "B", "0603", "3", "别处", "", "", "http://x", "包里的备注"},
                 Row{"22k", "B", "0603", "100", "A1-1", "", "", "http://d", "卷盘"},
                 Row{"22k", "B", "0603", "50", "B2-3", "", "", "http://d", "散料"},
                 Row{"22k", "B", "0603", "7", "A1-1", "", "", "http://d", "卷盘"}}}});
  Json result = import_package(b(), bytes, app_b(), ImportMode::kMerge);
  std::vector<Row> rows = store.load("贴片电阻").rows;
  ASSERT_EQ(rows.size(), 3u);
  using Texts = std::vector<std::string>;
  // Merged into the stored row, which keeps its own cells.
  EXPECT_EQ(texts(rows[0]), (Texts{"10k", "B", "0603", "8", "旧盒", "", "", "", "旧备注"}));
  EXPECT_EQ(texts(rows[1]),
            (Texts{"22k", "B", "0603", "107", "A1-1", "贴片电阻", "", "http://d", "卷盘"}));
  EXPECT_EQ(texts(rows[2]),
            (Texts{"22k", "B", "0603", "50", "B2-3", "贴片电阻", "", "http://d", "散料"}));
  EXPECT_EQ(result["detail"], (Json{{"贴片电阻", 2}}));
  EXPECT_EQ(result["tables"],
            (Json::array({{{"label", "贴片电阻"}, {"added", 2}, {"merged", 2}, {"replaced", 0}}})));
}

// Importing one's own export used to merge it: every count doubled. It asks
// first; a restore puts the tables back as exported, after the same backup,
// with activity entries and an undo snapshot per table.
TEST_F(PackfileTest, OwnExportAsksFirstAndRestoreReplacesItsTables) {
  ExcelStore store(a());
  store.save("贴片电阻", header_labels(), {item("10k", "2500"), item("1k", "2.5")});
  store.save("稳压二极管", header_labels(), {item("BZT52C3V3", "30", "ST")});
  unclassified::add(a(), {Json{{"name", "?"}, {"qty", "3"}, {"raw", "原文"}}});
  const std::vector<Row> exported_rows = store.load("贴片电阻").rows;
  Json exported = export_package(a());
  std::string bytes = test::slurp(exported["path"].get<std::string>());
  fs::create_directories(dir() / "m");
  zipfile::ZipReader(bytes).extract_to(dir() / "m");
  Json manifest = Json::parse(test::slurp(dir() / "m" / "manifest.json"));
  EXPECT_EQ(manifest["installation_id"], installation::id(a()));
  EXPECT_TRUE(test::has_shape(manifest["exported_time"], "####-##-##T##:##:##+##:##") ||
              test::has_shape(manifest["exported_time"], "####-##-##T##:##:##-##:##"));

  // Later: a withdraw, a new table, a new row.
  store.save("贴片电阻", header_labels(),
             {item("10k", "2000"), item("1k", "2.5"), item("4k7", "9")});
  store.save("贴片电容(MLCC)", header_labels(), {item("100nF", "50")});
  auto before = tree_of(a());

  Json asked = import_package(a(), bytes, dir() / "app");
  EXPECT_EQ(asked["needs_choice"], true);
  EXPECT_EQ(asked["own"], true);
  EXPECT_EQ(asked["message"].get<std::string>().rfind("这个数据包导出自本机（", 0), 0u) << asked;
  EXPECT_NE(asked["message"].get<std::string>().find("，合并会把数量相加"), std::string::npos);
  EXPECT_EQ(tree_of(a()), before);
  EXPECT_FALSE(fs::exists(dir() / "app" / "backups"));

  Json result = import_package(a(), bytes, dir() / "app", ImportMode::kRestore);
  EXPECT_EQ(result["mode"], "restore");
  EXPECT_EQ(store.load("贴片电阻").rows, exported_rows);
  EXPECT_EQ(store.load("稳压二极管").rows.size(), 1u);
  EXPECT_EQ(store.load("贴片电容(MLCC)").rows.size(), 1u);  // not in the package: untouched
  ASSERT_EQ(unclassified::load(a()).rows.size(), 1u);       // replaced, not doubled
  EXPECT_EQ(result["tables"],
            (Json::array({
                {{"label", "稳压二极管"}, {"added", 1}, {"merged", 0}, {"replaced", 1}},
                {{"label", "贴片电阻"}, {"added", 2}, {"merged", 0}, {"replaced", 3}},
                {{"label", "未分类"}, {"added", 1}, {"merged", 0}, {"replaced", 1}},
            })));
  // The backup holds the stock, not the copies of it the exports folder keeps.
  fs::path backup = result["backup"].get<std::string>();
  auto stock_before = before;
  std::erase_if(stock_before, [](const auto& e) { return e.first.starts_with("exports/"); });
  EXPECT_EQ(tree_of(backup), stock_before);
  // Only the table that changed is written and recorded.
  std::vector<Json> undo = undo::list_recent(a());
  ASSERT_FALSE(undo.empty());
  EXPECT_EQ(undo[0]["action"], "恢复数据包");
  EXPECT_EQ(undo[0]["subcat"], "贴片电阻");

  // Undo brings the later state back.
  undo::undo_by_id(a(), undo[0]["undo_id"].get<std::string>());
  EXPECT_EQ(store.load("贴片电阻").rows.size(), 3u);
}

TEST_F(PackfileTest, BomListsAreSkippedByIdAndRenamedOnANameClash) {
  write_bom_list(b() / "BOM清单" / "板子.xlsx", "11111111111111111111111111111111", "板子");
  write_bom_list(dir() / "same.xlsx", "11111111111111111111111111111111", "板子");
  write_bom_list(dir() / "other.xlsx", "22222222222222222222222222222222", "板子");
  std::string bytes =
      test::zip_bytes({{"manifest.json", "{}"},
                       {"BOM清单/板子.xlsx", test::slurp(dir() / "same.xlsx")},
                       {"BOM清单/新板.xlsx", test::slurp(dir() / "other.xlsx")},
                       {"BOM清单/坏.xlsx", workbook_bytes({item("x", "1")}, dir() / "s.xlsx")}});
  // The second entry is stored under its own name; make that name taken.
  write_bom_list(b() / "BOM清单" / "新板.xlsx", "33333333333333333333333333333333", "新板");
  Json result = import_package(b(), bytes, app_b());
  EXPECT_EQ(result["bom_lists"], 1);
  EXPECT_EQ(result["bom_lists_skipped"], 1);
  EXPECT_EQ(result["detail"], (Json{{"BOM清单/坏.xlsx(跳过)", "不是有效的 BOM 清单"}}));
  EXPECT_EQ(test::slurp(b() / "BOM清单" / "新板_2.xlsx"), test::slurp(dir() / "other.xlsx"));
}

TEST_F(PackfileTest, ExportRefusesARelativeFolderAndWritesToAChosenOne) {
  EXPECT_THROW(export_package(a(), "relative/out"), Error);
  Json exported = export_package(a(), "  " + (dir() / "chosen").string() + " ");
  EXPECT_EQ(fs::path(exported["path"].get<std::string>()).parent_path(), dir() / "chosen");
}

// A child process imports a large package and is killed with SIGKILL at
// several moments. Whatever the moment, every workbook reads as either its old
// or its merged rows, and a backup folder that carries its final name holds
// the whole directory as it was.
TEST_F(PackfileTest, ImportKilledPartWayLeavesOldOrNewWorkbooksAndACompleteBackup) {
  std::vector<std::string> labels;
  for (const Category& c : CATEGORIES) {
    if (labels.size() < 40 && !c.subcats.empty()) labels.emplace_back(c.subcats.front());
  }
  ExcelStore source(a());
  std::vector<Row> rows;
  for (int i = 0; i < 150; ++i) rows.push_back(item("P" + std::to_string(i), "5"));
  for (const std::string& l : labels) source.save(l, header_labels(), rows);
  std::string bytes = test::slurp(export_package(a())["path"].get<std::string>());

  for (int delay_ms : {150, 600, 1500, 3000}) {
    test::TempDir round;
    fs::path data = round / "data";
    ExcelStore target(data);
    for (const std::string& l : labels) target.save(l, header_labels(), {item("P0", "1")});
    auto before = tree_of(data);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TMPDIR", round.path().c_str(), 1);  // the unpacked copy stays in the round
      try {
        import_package(data, bytes, round.path());
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    for (const std::string& l : labels) {
      std::vector<Row> now = target.load(l).rows;  // throws if half written
      ASSERT_TRUE(now.size() == 1 || now.size() == 150) << l << " after " << delay_ms << " ms";
      EXPECT_EQ(now[0][3], now.size() == 1 ? "1" : "6");
    }
    if (fs::exists(round / "backups")) {
      for (const auto& e : fs::directory_iterator(round / "backups")) {
        if (e.path().filename().string().rfind('.', 0) == 0) continue;  // still being copied
        EXPECT_EQ(tree_of(e.path()), before) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace qb::warehouse::packfile
