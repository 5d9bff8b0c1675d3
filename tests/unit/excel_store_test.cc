/*
 * Runs the store against real workbooks in a temporary directory and checks both what it returns
 * and what is left on disk. Rows pass through cleaning on their way out, are written to one
 * workbook per subcategory under the folder of its primary owner, and come back padded to a common
 * width. A save without a valid row removes the workbook, and a staged save takes effect at its
 * commit. The closing tests cover failed saves, which must leave the old file intact, and
 * concurrent appends, which need the directory lock around load and save together.
 */
#include "warehouse/store/excel_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/store/config.h"

namespace qb::warehouse {
namespace {

// The nine header labels as the workbook layout prescribes them.
const std::vector<std::string> LABELS = {"名称/型号", "品牌",     "封装",         "数量", "库位",
                                         "子分类",    "规格参数", "数据手册链接", "备注"};

// Builds a row in the order of LABELS; the tests reach into it by number, 3 for the quantity, 6
// for the specification and 8 for the note. The subcategory cell keeps the same capacitor label
// even in rows saved elsewhere, because the store goes by the label passed to it.
Row item(const Json& name, const Json& qty, const Json& note = "") {
  return Row{name, "Murata", "0603", qty, "A1", "贴片电容(MLCC)", "10uF 16V", "", note};
}

// at() throws on a row that is too short, so a width error shows up as a failure and not as a read
// past the end.
std::vector<Json> column(const std::vector<Row>& rows, size_t c) {
  std::vector<Json> out;
  for (const Row& r : rows) out.push_back(r.at(c));
  return out;
}

TEST(CleanRows, PadsCutsAndDropsWithoutChangingInput) {
  const std::vector<Row> in = {
      Row{"A", "", "", " 4 "},                                   // short
      Row{"B", "", "", "x"},                                     // dropped
      Row{"C", "", "", 2, "", "", "", "", "", "extra", "more"},  // long
  };
  // Kept for comparison, so that cleaning in place would be noticed.
  const std::vector<Row> copy = in;
  std::vector<Row> out = clean_rows(in);
  EXPECT_EQ(in, copy);
  ASSERT_EQ(out.size(), 2u);
  // The quantity comes out as trimmed text: " 4 " becomes "4", and in the next row the number 2
  // becomes "2".
  EXPECT_EQ(out[0], (Row{"A", "", "", "4", "", "", "", "", ""}));
  EXPECT_EQ(out[1], (Row{"C", "", "", "2", "", "", "", "", ""}));
}

// Base classes are constructed before members, which is why store_ can use dir() in its
// initialiser.
class ExcelStoreTest : public test::TempDirTest {
 protected:
  fs::path data() const { return dir() / "data"; }
  ExcelStore store_{dir() / "data"};
};

TEST_F(ExcelStoreTest, ConstructorCreatesTheDataDirectory) {
  // None of the three levels exists beforehand, so the constructor has to create the parents as
  // well.
  ExcelStore nested(dir() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(dir() / "a" / "b" / "c"));
  EXPECT_TRUE(nested.data_dir().is_absolute());
}

TEST_F(ExcelStoreTest, SaveWritesCleanedRowsAndLoadReadsThemBack) {
  const std::string label = "贴片电容(MLCC)";
  // Four of the twelve rows survive: 12.0 is stored as "12", " 7 " as "7", 2.5 as "2.5", and the
  // full-width digits as "12". Zero, negative and empty quantities are dropped, and so is text
  // with letters, a unit or a thousands separator; "inf" and "nan" do not count as numbers either.
  std::vector<Row> rows = {
      item("GRM188", 12.0, Json(nullptr)),
      item("bad-zero", 0),
      item("CL10", " 7 "),
      item("bad-empty", ""),
      item("half", 2.5),
      item("bad-neg", -3),
      item("wide", "１２"),
      item("bad-letters", "abc"),
      item("bad-unit", "10个"),
      item("bad-sep", "1,000"),
      item("bad-inf", "inf"),
      item("bad-nan", "nan"),
  };
  rows[0][6] = 47;  // a number stays a number
  rows[2][8] = true;
  fs::path path = store_.save(label, LABELS, rows);
  EXPECT_EQ(path, store_.subcat_path(label));
  ASSERT_TRUE(fs::exists(path));

  Table t = store_.load(label);
  EXPECT_EQ(t.headers, LABELS);
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(column(t.rows, 0), (std::vector<Json>{"GRM188", "CL10", "half", "wide"}));
  EXPECT_EQ(column(t.rows, 3), (std::vector<Json>{"12", "7", "2.5", "12"}));
  for (const Row& r : t.rows) EXPECT_EQ(r.size(), 9u);
  // Outside the quantity column a cell keeps its type through the file: a number, an empty cell
  // and a boolean come back as such, not as text.
  EXPECT_EQ(t.rows[0][6], 47);
  EXPECT_TRUE(t.rows[0][8].is_null());
  EXPECT_EQ(t.rows[1][8], true);
  EXPECT_EQ(store_.count(label), 4u);

  // The file itself: one sheet named after the label, the labels in row 1.
  xlsx::SheetList sheets = xlsx::list_sheets(path);
  EXPECT_EQ(sheets.titles, (std::vector<std::string>{label}));
  xlsx::SheetData sheet = xlsx::read_sheet(path);
  ASSERT_FALSE(sheet.rows.empty());
  EXPECT_EQ(sheet.rows[0], Row(LABELS.begin(), LABELS.end()));
}

TEST_F(ExcelStoreTest, ObjectAndArrayCellsAreWrittenAsJsonText) {
  const std::string label = "贴片电阻";
  Row r = item("R1", 5);
  r[6] = Json::object({{"r", "10k"}});
  r[8] = Json::array({1, "a"});
  store_.save(label, LABELS, {r});
  // Copied into a Row of its own, since the table returned by load() is gone at the end of this
  // statement.
  Row back = store_.load(label).rows.at(0);
  // Parsed before comparing, so the test does not depend on how the JSON text is spaced.
  EXPECT_EQ(Json::parse(back[6].get<std::string>()), r[6]);
  EXPECT_EQ(Json::parse(back[8].get<std::string>()), r[8]);
}

TEST_F(ExcelStoreTest, SavingNoValidRowDeletesWorkbookAndPrunesEmptyFolder) {
  // Two capacitor subcategories share one folder: it must outlive the first
  // deletion and vanish with the second.
  const std::string a = "贴片电容(MLCC)", b = "钽电容";
  fs::path pa = store_.save(a, LABELS, {item("x", 1)});
  fs::path pb = store_.save(b, LABELS, {item("y", 1)});
  // Precondition for the rest: without a common folder the first deletion would say nothing about
  // keeping a folder that is still in use.
  ASSERT_EQ(pa.parent_path(), pb.parent_path());
  const fs::path folder = pa.parent_path();

  // Both rows fail cleaning, 0 and "bad", so the save turns into a deletion. The path is still
  // returned although no file exists there any more.
  EXPECT_EQ(store_.save(a, LABELS, {item("x", 0), item("z", "bad")}), pa);
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_TRUE(fs::is_directory(folder));
  // A known subcategory without a workbook loads as an empty table; it is not an error.
  EXPECT_TRUE(store_.load(a).rows.empty());

  EXPECT_EQ(store_.save(b, LABELS, {}), pb);
  EXPECT_FALSE(fs::exists(pb));
  EXPECT_FALSE(fs::exists(folder));
  // Pruning stops at the category folder: the data directory stays even when nothing is left in
  // it.
  EXPECT_TRUE(fs::exists(data()));
  EXPECT_TRUE(store_.load(b).rows.empty());
  EXPECT_EQ(store_.count(b), 0u);

  // Saving nothing where nothing exists writes nothing.
  store_.save(b, LABELS, {});
  EXPECT_FALSE(fs::exists(folder));
}

// A staged save is the slow half of a save done early: until its commit the
// workbook keeps its old rows (a crash there changes nothing), and a staged
// save that is dropped leaves no file behind.
TEST_F(ExcelStoreTest, StagedSaveChangesNothingUntilCommit) {
  const std::string a = "贴片电容(MLCC)", b = "钽电容";
  fs::path pa = store_.save(a, LABELS, {item("x", 1)});
  const fs::path folder = pa.parent_path();
  // Counts files of any name, which is how the temporary file becomes visible. It may be called
  // only while the folder exists, because the iterator throws otherwise.
  auto folder_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  {
    StagedSave staged = store_.stage(a, LABELS, {item("x", 1), item("y", 2), item("bad", 0)});
    // Readers still see the single old row while the new content is waiting in its own file.
    EXPECT_EQ(column(store_.load(a).rows, 0), (std::vector<Json>{"x"}));
    EXPECT_EQ(folder_files(), 2u) << "the workbook and the staged temp file";
    EXPECT_EQ(staged.commit(), pa);
  }
  // The row with quantity 0 was dropped on the way, so a staged save cleans its rows like a direct
  // one.
  EXPECT_EQ(column(store_.load(a).rows, 0), (std::vector<Json>{"x", "y"}));
  EXPECT_EQ(folder_files(), 1u);

  { StagedSave dropped = store_.stage(a, LABELS, {item("z", 3)}); }
  EXPECT_EQ(column(store_.load(a).rows, 0), (std::vector<Json>{"x", "y"}));
  EXPECT_EQ(folder_files(), 1u) << "a dropped stage removes its temp file";

  // Emptied: deleted on commit only, with the folder it leaves empty.
  StagedSave emptied = store_.stage(a, LABELS, {item("x", 0)});
  // Staging no valid row prepares a deletion, and until commit() the workbook has to stay in
  // place.
  EXPECT_TRUE(fs::exists(pa));
  emptied.commit();
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_FALSE(fs::exists(folder));

  // A new workbook dropped before its commit leaves no empty folder either.
  { StagedSave dropped = store_.stage(b, LABELS, {item("y", 1)}); }
  // This folder is the one the emptied save has just removed, so whatever stage() creates for its
  // temporary file has to go again with the dropped object.
  EXPECT_FALSE(fs::exists(store_.subcat_path(b).parent_path()));
}

TEST_F(ExcelStoreTest, SharedLabelLivesUnderPrimaryOwnerAndListsUnderEveryOwner) {
  const std::string label = "磁珠";
  ASSERT_EQ(subcat_owners(label), (std::vector<std::string>{"inductor", "emi"}));
  fs::path path = store_.save(label, LABELS, {item("BLM18", 100), item("BLM21", 50)});
  EXPECT_EQ(path,
            store_.data_dir() / safe_filename(find_category("inductor")->label) / "磁珠.xlsx");
  EXPECT_EQ(store_.owner_dir("inductor"), path.parent_path());
  // Only the primary owner gets a folder; the second owner finds the rows through the table and
  // not through a copy on disk.
  EXPECT_FALSE(fs::exists(store_.owner_dir("emi")));

  using Counts = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(store_.subcats_with_data("inductor"), (Counts{{label, 2}}));
  EXPECT_EQ(store_.subcats_with_data("emi"), (Counts{{label, 2}}));
  // A shared label counts in full for each of its owners, so adding up the totals of all
  // categories would count these two rows twice.
  EXPECT_EQ(store_.category_total("emi"), 2u);
  // Subcategories without rows are left out of the list, and an unknown key gives an empty list
  // where an unknown label would throw.
  EXPECT_TRUE(store_.subcats_with_data("capacitor").empty());
  EXPECT_TRUE(store_.subcats_with_data("no-such-key").empty());

  store_.save("钽电容", LABELS, {item("T", 3)});
  // Each label once, in table order (capacitor comes before inductor).
  EXPECT_EQ(store_.all_subcat_counts(), (Counts{{"钽电容", 1}, {label, 2}}));
}

TEST_F(ExcelStoreTest, UnknownLabelFailsBeforeAnythingIsWritten) {
  // The last two look plausible: a trailing space is not trimmed away, and the name for
  // unclassified items is no subcategory that can be stored.
  for (const std::string bad : {"不存在的分类", "", "磁珠 ", "未分类"}) {
    try {
      store_.save(bad, LABELS, {item("x", 1)});
      ADD_FAILURE() << "no error for " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
      EXPECT_EQ(std::string(e.what()), "子分类不存在: " + bad);
    }
    // Reading is as strict as writing. A misspelt label must not look like a subcategory that
    // merely has no stock.
    EXPECT_THROW(store_.load(bad), Error);
    EXPECT_THROW(store_.count(bad), Error);
  }
  // The label is checked before any folder is created, so four refused saves leave no trace.
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(ExcelStoreTest, LoadIgnoresHeaderRowAndSkipsOnlyBlankRows) {
  const std::string label = "钽电容";
  fs::path path = store_.subcat_path(label);
  fs::create_directories(path.parent_path());
  // Written with the workbook writer directly, because save() would clean these rows and put its
  // own header in front.
  xlsx::SheetSpec sheet;
  sheet.title = "whatever";
  sheet.rows = {
      Row{"not", "the", "labels"},
      Row{"T1", "", "", "5"},
      Row{"", "   ", nullptr, "\u3000"},                     // blank: skipped
      Row{},                                                 // empty: skipped
      Row{"", "", "", "", "", "", "", "", "only a note"},    // kept
      Row{"T2", "", "", 0, "", "", "", "", "", "", "tail"},  // wider than nine
  };
  xlsx::write_workbook(path, {sheet});

  Table t = store_.load(label);
  EXPECT_EQ(t.headers, LABELS);
  // Of the six sheet rows the first is taken as the header and two are blank, which leaves three.
  // They close up, so the row with only a note is at index 1.
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0][0], "T1");
  EXPECT_EQ(t.rows[1][8], "only a note");
  EXPECT_EQ(t.rows[2][0], "T2");
  EXPECT_EQ(t.rows[2][3], 0);  // as stored, not cleaned
  // Every row is as wide as the sheet.
  for (const Row& r : t.rows) EXPECT_EQ(r.size(), 11u);
}

// A workbook as a spreadsheet program leaves it after the user typed a
// formula into a quantity cell; our writer cannot produce formulas.
void write_formula_workbook(const fs::path& path) {
  // Row 1 fills just columns A and D, the name and the quantity. D2 carries the formula 2*3
  // together with its cached result 6, and D3 holds plain text for comparison.
  test::write_minimal_workbook(path, "钽电容",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称/型号</t></is></c>)"
       R"(<c r="D1" t="inlineStr"><is><t>数量</t></is></c></row>)"
       R"(<row r="2"><c r="A2" t="inlineStr"><is><t>TAJ-formula</t></is></c>)"
       R"(<c r="D2"><f>2*3</f><v>6</v></c></row>)"
       R"(<row r="3"><c r="A3" t="inlineStr"><is><t>TAJ-plain</t></is></c>)"
       R"(<c r="D3" t="inlineStr"><is><t>4</t></is></c></row>)"
       R"(</sheetData></worksheet>)");
}

