// A stock change and its ledger record as one unit: the process is ended (in
// a forked child) between the steps of a change, and the next start finishes
// or undoes it.

#include "warehouse/journal/intent.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/jsonl.h"
#include "support/test_support.h"
#include "warehouse/intake/normalize.h"
#include "warehouse/journal/activity.h"
#include "warehouse/journal/change.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/stock/import_commit.h"
#include "warehouse/stock/inventory_edit.h"
#include "warehouse/stock/maintenance.h"
#include "warehouse/stock/stock_moves.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse {

using intake::parsed_item_from_json;

namespace {

namespace fs = std::filesystem;

const std::string RES = "贴片电阻";
const std::string CAP = "钽电容";

Row item(const std::string& name, const std::string& qty) {
  return {name, "厚声", "0603", qty, "A1", "", "", "", ""};
}

class IntentTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    put(RES, {item("R1", "10"), item("R2", "5")});
    put(CAP, {item("C1", "8")});
  }
  void put(const std::string& label, const std::vector<Row>& rows) {
    ExcelStore(dir()).save(label, header_labels(), rows);
  }
  std::vector<std::string> qtys(const std::string& label) {
    std::vector<std::string> out;
    for (const Row& r : ExcelStore(dir()).load(label).rows) out.push_back(r[3].get<std::string>());
    return out;
  }
  size_t snapshots() {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(undo::snap_dir(dir()), ec), end; !ec && it != end; ++it) {
      if (it->path().extension() == ".xlsx") ++n;
    }
    return n;
  }
  // Runs `change` in a child process that ends abruptly at the `nth` time
  // it reaches `stage`, as a kill at that moment would.
  void crash_during(const std::string& stage, int nth, const std::function<void()>& change) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      journal::detail::set_fault_hook([&](std::string_view s) {
        if (s == stage && ++seen == nth) _exit(0);
      });
      try {
        change();
      } catch (...) {
        _exit(3);
      }
      _exit(4);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not stop at " << stage;
  }
  stock::ImportOutcome import_items(const std::vector<intake::ParsedItem>& items) {
    ExcelStore store(dir());
    return stock::commit_import(stock::Target{store, [](const fs::path& p) { return p.string(); }},
                                items);
  }
  void withdraw_r1() {
    ExcelStore store(dir());
    stock::withdraw(stock::Target{store, [](const fs::path& p) { return p.string(); }}, RES,
                    Json::parse(R"([{"row":0,"qty":3}])"));
  }
  // The resistor table saved from the page with R1 at 25.
  void save_r1_25() {
    ExcelStore store(dir());
    Json items = Json::array();
    for (const Row& r : store.load(RES).rows) {
      Json it = Json::object();
      for (size_t i = 0; i < COMMON_FIELDS.size(); ++i)
        it[std::string(COMMON_FIELDS[i].key)] = r[i];
      items.push_back(it);
    }
    items[0]["qty"] = "25";
    save_table(store, RES, items, "贴片电阻.xlsx");
  }
  // One item into the resistors, one without category.
  void import_two() {
    import_items(
        {parsed_item_from_json(Json{{"name", "R9"},
                                    {"package", "0805"},
                                    {"qty", "4"},
                                    {"cat_key", "resistor"},
                                    {"subcat", RES}}),
         parsed_item_from_json(Json{{"name", "神秘件"}, {"qty", "2"}, {"raw", "神秘件 x2"}})});
  }
  stock::Target target(ExcelStore& store) {
    return stock::Target{store, [](const fs::path& p) { return p.string(); }};
  }
  void merge_res() {
    ExcelStore store(dir());
    maintenance::merge_subcat(target(store), RES);
  }
  void delete_both() {
    ExcelStore store(dir());
    maintenance::delete_subcats(target(store), Json::array({RES, CAP}));
  }
  void batch() {
    ExcelStore store(dir());
    stock::withdraw_batch(stock::Target{store, [](const fs::path& p) { return p.string(); }},
                          Json{{RES, Json::parse(R"([{"row":1,"qty":5}])")},
                               {CAP, Json::parse(R"([{"row":0,"qty":2}])")}});
  }
};

