#include "warehouse/journal/undo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/jsonl.h"
#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse {
namespace {

namespace fs = std::filesystem;

using test::has_shape;
using test::spit;

const char* const kRes = "贴片电阻";
const char* const kCap = "钽电容";

Row item(std::string name, std::string qty, std::string package = "0603", std::string note = "") {
  return {name, "厚声", package, qty, "A1", "", "", "", note};
}

xlsx::SheetSpec sheet(std::string title, std::vector<xlsx::Row> rows) {
  xlsx::SheetSpec s;
  s.title = std::move(title);
  s.rows = std::move(rows);
  return s;
}

class UndoTest : public test::TempDirTest {
 protected:
  std::vector<Row> rows(const std::string& label) { return ExcelStore(dir()).load(label).rows; }
  void put(const std::string& label, const std::vector<Row>& r) {
    ExcelStore(dir()).save(label, header_labels(), r);
  }
  std::vector<fs::path> snapshot_files() {
    std::vector<fs::path> out;
    if (!fs::exists(undo::snap_dir(dir()))) return out;
    for (auto& e : fs::directory_iterator(undo::snap_dir(dir()))) {
      if (e.path().extension() == ".xlsx") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Data rows of a snapshot workbook (header dropped).
  std::vector<xlsx::Row> snapshot_rows(const fs::path& p) {
    std::vector<xlsx::Row> all = xlsx::read_sheet(p).rows;
    return std::vector<xlsx::Row>(all.begin() + 1, all.end());
  }
  static std::vector<std::string> names(const std::vector<Row>& rs) {
    std::vector<std::string> out;
    for (const Row& r : rs)
      out.push_back(r[0].get<std::string>() + "/" + r[2].get<std::string>() + "=" +
                    r[3].get<std::string>());
    return out;
  }
  Json push(const std::vector<undo::Snapshot>& snaps, const std::string& action = "取出") {
    std::optional<Json> e = undo::push(dir(), snaps, action);
    EXPECT_TRUE(e.has_value());
    return e.value_or(Json());
  }
};

using V = std::vector<std::string>;

TEST_F(UndoTest, PushWritesOneWorkbookWithPriorIndicesAndListsIt) {
  Json e = push({{kRes, {item("R1", "1"), item("R2", "2"), item("R3", "3")}},
                 {kCap, {item("C1", "4"), {"C2", "", "1206", 5}}}},
                "取出");
  std::string id = e["undo_id"];
  EXPECT_TRUE(has_shape(id, "undo-%%%%%%%%%%%%")) << id;
  EXPECT_EQ(e["action"], "取出");
  ASSERT_EQ(e["snapshots"].size(), 2u);
  std::vector<fs::path> files = snapshot_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(e["_path"].get<std::string>()), files[0]);
  std::string name = files[0].filename().string();
  // The file name is id, action and the entry's time as a stamp.
  std::string t = e["time"];
  ASSERT_TRUE(has_shape(t, "####-##-## ##:##:##")) << t;
  EXPECT_EQ(name, id + "_取出_" + t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "_" +
                      t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2) + ".xlsx");

  std::vector<xlsx::Row> all = xlsx::read_sheet(files[0]).rows;
  EXPECT_EQ(xlsx::read_sheet(files[0]).title, "快照");
  ASSERT_EQ(all.size(), 6u);
  ASSERT_EQ(all[0].size(), 11u);
  EXPECT_EQ(all[0][0], "子分类");
  EXPECT_EQ(all[0][1], "原行号");
  EXPECT_EQ(all[0][2], "名称/型号");
  EXPECT_EQ(all[0][10], "备注");
  std::vector<std::pair<std::string, int>> keys;
  for (size_t i = 1; i < all.size(); ++i) keys.emplace_back(all[i][0], all[i][1].get<int>());
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, int>>{
                      {kRes, 0}, {kRes, 1}, {kRes, 2}, {kCap, 0}, {kCap, 1}}));
  EXPECT_EQ(all[5][2], "C2");
  EXPECT_EQ(all[5][5], 5);  // numbers stay numbers

  std::vector<Json> list = undo::list_recent(dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["n"], 5);
  EXPECT_EQ(list[0]["subcat"], std::string(kRes) + "、" + kCap);
  EXPECT_EQ(list[0]["time"], e["time"]);
  EXPECT_EQ(list[0]["action"], "取出");
  EXPECT_EQ(list[0]["undo_id"], id);
}

TEST_F(UndoTest, ActionWordIsCleanedForTheFileName) {
  struct Case {
    std::string action, in_name;
  };
  for (const Case& c : std::vector<Case>{{"导入/数据包?", "导入数据包"},
                                         {"a\\b:c*d\"e<f>g|h", "abcdefgh"},
                                         {"", "操作"},
                                         {"批量导入(未分类)", "批量导入(未分类)"}}) {
    SCOPED_TRACE(c.action);
    Json e = push({{kRes, {}}}, c.action);
    EXPECT_EQ(e["action"], c.action);
    std::string file = fs::path(e["_path"].get<std::string>()).filename().string();
    EXPECT_TRUE(file.starts_with(e["undo_id"].get<std::string>() + "_" + c.in_name + "_")) << file;
  }
}

TEST_F(UndoTest, PushOfNothingWritesNothing) {
  EXPECT_FALSE(undo::push(dir(), {}, "取出").has_value());
  EXPECT_FALSE(fs::exists(undo::snap_dir(dir())));
  // A snapshot of an empty table still makes a (header-only) workbook.
  push({{kRes, {}}});
  ASSERT_EQ(snapshot_files().size(), 1u);
  EXPECT_EQ(undo::list_recent(dir())[0]["n"], 0);
}

