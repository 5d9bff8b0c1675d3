// Stock movement, history and maintenance endpoints: withdraw, batch withdraw
// and restock with the records each writes and the refusals that must leave
// every file alone; the undo list, the ledger view, line undo and restore;
// merging, deleting and clearing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/api_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/journal/undo.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace wh = warehouse;

const std::string RES = "贴片电阻";
const std::string CAP = "贴片电容(MLCC)";

wh::Row item(const std::string& name, Json qty) {
  return wh::Row{name, "YAGEO", "0603", qty, "A1", "", "1%", "", ""};
}

class StockApiTest : public test::ApiTest {
 protected:
  void put(const std::string& label, const std::vector<wh::Row>& rows) {
    wh::ExcelStore(data_dir()).save(label, wh::header_labels(), rows);
  }
  std::vector<wh::Row> rows(const std::string& label) {
    return wh::ExcelStore(data_dir()).load(label).rows;
  }
  std::vector<std::string> qtys(const std::string& label) {
    std::vector<std::string> out;
    for (const wh::Row& r : rows(label)) out.push_back(r[3].get<std::string>());
    return out;
  }
  std::vector<Json> ledger() { return wh::ledger::load(data_dir()); }
  std::vector<Json> activity() { return wh::activity::load(data_dir()); }
  size_t snapshot_count() {
    fs::path dir = wh::undo::snap_dir(data_dir());
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
  Json ok(const std::string& path, const Json& body) {
    app::Response r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json_body();
  }
  // Every file below the data directory with its bytes, to show a refusal
  // changed nothing.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    if (!fs::exists(data_dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      if (e.is_regular_file()) out[e.path().string()] = test::slurp(e.path());
    }
    return out;
  }
};

TEST_F(StockApiTest, WithdrawTakesStockAndRecordsTheOperation) {
  put(RES, {item("R1", "10"), item("R2", "5")});
  Json answer =
      ok("/api/withdraw", {{"name", " " + RES + " "}, {"items", {{{"row", 0}, {"qty", 3}}}}});
  EXPECT_EQ(answer, (Json{{"ok", true},
                          {"subcat", RES},
                          {"taken", 3},
                          {"items", {{{"row", 0}, {"name", "R1"}, {"taken", 3}}}}}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"7", "5"}));

  std::vector<Json> records = ledger();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["action"], "取出");
  EXPECT_EQ(records[0]["reason"], "库存取出");
  EXPECT_EQ(records[0]["source"], "withdraw");
  EXPECT_EQ(records[0]["operator"], "");
  EXPECT_EQ(records[0]["origin"], "local");
  EXPECT_EQ(records[0]["details"], (Json{{{"row", 0},
                                          {"name", "R1"},
                                          {"taken", 3},
                                          {"delta", -3},
                                          {"quantity_before", 10},
                                          {"quantity_after", 7},
                                          {"subcat", RES}}}));

  std::vector<Json> undo_items = wh::undo::list_recent(data_dir());
  ASSERT_EQ(undo_items.size(), 1u);
  EXPECT_EQ(undo_items[0]["action"], "取出");
  EXPECT_EQ(undo_items[0]["n"], 1) << "counts the rows the withdraw changed, not the table's";
  EXPECT_EQ(records[0]["undo_id"], undo_items[0]["undo_id"]);

  std::vector<Json> logs = activity();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["subcat"], RES);
  EXPECT_EQ(logs[0]["action"], "修改");
  EXPECT_EQ(logs[0]["qty_delta"], -3);
  EXPECT_FALSE(fs::path(logs[0]["path"].get<std::string>()).is_absolute());
}

TEST_F(StockApiTest, WithdrawingAllOfARowRemovesItButKeepsRequestRows) {
  put(RES, {item("R1", "4"), item("R2", "10"), item("R3", "6")});
  Json answer =
      ok("/api/withdraw",
         {{"name", RES}, {"items", {{{"row", 1}, {"qty", 10}}, {{"row", 2}, {"qty", 1}}}}});
  EXPECT_EQ(answer["taken"], 11);
  std::vector<wh::Row> left = rows(RES);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0][0], "R1");
  EXPECT_EQ(left[1][0], "R3");
  EXPECT_EQ(left[1][3], "5");
  Json details = ledger()[0]["details"];
  EXPECT_EQ(details[0]["row"], 1);
  EXPECT_EQ(details[0]["quantity_after"], 0);
  EXPECT_EQ(details[1]["row"], 2);
  // The activity entry counts the rows as computed, before the store dropped one.
  EXPECT_EQ(activity()[0]["new"], 3);
}

TEST_F(StockApiTest, SameRowTwiceCountsTheEarlierItem) {
  put(RES, {item("R1", "20")});
  ok("/api/withdraw",
     {{"name", RES}, {"items", {{{"row", 0}, {"qty", 5}}, {{"row", 0}, {"qty", 4}}}}});
  Json details = ledger()[0]["details"];
  ASSERT_EQ(details.size(), 2u);
  // Both lines carry the row's values before and after the whole request.
  for (const Json& d : details) {
    EXPECT_EQ(d["quantity_before"], 20);
    EXPECT_EQ(d["quantity_after"], 11);
  }
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"11"}));
}