TEST_F(IntentTest, ChangeThatReachedTheWorkbookGetsItsRecordAtStart) {
  crash_during("table saved", 1, [&] { withdraw_r1(); });
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"7", "5"}));
  EXPECT_TRUE(ledger::load(dir()).empty()) << "the kill came before the record";

  intent::Recovery r = intent::recover(dir());
  EXPECT_EQ(r.finished, 1u);
  EXPECT_EQ(r.dropped, 0u);
  std::vector<Json> records = ledger::load(dir());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["action"], "取出");
  EXPECT_EQ(records[0]["details"][0]["quantity_after"], 7);
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(undo::list_recent(dir())[0]["undo_id"], records[0]["undo_id"]);
  EXPECT_FALSE(fs::exists(dir() / intent::INTENT_NAME));
  EXPECT_EQ(intent::recover(dir()).finished, 0u) << "once only";
  EXPECT_EQ(ledger::load(dir()).size(), 1u);
}

TEST_F(IntentTest, ChangeThatNeverReachedTheWorkbookIsDropped) {
  crash_during("intent written", 1, [&] { withdraw_r1(); });
  EXPECT_EQ(snapshots(), 1u);
  intent::Recovery r = intent::recover(dir());
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  EXPECT_TRUE(ledger::load(dir()).empty());
  EXPECT_EQ(snapshots(), 0u) << "no undo for an operation that did not happen";
  EXPECT_FALSE(fs::exists(dir() / intent::INTENT_NAME));
}

// A withdraw writes its table ahead into a temp file, put in place only after
// the intent: killed between the two, the table is untouched and the next
// start removes the dead process's temp file with the rest of the change.
TEST_F(IntentTest, TableWrittenAheadIsLeftAsATempFileAndRemoved) {
  fs::path folder = ExcelStore(dir()).subcat_path(RES).parent_path();
  auto temp_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      n += e.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  crash_during("intent written", 1, [&] { withdraw_r1(); });
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  EXPECT_EQ(temp_files(), 1u);
  intent::Recovery r = intent::recover(dir());
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_EQ(r.temp_removed, 1u);
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  EXPECT_EQ(snapshots(), 0u);

  // Uninterrupted, it lands whole and the journal is left empty for the next.
  withdraw_r1();
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"7", "5"}));
  EXPECT_EQ(ledger::load(dir()).size(), 1u);
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(intent::recover(dir()).finished + intent::recover(dir()).dropped, 0u);
}

TEST_F(IntentTest, BatchCutShortIsPutBackWhole) {
  crash_during("table saved", 1, [&] { batch(); });
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10"})) << "the first table was saved";
  EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"8"}));
  EXPECT_EQ(intent::recover(dir()).dropped, 1u);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"8"}));
  EXPECT_TRUE(ledger::load(dir()).empty());
  EXPECT_EQ(snapshots(), 0u);

  // Both tables saved, then the kill: the record is written at start.
  crash_during("table saved", 2, [&] { batch(); });
  EXPECT_EQ(intent::recover(dir()).finished, 1u);
  EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"6"}));
  ASSERT_EQ(ledger::load(dir()).size(), 1u);
  EXPECT_EQ(ledger::load(dir())[0]["details"].size(), 2u);
}