TEST_F(UndoTest, UnclassifiedSnapshotListsAsUnclassified) {
  push({{kRes, {item("R1", "1")}}, {std::string(undo::UNCAT_KEY), {item("X", "1")}}}, "未分类归类");
  EXPECT_EQ(undo::list_recent(dir())[0]["subcat"], std::string(kRes) + "、未分类");
}

TEST_F(UndoTest, UndoByTimeWritesRowsBackAndDeletesTheSnapshot) {
  std::vector<Row> old = {item("R1", "10"), item("R2", "5")};
  put(kRes, old);
  Json e = push({{kRes, old}});
  put(kRes, {item("R1", "7"), item("R2", "1")});  // the withdraw
  std::optional<Json> r = undo::undo(dir(), e["time"].get<std::string>());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "已撤回");
  EXPECT_EQ((*r)["undo_id"], e["undo_id"]);
  EXPECT_EQ((*r)["action"], "取出");
  EXPECT_EQ((*r)["time"], e["time"]);
  EXPECT_EQ((*r)["restored"], Json::parse(R"([{"subcat":"贴片电阻","rows":[0,1]}])"));
  EXPECT_FALSE(r->contains("message"));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=10", "R2/0603=5"}));
  EXPECT_TRUE(snapshot_files().empty());
  EXPECT_FALSE(undo::undo(dir(), e["time"].get<std::string>()).has_value());
  EXPECT_FALSE(undo::undo(dir(), "1999-01-01 00:00:00").has_value());
}

// Times have whole seconds: two operations of one second are told apart by
// the undo id the list shows with each.
TEST_F(UndoTest, UndoByTimeWithAnIdUndoesThatOperationOfTheSecond) {
  put(kRes, {item("R1", "10")});
  put(kCap, {item("C1", "8")});
  Json first = push({{kRes, {item("R1", "10")}}});
  Json second = push({{kCap, {item("C1", "8")}}});
  // Give the second snapshot the first one's time stamp, as if both ran in one second.
  fs::path second_file;
  fs::path first_file;
  for (const fs::path& p : snapshot_files()) {
    std::string name = p.filename().string();
    if (name.rfind(second["undo_id"].get<std::string>(), 0) == 0) second_file = p;
    if (name.rfind(first["undo_id"].get<std::string>(), 0) == 0) first_file = p;
  }
  ASSERT_FALSE(first_file.empty());
  ASSERT_FALSE(second_file.empty());
  std::string first_stamp = first_file.filename().string();
  first_stamp = first_stamp.substr(first_stamp.find('_', first_stamp.find('_') + 1));
  fs::rename(second_file, second_file.parent_path() /
                              (second["undo_id"].get<std::string>() + "_取出" + first_stamp));
  put(kRes, {item("R1", "1")});
  put(kCap, {item("C1", "2")});

  const std::string time = first["time"];
  Json r = *undo::undo(dir(), time, second["undo_id"].get<std::string>());
  EXPECT_EQ(r["undo_id"], second["undo_id"]);
  EXPECT_EQ(names(rows(kCap)), (V{"C1/0603=8"}));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=1"}))
      << "the other operation of that second is untouched";
  EXPECT_FALSE(undo::undo(dir(), time, "undo-000000000000").has_value());
  EXPECT_EQ((*undo::undo(dir(), time))["undo_id"], first["undo_id"]);
}

TEST_F(UndoTest, RowBeyondTheShortenedTableStaysInTheSnapshot) {
  std::vector<Row> old = {item("R1", "10"), item("R2", "5"), item("R3", "2")};
  Json e = push({{kRes, old}});
  put(kRes, {item("R1", "1")});
  Json r = *undo::undo(dir(), e["time"].get<std::string>());
  EXPECT_EQ(r["status"], "部分撤回");
  EXPECT_EQ(r["message"], "2 行因表格结构变化未能恢复，已保留在撤回日志中");
  EXPECT_EQ(r["restored"], Json::parse(R"([{"subcat":"贴片电阻","rows":[0]}])"));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=10"}));
  ASSERT_EQ(snapshot_files().size(), 1u);
  std::vector<xlsx::Row> left = snapshot_rows(snapshot_files()[0]);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][1], 1);
  EXPECT_EQ(left[1][1], 2);
}

TEST_F(UndoTest, UndoOntoARowThatIsNowAnotherItemKeepsBoth) {
  // Withdrawing all of R1 made the store drop its row; X was added since.
  Json e = push({{kRes, {item("R1", "10")}}});
  put(kRes, {item("X", "3")});
  Json r = *undo::undo(dir(), e["time"].get<std::string>());
  EXPECT_EQ(names(rows(kRes)), (V{"X/0603=3", "R1/0603=10"}));
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(r["message"], "1 行的原位置已是其他元件，已追加到表格末尾");
  EXPECT_TRUE(snapshot_files().empty());
}

TEST_F(UndoTest, SameNamedNeighbourThatMovedUpIsNotOverwritten) {
  // One resistor value in two packages; the 0603 row was emptied and dropped,
  // so the 0805 row and the capacitor moved up one place each.
  std::vector<Row> old = {item("10k", "5", "0603"), item("10k", "7", "0805"),
                          item("100nF", "20", "0402")};
  Json e = push({{kRes, old}});
  put(kRes, {item("10k", "7", "0805"), item("100nF", "20", "0402")});
  Json r = *undo::undo(dir(), e["time"].get<std::string>());
  EXPECT_EQ(names(rows(kRes)), (V{"10k/0805=7", "100nF/0402=20", "10k/0603=5"}));
  EXPECT_EQ(r["status"], "部分撤回");
  EXPECT_EQ(r["message"],
            "1 行因表格结构变化未能恢复，已保留在撤回日志中；"
            "1 行的原位置已是其他元件，已追加到表格末尾；1 行已写回到该元件现在所在的行");
}

