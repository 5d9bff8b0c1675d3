// BOM list workbooks: file names, the written layout, reading both layouts
// and hand-edited sheets, the legacy migration, and a round trip through
// LibreOffice.

#include "warehouse/bom/bom_lists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/views/stats.h"
#include "warehouse/views/stats_internal.h"

namespace qb::warehouse::bom {
namespace {

// Builds one list line as save_list takes it: the parsed item plus its binding, where an empty
// object means unbound. raw is always "R1 " plus the name, which is where the tests get designator
// R1 and source text such as "R1 10K".
Json entry(const std::string& name, const Json& selected) {
  return Json{{"item",
               {{"name", name},
                {"brand", "国巨"},
                {"package", "0603"},
                {"qty", "2"},
                {"spec", "1%"},
                {"cat_key", "resistor"},
                {"raw", "R1 " + name}}},
              {"selected", selected}};
}

// A binding to a stock row together with a copy of that row's cells. The snapshot carries a qty of
// 50 on purpose: the JSON column keeps it, while a binding rebuilt from the plain columns has
// none, so comparing against bound() shows which source was read.
Json bound(int row) {
  return Json{
      {"subcat", "贴片电阻"},
      {"row", row},
      {"snapshot",
       {{"name", "10kΩ"}, {"brand", "国巨"}, {"package", "0603"}, {"qty", "50"}, {"spec", "1%"}}}};
}

class BomListsTest : public test::TempDirTest {
 protected:
  fs::path folder() const { return dir() / std::string(DIR_NAME); }
  // Three lines that cover the binding cases: row 0, which must not be taken for a missing number,
  // row 3, and no binding. There is no id, so saving it makes a new list; a test that wants to
  // update a list adds the id itself.
  Json payload(const std::string& name) {
    return Json{
        {"name", name},
        {"source", "板子.csv"},
        {"items", {entry("10K", bound(0)), entry("4K7", bound(3)), entry("1M", Json::object())}}};
  }
  // Returns the raw cells of the list sheet, so the layout can be checked and edited without going
  // through the list reader. Indexes are zero-based: rows[5] is the sixth line and cell 14 is
  // column O.
  std::vector<xlsx::Row> sheet_rows(const fs::path& p) {
    xlsx::ReadOptions o;
    o.sheet = std::string(SHEET_NAME);
    return xlsx::read_sheet(p, o).rows;
  }
};

TEST_F(BomListsTest, FileNamesFollowTheCleanedListName) {
  struct Case {
    // Each forbidden character or tab becomes one underscore, so the four characters >|*? give
    // four. Outer spaces and trailing dots are stripped repeatedly, as "x. . " shows, and a name
    // with nothing left gets the default file name.
    const char* name;
    const char* file;
  } cases[] = {
      {"电源板 A.", "电源板 A.xlsx"},
      {"  a/b:c  ", "a_b_c.xlsx"},
      {"x. . ", "x.xlsx"},
      {"...", "未命名BOM.xlsx"},
      {"a\tb", "a_b.xlsx"},
      {"主板<v2>|*?", "主板_v2____.xlsx"},
  };
  for (const Case& c : cases) EXPECT_EQ(list_file_name(c.name), c.file) << c.name;
  // ASCII letters take one byte each, so 150 of them stay under the byte limit of the next test
  // once the limit of 100 characters has cut them.
  EXPECT_EQ(list_file_name(std::string(150, 'a')), std::string(100, 'a') + ".xlsx");
}

// A file name may hold 255 bytes, and the workbook is first written under a
// hidden temporary name some 30 bytes longer: long names are cut by bytes, at
// whole characters.
TEST_F(BomListsTest, LongNamesAreCutByBytesAtWholeCharacters) {
  std::string chinese, emoji;
  for (int i = 0; i < 78; ++i) chinese += "电";        // 3 bytes each: 234
  for (int i = 0; i < 60; ++i) emoji += "\U0001F600";  // 4 bytes each: 240
  // Both names are below 100 characters, so only the byte limit acts, and these numbers put it at
  // 200 for the part before the extension. 66 characters of 3 bytes make 198 and one more would
  // make 201; 50 emoji make exactly 200.
  EXPECT_EQ(list_file_name(chinese), chinese.substr(0, 66 * 3) + ".xlsx");
  EXPECT_EQ(list_file_name(emoji), emoji.substr(0, 50 * 4) + ".xlsx");
  // One leading ASCII byte shifts all character boundaries: 1 + 198 = 199 still fits, and the next
  // character would end at 202. A cut at a fixed byte offset would split a character here.
  EXPECT_EQ(list_file_name("a" + chinese), "a" + chinese.substr(0, 66 * 3) + ".xlsx");
  // Only the file name is shortened. The full name is stored inside the workbook, so it must come
  // back uncut from both the save and a later read.
  for (const std::string& name : {chinese, emoji}) {
    Json saved = save_list(dir(), payload(name));
    EXPECT_EQ(saved["name"], name);
    std::optional<Json> back = get_list(dir(), saved["id"].get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["name"], name);
  }
}

TEST_F(BomListsTest, SavedListReadsBackWithItsBindings) {
  Json saved = save_list(dir(), payload("电源板 A."));
  fs::path file = folder() / "电源板 A.xlsx";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(test::has_shape(saved["id"].get<std::string>(), std::string(32, '%')));

  std::vector<xlsx::Row> rows = sheet_rows(file);
  // Six lines stand before the data, the last of them the column titles at index 5, and the
  // payload adds three: 6 + 3 = 9. Data therefore starts at index 6 in all these tests.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], (xlsx::Row{"BOM清单名称", "电源板 A."}));
  EXPECT_EQ(rows[3], (xlsx::Row{"清单ID", saved["id"]}));
  EXPECT_EQ(rows[5].size(), 22u);
  EXPECT_EQ(rows[5][14], "匹配状态");
  EXPECT_EQ(rows[5][18], "位号");
  // Designators read from the raw line and the maker, after the JSON columns.
  EXPECT_EQ(rows[6][18], "R1");
  EXPECT_EQ(rows[6][20], "国巨");
  std::vector<std::string> status;
  // The status text depends on the binding alone. The first line is bound to row 0 and must still
  // count as matched; only the empty binding counts as unmatched.
  for (size_t r = 6; r < rows.size(); ++r) status.push_back(rows[r][14].get<std::string>());
  EXPECT_EQ(status, (std::vector<std::string>{"已匹配", "已匹配", "未匹配/待补料"}));
  EXPECT_EQ(rows[6][15], "R1 10K");  // the raw text when there is no source image

  std::optional<Json> back = get_list(dir(), saved["id"].get<std::string>());
  ASSERT_TRUE(back);
  // Items do not depend on the list name, so a payload with another name serves as the expected
  // value. The comparison covers raw and the snapshot qty, which have to survive in the JSON
  // columns.
  EXPECT_EQ((*back)["items"], payload("x")["items"]);
  EXPECT_EQ((*back)["_path"], file.string());
  EXPECT_EQ(list_lists(dir())[0]["count"], 3);
}

TEST_F(BomListsTest, SavingAListLeavesTheStockCacheValid) {
  // The fingerprint decides whether cached stock figures are still good. List workbooks lie under
  // the same data directory, so they have to be left out of it, or each saved list would force a
  // new stock scan.
  Fingerprint before = detail::stats_fingerprint(dir());
  save_list(dir(), payload("缓存"));
  EXPECT_EQ(detail::stats_fingerprint(dir()), before);
}

TEST_F(BomListsTest, RenameMovesTheWorkbookAndKeepsCreation) {
  Json first = save_list(dir(), payload("旧名"));
  Json again = payload("新名");
  // The id is what turns the second save into a rename. Without it the new name would simply
  // create a second list, the old workbook would stay and the count below would be 2.
  again["id"] = first["id"];
  Json second = save_list(dir(), again);
  EXPECT_FALSE(fs::exists(folder() / "旧名.xlsx"));
  EXPECT_TRUE(fs::exists(folder() / "新名.xlsx"));
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(list_lists(dir()).size(), 1u);
}

// Each refused payload must raise a bad-input error with its exact message and leave the folder as
// it was. The last case repeats a stored name without an id, so it counts as a different list and
// clashes; a missing items key is treated like an empty array.
TEST_F(BomListsTest, RefusalsWriteNothing) {
  save_list(dir(), payload("主板"));
  struct Case {
    Json payload;
    const char* message;
  } cases[] = {
      {Json{{"name", "   "}, {"items", {entry("1", {})}}}, "BOM 清单名称不能为空"},
      {Json{{"name", "/:*?. "}, {"items", {entry("1", {})}}}, "BOM 清单名称不能只包含特殊字符"},
      {Json{{"name", "空"}, {"items", Json::array()}}, "BOM 清单至少需要一条物料"},
      {Json{{"name", "空"}}, "BOM 清单至少需要一条物料"},
      {payload("主板"), "已存在同名的 BOM 清单: 主板"},
  };
  for (const Case& c : cases) {
    try {
      save_list(dir(), c.payload);
      // Reached only when save_list accepts the payload. Without this line a missing refusal would
      // go unnoticed, because the checks in the handler would not run.
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The count is still that of the one list saved at the start, so none of the five refused
  // payloads left a workbook that reads as a list.
  EXPECT_EQ(list_lists(dir()).size(), 1u);
  // A workbook that is not a list is not overwritten either.
  test::spit(folder() / "别的.xlsx", "not a workbook");
  EXPECT_THROW(save_list(dir(), payload("别的")), Error);
  EXPECT_EQ(test::slurp(folder() / "别的.xlsx"), "not a workbook");
}

TEST_F(BomListsTest, HandEditedAndOlderWorkbooksReadFromTheirColumns) {
  Json saved = save_list(dir(), payload("手改"));
  fs::path file = folder() / "手改.xlsx";
  std::vector<xlsx::Row> rows = sheet_rows(file);
  // JSON cells damaged or emptied by hand; row number 0 kept, one emptied.
  rows[6][16] = "{\"name\": broken";
  rows[6][17] = "{\"subcat\": ";
  rows[7][16] = nullptr;
  rows[7][17] = nullptr;
  // Cell 8 holds the bound row number. With it and the JSON empty, the binding still exists but
  // its row is unknown, which is read as -1; falling back to 0 would point at a real stock row.
  rows[7][8] = nullptr;
  xlsx::write_workbook(file, {xlsx::SheetSpec{std::string(SHEET_NAME), rows, {}, 0, 0, false, 1}});
  Json items = (*get_list(dir(), saved["id"].get<std::string>()))["items"];
  // The rebuilt item has no raw key: the columns give back the parsed fields, not the source line.
  EXPECT_EQ(items[0]["item"], (Json{{"name", "10K"},
                                    {"brand", "国巨"},
                                    {"package", "0603"},
                                    {"qty", "2"},
                                    {"spec", "1%"},
                                    {"cat_key", "resistor"}}));
  // Row 0 comes from its own column and survives. The snapshot lacks qty, since that value was
  // only in the damaged JSON.
  EXPECT_EQ(items[0]["selected"],
            (Json{{"subcat", "贴片电阻"},
                  {"row", 0},
                  {"snapshot",
                   {{"name", "10kΩ"}, {"brand", "国巨"}, {"package", "0603"}, {"spec", "1%"}}}}));
  EXPECT_EQ(items[1]["selected"]["row"], -1);
  // "{}" means unbound whatever the columns say.
  EXPECT_EQ(items[2]["selected"], Json::object());

  // The older layout has no source column and nothing behind the JSON: its
  // JSON sits in P and Q.
  std::vector<xlsx::Row> old = sheet_rows(file);
  // Starts at the title row so that titles and cells shift together. Removing cell 15 moves the
  // JSON from 16 and 17 to 15 and 16, and cutting at 17 cells drops the columns behind it; the min
  // keeps shorter rows from being padded.
  for (size_t r = 5; r < old.size(); ++r) {
    old[r].erase(old[r].begin() + 15);
    old[r].resize(std::min<size_t>(old[r].size(), 17));
  }
  // The JSON says X while the name column still says 10K, and row 7 differs from the 0 in its
  // column. Getting X and 7 back proves that the reader found the JSON at its older place and
  // prefers it to the columns.
  old[6][15] = entry("X", {})["item"].dump();
  old[6][16] = bound(7).dump();
  xlsx::write_workbook(file, {xlsx::SheetSpec{std::string(SHEET_NAME), old, {}, 0, 0, false, 1}});
  items = (*get_list(dir(), saved["id"].get<std::string>()))["items"];
  EXPECT_EQ(items[0]["item"]["name"], "X");
  EXPECT_EQ(items[0]["selected"], bound(7));
}

TEST_F(BomListsTest, FilesThatAreNoListAreIgnored) {
  fs::create_directories(folder());
  test::spit(folder() / "坏.xlsx", "PK broken");
  // A readable workbook with a list name but no list id. Together with the broken file above it
  // must be skipped quietly, so one bad file does not hide the good list.
  xlsx::write_workbook(folder() / "无ID.xlsx",
                       {xlsx::SheetSpec{"BOM清单", {{"BOM清单名称", "x"}}, {}, 0, 0, false, 1}});
  save_list(dir(), payload("好"));
  EXPECT_EQ(list_lists(dir()).size(), 1u);
}

TEST_F(BomListsTest, LegacyFileBecomesWorkbooksOnce) {
  // The first list has an id and a creation time but no update time; the second has neither id nor
  // times and repeats the name. Migration has to fill these gaps itself.
  Json legacy = Json::array({Json{{"id", "abc"},
                                  {"name", "旧清单"},
                                  {"created_at", "2025-01-02T03:04:05"},
                                  {"items", {entry("10K", bound(0))}}},
                             Json{{"name", "旧清单"}, {"items", {entry("1M", Json::object())}}}});
  test::spit(dir() / "bom_lists.json", legacy.dump());
  // Listing is what triggers the migration; no separate call is needed. The old file is renamed
  // rather than deleted, so its content remains on disk.
  Json lists = list_lists(dir());
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_FALSE(fs::exists(dir() / "bom_lists.json"));
  EXPECT_TRUE(fs::exists(dir() / "bom_lists.json.migrated"));
  // The second list of the same name gets its own file instead of replacing
  // the first.
  EXPECT_TRUE(fs::exists(folder() / "旧清单.xlsx"));
  EXPECT_TRUE(fs::exists(folder() / "旧清单 (2).xlsx"));
  std::optional<Json> first = get_list(dir(), "abc");
  ASSERT_TRUE(first);
  // With no update time in the old data, the creation time is used in its place, not the moment of
  // migration.
  EXPECT_EQ((*first)["updated_at"], "2025-01-02T03:04:05");
  EXPECT_EQ((*first)["items"][0]["selected"], bound(0));

  // A file of the old name that turns up after the migration is left in place unread: it is
  // neither renamed nor allowed to change the lists.
  test::spit(dir() / "bom_lists.json", "[]");
  EXPECT_EQ(list_lists(dir()).size(), 2u);
  EXPECT_EQ(test::slurp(dir() / "bom_lists.json"), "[]");
}

TEST_F(BomListsTest, CopiesMustBeAWholeNumberOfBoards) {
  // A missing value means one board. Text is accepted with blanks around it and 2.0 counts as
  // whole, but true is refused below although it could convert to 1.
  EXPECT_EQ(read_copies(nullptr), 1);
  EXPECT_EQ(read_copies(3), 3);
  EXPECT_EQ(read_copies(" 4 "), 4);
  EXPECT_EQ(read_copies(2.0), 2);
  for (const Json& bad :
       {Json(0), Json(-1), Json(1.5), Json("abc"), Json("1.5"), Json(true), Json::array()}) {
    EXPECT_THROW(read_copies(bad), Error) << bad.dump();
  }
  EXPECT_THROW(read_copies(MAX_COPIES + 1), Error);
}

TEST_F(BomListsTest, ShortageCsvListsWhatToBuy) {
  // The quantity to buy is the need minus the stock of the candidate: 6 - 4 = 2 for the first
  // line, none for the second since 10 covers 6, and the full 3 and 4 where there is no candidate.
  Json prepared = {{"results",
                    {{{"item",
                       {{"name", "10K"},
                        {"brand", "国巨"},
                        {"package", "0603"},
                        {"qty", "6"},
                        {"spec", "1%, 1/10W"}}},
                      {"candidates", {{{"qty", "4"}}}}},
                     {{"item", {{"name", "4K7"}, {"qty", "6"}}}, {"candidates", {{{"qty", "10"}}}}},
                     {{"item", {{"name", "=cmd"}, {"qty", "3"}, {"spec", "say \"hi\""}}},
                      {"candidates", Json::array()}},
                     // A line as an EDA export gives it: designators, the
                     // maker part number and an LCSC number are what a
                     // distributor's upload needs.
                     {{"item",
                       {{"name", "100nF"},
                        {"brand", "Murata"},
                        {"package", "0402"},
                        {"qty", "4"},
                        {"spec", "GRM155R71C104KA88D"},
                        {"raw", "C1,C2 100nF C0402 GRM155R71C104KA88D C1525"}}},
                      {"candidates", Json::array()}}}}};
  // The file opens with the UTF-8 byte order mark and ends lines with CRLF. The first line has no
  // part number in its spec, so its name fills that column; the last takes the number from the
  // spec and the designators from raw. Fields with commas or quotes are quoted, with inner quotes
  // doubled.
  EXPECT_EQ(shortage_csv(prepared),
            "\xEF\xBB\xBF"
            "Quantity,Designator,Manufacturer Part Number,Manufacturer,Supplier Part "
            "Number,Package,Description\r\n"
            "2,,10K,国巨,,0603,\"1%, 1/10W\"\r\n"
            "3,,'=cmd,,,,\"say \"\"hi\"\"\"\r\n"
            "4,\"C1,C2\",GRM155R71C104KA88D,Murata,LCSC C1525,0402,GRM155R71C104KA88D\r\n");
}

// Spreadsheet programs drop a leading TAB or CR and then read what follows as
// a formula, as they do with = + - @ at the start.
TEST_F(BomListsTest, ShortageCsvDisarmsEveryFormulaStart) {
  // The text goes through the package column. An apostrophe is put in front when the first
  // character is a formula start; "10K=" stays as it is because its sign is at the end. The CR
  // case is also quoted, since a bare CR would otherwise break the line.
  struct Case {
    const char* name;
    const char* field;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=cmd|' /C calc'!A0", "'\t=cmd|' /C calc'!A0"},
      {"\r=cmd|' /C calc'!A0", "\"'\r=cmd|' /C calc'!A0\""},
      {"10K=", "10K="},
  };
  for (const Case& c : cases) {
    Json prepared = {
        {"results",
         {{{"item", {{"name", "电阻"}, {"package", c.name}, {"qty", "1"}}},
           {"candidates", Json::array()}}}}};
    std::string csv = shortage_csv(prepared);
    // Skips the title line. The comparison takes all the remaining text, so an extra row would
    // fail too.
    std::string row = csv.substr(csv.find("\r\n") + 2);
    EXPECT_EQ(row, "1,,电阻,,," + std::string(c.field) + ",\r\n") << c.name;
  }
}

// The shell exits with 0 only if it finds the program on the PATH.
bool have_soffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

TEST_F(BomListsTest, BindingSurvivesLibreOffice) {
  if (!have_soffice()) GTEST_SKIP() << "soffice not installed";
  Json saved = save_list(dir(), payload("往返"));
  fs::path out = dir() / "lo";
  fs::path script = fs::path(QB_TEST_FIXTURES) / ".." / "support" / "soffice_convert.sh";
  // Single quotes keep each argument whole for the shell; the filter name contains spaces and
  // would otherwise arrive as several arguments.
  std::string cmd = "'" + script.string() + "' '" + (folder() / "往返.xlsx").string() + "' '" +
                    out.string() + "' 'xlsx:Calc MS Excel 2007 XML'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The converted copy lies outside the list folder, where get_list would not look, so it is read
  // by path. Id and items must match what save_list returned, which shows that another program's
  // rewrite keeps the JSON cells intact.
  std::optional<Json> back = read_list_workbook(out / "往返.xlsx");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["id"], saved["id"]);
  EXPECT_EQ((*back)["items"], saved["items"]);
}

}  // namespace
}  // namespace qb::warehouse::bom