TEST_F(StockApiTest, WithdrawReadsAmountsAndRowsByTheDecimalRule) {
  put(RES,
      {item("R1", "10"), item("R2", "10"), item("R3", "10"), item("R4", "10"), item("R5", "10")});
  Json answer = ok("/api/withdraw", {{"name", RES},
                                     {"items",
                                      {{{"row", 0}, {"qty", 2.9}},
                                       {{"row", "1"}, {"qty", "3"}},
                                       {{"row", 2.7}, {"qty", " 1 "}},
                                       {{"row", 3}, {"qty", "abc"}},
                                       {{"row", 99}, {"qty", 1}},
                                       {{"row", "x"}, {"qty", 1}},
                                       {{"row", 4}, {"qty", -2}},
                                       {{"qty", 1}},
                                       {{"row", 4}},
                                       "not an object"}}});
  EXPECT_EQ(answer["taken"], 6);
  EXPECT_EQ(answer["items"], (Json{{{"row", 0}, {"name", "R1"}, {"taken", 2}},
                                   {{"row", 1}, {"name", "R2"}, {"taken", 3}},
                                   {{"row", 2}, {"name", "R3"}, {"taken", 1}}}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"8", "7", "9", "10", "10"}));
}

// "1e+23 → 1e+23" in a withdraw message, 99999999999999999999999 stored: an
// amount in exponent form or above the limit is refused naming the row, and
// so is a restock that would take a row past the limit; nothing changes.
TEST_F(StockApiTest, AbsurdAmountsAreRefusedNamingTheRow) {
  put(RES, {item("R1", "10"), item("R2", "999999999990")});
  auto before = files();
  struct Case {
    const char* path;
    Json items;
    std::string error;
  };
  const Case cases[] = {
      {"/api/withdraw",
       {{{"row", 0}, {"qty", "1e0"}}},
       "「R1」要取出的数量「1e0」不能用科学计数法书写"},
      {"/api/withdraw",
       {{{"row", 0}, {"qty", 1e23}}},
       "「R1」要取出的数量「1e+23」超过上限 1000000000000"},
      {"/api/addstock",
       {{{"row", 0}, {"qty", "99999999999999999999999"}}},
       "「R1」要增加的数量「99999999999999999999999」超过上限 1000000000000"},
      {"/api/addstock",
       {{{"row", 0}, {"qty", "1E3"}}},
       "「R1」要增加的数量「1E3」不能用科学计数法书写"},
      {"/api/addstock",
       {{{"row", 1}, {"qty", 11}}},
       "「R2」现有 999999999990 件，增加 11 件后超过上限 1000000000000 件"},
  };
  for (const Case& c : cases) {
    app::Response r = post(c.path, {{"name", RES}, {"items", c.items}});
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}}));
    EXPECT_EQ(files(), before) << c.error;
  }
  app::Response r =
      post("/api/withdraw/batch", {{"groups", {{RES, {{{"row", 0}, {"qty", "2e0"}}}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"], "「R1」要取出的数量「2e0」不能用科学计数法书写");
  EXPECT_EQ(files(), before);
  // Up to the limit is fine.
  ok("/api/addstock", {{"name", RES}, {"items", {{{"row", 1}, {"qty", 10}}}}});
  EXPECT_EQ(qtys(RES)[1], "1000000000000");
}

TEST_F(StockApiTest, RefusalsComeInOrderAndChangeNothing) {
  put(RES, {item("R1", "10"), item("", "8"), item("", "3"), item("R4", "5"), item("R5", "1")});
  struct Case {
    const char* path;
    Json body;
    int status;
    std::string error;
  };
  const Json take_12 = {{{"row", 0}, {"qty", 12}}};
  const Case cases[] = {
      {"/api/withdraw", Json::object(), 404, "未知子分类"},
      {"/api/withdraw", {{"name", "  "}, {"items", take_12}}, 404, "未知子分类"},
      {"/api/withdraw", {{"name", "不存在"}, {"items", take_12}}, 404, "未知子分类"},
      {"/api/withdraw", {{"name", RES}}, 400, "未选择要取出的元件"},
      {"/api/withdraw", {{"name", RES}, {"items", Json::array()}}, 400, "未选择要取出的元件"},
      {"/api/withdraw",
       {{"name", RES}, {"items", take_12}},
       400,
       "「R1」库存不足: 当前 10 件, 要取出 12 件"},
      {"/api/withdraw",
       {{"name", RES}, {"items", {{{"row", 2}, {"qty", 4}}}}},
       400,
       "「第3行」库存不足: 当前 3 件, 要取出 4 件"},
      // The second item sees what the first left: 8 - 5 = 3.
      {"/api/withdraw",
       {{"name", RES}, {"items", {{{"row", 1}, {"qty", 5}}, {{"row", 1}, {"qty", 5}}}}},
       400,
       "「第2行」库存不足: 当前 3 件, 要取出 5 件"},
      {"/api/withdraw",
       {{"name", RES}, {"items", {{{"row", 0}, {"qty", "abc"}}}}},
       400,
       "取出数量必须大于 0"},
      {"/api/withdraw",
       {{"name", RES}, {"items", {{{"row", 99}, {"qty", 1}}}}},
       400,
       "取出数量必须大于 0"},
      {"/api/addstock", {{"items", take_12}}, 404, "未知子分类"},
      {"/api/addstock", {{"name", RES}, {"items", Json::array()}}, 400, "未选择要增加的元件"},
      {"/api/addstock",
       {{"name", RES}, {"items", {{{"row", 0}, {"qty", 0}}}}},
       400,
       "增加数量必须大于 0"},
      {"/api/withdraw/batch", Json::object(), 400, "未选择要取出的元件"},
      {"/api/withdraw/batch", {{"groups", Json::array()}}, 400, "未选择要取出的元件"},
      {"/api/withdraw/batch", {{"groups", Json::object()}}, 400, "未选择要取出的元件"},
      {"/api/withdraw/batch", {{"groups", {{" ", take_12}}}}, 404, "未知子分类: "},
      {"/api/withdraw/batch", {{"groups", {{"不存在", take_12}}}}, 404, "未知子分类: 不存在"},
      {"/api/withdraw/batch",
       {{"groups", {{RES, Json::array()}}}},
       400,
       "「" + RES + "」没有有效取出明细"},
      {"/api/withdraw/batch", {{"groups", {{RES, "x"}}}}, 400, "「" + RES + "」没有有效取出明细"},
      {"/api/withdraw/batch",
       {{"groups", {{RES, {{{"row", 0}, {"qty", "abc"}}}}}}},
       400,
       "「" + RES + "」的取出数量无效"},
      {"/api/withdraw/batch",
       {{"groups", {{RES, {{{"row", "x"}, {"qty", 1}}}}}}},
       400,
       "「" + RES + "」的取出数量无效"},
      {"/api/withdraw/batch",
       {{"groups", {{RES, {{{"row", 99}, {"qty", 1}}}}}}},
       400,
       "「" + RES + "」存在无效取出明细"},
      {"/api/withdraw/batch",
       {{"groups", {{RES, {{{"row", 0}, {"qty", 0}}}}}}},
       400,
       "「" + RES + "」存在无效取出明细"},
      {"/api/withdraw/batch",
       {{"groups", {{RES, take_12}}}},
       400,
       "「R1」库存不足: 当前 10 件, 要取出 12 件"},
      // The first group is fine; the unknown second label still stops everything.
      {"/api/withdraw/batch",
       {{"groups", {{RES, {{{"row", 0}, {"qty", 1}}}}, {"不存在", take_12}}}},
       404,
       "未知子分类: 不存在"},
      // An earlier group's fault wins over a later group's.
      {"/api/withdraw/batch",
       {{"groups", {{RES, {{{"row", 99}, {"qty", 1}}}}, {"不存在", take_12}}}},
       400,
       "「" + RES + "」存在无效取出明细"},
  };
  auto before = files();
  for (const Case& c : cases) {
    app::Response r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(files(), before);
}

TEST_F(StockApiTest, MissingBodyCountsAsEmpty) {
  app::Response r = call(request("POST", "/api/withdraw", ""));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body(), (Json{{"error", "未知子分类"}}));
  r = call(request("POST", "/api/withdraw/batch", "null"));
  EXPECT_EQ(r.json_body(), (Json{{"error", "未选择要取出的元件"}}));
}

TEST_F(StockApiTest, AddstockRaisesTheRowAndRecordsARestock) {
  put(RES, {item("R1", "7")});
  Json answer = ok("/api/addstock", {{"name", RES}, {"items", {{{"row", 0}, {"qty", 5}}}}});
  EXPECT_EQ(answer, (Json{{"ok", true},
                          {"subcat", RES},
                          {"added", 5},
                          {"items", {{{"row", 0}, {"name", "R1"}, {"added", 5}}}}}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"12"}));
  Json record = ledger()[0];
  EXPECT_EQ(record["action"], "录入");
  EXPECT_EQ(record["reason"], "库存录入");
  EXPECT_EQ(record["source"], "addstock");
  EXPECT_EQ(record["details"], (Json{{{"row", 0},
                                      {"name", "R1"},
                                      {"added", 5},
                                      {"delta", 5},
                                      {"quantity_before", 7},
                                      {"quantity_after", 12},
                                      {"subcat", RES}}}));
  EXPECT_EQ(wh::undo::list_recent(data_dir())[0]["action"], "增加库存");
}

TEST_F(StockApiTest, BatchWithdrawsFromSeveralSubcategoriesAsOneOperation) {
  put(RES, {item("R1", "10"), item("R2", "6")});
  put(CAP, {item("C1", "50")});
  size_t logs_before = activity().size();
  Json answer =
      ok("/api/withdraw/batch", {{"groups",
                                  {{RES, {{{"row", 0}, {"qty", 4}}, {{"row", 1}, {"qty", 6}}}},
                                   {CAP, {{{"row", 0}, {"qty", "20"}}}}}}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["taken"], 30);
  EXPECT_EQ(answer["lines"], 3);
  EXPECT_EQ(answer["subcats"], 2);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"6"}));
  EXPECT_EQ(qtys(CAP), (std::vector<std::string>{"30"}));

  std::vector<Json> logs = activity();
  ASSERT_EQ(logs.size(), logs_before + 2);
  EXPECT_EQ(logs[1]["subcat"], RES);
  EXPECT_EQ(logs[0]["subcat"], CAP);

  std::vector<Json> undo_items = wh::undo::list_recent(data_dir());
  ASSERT_EQ(undo_items.size(), 1u);
  EXPECT_EQ(undo_items[0]["undo_id"], answer["undo_id"]);
  EXPECT_EQ(undo_items[0]["n"], 3);
  EXPECT_EQ(undo_items[0]["subcat"], RES + "、" + CAP);

  std::vector<Json> records = ledger();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["record_id"], answer["record_id"]);
  EXPECT_EQ(records[0]["undo_id"], answer["undo_id"]);
  EXPECT_EQ(records[0]["reason"], "BOM 清单取出");
  EXPECT_EQ(records[0]["source"], "withdraw-batch");
  EXPECT_EQ(records[0]["total_delta"], -30);
  Json details = records[0]["details"];
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[1], (Json{{"row", 1},
                              {"name", "R2"},
                              {"taken", 6},
                              {"delta", -6},
                              {"quantity_before", 6},
                              {"quantity_after", 0},
                              {"subcat", RES}}));
  EXPECT_EQ(details[2]["subcat"], CAP);
}