TEST_F(UndoTest, UndoOfAnEditRevertsItInPlace) {
  // A table save that changed the package and quantity of the same named item.
  std::vector<Row> old = {item("R1", "10", "0603"), item("R2", "5")};
  Json e = push({{kRes, old}}, "保存修改");
  put(kRes, {item("R1", "12", "0805"), item("R2", "5")});
  EXPECT_EQ((*undo::undo(dir(), e["time"].get<std::string>()))["status"], "已撤回");
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=10", "R2/0603=5"}));
}

// With the rows the operation left, the snapshot says which rows it changed
// and keeps only those; the first eleven columns stay as an earlier reader
// expects them.
TEST_F(UndoTest, PushRecordsWhichRowsTheOperationChanged) {
  std::vector<Row> old = {item("R1", "10"), item("R2", "5"), item("R3", "2"), item("R4", "1")};
  std::optional<undo::Pushed> p = undo::push_snapshot(
      dir(),
      {{kRes, old,
        std::vector<Row>{item("R1", "7"), item("R2", "5"), item("R3", "0"), item("R4", "1")}}},
      "取出");
  std::vector<xlsx::Row> all = xlsx::read_sheet(p->path).rows;
  ASSERT_EQ(all.size(), 3u) << "the rows left as they were are not kept";
  for (size_t c = 0; c < undo::SNAP_COLS.size(); ++c) EXPECT_EQ(all[0][c], undo::SNAP_COLS[c]);
  EXPECT_EQ(all[0][11], "改动");
  EXPECT_EQ(all[1][2], "R1");
  EXPECT_EQ(all[1][5], "10");
  std::vector<std::string> words;
  std::vector<int> prior;
  for (size_t r = 1; r < all.size(); ++r) {
    words.push_back(all[r][11].get<std::string>());
    prior.push_back(all[r][1].get<int>());
  }
  EXPECT_EQ(words, (V{"改", "删"}));
  EXPECT_EQ(prior, (std::vector<int>{0, 2}));
  EXPECT_EQ(undo::list_recent(dir())[0]["n"], 2);
  // R2 stays at 1; R4 moves up to 2 once the emptied R3 is dropped.
  ASSERT_EQ(p->tables.size(), 1u);
  EXPECT_EQ(p->tables[0].old_count, 4u);
  ASSERT_EQ(p->tables[0].unchanged.size(), 2u);
  EXPECT_EQ(p->tables[0].unchanged[0].old_first, 1u);
  EXPECT_EQ(p->tables[0].unchanged[0].new_first, 1u);
  EXPECT_EQ(p->tables[0].unchanged[1].old_first, 3u);
  EXPECT_EQ(p->tables[0].unchanged[1].new_first, 2u);
}