TEST_F(ExcelStoreTest, FormulaQuantityReadsAsTextAndIsDroppedOnNextSave) {
  const std::string label = "钽电容";
  write_formula_workbook(store_.subcat_path(label));
  Table t = store_.load(label);
  ASSERT_EQ(t.rows.size(), 2u);
  // The formula itself is returned with a leading equals sign, not the cached 6. That text is no
  // number, so cleaning drops the row on the next save.
  EXPECT_EQ(t.rows[0][3], "=2*3");
  EXPECT_EQ(t.rows[1][3], "4");

  store_.save(label, t.headers, t.rows);
  Table after = store_.load(label);
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_EQ(after.rows[0][0], "TAJ-plain");
}

TEST_F(ExcelStoreTest, FailedSaveLeavesTheOldWorkbook) {
  const std::string label = "贴片电阻";
  store_.save(label, LABELS, {item("R-old", 9)});
  // Keeps the raw bytes, because a workbook that was rewritten with the same rows would still load
  // the same.
  const std::string before = test::slurp(store_.subcat_path(label));

  struct Bad {
    const char* why;
    Json cell;
  };
  // The byte 0xff cannot occur in UTF-8, and 40,000 characters exceed the 32,767 that an Excel
  // cell can hold.
  const std::vector<Bad> bad = {
      {"invalid UTF-8", std::string("\xff\xfe bad")},
      {"text longer than a cell holds", std::string(40000, 'x')},
  };
  for (const auto& b : bad) {
    // The quantity is valid, so the row passes cleaning and the failure comes from the
    // specification cell, not from an empty save.
    Row r = item("R-new", 5);
    r[6] = b.cell;
    EXPECT_THROW(store_.save(label, LABELS, {r}), Error) << b.why;
    EXPECT_EQ(test::slurp(store_.subcat_path(label)), before) << b.why;
  }
  EXPECT_EQ(store_.load(label).rows.at(0).at(0), "R-old");

  // A folder standing where the workbook should be: save fails, nothing lost.
  const std::string other = "插件电阻";
  fs::path blocked = store_.subcat_path(other);
  // The inner folder keeps the blocking one from being empty, so it cannot simply be removed or
  // replaced by a file.
  fs::create_directories(blocked / "keep");
  EXPECT_THROW(store_.save(other, LABELS, {item("x", 1)}), Error);
  EXPECT_TRUE(fs::is_directory(blocked / "keep"));
  EXPECT_EQ(test::slurp(store_.subcat_path(label)), before);
}