TEST_F(StockApiTest, BatchKeysNamingOneSubcategoryShareItsStock) {
  put(RES, {item("R1", "10")});
  // Two keys that trim to the same label: the second must see the first's withdrawal.
  app::Response r = post(
      "/api/withdraw/batch",
      {{"groups", {{RES, {{{"row", 0}, {"qty", 6}}}}, {" " + RES, {{{"row", 0}, {"qty", 6}}}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"], "「R1」库存不足: 当前 4 件, 要取出 6 件");

  Json answer = ok(
      "/api/withdraw/batch",
      {{"groups", {{RES, {{{"row", 0}, {"qty", 3}}}}, {RES + " ", {{{"row", 0}, {"qty", 2}}}}}}});
  EXPECT_EQ(answer["subcats"], 1);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"5"}));
  Json details = ledger()[0]["details"];
  EXPECT_EQ(details[1]["quantity_before"], 7);
  EXPECT_EQ(details[1]["quantity_after"], 5);
}

// Many requests withdraw from one row at once: the lock must make each see the
// quantity the previous one left, so stock never goes below zero and every
// success is in the ledger exactly once.
TEST_F(StockApiTest, ConcurrentWithdrawsNeverOversell) {
  put(RES, {item("R1", "20"), item("R2", "1")});
  constexpr int kThreads = 8;
  constexpr int kTake = 3;  // 8 × 3 = 24 > 20: some must fail
  std::atomic<int> successes{0}, shortages{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half through the batch endpoint, which takes the same lock.
      app::Response r =
          i % 2 == 0
              ? post("/api/withdraw", {{"name", RES}, {"items", {{{"row", 0}, {"qty", kTake}}}}})
              : post("/api/withdraw/batch", {{"groups", {{RES, {{{"row", 0}, {"qty", kTake}}}}}}});
      if (r.status == 200) {
        ++successes;
      } else if (r.status == 400 &&
                 r.json_body()["error"].get<std::string>().find("库存不足") != std::string::npos) {
        ++shortages;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes + shortages, kThreads);
  EXPECT_EQ(successes, 20 / kTake);
  EXPECT_EQ(rows(RES)[0][3], std::to_string(20 - kTake * successes));
  std::vector<Json> records = ledger();
  ASSERT_EQ(records.size(), static_cast<size_t>(successes.load()));
  // Each record starts where the one before it ended.
  long long expected_after = 20 - kTake * successes;
  for (const Json& rec : records) {
    EXPECT_EQ(rec["details"][0]["quantity_after"], expected_after);
    expected_after += kTake;
  }
  EXPECT_EQ(wh::undo::list_recent(data_dir(), 100).size(), static_cast<size_t>(successes.load()));
}

// ---- history ----

class HistoryApiTest : public StockApiTest {
 protected:
  // Withdraws 2 from each of the three rows R1..R3 (10 each) in one request.
  Json withdraw_three() {
    put(RES, {item("R1", "10"), item("R2", "10"), item("R3", "10")});
    ok("/api/withdraw",
       {{"name", RES},
        {"items", {{{"row", 0}, {"qty", 2}}, {{"row", 1}, {"qty", 2}}, {{"row", 2}, {"qty", 2}}}}});
    return ledger()[0];
  }
  Json record(const std::string& record_id) {
    for (const Json& r : ledger()) {
      if (r["record_id"] == record_id) return r;
    }
    return nullptr;
  }
  Json refusal(const std::string& path, const Json& body, int status) {
    app::Response r = post(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body.dump() << ": " << r.body;
    return r.json_body()["error"];
  }
};

TEST_F(HistoryApiTest, UndoListWritesAWholeOperationBack) {
  put(RES, {item("R1", "10"), item("R2", "5")});
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 1}, {"qty", 2}}}}});
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "3"}));

  app::Response list = get("/api/undo");
  ASSERT_EQ(list.status, 200);
  Json items = list.json_body()["items"];
  EXPECT_EQ(list.json_body()["ok"], true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["action"], "取出");
  EXPECT_EQ(items[0]["subcat"], RES);

  Json time = items[0]["time"];
  Json answer = ok("/api/undo", {{"time", " " + time.get<std::string>() + " "}});
  EXPECT_EQ(answer, (Json{{"ok", true},
                          {"action", "取出"},
                          {"restored", {{{"subcat", RES}, {"rows", {1}}}}},
                          {"removed", Json::array()},
                          {"status", "已撤回"}}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  EXPECT_EQ(get("/api/undo").json_body()["items"], Json::array());

  EXPECT_EQ(refusal("/api/undo", {{"time", time}}, 404), "该操作不存在或已撤回");
  EXPECT_EQ(refusal("/api/undo", Json::object(), 400), "缺少操作时间");
  EXPECT_EQ(refusal("/api/undo", {{"time", " \u3000"}}, 400), "缺少操作时间");
}

TEST_F(HistoryApiTest, LedgerViewFiltersByDayAndActionAndHidesPlainUndoRecords) {
  auto line = [](const char* id, const char* time, const char* action) {
    return dump_json(
        Json{{"record_id", id}, {"time", time}, {"action", action}, {"details", Json::array()}});
  };
  fs::create_directories(data_dir());
  test::spit(wh::ledger::ledger_path(data_dir()),
             line("a", "2026-10-31T23:59:59+08:00", "取出") + "\n" +
                 line("b", "2026-11-01T00:00:00+08:00", "取出") + "\n" +
                 line("c", "2026-11-15T10:00:00+08:00", "录入") + "\n" +
                 line("d", "2026-11-30T23:00:00+08:00", "取出") + "\n" +
                 line("e", "2026-11-30T23:30:00+08:00", "撤回") + "\n" +
                 line("f", "2026-12-01T00:00:00+08:00", "已撤回") + "\n");
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    app::Response r = get("/api/ledger" + query);
    EXPECT_EQ(r.status, 200);
    Json records = r.json_body()["records"];
    for (const Json& rec : records) out.push_back(rec["record_id"]);
    return out;
  };
  EXPECT_EQ(ids("?start=2026-11-01&end=2026-11-30&action=取出"),
            (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(ids(""), (std::vector<std::string>{"f", "d", "c", "b", "a"}));
  EXPECT_EQ(ids("?action=撤回"), std::vector<std::string>{});
}

// The page offers undo from `undoable`, so it must agree with what the line
// undo can find: the newest record of its undo id among the newest 500
// records ("撤回" ones count, though the view hides them), local only.
TEST_F(HistoryApiTest, LedgerViewMarksUndoableExactlyTheRecordsTheLineUndoFinds) {
  auto line = [](const std::string& id, const char* action, const char* undo_id,
                 const char* origin = "local") {
    return dump_json(Json{{"record_id", id},
                          {"time", "2026-11-01T10:00:00+08:00"},
                          {"action", action},
                          {"undo_id", undo_id},
                          {"origin", origin},
                          {"details", Json::array()}}) +
           "\n";
  };
  // Oldest first; counted from the newest, "edge" is the 500th and "old" the 501st.
  std::string file =
      line("old", "取出", "undo-00000000000a") + line("edge", "取出", "undo-00000000000b");
  for (int i = 0; i < 494; ++i) file += line("filler-" + std::to_string(i), "调整", "");
  file += line("plain-undo", "撤回", "undo-00000000000b") +
          line("dup-old", "取出", "undo-00000000000c") +
          line("remote", "取出", "undo-00000000000d", "remote") +
          line("dup-new", "取出", "undo-00000000000c") + line("import", "录入", "");
  fs::create_directories(data_dir());
  test::spit(wh::ledger::ledger_path(data_dir()), file);

  std::map<std::string, bool> undoable;
  for (const char* query : {"?action=取出", "?action=录入"}) {
    app::Response r = get(std::string("/api/ledger") + query);
    ASSERT_EQ(r.status, 200);
    Json answer = r.json_body();
    for (const Json& rec : answer["records"]) undoable[rec["record_id"]] = rec["undoable"];
  }
  EXPECT_EQ(undoable, (std::map<std::string, bool>{{"old", false},
                                                   {"edge", true},
                                                   {"dup-old", false},
                                                   {"remote", false},
                                                   {"dup-new", true},
                                                   {"import", false}}));
  // The line undo agrees: beyond the reach it finds nothing, at the edge it
  // finds the record (which has no lines left to undo).
  EXPECT_EQ(refusal("/api/ledger/undo", {{"undo_id", "undo-00000000000a"}}, 404),
            "该账本记录不存在或不可撤回");
  EXPECT_EQ(refusal("/api/ledger/undo", {{"undo_id", "undo-00000000000b"}}, 400),
            "所选明细已撤回或不存在");
}

TEST_F(HistoryApiTest, UndoingEveryLinePutsStockBackAndMarksTheRecord) {
  Json source = withdraw_three();
  std::string undo_id = source["undo_id"];
  Json answer = ok("/api/ledger/undo", {{"undo_id", " " + undo_id}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["status"], "已撤回");
  EXPECT_EQ(answer["record_id"], source["record_id"]);
  ASSERT_EQ(answer["restored"].size(), 3u);
  EXPECT_EQ(answer["restored"][1], (Json{{"subcat", RES},
                                         {"row", 1},
                                         {"detail_index", 1},
                                         {"name", "R2"},
                                         {"delta", 2},
                                         {"quantity_before", 8},
                                         {"quantity_after", 10},
                                         {"status", "已撤回"}}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "10", "10"}));
  EXPECT_EQ(rows(RES)[0][8], "已撤回 2 件");

  Json marked = record(source["record_id"]);
  EXPECT_EQ(marked["status"], "已撤回");
  for (const Json& d : marked["details"]) {
    EXPECT_EQ(d["status"], "已撤回");
    EXPECT_EQ(d["note"], "已撤回");
  }
  Json appended = ledger()[0];
  EXPECT_EQ(appended["action"], "已撤回");
  EXPECT_EQ(appended["reason"], "撤回 " + undo_id);
  EXPECT_EQ(appended["source"], "ledger-undo");
  EXPECT_EQ(appended["undo_id"], undo_id);
  EXPECT_EQ(appended["details"], answer["restored"]);
  EXPECT_EQ(appended["total_delta"], 6);
  // The undo list still holds the snapshot: a line undo keeps it.
  EXPECT_EQ(wh::undo::list_recent(data_dir()).size(), 1u);
}

TEST_F(HistoryApiTest, LinesGoBackAndForthOneAtATime) {
  Json source = withdraw_three();
  std::string undo_id = source["undo_id"];
  Json answer =
      ok("/api/ledger/undo", {{"undo_id", undo_id}, {"items", {{{"detail_index", "1"}}}}});
  EXPECT_EQ(answer["status"], "部分撤回");
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"8", "10", "8"}));
  EXPECT_EQ(
      refusal("/api/ledger/undo", {{"undo_id", undo_id}, {"items", {{{"detail_index", 1}}}}}, 400),
      "所选明细已撤回或不存在");
  EXPECT_EQ(refusal("/api/ledger/restore",
                    {{"undo_id", undo_id}, {"items", {{{"detail_index", 0}}}}}, 400),
            "所选明细未处于已撤回状态");

  // Picking by subcategory and row when no item carries a usable index.
  answer = ok(
      "/api/ledger/restore",
      {{"undo_id", undo_id}, {"items", {{{"subcat", RES}, {"row", "1"}, {"detail_index", "x"}}}}});
  EXPECT_EQ(answer["status"], "正常");
  EXPECT_EQ(answer["restored"][0]["delta"], -2);
  EXPECT_EQ(answer["restored"][0]["status"], "取消撤回");
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"8", "8", "8"}));
  EXPECT_EQ(rows(RES)[1][8], "已撤回 2 件；取消撤回 2 件");
  Json line = record(source["record_id"])["details"][1];
  EXPECT_EQ(line["status"], "正常");
  EXPECT_EQ(line["note"], "");
  Json appended = ledger()[0];
  EXPECT_EQ(appended["action"], "取消撤回");
  EXPECT_EQ(appended["reason"], "取消撤回 " + undo_id);
  EXPECT_EQ(appended["source"], "ledger-restore");

  // A second undo of the same line works again.
  EXPECT_EQ(ok("/api/ledger/undo",
               {{"undo_id", undo_id}, {"items", {{{"subcat", RES}, {"row", 1}}}}})["status"],
            "部分撤回");
}