// Each case: a table before an operation and the rows it handed the store.
// The table as it was comes back from the table as saved, the rows its
// snapshot keeps and the map push_snapshot gave, cell for cell.
TEST_F(UndoTest, OldTableIsRebuiltFromTheSavedTableAndTheChangedRows) {
  struct Case {
    const char* what;
    std::vector<Row> before, left;
    size_t kept;  // rows the snapshot keeps
  };
  Row r1 = item("R1", "10"), r2 = item("R2", "5", "0805", "备注"), r3 = item("R3", "2");
  Row bad = item("R?", "abc");  // a hand-edited row the store drops on save
  std::vector<Case> cases = {
      {"withdraw from the middle", {r1, r2, r3}, {r1, item("R2", "4"), r3}, 1},
      {"withdraw that empties a row", {r1, r2, r3}, {item("R1", "0"), r2, r3}, 1},
      {"save that inserts on top and reorders", {r1, r2, r3}, {item("X", "1"), r3, r1, r2}, 3},
      {"save that deletes the middle and appends", {r1, r2, r3}, {r1, r3, item("Y", "2")}, 2},
      {"nothing changed", {r1, r2, r3}, {r1, r2, r3}, 0},
      {"a row the store drops was there before", {r1, bad, r3}, {r1, bad, item("R3", "1")}, 2},
      {"everything removed", {r1, r2}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<undo::Pushed> p =
        undo::push_snapshot(dir(), {{kRes, c.before, c.left}}, "保存修改");
    put(kRes, c.left);
    auto read = undo::read_indexed_rows(p->path);
    std::vector<undo::OldRow> kept = read.empty() ? std::vector<undo::OldRow>{} : read[0].second;
    EXPECT_EQ(kept.size(), c.kept);
    std::optional<std::vector<Row>> old = undo::rebuild_old_rows(kept, p->tables[0], rows(kRes));
    ASSERT_TRUE(old.has_value());
    ASSERT_EQ(old->size(), c.before.size());
    for (size_t i = 0; i < old->size(); ++i) {
      for (size_t f = 0; f < COMMON_FIELDS.size(); ++f) {
        EXPECT_EQ(jsonl::text_of((*old)[i][f]), jsonl::text_of(c.before[i][f])) << i << "," << f;
      }
    }
  }
}

// A map that does not fit the rows gives nothing rather than a wrong table.
TEST_F(UndoTest, RebuildRefusesAMapThatDoesNotFit) {
  std::vector<Row> after = {item("R1", "10"), item("R3", "2")};
  std::vector<undo::OldRow> kept = {{1, item("R2", "5")}};
  struct Case {
    const char* what;
    std::vector<undo::OldRow> kept;
    undo::Rebuild map;
  };
  std::vector<Case> cases = {
      {"fits", kept, {kRes, 3, {{0, 0, 1}, {2, 1, 1}}}},
      {"a row held twice", kept, {kRes, 3, {{0, 0, 2}, {2, 1, 1}}}},
      {"a row held by nothing", kept, {kRes, 3, {{0, 0, 1}}}},
      {"a run beyond the table", kept, {kRes, 3, {{0, 0, 1}, {2, 1, 5}}}},
      {"a kept row beyond the count", {{7, item("R2", "5")}}, {kRes, 3, {{0, 0, 1}, {2, 1, 1}}}},
      {"a count no rows can fill", kept, {kRes, SIZE_MAX, {{0, 0, 1}}}},
      {"a run far out", kept, {kRes, 3, {{0, SIZE_MAX, 2}, {2, 1, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<Row>> old = undo::rebuild_old_rows(c.kept, c.map, after);
    EXPECT_EQ(old.has_value(), std::string(c.what) == "fits");
    if (old) {
      EXPECT_EQ(names(*old), (V{"R1/0603=10", "R2/0603=5", "R3/0603=2"}));
    }
  }
}

// A snapshot written before the unchanged rows were left out holds every row,
// the unchanged marked "否": it still lists, and undoes only what changed.
TEST_F(UndoTest, SnapshotWithEveryRowStaysUndoable) {
  xlsx::Row header;
  for (std::string_view h : undo::SNAP_COLS) header.emplace_back(std::string(h));
  header.emplace_back("改动");
  header.emplace_back("改后行号");
  for (const Field& f : COMMON_FIELDS) header.emplace_back("改后" + std::string(f.label));
  auto snap_row = [](int index, const Row& old, const char* word, Json new_index, Row after) {
    xlsx::Row r = {kRes, index};
    r.insert(r.end(), old.begin(), old.end());
    r.emplace_back(word);
    r.push_back(new_index);
    r.insert(r.end(), after.begin(), after.end());
    return r;
  };
  fs::create_directories(undo::snap_dir(dir()));
  fs::path file = undo::snap_dir(dir()) / "undo-0123456789ab_取出_20250101_100000.xlsx";
  std::vector<xlsx::SheetSpec> sheets = {
      sheet("快照", {header, snap_row(0, item("R1", "10"), "改", 0, item("R1", "7")),
                     snap_row(1, item("R2", "5"), "否", Json(), {}),
                     snap_row(2, item("R3", "2"), "删", Json(), {})})};
  xlsx::write_workbook(file, sheets);
  put(kRes, {item("R1", "7"), item("R2", "5", "0603", "后来的备注")});
  EXPECT_EQ(undo::list_recent(dir())[0]["n"], 2);
  Json r = *undo::undo_by_id(dir(), "undo-0123456789ab");
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=10", "R2/0603=5", "R3/0603=2"}));
  EXPECT_EQ(rows(kRes)[1][8], "后来的备注");
}

// Each case: the table before, what the operation left (as handed to the
// store), what happened to the table since, and the table after a whole undo.
TEST_F(UndoTest, WholeUndoRestoresOnlyTheChangedRows) {
  struct Case {
    const char* what;
    std::vector<Row> before, left, since, after_undo;
  };
  Row r1 = item("R1", "10"), r2 = item("R2", "5"), r3 = item("R3", "2"), x = item("X", "1");
  Row r3_noted = item("R3", "2", "0603", "新备注");
  std::vector<Case> cases = {
      {"a later edit of another row survives",
       {r1, r2, r3},
       {item("R1", "7"), r2, r3},
       {item("R1", "7"), r2, r3_noted},
       {r1, r2, r3_noted}},
      {"a row emptied and dropped goes back to its place",
       {r1, r2, r3},
       {r1, item("R2", "0"), r3},
       {r1, r3},
       {r1, r2, r3}},
      {"a row inserted on top by a save is taken out again",
       {r1, r2},
       {x, r1, r2},
       {x, r1, r2},
       {r1, r2}},
      {"a row added and a row deleted: the table comes back as it was",
       {r1, r2, r3},
       {r1, r3, x},
       {r1, r3, x},
       {r1, r2, r3}},
      {"a deleted middle row comes back, the rest in order",
       {r1, r2, r3},
       {r1, r3},
       {r1, r3},
       {r1, r2, r3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(kRes, c.left);
    Json e = push({{kRes, c.before, c.left}}, "保存修改");
    put(kRes, c.since);
    Json r = *undo::undo(dir(), e["time"].get<std::string>(), e["undo_id"].get<std::string>());
    EXPECT_EQ(r["status"], "已撤回");
    EXPECT_FALSE(r.contains("conflicts"));
    EXPECT_EQ(names(rows(kRes)), names(c.after_undo));
    std::vector<Row> now = rows(kRes);
    for (size_t i = 0; i < now.size() && i < c.after_undo.size(); ++i) {
      EXPECT_EQ(jsonl::text_of(now[i][8]), jsonl::text_of(c.after_undo[i][8])) << i;
    }
  }
}

// Rows an operation added count in the list and leave with a whole undo, but
// only as the operation left them: a later edit or deletion is the user's
// work and is reported, not undone, until the user says to overwrite.
TEST_F(UndoTest, AddedRowsLeaveWithTheUndoUnlessChangedSince) {
  struct Case {
    const char* what;
    std::vector<Row> before, left, since;
    int listed;  // rows the list counts
    const char* status;
    std::vector<Row> after_undo;
    const char* conflict;  // reason, "" for none
    std::vector<Row> after_overwrite;
    const char* overwrite_status;
  };
  Row r1 = item("R1", "10"), r2 = item("R2", "5"), x = item("X", "1"), y = item("Y", "3");
  Row x_more = item("X", "8"), x_noted = item("X", "1", "0603", "后来的备注");
  std::vector<Case> cases = {
      {"one row added to an empty table", {}, {x}, {x}, 1, "已撤回", {}, "", {}, ""},
      {"two rows appended", {r1}, {r1, x, y}, {r1, x, y}, 2, "已撤回", {r1}, "", {r1}, ""},
      {"added, then another row edited",
       {r1},
       {r1, x},
       {item("R1", "3"), x},
       1,
       "已撤回",
       {item("R1", "3")},
       "",
       {item("R1", "3")},
       ""},
      {"added row whose quantity changed since",
       {r1},
       {r1, x},
       {r1, x_more},
       1,
       "部分撤回",
       {r1, x_more},
       "此操作之后又被修改",
       {r1},
       "已撤回"},
      {"added row whose note changed since",
       {r1, r2},
       {r1, x, r2},
       {r1, x_noted, r2},
       1,
       "部分撤回",
       {r1, x_noted, r2},
       "此操作之后又被修改",
       {r1, r2},
       "已撤回"},
      // Overwriting finds the table already as it was: nothing to change.
      {"added row deleted since",
       {r1},
       {r1, x},
       {r1},
       1,
       "部分撤回",
       {r1},
       "此操作之后已被删除或改名",
       {r1},
       "无改动"},
      {"added with a quantity of 0: the store never kept it",
       {r1},
       {r1, item("X", "0")},
       {r1},
       0,
       "无改动",
       {r1},
       "",
       {r1},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(undo::snap_dir(dir()));
    put(kRes, c.left);
    Json e = push({{kRes, c.before, c.left}}, "保存修改");
    EXPECT_EQ(undo::list_recent(dir())[0]["n"], c.listed);
    put(kRes, c.since);
    std::string time = e["time"], id = e["undo_id"];
    Json r = *undo::undo(dir(), time, id);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(names(rows(kRes)), names(c.after_undo));
    EXPECT_EQ(r.contains("conflicts"), *c.conflict != 0);
    if (*c.conflict == 0) continue;
    EXPECT_EQ(r["conflicts"][0]["reason"], c.conflict);
    EXPECT_EQ(r["conflicts"][0]["name"], "X");
    EXPECT_EQ(undo::list_recent(dir())[0]["n"], 1) << "the row left stays undoable";
    r = *undo::undo(dir(), time, id, /*overwrite=*/true);
    EXPECT_EQ(r["status"], c.overwrite_status);
    EXPECT_EQ(names(rows(kRes)), names(c.after_overwrite));
    EXPECT_TRUE(snapshot_files().empty());
  }
}

// The answer names what left, so the page can say it.
TEST_F(UndoTest, UndoOfAnAddReportsTheRowsTakenOut) {
  put(kRes, {item("R1", "10"), item("X", "1")});
  Json e = push({{kRes, {item("R1", "10")}, std::vector<Row>{item("R1", "10"), item("X", "1")}}},
                "保存修改");
  Json r = *undo::undo(dir(), e["time"].get<std::string>(), e["undo_id"].get<std::string>());
  EXPECT_EQ(r["restored"], Json::array());
  EXPECT_EQ(r["removed"], Json::parse(R"([{"subcat":"贴片电阻","rows":[1]}])"));
  EXPECT_FALSE(r.contains("message"));
}

// A save that changed nothing is no operation to undo: the undo says so
// instead of reporting success, and touches no table.
TEST_F(UndoTest, UndoThatChangesNothingSaysSo) {
  std::vector<Row> same = {item("R1", "10"), item("R2", "5")};
  put(kRes, same);
  Json e = push({{kRes, same, same}}, "保存修改");
  EXPECT_EQ(undo::list_recent(dir())[0]["n"], 0);
  put(kRes, {item("R1", "1"), item("R2", "5")});  // a later edit the undo must not touch
  Json r = *undo::undo(dir(), e["time"].get<std::string>(), e["undo_id"].get<std::string>());
  EXPECT_EQ(r["status"], undo::UNCHANGED);
  EXPECT_EQ(r["message"], "该操作没有需要撤回的改动，表格未变");
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=1", "R2/0603=5"}));
}

TEST_F(UndoTest, RowChangedSinceIsAConflictUntilOverwritten) {
  put(kRes, {item("R1", "7"), item("R2", "5")});
  Json e = push({{kRes,
                  {item("R1", "10"), item("R2", "5")},
                  std::vector<Row>{item("R1", "7"), item("R2", "5")}}});
  put(kRes, {item("R1", "7", "0603", "改过"), item("R2", "5")});
  std::string time = e["time"], id = e["undo_id"];
  Json r = *undo::undo(dir(), time, id);
  EXPECT_EQ(r["status"], "部分撤回");
  EXPECT_EQ(r["restored"], Json::array());
  EXPECT_EQ(r["conflicts"], Json::parse(R"([{"subcat":"贴片电阻","row":0,"name":"R1",
      "reason":"此操作之后又被修改"}])"));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=7", "R2/0603=5"}));
  EXPECT_EQ(undo::list_recent(dir())[0]["n"], 1);

  // Deleted since: a different reason.
  put(kRes, {item("R2", "5")});
  EXPECT_EQ((*undo::undo(dir(), time, id))["conflicts"][0]["reason"], "此操作之后已被删除或改名");

  r = *undo::undo(dir(), time, id, /*overwrite=*/true);
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(names(rows(kRes)), (V{"R2/0603=5", "R1/0603=10"}));
  EXPECT_TRUE(snapshot_files().empty());
}

// The snapshot keeps only the row the withdraw changed, so it cannot tell by
// its other rows that the same-named neighbour now at that index is another
// item: the overwrite goes by name, brand and package and leaves it alone.
TEST_F(UndoTest, OverwriteLeavesASameNamedNeighbourAlone) {
  std::vector<Row> old = {item("R1", "10", "0603"), item("R1", "5", "0805")};
  Json e = push({{kRes, old, std::vector<Row>{item("R1", "7", "0603"), item("R1", "5", "0805")}}});
  put(kRes, {item("R1", "5", "0805")});  // the 0603 one deleted since
  Json r = *undo::undo(dir(), e["time"].get<std::string>(), e["undo_id"].get<std::string>(),
                       /*overwrite=*/true);
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0805=5", "R1/0603=10"}));
}

TEST_F(UndoTest, UndoByIdWritesBackChosenRowsThenTheRest) {
  std::vector<Row> old = {item("R1", "10"), item("R2", "5"), item("R3", "2")};
  Json e = push({{kRes, old}});
  put(kRes, {item("R1", "1"), item("R2", "1"), item("R3", "1")});
  std::string id = e["undo_id"];
  Json r = *undo::undo_by_id(dir(), id, Json::parse(R"([{"subcat":"贴片电阻","row":1}])"));
  EXPECT_EQ(r["status"], "部分撤回");
  EXPECT_EQ(r["restored"], Json::parse(R"([{"subcat":"贴片电阻","rows":[1]}])"));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=1", "R2/0603=5", "R3/0603=1"}));
  ASSERT_EQ(snapshot_files().size(), 1u);
  EXPECT_EQ(snapshot_rows(snapshot_files()[0]).size(), 2u);

  r = *undo::undo_by_id(
      dir(), id, Json::parse(R"([{"subcat":"贴片电阻","row":0},{"subcat":"贴片电阻","row":"2"}])"));
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=10", "R2/0603=5", "R3/0603=2"}));
  EXPECT_TRUE(snapshot_files().empty());
  EXPECT_FALSE(undo::undo_by_id(dir(), id).has_value());
  EXPECT_THROW(undo::undo_by_id(dir(), id, Json::parse(R"([{"row":"x"}])")), Error);
}

TEST_F(UndoTest, UnclassifiedRowsGoBackToTheUnclassifiedStore) {
  std::vector<Row> before = {{"X1", "", "", "3", "", "", "", "", "", "来源"}};
  unclassified::save_all(dir(), {unclassified::HEADERS.begin(), unclassified::HEADERS.end()}, before);
  Json e = push({{std::string(undo::UNCAT_KEY), before}}, "未分类归类");
  unclassified::save_all(dir(), {unclassified::HEADERS.begin(), unclassified::HEADERS.end()},
                      {{"X1", "", "", "1", "", "", "", "", "", "来源"}});
  EXPECT_EQ((*undo::undo_by_id(dir(), e["undo_id"].get<std::string>()))["status"], "已撤回");
  std::vector<Row> now = unclassified::load(dir()).rows;
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0][0], "X1");
  EXPECT_EQ(now[0][3], "3");
}

class ApplyOperationTest : public UndoTest {
 protected:
  Json withdraw_line(int row, int delta, const std::string& name) {
    return Json{
        {"subcat", kRes}, {"row", row}, {"delta", delta}, {"name", name}, {"detail_index", 0}};
  }
};

TEST_F(ApplyOperationTest, UndoThenRestoreAWithdrawLine) {
  Json e = push({{kRes, {item("R1", "15")}}});
  put(kRes, {item("R1", "10")});
  std::string id = e["undo_id"];
  Json lines = Json::array({withdraw_line(0, -5, "R1")});

  Json r = *undo::apply_operation(dir(), id, lines, "undo");
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(r["mode"], "undo");
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(r["items"][0], Json::parse(R"({"subcat":"贴片电阻","row":0,"detail_index":0,"name":"R1",
      "delta":5,"quantity_before":10,"quantity_after":15,"status":"已撤回"})"));
  EXPECT_EQ(rows(kRes)[0][3], "15");
  EXPECT_EQ(rows(kRes)[0][8], "已撤回 5 件");

  r = *undo::apply_operation(dir(), id, lines, "restore");
  EXPECT_EQ(r["status"], "正常");
  EXPECT_EQ(r["items"][0]["delta"], -5);
  EXPECT_EQ(rows(kRes)[0][3], "10");
  EXPECT_EQ(rows(kRes)[0][8], "已撤回 5 件；取消撤回 5 件");
  EXPECT_EQ(snapshot_files().size(), 1u);  // the snapshot is never changed here
}

TEST_F(ApplyOperationTest, UndoRebuildsARowThatWasDropped) {
  Json e = push({{kRes, {item("R0", "2"), item("R1", "4", "0603", "旧备注")}}});
  put(kRes, {item("R0", "2")});  // R1 was withdrawn to 0 and dropped
  Json r = *undo::apply_operation(dir(), e["undo_id"].get<std::string>(),
                                  Json::array({withdraw_line(1, -4, "R1")}));
  EXPECT_EQ(r["items"][0]["row"], 1);
  EXPECT_EQ(r["items"][0]["quantity_before"], 0);
  std::vector<Row> now = rows(kRes);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(names(now), (V{"R0/0603=2", "R1/0603=4"}));
  EXPECT_EQ(now[1][8], "旧备注；已撤回 4 件");
  // Restoring takes it all again: the store drops the row once more.
  undo::apply_operation(dir(), e["undo_id"].get<std::string>(),
                        Json::array({withdraw_line(1, -4, "R1")}), "restore");
  EXPECT_EQ(names(rows(kRes)), (V{"R0/0603=2"}));
}

TEST_F(ApplyOperationTest, FindsTheItemByNameWhenItMoved) {
  Json e = push({{kRes, {item("R0", "1"), item("R1", "9")}}});
  put(kRes, {item("R1", "3")});
  Json r = *undo::apply_operation(dir(), e["undo_id"].get<std::string>(),
                                  Json::array({withdraw_line(1, -6, "R1")}));
  EXPECT_EQ(r["items"][0]["row"], 0);
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=9"}));
  // In restore mode a line without its item is skipped.
  Json none = *undo::apply_operation(dir(), e["undo_id"].get<std::string>(),
                                     Json::array({withdraw_line(0, -1, "R0")}), "restore");
  EXPECT_TRUE(none["items"].empty());
}

TEST_F(ApplyOperationTest, ShortageFailsAndChangesNoTable) {
  Json e = push({{kRes, {item("R1", "0")}}, {kCap, {item("C1", "1")}}}, "增加库存");
  put(kRes, {item("R1", "5")});
  put(kCap, {item("C1", "2")});
  Json lines = Json::array({{{"subcat", kCap}, {"row", 0}, {"delta", 1}, {"name", "C1"}},
                            {{"subcat", kRes}, {"row", 0}, {"delta", 8}, {"name", "R1"}}});
  try {
    undo::apply_operation(dir(), e["undo_id"].get<std::string>(), lines, "undo");
    FAIL() << "expected a shortage";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), ErrorKind::kBadInput);
    EXPECT_STREQ(err.what(), "「R1」库存不足，无法取消撤回");
  }
  // The capacitor line came first and would have passed; it must not be saved either.
  EXPECT_EQ(names(rows(kCap)), (V{"C1/0603=2"}));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=5"}));
}