// Every kind of change, ended after its workbooks were written and before its
// records: the next start writes the activity entries and the ledger record
// the change would have written, once.
TEST_F(IntentTest, EveryChangeGetsItsRecordsAtStart) {
  struct Case {
    const char* what;
    std::function<void()> change;
    int tables;                          // workbooks the change writes
    const char* action;                  // of its ledger record
    size_t activity;                     // entries it writes
    std::vector<std::string> resistors;  // quantities afterwards
  };
  std::vector<Case> cases = {
      {"withdraw", [&] { withdraw_r1(); }, 1, "取出", 1, {"7", "5"}},
      {"batch withdraw", [&] { batch(); }, 2, "取出", 2, {"10"}},
      {"table save", [&] { save_r1_25(); }, 1, "调整", 1, {"25", "5"}},
      {"import", [&] { import_two(); }, 2, "录入", 1, {"10", "5", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    SetUp();
    crash_during("table saved", c.tables, c.change);
    EXPECT_TRUE(ledger::load(dir()).empty());
    EXPECT_TRUE(activity::load(dir()).empty());

    EXPECT_EQ(intent::recover(dir()).finished, 1u);
    EXPECT_EQ(qtys(RES), c.resistors);
    std::vector<Json> records = ledger::load(dir());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["action"], c.action);
    EXPECT_EQ(activity::load(dir()).size(), c.activity);
    EXPECT_EQ(intent::recover(dir()).finished, 0u) << "once only";
    EXPECT_EQ(activity::load(dir()).size(), c.activity);
    EXPECT_EQ(ledger::load(dir()).size(), 1u);
  }
}

// Ended between its activity entries and its ledger record: the entries are
// not written twice.
TEST_F(IntentTest, ActivityAlreadyWrittenIsNotRepeated) {
  crash_during("activity written", 1, [&] { batch(); });
  EXPECT_EQ(activity::load(dir()).size(), 2u);
  EXPECT_TRUE(ledger::load(dir()).empty());
  EXPECT_EQ(intent::recover(dir()).finished, 1u);
  EXPECT_EQ(activity::load(dir()).size(), 2u);
  EXPECT_EQ(ledger::load(dir()).size(), 1u);
}

// An import ended after its first workbook: the resistors are put back and
// nothing of the import is left, the unclassified workbook never written.
TEST_F(IntentTest, ImportCutShortIsPutBackWhole) {
  crash_during("table saved", 1, [&] { import_two(); });
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5", "4"}));
  EXPECT_EQ(unclassified::count(dir()), 0u) << "the unclassified workbook is saved last";
  EXPECT_EQ(snapshots(), 2u);

  EXPECT_EQ(intent::recover(dir()).dropped, 1u);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  EXPECT_TRUE(ledger::load(dir()).empty());
  EXPECT_TRUE(activity::load(dir()).empty());
  EXPECT_EQ(snapshots(), 0u);

  // The whole import again, uninterrupted: the unclassified item keeps its
  // source text.
  import_two();
  Table uncat = unclassified::load(dir());
  ASSERT_EQ(uncat.rows.size(), 1u);
  EXPECT_EQ(uncat.rows[0][9], "神秘件 x2");
  EXPECT_EQ(ledger::load(dir()).size(), 1u);
}

// An import into two subcategories saves them at the same time, then the
// unclassified workbook: cut short after either or both, it is put back whole.
TEST_F(IntentTest, ImportIntoSeveralTablesCutShortIsPutBackWhole) {
  auto import_three = [&] {
    import_items({parsed_item_from_json(
                      Json{{"name", "R9"}, {"qty", "4"}, {"cat_key", "resistor"}, {"subcat", RES}}),
                  parsed_item_from_json(Json{
                      {"name", "C9"}, {"qty", "6"}, {"cat_key", "capacitor"}, {"subcat", CAP}}),
                  parsed_item_from_json(Json{{"name", "神秘件"}, {"qty", "2"}})});
  };
  for (int saved : {1, 2}) {
    SCOPED_TRACE(saved);
    fs::remove_all(dir());
    SetUp();
    crash_during("table saved", saved, import_three);
    EXPECT_EQ(unclassified::count(dir()), 0u);
    EXPECT_EQ(intent::recover(dir()).dropped, 1u);
    EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
    EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"8"}));
    EXPECT_TRUE(ledger::load(dir()).empty());
    EXPECT_EQ(snapshots(), 0u);
  }
  import_three();
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5", "4"}));
  EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"8", "6"}));
  EXPECT_EQ(unclassified::count(dir()), 1u);
  ASSERT_EQ(ledger::load(dir()).size(), 1u);
  EXPECT_EQ(ledger::load(dir())[0]["details"].size(), 3u);
}

// Rows with every kind of cell the tables hold, for checks cell by cell.
std::vector<Row> many(const std::string& prefix, int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({prefix + std::to_string(i), i % 3 ? "厚声" : "", "0603", std::to_string(5 + i),
                    "A" + std::to_string(i), "", i % 2 ? Json(i * 1.5) : Json("规格"), "",
                    i % 4 ? Json("") : Json("备注 " + std::to_string(i))});
  }
  return rows;
}