TEST_F(HistoryApiTest, RestoreRefusesWhenStockHasSinceRunOut) {
  put(RES, {item("R1", "10")});
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 0}, {"qty", 5}}}}});
  std::string undo_id = ledger()[0]["undo_id"];
  std::string record_id = ledger()[0]["record_id"];
  ok("/api/ledger/undo", {{"undo_id", undo_id}});                               // 10
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 0}, {"qty", 8}}}}});  // 2
  size_t records = ledger().size();
  EXPECT_EQ(refusal("/api/ledger/restore", {{"undo_id", undo_id}}, 400),
            "「R1」库存不足，无法取消撤回");
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"2"}));
  EXPECT_EQ(ledger().size(), records);
  EXPECT_EQ(record(record_id)["details"][0]["status"], "已撤回");
}

TEST_F(HistoryApiTest, LineRequestsThatFindNothingAreRefused) {
  Json source = withdraw_three();
  std::string undo_id = source["undo_id"];
  wh::ledger::AppendOptions remote;
  remote.origin = "remote";
  remote.undo_id = "undo-0123456789ab";
  wh::ledger::append(data_dir(), "取出",
                     Json::array({{{"subcat", RES}, {"row", 0}, {"delta", -1}}}), remote);
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/api/ledger/undo", Json::object(), 400, "缺少账本记录编号"},
      {"/api/ledger/restore", {{"undo_id", "  "}}, 400, "缺少账本记录编号"},
      {"/api/ledger/undo", {{"undo_id", "undo-ffffffffffff"}}, 404, "该账本记录不存在或不可撤回"},
      {"/api/ledger/restore",
       {{"undo_id", "undo-ffffffffffff"}},
       404,
       "该账本记录不存在或不可恢复"},
      {"/api/ledger/undo", {{"undo_id", "undo-0123456789ab"}}, 404, "该账本记录不存在或不可撤回"},
      {"/api/ledger/restore", {{"undo_id", undo_id}}, 400, "所选明细未处于已撤回状态"},
      {"/api/ledger/undo",
       {{"undo_id", undo_id}, {"items", {{{"detail_index", 7}}}}},
       400,
       "所选明细已撤回或不存在"},
      {"/api/ledger/undo",
       {{"undo_id", undo_id}, {"items", {{{"subcat", CAP}, {"row", 0}}}}},
       400,
       "所选明细已撤回或不存在"},
      // A row that is no number is the request's fault, as the withdraw's own check says.
      {"/api/ledger/undo",
       {{"undo_id", undo_id}, {"items", {{{"subcat", RES}, {"row", "x"}}}}},
       400,
       "明细行号无效: x"},
  };
  auto before = files();
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.path, c.body, c.status), c.error) << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(files(), before);
}