TEST_F(ApplyOperationTest, QuantityThatIsNotANumberFails) {
  Json e = push({{kRes, {item("R1", "5")}}});
  std::vector<Row> bad = {item("R1", "5")};
  put(kRes, bad);
  // Hand-edit: the store itself never writes such a quantity.
  xlsx::write_workbook(
      ExcelStore(dir()).subcat_path(kRes),
      {sheet("贴片电阻", {{"名称/型号", "品牌", "封装", "数量"}, {"R1", "", "", "许多"}})});
  try {
    undo::apply_operation(dir(), e["undo_id"].get<std::string>(),
                          Json::array({withdraw_line(0, -1, "R1")}));
    FAIL() << "expected a refusal";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), ErrorKind::kBadInput);
    EXPECT_STREQ(err.what(), "「R1」的当前数量不是有效数字，无法撤回");
  }
}

TEST_F(ApplyOperationTest, NullWhenSnapshotGoneOrModeUnknown) {
  Json e = push({{kRes, {item("R1", "5")}}});
  put(kRes, {item("R1", "4")});
  std::string id = e["undo_id"];
  Json lines = Json::array({withdraw_line(0, -1, "R1")});
  EXPECT_FALSE(undo::apply_operation(dir(), id, lines, "redo").has_value());
  ASSERT_TRUE(undo::undo_by_id(dir(), id).has_value());  // writes back and deletes it
  EXPECT_FALSE(undo::apply_operation(dir(), id, lines).has_value());
  EXPECT_FALSE(undo::apply_operation(dir(), "undo-000000000000", lines).has_value());
}