TEST_F(ExcelStoreTest, ConcurrentLockedAppendsLoseNoRow) {
  const std::string label = "磁珠";
  constexpr int THREADS = 6, PER_THREAD = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads are
    // running.
    threads.emplace_back([&, t] {
      // Each thread has its own store object, as each request does.
      ExcelStore store(data());
      for (int i = 0; i < PER_THREAD; ++i) {
        // Held from the load to the end of the save. Without it two threads could load the same
        // rows, and the later save would overwrite the row the earlier one had added. It is
        // released after each pass, so the threads take turns.
        DataDirLock lock(data());
        Table table = store.load(label);
        table.rows.push_back(item("t" + std::to_string(t) + "-" + std::to_string(i), 1));
        store.save(label, table.headers, table.rows);
      }
    });
  }
  // The workbook is read only after all threads have finished; the count below expects 6 × 8 = 48
  // rows.
  for (auto& th : threads) th.join();
  Table t = store_.load(label);
  ASSERT_EQ(t.rows.size(), static_cast<size_t>(THREADS * PER_THREAD));
  // The number of rows alone would miss one row being lost while another was stored twice; 48
  // distinct names rule that out.
  std::set<std::string> names;
  for (const Row& r : t.rows) names.insert(r[0].get<std::string>());
  EXPECT_EQ(names.size(), static_cast<size_t>(THREADS * PER_THREAD));
}

}  // namespace
}  // namespace qb::warehouse