// The user's case: a later edit of another row of the same table must survive
// the undo of a withdraw, and a later edit of the withdrawn row itself is not
// overwritten without the user's say.
TEST_F(HistoryApiTest, WholeUndoWritesBackOnlyWhatTheOperationChanged) {
  auto table = [](const std::string& c_note) {
    Json items = Json::array();
    for (const char* name : {"a", "b", "c"}) {
      items.push_back({{"name", name},
                       {"brand", "YAGEO"},
                       {"package", "0603"},
                       {"qty", "10"},
                       {"note", std::string(name) == "c" ? c_note : ""}});
    }
    return items;
  };
  ok("/api/save", {{"name", RES}, {"items", table("")}});
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 0}, {"qty", 3}}}}});
  Json items = table("贴了新标签");
  items[0]["qty"] = "7";
  ok("/api/save", {{"name", RES}, {"items", items}});

  // Three operations within a second or two: find each by its id.
  auto listed = [&](const Json& undo_id) {
    Json body = get("/api/undo").json_body();
    for (const Json& item : body["items"]) {
      if (item["undo_id"] == undo_id) return item;
    }
    return Json();
  };
  auto newest_withdraw_id = [&] {
    for (const Json& r : ledger()) {
      if (r["action"] == "取出") return r["undo_id"];
    }
    return Json();
  };
  Json withdrawal = listed(newest_withdraw_id());
  EXPECT_EQ(withdrawal["n"], 1);
  Json answer = ok("/api/undo", {{"time", withdrawal["time"]}, {"undo_id", withdrawal["undo_id"]}});
  EXPECT_EQ(answer["status"], "已撤回");
  EXPECT_EQ(answer["restored"], (Json{{{"subcat", RES}, {"rows", {0}}}}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "10", "10"}));
  EXPECT_EQ(rows(RES)[2][8], "贴了新标签");

  // Withdraw again, then edit that very row: the undo leaves it and says why.
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 1}, {"qty", 4}}}}});
  items = table("贴了新标签");
  items[1]["qty"] = "6";
  items[1]["note"] = "换了盒子";
  ok("/api/save", {{"name", RES}, {"items", items}});
  std::string undo_id = newest_withdraw_id();
  Json time = listed(undo_id)["time"];
  auto before = files();
  answer = ok("/api/undo", {{"time", time}, {"undo_id", undo_id}});
  EXPECT_EQ(answer["status"], "部分撤回");
  EXPECT_EQ(answer["restored"], Json::array());
  EXPECT_EQ(answer["conflicts"],
            (Json{{{"subcat", RES}, {"row", 1}, {"name", "b"}, {"reason", "此操作之后又被修改"}}}));
  EXPECT_EQ(answer["message"],
            "1 行在此操作之后又有改动，未撤回：「b」（" + RES + " 第 2 行，此操作之后又被修改）");
  EXPECT_EQ(files(), before) << "nothing written, the ledger not marked";

  // The user confirms: the row is written over.
  answer = ok("/api/undo", {{"time", time}, {"undo_id", undo_id}, {"overwrite", true}});
  EXPECT_EQ(answer["status"], "已撤回");
  EXPECT_FALSE(answer.contains("conflicts"));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "10", "10"}));
  EXPECT_TRUE(rows(RES)[1][8].is_null()) << "the later note is written over by the empty one";
}