class LegacyUndoTest : public UndoTest {
 protected:
  void write_legacy(const std::vector<std::string>& lines) {
    std::string content;
    for (const std::string& l : lines) content += l + "\n";
    spit(dir() / undo::UNDO_FILE, content);
  }
};

TEST_F(LegacyUndoTest, ListsEntriesAfterSnapshotsByTime) {
  write_legacy({
      R"({"time":"2025-01-01 10:00:00","undo_id":"undo-a","action":"取出","snapshots":[{"subcat":"贴片电阻","old_rows":[]},{"subcat":"__unclassified__","old_rows":[]}]})",
      "garbage",
      R"({"time":"2025-01-02 10:00:00","undo_id":"undo-b","action":"保存修改","snapshots":[]})",
      R"({"time":"2025-01-03 10:00:00","undo_id":"undo-c","action":"增加库存","snapshots":[{"subcat":"钽电容","old_rows":[["C",1]]}]})",
  });
  push({{kRes, {}}});  // now: newer than every legacy entry
  std::vector<Json> list = undo::list_recent(dir());
  ASSERT_EQ(list.size(), 3u);  // the entry without snapshots is not listed
  EXPECT_TRUE(list[0].contains("undo_id"));
  EXPECT_EQ(
      list[1],
      Json::parse(R"({"time":"2025-01-03 10:00:00","action":"增加库存","subcat":"钽电容","n":1})"));
  EXPECT_EQ(list[2]["subcat"], "贴片电阻、未分类");
  EXPECT_EQ(list[2]["n"], 2);
  EXPECT_EQ(undo::load_all(dir()).size(), 3u);
}