// Cells as their texts, as the tables are compared after a round trip.
std::vector<std::vector<std::string>> cells(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const Row& r : rows) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < COMMON_FIELDS.size(); ++i) {
      texts.push_back(i < r.size() ? jsonl::text_of(r[i]) : "");
    }
    out.push_back(std::move(texts));
  }
  return out;
}

class CompactSnapshotTest : public IntentTest {
 protected:
  void SetUp() override {
    IntentTest::SetUp();
    put(RES, many("R", 40));
    put(CAP, many("C", 12));
    res_ = ExcelStore(dir()).load(RES).rows;
    cap_ = ExcelStore(dir()).load(CAP).rows;
  }
  void batch_three() {
    ExcelStore store(dir());
    stock::withdraw_batch(stock::Target{store, [](const fs::path& p) { return p.string(); }},
                          Json{{RES, Json::parse(R"([{"row":3,"qty":2},{"row":0,"qty":5}])")},
                               {CAP, Json::parse(R"([{"row":11,"qty":1}])")}});
  }
  Json intent_line() { return Json::parse(test::slurp(dir() / intent::INTENT_NAME)); }
  void set_intent_line(const Json& line) {
    test::spit(dir() / intent::INTENT_NAME, dump_json(line) + "\n");
  }
  void expect_tables_as_before() {
    EXPECT_EQ(cells(ExcelStore(dir()).load(RES).rows), cells(res_));
    EXPECT_EQ(cells(ExcelStore(dir()).load(CAP).rows), cells(cap_));
  }
  std::vector<Row> res_, cap_;
};

// A batch of withdraws cut short after its first table: the snapshot holds
// only the rows it changed (one of them emptied and dropped), and the first
// table is rebuilt whole from what it holds now and those rows.
TEST_F(CompactSnapshotTest, BatchCutShortIsRebuiltWhole) {
  crash_during("table saved", 1, [&] { batch_three(); });
  EXPECT_EQ(ExcelStore(dir()).load(RES).rows.size(), 39u) << "R0 emptied and dropped";
  ASSERT_EQ(snapshots(), 1u);
  fs::path snapshot = intent_line()["snapshots"][0].get<std::string>();
  auto held = undo::read_indexed_rows(snapshot);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].second.size(), 2u);
  EXPECT_EQ(held[1].second.size(), 1u);

  intent::Recovery r = intent::recover(dir());
  EXPECT_EQ(r.dropped, 1u);
  expect_tables_as_before();
  EXPECT_TRUE(ledger::load(dir()).empty());
  EXPECT_EQ(snapshots(), 0u);
}

// An import whose two groups (one subcategory reached from two categories)
// both rewrite one table, cut short after that table: it goes back through
// both snapshots, newest first.
TEST_F(CompactSnapshotTest, TableRewrittenByTwoStepsIsRebuiltThroughBoth) {
  const std::string bead = "磁珠";
  put(bead, many("B", 6));
  std::vector<Row> beads = ExcelStore(dir()).load(bead).rows;
  auto import = [&] {
    import_items({parsed_item_from_json(Json{
                      {"name", "B2"}, {"qty", "4"}, {"cat_key", "inductor"}, {"subcat", bead}}),
                  parsed_item_from_json(
                      Json{{"name", "B9"}, {"qty", "3"}, {"cat_key", "emi"}, {"subcat", bead}}),
                  parsed_item_from_json(Json{{"name", "神秘件"}, {"qty", "2"}})});
  };
  crash_during("table saved", 1, import);
  EXPECT_EQ(ExcelStore(dir()).load(bead).rows.size(), 8u);
  EXPECT_EQ(intent_line()["tables"][0]["before"].size(), 2u);
  EXPECT_EQ(intent::recover(dir()).dropped, 1u);
  EXPECT_EQ(cells(ExcelStore(dir()).load(bead).rows), cells(beads));
  EXPECT_EQ(unclassified::count(dir()), 0u);
  EXPECT_EQ(snapshots(), 0u);
}