TEST_F(HistoryApiTest, RowsRemovedByTheOperationGoBackToTheirPlaces) {
  put(RES, {item("R1", "4"), item("R2", "10"), item("R3", "6")});
  ok("/api/withdraw",
     {{"name", RES}, {"items", {{{"row", 0}, {"qty", 4}}, {{"row", 2}, {"qty", 1}}}}});
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "5"}));
  Json list = get("/api/undo").json_body()["items"];
  EXPECT_EQ(list[0]["n"], 2);
  ok("/api/undo", {{"time", list[0]["time"]}});
  std::vector<std::string> names;
  for (const wh::Row& r : rows(RES)) names.push_back(r[0].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"R1", "R2", "R3"}));
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"4", "10", "6"}));
}

TEST_F(HistoryApiTest, WholeUndoMarksTheLedgerLinesItWroteBack) {
  Json source = withdraw_three();
  std::string undo_id = source["undo_id"];
  Json time = get("/api/undo").json_body()["items"][0]["time"];
  ok("/api/undo", {{"time", time}});

  std::vector<Json> records = ledger();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["record_id"], source["record_id"]);
  EXPECT_EQ(records[1]["status"], "已撤回");
  for (const Json& line : records[1]["details"]) {
    EXPECT_EQ(line["status"], "已撤回");
    EXPECT_EQ(line["note"], "已撤回");
  }
  EXPECT_EQ(records[0]["action"], "已撤回");
  EXPECT_EQ(records[0]["source"], "ledger-undo");
  EXPECT_EQ(records[0]["undo_id"], undo_id);
  EXPECT_EQ(records[0]["total_delta"], 6);
  EXPECT_EQ(records[0]["details"][2], (Json{{"subcat", RES},
                                            {"row", 2},
                                            {"detail_index", 2},
                                            {"name", "R3"},
                                            {"delta", 2},
                                            {"quantity_before", 8},
                                            {"quantity_after", 10},
                                            {"status", "已撤回"}}));
  // The ledger offers nothing more to undo, and the snapshot is gone for a restore.
  EXPECT_EQ(refusal("/api/ledger/undo", {{"undo_id", undo_id}}, 400), "所选明细已撤回或不存在");
  EXPECT_EQ(refusal("/api/ledger/restore", {{"undo_id", undo_id}}, 400),
            "取消撤回失败，未找到有效明细");
}