TEST_F(LegacyUndoTest, UndoByTimeReplacesWholeTablesAndDropsTheEntry) {
  put(kRes, {item("NEW", "1")});
  write_legacy({
      R"({"time":"2025-01-01 10:00:00","undo_id":"undo-a","action":"取出","snapshots":[{"subcat":"贴片电阻","old_rows":[["R1","","0603","4"],["R2","","0603","6"]]}]})",
      "garbage",
      R"({"time":"2025-01-01 10:00:00","undo_id":"undo-b","action":"保存修改","snapshots":[{"subcat":"钽电容","old_rows":[["C1","","","2"]]}]})",
  });
  // Of two entries with the same time the last one wins.
  Json r = *undo::undo(dir(), "2025-01-01 10:00:00");
  EXPECT_EQ(r["undo_id"], "undo-b");
  EXPECT_EQ(r["restored"], Json::array({kCap}));
  EXPECT_EQ(rows(kCap)[0][0], "C1");
  r = *undo::undo(dir(), "2025-01-01 10:00:00");
  EXPECT_EQ(r["undo_id"], "undo-a");
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=4", "R2/0603=6"}));
  EXPECT_FALSE(undo::undo(dir(), "2025-01-01 10:00:00").has_value());
  EXPECT_EQ(test::slurp(dir() / undo::UNDO_FILE), "garbage\n");  // unreadable lines are kept
}