// A change of two tables that reorders, edits, removes and adds rows of the
// first, ended once that one is saved: put back whole, in the old order.
TEST_F(CompactSnapshotTest, ReorderedTableIsRebuiltWhole) {
  crash_during("table saved", 1, [&] {
    std::vector<Row> res = res_;
    std::reverse(res.begin(), res.begin() + 10);
    res[20][col::NOTE] = "改过";
    res.erase(res.begin() + 30);
    res.insert(res.begin() + 5, item("新件", "3"));
    res.push_back(item("末尾", "1"));
    std::vector<Row> cap = cap_;
    cap[0][col::QTY] = "99";
    std::optional<undo::Pushed> pushed =
        undo::push_snapshot(dir(), {{RES, res_, res}, {CAP, cap_, cap}}, "保存修改");
    std::vector<intent::TableChange> tables = {
        {RES, res, {{0, pushed->tables[0], intent::table_digest(RES, res_)}}},
        {CAP, cap, {{0, pushed->tables[1], intent::table_digest(CAP, cap_)}}}};
    intent::Unit unit(dir(), dir(), intent::Records{Json(), {}, {pushed->path}}, tables);
    ExcelStore(dir()).save(RES, header_labels(), res);
    journal::detail::fault_point("table saved");
  });
  EXPECT_EQ(ExcelStore(dir()).load(RES).rows.size(), 41u);
  auto held = undo::read_indexed_rows(intent_line()["snapshots"][0].get<std::string>());
  // Rows 0 to 30 moved or went; the nine after the deleted row stayed in place.
  EXPECT_EQ(held[0].second.size(), 31u);
  EXPECT_EQ(intent::recover(dir()).dropped, 1u);
  expect_tables_as_before();
  EXPECT_EQ(snapshots(), 0u);
}

// When the rebuilt rows do not match what the intent noted of the old ones,
// nothing is written over the table: it keeps the change, and the snapshot
// stays so the undo list can still put it back.
TEST_F(CompactSnapshotTest, RebuildThatDoesNotMatchLeavesTheTableAndTheSnapshot) {
  crash_during("table saved", 1, [&] { batch_three(); });
  std::vector<Row> landed = ExcelStore(dir()).load(RES).rows;
  Json line = intent_line();
  line["tables"][0]["before"][0]["digest"] = "0";
  set_intent_line(line);
  EXPECT_EQ(intent::recover(dir()).dropped, 1u);
  EXPECT_EQ(cells(ExcelStore(dir()).load(RES).rows), cells(landed));
  EXPECT_EQ(cells(ExcelStore(dir()).load(CAP).rows), cells(cap_));
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_FALSE(fs::exists(dir() / intent::INTENT_NAME));
  // The capacitors never changed: their row there is a conflict and stays.
  Json undone = *undo::undo_by_id(dir(), line["record"]["undo_id"].get<std::string>());
  EXPECT_EQ(undone["restored"], Json::parse(R"([{"subcat":"贴片电阻","rows":[0,3]}])"));
  EXPECT_EQ(cells(ExcelStore(dir()).load(RES).rows), cells(res_));
}

// An intent written before the rebuild map, whose snapshot holds every old
// row, is put back from the snapshot alone as before.
TEST_F(CompactSnapshotTest, IntentOfTheEarlierFormatIsPutBackFromItsSnapshot) {
  crash_during("table saved", 1, [&] { batch_three(); });
  Json line = intent_line();
  undo::discard(line["snapshots"][0].get<std::string>());
  std::optional<undo::Pushed> whole =
      undo::push_snapshot(dir(), {{RES, res_}, {CAP, cap_}}, "取出");
  line["snapshots"] = Json::array({whole->path.string()});
  for (Json& t : line["tables"]) t.erase("before");
  set_intent_line(line);
  EXPECT_EQ(intent::recover(dir()).dropped, 1u);
  expect_tables_as_before();
  EXPECT_EQ(snapshots(), 0u);
}

// A writer of stock tables with what it writes.
struct Writer {
  const char* what;
  std::function<void()> change;
  int tables;                          // workbooks it writes
  bool record;                         // whether it writes a ledger record
  size_t activity;                     // entries it writes
  std::vector<std::string> resistors;  // quantities once it landed
};