TEST_F(HistoryApiTest, WholeUndoAfterALineUndoLeavesThatLine) {
  Json source = withdraw_three();
  std::string undo_id = source["undo_id"];
  ok("/api/ledger/undo", {{"undo_id", undo_id}, {"items", {{{"detail_index", 0}}}}});
  Json time = get("/api/undo").json_body()["items"][0]["time"];
  Json answer = ok("/api/undo", {{"time", time}});
  // R1 already holds its stock again (and a note saying so): it is not
  // written a second time.
  EXPECT_EQ(answer["conflicts"].size(), 1u);
  EXPECT_EQ(answer["conflicts"][0]["name"], "R1");
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"10", "10", "10"}));
  Json marked = record(source["record_id"]);
  EXPECT_EQ(marked["status"], "已撤回");
  EXPECT_EQ(ledger().size(), 3u) << "the line undo's record and the whole undo's";
  EXPECT_EQ(ledger()[0]["details"].size(), 2u);
}

TEST_F(HistoryApiTest, LedgerClearRemovesOnlyTheLedger) {
  withdraw_three();
  std::vector<Json> logs = activity();
  const Json message = "出入账本已清除，主页摘要未改动";
  EXPECT_EQ(ok("/api/ledger/clear", Json::object()),
            (Json{{"ok", true}, {"removed", {"ledger.jsonl"}}, {"message", message}}));
  EXPECT_FALSE(fs::exists(wh::ledger::ledger_path(data_dir())));
  EXPECT_EQ(activity(), logs);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"8", "8", "8"}));
  EXPECT_EQ(wh::undo::list_recent(data_dir()).size(), 1u);
  EXPECT_EQ(ok("/api/ledger/clear", Json::object()),
            (Json{{"ok", true}, {"removed", Json::array()}, {"message", message}}));
}

// ---- maintenance ----