TEST_F(LegacyUndoTest, PartialUndoByIdTracksUndoneRows) {
  put(kRes, {item("R1", "1"), item("R2", "1"), item("R3", "1")});
  write_legacy({
      R"({"time":"2025-01-01 10:00:00","undo_id":"undo-a","action":"取出","snapshots":[{"subcat":"贴片电阻","old_rows":[["R1","厚声","0603","4"],["R2","厚声","0603","5"],["R3","厚声","0603","6"]]}]})",
  });
  Json r = *undo::undo_by_id(dir(), "undo-a", Json::parse(R"([{"subcat":"贴片电阻","row":2}])"));
  EXPECT_EQ(r["status"], "部分撤回");
  EXPECT_EQ(r["restored"], Json::parse(R"([{"subcat":"贴片电阻","rows":[2]}])"));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=1", "R2/0603=1", "R3/0603=6"}));
  std::vector<Json> entries = undo::load_all(dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], "部分撤回");
  EXPECT_EQ(entries[0]["snapshots"][0]["undone_rows"], Json::array({2}));

  // Row 2 again is already undone: nothing to do for it; 0 and 1 finish the entry.
  r = *undo::undo_by_id(
      dir(), "undo-a",
      Json::parse(
          R"([{"subcat":"贴片电阻","row":0},{"subcat":"贴片电阻","row":1},{"subcat":"贴片电阻","row":2}])"));
  EXPECT_EQ(r["status"], "已撤回");
  EXPECT_EQ(r["restored"], Json::parse(R"([{"subcat":"贴片电阻","rows":[0,1]}])"));
  EXPECT_EQ(names(rows(kRes)), (V{"R1/0603=4", "R2/0603=5", "R3/0603=6"}));
  EXPECT_TRUE(undo::load_all(dir()).empty());
  EXPECT_FALSE(undo::undo_by_id(dir(), "undo-a").has_value());
}

// The list reads what it shows from the summaries beside the newest
// workbooks: older workbooks are never opened, so a damaged old one (or a
// folder of thousands) costs nothing.
TEST_F(UndoTest, ListingOpensNoWorkbook) {
  fs::create_directories(undo::snap_dir(dir()));
  for (int d = 1; d <= 20; ++d) {
    char name[64];
    std::snprintf(name, sizeof name, "undo-%012d_取出_202501%02d_080000.xlsx", d, d);
    spit(undo::snap_dir(dir()) / name, "not a workbook");  // and no summary
  }
  Json e = push({{kRes,
                  {item("R1", "10"), item("R2", "5")},
                  std::vector<Row>{item("R1", "9"), item("R2", "5")}}});
  fs::path workbook = e["_path"].get<std::string>();
  spit(workbook, "damaged after it was written");
  std::vector<Json> list = undo::list_recent(dir(), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["undo_id"], e["undo_id"]);
  EXPECT_EQ(list[0]["n"], 1);
  EXPECT_EQ(list[0]["subcat"], kRes);
  // Beyond the newest, a workbook without its summary is read, and here fails.
  EXPECT_THROW(undo::list_recent(dir(), 2), Error);
}

TEST_F(UndoTest, PruneRemovesSnapshotsOlderThanTheAge) {
  fs::create_directories(undo::snap_dir(dir()));
  for (const char* name : {"undo-000000000001_取出_20200101_080000.xlsx",
                           "undo-000000000002_取出_20200102_080000.xlsx"}) {
    xlsx::write_workbook(undo::snap_dir(dir()) / name, {sheet("快照", {{"子分类"}, {kRes, 0}})});
  }
  Json fresh = push({{kRes, {item("R1", "1")}}});
  undo::PruneSummary preview = undo::prune(dir(), 30, false);
  EXPECT_EQ(preview.count, 2u);
  EXPECT_EQ(preview.total_count, 3u);
  EXPECT_GT(preview.bytes, 0u);
  EXPECT_GT(preview.total_bytes, preview.bytes);
  EXPECT_EQ(undo::list_recent(dir()).size(), 3u);

  undo::PruneSummary done = undo::prune(dir(), 30, true);
  EXPECT_EQ(done.count, 2u);
  EXPECT_EQ(done.bytes, preview.bytes);
  std::vector<Json> list = undo::list_recent(dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["undo_id"], fresh["undo_id"]);
  EXPECT_EQ(snapshot_files().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(undo::snap_dir(dir())), {}), 2)
      << "the fresh workbook and its summary";
}

TEST_F(LegacyUndoTest, ListRecentKeepsTheNewestFifteen) {
  // 20 snapshot workbooks named by hand with days 01..20 and legacy entries on
  // days 05 and 25: the newest 15 by time are 25, then 20 down to 07.
  for (int d = 1; d <= 20; ++d) {
    char name[64];
    std::snprintf(name, sizeof name, "undo-%012d_取出_202501%02d_080000.xlsx", d, d);
    fs::create_directories(undo::snap_dir(dir()));
    xlsx::write_workbook(undo::snap_dir(dir()) / name, {sheet("快照", {{"子分类"}, {kRes, 0}})});
  }
  write_legacy({
      R"({"time":"2025-01-05 09:00:00","undo_id":"undo-x","action":"旧","snapshots":[{"subcat":"贴片电阻","old_rows":[]}]})",
      R"({"time":"2025-01-25 09:00:00","undo_id":"undo-y","action":"旧","snapshots":[{"subcat":"贴片电阻","old_rows":[]}]})",
  });
  std::vector<Json> list = undo::list_recent(dir());
  ASSERT_EQ(list.size(), 15u);
  std::vector<std::string> times;
  for (const Json& j : list) times.push_back(j["time"]);
  std::vector<std::string> expected = {"2025-01-25 09:00:00"};
  for (int d = 20; d >= 7; --d) {
    char t[32];
    std::snprintf(t, sizeof t, "2025-01-%02d 08:00:00", d);
    expected.push_back(t);
  }
  EXPECT_EQ(times, expected);
  EXPECT_EQ(undo::list_recent(dir(), 100).size(), 22u);
}

}  // namespace
}  // namespace qb::warehouse