// Where a step of a change fails, and whether the change had landed there:
// once every table holds its new rows, the change is finished, not undone.
struct FaultPoint {
  const char* stage;
  int nth;
  bool landed;
};

std::vector<FaultPoint> fault_points(const Writer& w) {
  std::vector<FaultPoint> points = {{"snapshot written", 1, false}, {"intent written", 1, false}};
  if (w.tables > 1) points.push_back({"table saved", 1, false});
  points.push_back({"table saved", w.tables, true});
  points.push_back({"activity written", 1, true});
  return points;
}

class ChangeFaultTest : public IntentTest {
 protected:
  void SetUp() override {
    IntentTest::SetUp();
    put(RES, {item("R1", "10"), item("R2", "5"), item("R1", "3")});
    res_ = ExcelStore(dir()).load(RES).rows;
    cap_ = ExcelStore(dir()).load(CAP).rows;
  }
  void TearDown() override {
    journal::detail::set_fault_hook({});
    IntentTest::TearDown();
  }
  void reset() {
    fs::remove_all(dir());
    SetUp();
  }
  // Every writer, over the resistors R1 10, R2 5 and a second R1 3 (which a
  // merge folds into the first) and the capacitor C1 8.
  std::vector<Writer> writers() {
    return {
        {"withdraw", [this] { withdraw_r1(); }, 1, true, 1, {"7", "5", "3"}},
        // R2 emptied: the store drops its row.
        {"batch withdraw", [this] { batch(); }, 2, true, 2, {"10", "3"}},
        {"table save", [this] { save_r1_25(); }, 1, true, 1, {"25", "5", "3"}},
        // The import merges by name, brand, package and 规格参数, the
        // two R1 rows too.
        {"import", [this] { import_two(); }, 2, true, 1, {"13", "5", "4"}},
        {"merge", [this] { merge_res(); }, 1, false, 1, {"13", "5"}},
        {"delete", [this] { delete_both(); }, 2, false, 2, {}},
    };
  }
  size_t files_in(const fs::path& folder) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; ++it) ++n;
    return n;
  }
  size_t temp_files() {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
      n += e.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    return n;
  }
  bool intent_open() {
    std::error_code ec;
    return fs::file_size(dir() / intent::INTENT_NAME, ec) > 0 && !ec;
  }
  // Nothing of a change that did not happen: its tables as they were, and no
  // snapshot, intent line, record or temp file left.
  void expect_as_before() {
    EXPECT_EQ(ExcelStore(dir()).load(RES).rows, res_);
    EXPECT_EQ(ExcelStore(dir()).load(CAP).rows, cap_);
    EXPECT_EQ(unclassified::count(dir()), 0u);
    EXPECT_EQ(files_in(undo::snap_dir(dir())), 0u) << "orphan snapshot";
    EXPECT_FALSE(intent_open());
    EXPECT_TRUE(ledger::load(dir()).empty());
    EXPECT_TRUE(activity::load(dir()).empty());
    EXPECT_EQ(temp_files(), 0u);
  }
  // A change that landed: its tables, its records once, its snapshot.
  void expect_landed(const Writer& w) {
    EXPECT_EQ(qtys(RES), w.resistors);
    EXPECT_EQ(ledger::load(dir()).size(), w.record ? 1u : 0u);
    EXPECT_EQ(activity::load(dir()).size(), w.activity);
    EXPECT_GE(snapshots(), 1u);
    EXPECT_FALSE(intent_open());
    EXPECT_EQ(temp_files(), 0u);
  }
  std::vector<Row> res_, cap_;
};

// Every writer, made to fail at each step: the failure reaches the caller,
// and what was written is resolved at once, before the caller hears of it.
TEST_F(ChangeFaultTest, FailedStepLeavesTheChangeWholeOrNotAtAll) {
  for (const Writer& w : writers()) {
    for (const FaultPoint& point : fault_points(w)) {
      SCOPED_TRACE(std::string(w.what) + " at " + point.stage + " " + std::to_string(point.nth));
      reset();
      int seen = 0;
      journal::detail::set_fault_hook([&](std::string_view s) {
        if (s == point.stage && ++seen == point.nth) throw failure("写入失败（测试）");
      });
      EXPECT_THROW(w.change(), Error);
      journal::detail::set_fault_hook({});
      if (point.landed) {
        expect_landed(w);
      } else {
        expect_as_before();
      }
    }
  }
}