TEST_F(StockApiTest, MergeFoldsDuplicateRowsAndIsUndoable) {
  wh::Row a1 = item("A", "5"), a2 = item("A", "3"), b1 = item("B", "1"), b2 = item("B", "2");
  a1[8] = "x";
  a2[8] = "y";
  b2[4] = "Z9";  // location is no key
  wh::Row other = item("A", "4");
  other[2] = "0805";  // package is a key
  put(RES, {a1, b1, other, a2, b2});
  size_t logs = activity().size();
  EXPECT_EQ(ok("/api/subcat/merge", {{"name", RES}}),
            (Json{{"ok", true}, {"removed", 2}, {"before", 5}, {"after", 3}}));
  std::vector<wh::Row> merged = rows(RES);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0][3], "8");
  EXPECT_EQ(merged[0][8], "x / y");
  EXPECT_EQ(merged[1][3], "3");
  EXPECT_EQ(merged[1][4], "A1");
  EXPECT_EQ(merged[2][3], "4");
  EXPECT_EQ(activity().size(), logs + 1);
  EXPECT_EQ(activity()[0]["qty_delta"], 0);
  std::vector<Json> undo_items = wh::undo::list_recent(data_dir());
  ASSERT_EQ(undo_items.size(), 1u);
  EXPECT_EQ(undo_items[0]["action"], "合并重复");
  EXPECT_EQ(undo_items[0]["n"], 4) << "the third row stayed as it was";

  // Nothing left to merge: no file changes.
  auto before = files();
  EXPECT_EQ(ok("/api/subcat/merge", {{"name", RES}}),
            (Json{{"ok", true}, {"removed", 0}, {"before", 3}, {"after", 3}}));
  EXPECT_EQ(files(), before);

  app::Response r = post("/api/subcat/merge", {{"name", "不存在"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body(), (Json{{"error", "未知子分类"}}));
}

TEST_F(StockApiTest, DeleteEmptiesListedSubcategoriesInOneSnapshot) {
  put(RES, {item("R1", "10"), item("R2", "5")});
  fs::path workbook = wh::ExcelStore(data_dir()).subcat_path(RES);
  ASSERT_TRUE(fs::exists(workbook));
  size_t logs = activity().size();
  Json answer = ok("/api/subcat/delete", {{"names", {CAP, RES, "不存在", 7, RES}}});
  EXPECT_EQ(answer, (Json{{"ok", true}, {"deleted", {RES}}}));
  EXPECT_FALSE(fs::exists(workbook));
  EXPECT_FALSE(fs::exists(workbook.parent_path()));
  ASSERT_EQ(activity().size(), logs + 1);
  EXPECT_EQ(activity()[0]["action"], "清空");
  EXPECT_EQ(activity()[0]["qty_delta"], -15);
  std::vector<Json> undo_items = wh::undo::list_recent(data_dir());
  ASSERT_EQ(undo_items.size(), 1u);
  EXPECT_EQ(undo_items[0]["action"], "删除子分类");
  EXPECT_TRUE(ledger().empty());

  // Nothing to delete: an empty answer, still no snapshot.
  EXPECT_EQ(ok("/api/subcat/delete", {{"names", {CAP}}}),
            (Json{{"ok", true}, {"deleted", Json::array()}}));
  EXPECT_EQ(wh::undo::list_recent(data_dir()).size(), 1u);

  for (const Json& body : {Json::object(), Json{{"names", Json::array()}}, Json{{"names", RES}}}) {
    app::Response r = post("/api/subcat/delete", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.json_body(), (Json{{"error", "未选择子分类"}}));
  }
}

TEST_F(StockApiTest, ClearingAllDataKeepsOnlySettingsAndImages) {
  put(RES, {item("R1", "10")});
  put(CAP, {item("C1", "10")});
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 0}, {"qty", 1}}}}});
  wh::unclassified::add(data_dir(), {Json{{"name", "?"}}});
  test::spit(data_dir() / "settings.json", "{}");
  fs::create_directories(data_dir() / "backgrounds");
  test::spit(data_dir() / "backgrounds" / "bg.png", "png");
  fs::create_directories(data_dir() / "decor");
  fs::create_directories(data_dir() / "exports" / "old");
  test::spit(data_dir() / "exports" / "old" / "a.zip", "zip");
  test::spit(data_dir() / "bom_lists.json", "[]");

  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    std::string name = e.path().filename().string();
    if (e.is_directory() && name != "backgrounds" && name != "decor") folders.push_back(name);
  }
  std::sort(folders.begin(), folders.end());
  Json answer = ok("/api/data/clear", {{"scope", "all"}});
  EXPECT_EQ(answer, (Json{{"ok", true},
                          {"scope", "all"},
                          {"cleared", {{"categories", folders}, {"activity", true}}}}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(data_dir()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"settings.json", "backgrounds", "decor"}));
  EXPECT_TRUE(fs::exists(data_dir() / "backgrounds" / "bg.png"));

  EXPECT_EQ(ok("/api/data/clear", {{"scope", "all"}})["cleared"],
            (Json{{"categories", Json::array()}, {"activity", false}}));
}

TEST_F(StockApiTest, ClearingUnclassifiedOrActivityLeavesTheRest) {
  put(RES, {item("R1", "10")});
  ok("/api/withdraw", {{"name", RES}, {"items", {{{"row", 0}, {"qty", 1}}}}});
  wh::unclassified::add(data_dir(), {Json{{"name", "?"}}, Json{{"name", "??"}}});

  EXPECT_EQ(ok("/api/data/clear", {{"scope", "unclassified"}}),
            (Json{{"ok", true}, {"scope", "unclassified"}, {"cleared", 2}}));
  EXPECT_FALSE(fs::exists(wh::unclassified::uncat_path(data_dir())));
  EXPECT_EQ(ok("/api/data/clear", {{"scope", "unclassified"}})["cleared"], 0);

  const Json message = "主页操作摘要已清除，出入账本未改动";
  EXPECT_EQ(ok("/api/data/clear", {{"scope", "activity"}}),
            (Json{{"ok", true},
                  {"scope", "activity"},
                  {"removed", {"activity_log.jsonl"}},
                  {"message", message}}));
  EXPECT_TRUE(activity().empty());
  EXPECT_EQ(get("/api/ledger").json_body()["records"].size(), 1u);
  EXPECT_EQ(qtys(RES), (std::vector<std::string>{"9"}));
  EXPECT_EQ(ok("/api/data/clear", {{"scope", "activity"}})["removed"], Json::array());

  for (const Json& body :
       {Json::object(), Json{{"scope", "ALL"}}, Json{{"scope", " all"}}, Json{{"scope", 1}}}) {
    app::Response r = post("/api/data/clear", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.json_body(), (Json{{"error", "未知操作"}}));
  }
}

}  // namespace
}  // namespace qb