// Uninterrupted, every writer lands whole: the table above describes them.
TEST_F(ChangeFaultTest, WritersLandAsDescribed) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.what);
    reset();
    w.change();
    expect_landed(w);
    EXPECT_EQ(snapshots(), w.what == std::string("import") ? 2u : 1u);
  }
}

// A table that cannot be written while its snapshot is (a file stands where
// the category folder belongs): the snapshot written beside it goes again.
TEST_F(ChangeFaultTest, TableThatCannotBeStagedLeavesNoSnapshot) {
  fs::path folder = ExcelStore(dir()).subcat_path(CAP).parent_path();
  fs::remove_all(folder);
  test::spit(folder, "not a folder");
  cap_.clear();
  EXPECT_THROW(batch(), Error);
  EXPECT_EQ(ExcelStore(dir()).load(RES).rows, res_);
  EXPECT_EQ(files_in(undo::snap_dir(dir())), 0u);
  EXPECT_FALSE(intent_open());
  EXPECT_TRUE(ledger::load(dir()).empty());
  EXPECT_EQ(temp_files(), 0u);
}

// Merging and deleting, ended by a kill at each step from the intent on: the
// next start leaves either the tables as they were with no snapshot, or the
// change with its activity entries and the snapshot that undoes it.
TEST_F(ChangeFaultTest, MaintenanceCutShortRecoversWithItsUndo) {
  for (const Writer& w : writers()) {
    if (w.record) continue;  // the maintenance writers keep no ledger
    for (const FaultPoint& point : fault_points(w)) {
      if (point.stage == std::string("snapshot written")) continue;
      SCOPED_TRACE(std::string(w.what) + " at " + point.stage + " " + std::to_string(point.nth));
      reset();
      crash_during(point.stage, point.nth, [&] { w.change(); });
      intent::recover(dir());
      if (!point.landed) {
        expect_as_before();
        continue;
      }
      expect_landed(w);
      std::vector<Json> undoable = undo::list_recent(dir());
      ASSERT_EQ(undoable.size(), 1u);
      Json undone = *undo::undo_by_id(dir(), undoable[0]["undo_id"].get<std::string>());
      EXPECT_EQ(undone["status"], "已撤回") << undone.dump();
      EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5", "3"}));
      EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"8"}));
    }
  }
}

TEST_F(IntentTest, NextChangeRecoversFirst) {
  crash_during("table saved", 1, [&] { withdraw_r1(); });
  // A fresh process: its first change on the directory finishes the old one.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      withdraw_r1();
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"4", "5"}));
  std::vector<Json> records = ledger::load(dir());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["details"][0]["quantity_after"], 7);
  EXPECT_EQ(records[0]["details"][0]["quantity_after"], 4);
}

TEST_F(IntentTest, TempFilesOfDeadProcessesAreRemoved) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  fs::path folder = ExcelStore(dir()).subcat_path(RES).parent_path();
  std::string tail = ".tmp-" + std::to_string(dead) + "-0a1b2c";
  std::vector<fs::path> gone = {dir() / (".ledger.jsonl" + tail),
                                folder / (".贴片电阻.xlsx" + tail)};
  std::vector<fs::path> kept = {
      folder / (".贴片电阻.xlsx.tmp-" + std::to_string(getpid()) + "-0a1b2c"),  // a live writer
      folder / (".note.tmp-" + std::to_string(dead) + "-xyz"),                  // not our name
      folder / "贴片电阻.xlsx"};
  for (const fs::path& p : gone) test::spit(p, "half");
  for (const fs::path& p : kept) {
    if (!fs::exists(p)) test::spit(p, "x");
  }
  EXPECT_EQ(intent::recover(dir()).temp_removed, 2u);
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace qb::warehouse
