// Inventory browsing endpoints: the answers' shapes, the refusals and the
// search and low-stock rules as the front-end sees them.

#include <gtest/gtest.h>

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

// The nine cells stand in column order: name, brand, package, qty, location, subcat, spec,
// datasheet, note. Rows built here therefore share location B2 and spec X7R, which expected
// answers below repeat, and cell 3 is the quantity that the save tests read back. qty is a Json so
// that a test can pass a number or a text such as "2.5".
wh::Row item(const std::string& name, Json qty, const std::string& brand = "",
             const std::string& package = "") {
  return wh::Row{name, brand, package, qty, "B2", "", "X7R", "", ""};
}

class InventoryApiTest : public test::ApiTest {
 protected:
  // Replaces the label's whole workbook, so a second put for the same label drops the earlier
  // rows. It writes through the store and not through the API, and so leaves no ledger record,
  // activity entry or undo snapshot; the tests that count those after one save rely on that.
  void put(const std::string& label, const std::vector<wh::Row>& rows) {
    wh::ExcelStore(data_dir()).save(label, wh::header_labels(), rows);
  }
  // The status is checked with EXPECT because gtest's ASSERT macros need a function that returns
  // void. A wrong status is reported with path and body, and the body is still parsed and
  // returned.
  Json ok(const std::string& path) {
    app::Response r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json_body();
  }
};

TEST_F(InventoryApiTest, UnknownNamesAreRefused) {
  struct Case {
    const char* path;
    const char* error;
  };
  // Keys are matched exactly: "Capacitor" is unknown although "capacitor" exists. A missing
  // parameter and a blank one get the same 404 as a wrong name.
  const Case cases[] = {
      {"/api/category/nope", "未知分类"},
      {"/api/subcats_all", "未知分类"},
      {"/api/subcats_all?key=Capacitor", "未知分类"},
      {"/api/subcat", "未知子分类"},
      {"/api/subcat?name= ", "未知子分类"},
      {"/api/subcat?name=不存在的子分类", "未知子分类"},
  };
  for (const Case& c : cases) {
    app::Response r = get(c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.path;
  }
}

TEST_F(InventoryApiTest, OverviewCountsSharedLabelsPerCategoryAndUnclassified) {
  EXPECT_EQ(ok("/api/overview"), (Json{{"cards", Json::array()}, {"total", 0}}));
  // The label 磁珠 is listed under both inductor and emi, so its two rows show up on two cards. The
  // total adds the cards and not the distinct rows: 2 + 2 + 1 unclassified = 5.
  put("磁珠", {item("BLM18", 5), item("BLM21", 7)});
  wh::unclassified::add(data_dir(), {Json{{"name", "?"}}});
  Json answer = ok("/api/overview");
  const wh::Category* inductor = wh::find_category("inductor");
  const wh::Category* emi = wh::find_category("emi");
  EXPECT_EQ(answer["cards"], (Json{{{"key", "inductor"}, {"name", inductor->label}, {"count", 2}},
                                   {{"key", "emi"}, {"name", emi->label}, {"count", 2}},
                                   {{"key", "unclassified"}, {"name", "未分类"}, {"count", 1}}}));
  EXPECT_EQ(answer["total"], 5);
}

TEST_F(InventoryApiTest, CategoryListsLabelsFiledElsewhereWithTheirOwner) {
  put("NTC热敏电阻", {item("NTC 10K", 3)});
  Json answer = ok("/api/category/sensor");
  EXPECT_EQ(answer["key"], "sensor");
  EXPECT_EQ(answer["name"], wh::find_category("sensor")->label);
  EXPECT_EQ(answer["subcats"],
            (Json{{{"name", "NTC热敏电阻"}, {"count", 1}, {"owner", "resistor"}}}));

  Json all = ok("/api/subcats_all?key=sensor");
  EXPECT_EQ(all["key"], "sensor");
  EXPECT_EQ(all["subcats"], Json(wh::subcats("sensor")));
}

TEST_F(InventoryApiTest, SubcatAnswersRowsKeyedByField) {
  put("NTC热敏电阻", {item("NTC 10K", "2.5", "Murata"), item("NTC 47K", 4)});
  // The name arrives with a blank on each side; it is trimmed for the lookup and answered in its
  // trimmed form.
  Json answer = ok("/api/subcat?name= NTC热敏电阻 ");
  EXPECT_EQ(answer["name"], "NTC热敏电阻");
  EXPECT_EQ(answer["owners"], Json(wh::subcat_owners("NTC热敏电阻")));
  ASSERT_EQ(answer["fields"].size(), 9u);
  EXPECT_EQ(answer["fields"][3], (Json{{"key", "qty"}, {"label", "数量"}}));
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0], (Json{{"name", "NTC 10K"},
                                      {"brand", "Murata"},
                                      {"package", ""},
                                      {"qty", "2.5"},
                                      {"location", "B2"},
                                      {"subcat", ""},
                                      {"spec", "X7R"},
                                      {"datasheet", ""},
                                      {"note", ""}}));
  // Saved as the number 4 but answered as text, just as "2.5" comes back as the text it was stored
  // as.
  EXPECT_EQ(answer["items"][1]["qty"], "4");
}

TEST_F(InventoryApiTest, SearchMatchesCellsAcrossBlanksAndCategoryLabels) {
  std::vector<std::string> caps = wh::subcats("capacitor");
  put(caps[0], {item("GRM188", 100, "muRata", "0603"), item("CL10", 50, "Samsung", "0402")});
  put(caps[1], {item("EEE-FK", 20, "Panasonic", "SMD")});
  put("NTC热敏电阻", {item("NTC 10K", 3, "TDK", "0603")});

  // A blank query finds nothing rather than everything, and its answer has no total member, unlike
  // the answers below.
  EXPECT_EQ(ok("/api/search?q=  "), (Json{{"items", Json::array()}}));

  Json across = ok("/api/search?q=MURATA 06");  // end of brand, blank, start of package
  // Case is ignored and the row's cells are matched as one text joined by blanks: "muRata" and
  // "0603" give "muRata 0603", which contains "murata 06". The order of the cells and the blank
  // between them are thus part of what users can search for.
  ASSERT_EQ(across["total"], 1);
  const wh::Category* capacitor = wh::find_category("capacitor");
  EXPECT_EQ(across["items"][0], (Json{{"subcat", caps[0]},
                                      {"category", capacitor->label},
                                      {"name", "GRM188"},
                                      {"brand", "muRata"},
                                      {"package", "0603"},
                                      {"qty", "100"},
                                      {"location", "B2"},
                                      {"spec", "X7R"},
                                      {"row", 0}}));

  // A category's label finds the three capacitor rows but not the NTC one. Hits come label by
  // label and then in table order, so item 1 is row 1 of the first label and item 2 comes from the
  // second.
  Json by_category = ok("/api/search?q=" + std::string(capacitor->label));
  EXPECT_EQ(by_category["total"], 3);
  EXPECT_EQ(by_category["items"][1]["row"], 1);
  EXPECT_EQ(by_category["items"][2]["subcat"], caps[1]);

  // The NTC label lists under sensor too, but its category is its owner's.
  Json ntc = ok("/api/search?q=10k");
  ASSERT_EQ(ntc["total"], 1);
  EXPECT_EQ(ntc["items"][0]["category"], wh::find_category("resistor")->label);
}

TEST_F(InventoryApiTest, SearchAnswersAtMostOneHundredButCountsAll) {
  put(wh::subcats("capacitor")[0], std::vector<wh::Row>(130, item("C", 1)));
  Json answer = ok("/api/search?q=c");
  EXPECT_EQ(answer["total"], 130);
  EXPECT_EQ(answer["items"].size(), 100u);
  EXPECT_EQ(answer["items"][99]["row"], 99);
}

TEST_F(InventoryApiTest, LowStockThresholdIsAWholeNumberOrTen) {
  // The two rows play different parts. STM32 with 1 piece is judged by a threshold of 2 when the
  // request asks for -1, so it is still reported there and in every other case. C1 with 5 pieces
  // follows the request's threshold and decides whether the count is 1 or 2.
  put(wh::subcats("mcu")[0], {item("STM32", 1)});
  put(wh::subcats("capacitor")[0], {item("C1", 5)});
  struct Case {
    std::string query;
    long long used;
    size_t reported;
  };
  // The comparison is strict: 5 < 6 reports C1, while 5 < 5 does not. A missing value, 2.5 and abc
  // fall back to 10, whereas 0 and -1 are whole numbers and are used as given. The answer must
  // echo the threshold in used.
  const Case cases[] = {
      {"", 10, 2},
      {"?threshold=2.5", 10, 2},
      {"?threshold=abc", 10, 2},
      {"?threshold=-1", -1, 1},
      {"?threshold=0", 0, 1},
      {"?threshold=6", 6, 2},
      {"?threshold=5", 5, 1},
  };
  for (const Case& c : cases) {
    Json answer = ok("/api/lowstock" + c.query);
    EXPECT_EQ(answer["threshold"], c.used) << c.query;
    EXPECT_EQ(answer["items"].size(), c.reported) << c.query;
  }
  Json negative = ok("/api/lowstock?threshold=-1");
  EXPECT_EQ(negative["items"][0]["owner"], "mcu");
  EXPECT_EQ(negative["items"][0]["threshold"], 2);
}

TEST_F(InventoryApiTest, DashboardCombinesStatsLogsAndRecentItems) {
  std::vector<std::string> caps = wh::subcats("capacitor");
  std::vector<wh::Row> rows;
  // Seven rows are two more than the five that the dashboard lists as recent. The last row of the
  // table counts as the newest, so C6 leads.
  for (int i = 0; i < 7; ++i) rows.push_back(item("C" + std::to_string(i), 1));
  put(caps[0], rows);
  Json answer = ok("/api/dashboard");
  EXPECT_EQ(answer["stats"]["items"], 7);
  EXPECT_EQ(answer["stats"]["top_subcat"], (Json{{"name", caps[0]}, {"count", 7}}));
  EXPECT_EQ(answer["logs"], Json::array());
  ASSERT_EQ(answer["recent_items"].size(), 5u);
  EXPECT_EQ(answer["recent_items"][0]["name"], "C6");
}

// The figures' answers are made once per state of the stock and sent again:
// each must follow the next change, of a workbook or of the logs alone.
TEST_F(InventoryApiTest, RepeatedAnswersFollowEveryChange) {
  std::string cap = wh::subcats("capacitor")[0];
  put(cap, {item("C1", 5)});
  const std::string paths[] = {"/api/overview", "/api/dashboard", "/api/search?q=c",
                               "/api/lowstock"};
  // Asking twice shows that a repeat is identical, and it also makes sure that each path has
  // already answered for the present stock. Without this step the checks below could pass even if
  // an answer, once made, were never renewed.
  for (const std::string& path : paths) EXPECT_EQ(ok(path), ok(path)) << path;

  put(cap, {item("C1", 5), item("C2", 3)});
  EXPECT_EQ(ok("/api/overview")["total"], 2);
  EXPECT_EQ(ok("/api/dashboard")["stats"]["items"], 2);
  EXPECT_EQ(ok("/api/search?q=c")["total"], 2);
  EXPECT_EQ(ok("/api/lowstock")["items"].size(), 2u);

  // This call brings the dashboard's answer up to date with the new workbook while there are still
  // no logs. The activity is recorded only afterwards and the workbook stays as it is, so the log
  // can appear only if a change of the logs alone renews the answer.
  EXPECT_EQ(ok("/api/dashboard")["logs"], Json::array());
  wh::activity::record(data_dir(), cap, {}, {item("C1", 5)}, "x.xlsx");
  EXPECT_EQ(ok("/api/dashboard")["logs"].size(), 1u);
}

TEST_F(InventoryApiTest, UnclassifiedListShowsRowsAndTheWholeTree) {
  Json empty = ok("/api/unclassified");
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["count"], 0);
  ASSERT_EQ(empty["cat_tree"].size(), 36u);
  EXPECT_EQ(empty["cat_tree"]["sensor"],
            (Json{{"name", wh::find_category("sensor")->label}, {"subs", wh::subcats("sensor")}}));

  // The first row carries raw besides the usual fields, the second only a name. Missing fields
  // other than the quantity are answered as empty strings, and index, counted from 0, is the
  // position that /api/unclassified/assign takes in its indices.
  wh::unclassified::add(data_dir(), {Json{{"name", "AMS1117"}, {"qty", "3"}, {"raw", "AMS1117 x3"}},
                                     Json{{"name", "LM358"}}});
  Json answer = ok("/api/unclassified");
  EXPECT_EQ(answer["count"], 2);
  EXPECT_EQ(answer["items"][0], (Json{{"name", "AMS1117"},
                                      {"brand", ""},
                                      {"package", ""},
                                      {"qty", "3"},
                                      {"location", ""},
                                      {"subcat", ""},
                                      {"spec", ""},
                                      {"datasheet", ""},
                                      {"note", ""},
                                      {"raw", "AMS1117 x3"},
                                      {"index", 0}}));
  EXPECT_EQ(answer["items"][1]["qty"],
            "10");  // the store's default for a missing quantity
  EXPECT_EQ(answer["items"][1]["index"], 1);
}

class InventorySaveApiTest : public InventoryApiTest {
 protected:
  // Sends no version, so the save goes through whatever happened to the table since it was loaded.
  // Tests about versions build their own body and call saved_body.
  Json saved(const std::string& label, const Json& items) {
    return saved_body(Json{{"name", label}, {"items", items}});
  }
  Json saved_body(const Json& body) {
    app::Response r = post("/api/save", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }
  // Brand and package are fixed at TDK and 0603, while the tests below store rows with both blank.
  // A save with equal quantities therefore still changes other cells, yet it must not reach the
  // ledger.
  static Json sent(const std::string& name, Json qty) {
    return Json{{"name", name}, {"brand", "TDK"}, {"package", "0603"}, {"qty", qty}};
  }
  std::vector<wh::Row> rows(const std::string& label) {
    return wh::ExcelStore(data_dir()).load(label).rows;
  }
  std::string cap_ = wh::subcats("capacitor")[0];
};

// A fraction is no longer written, but one an older version stored still
// reads (cut toward zero for the ledger) and may be sent back unchanged.
TEST_F(InventorySaveApiTest, QuantityEditIsLedgeredTruncatedAndSnapshotted) {
  // A goes from "10.5" to "12": the ledger takes the old value as 10, so the delta is 12 - 10 = 2
  // and not 1.5. B keeps its 5 and C returns the fraction it already has, so neither adds a
  // detail.
  put(cap_, {item("A", "10.5"), item("B", 5), item("C", "2.5")});
  Json answer = saved(cap_, {sent("A", "12"), sent("B", 5), sent("C", "2.5")});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["saved"], 3);
  EXPECT_EQ(answer["path"], service_->activity_path(wh::ExcelStore(data_dir()).subcat_path(cap_)));
  EXPECT_EQ(rows(cap_)[0][3], "12");
  EXPECT_EQ(rows(cap_)[2][3], "2.5");

  std::vector<Json> ledger = wh::ledger::load(data_dir());
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["action"], "调整");
  EXPECT_EQ(ledger[0]["reason"], "编辑库存表");
  EXPECT_EQ(ledger[0]["source"], "table");
  EXPECT_EQ(ledger[0]["undo_id"], "");
  EXPECT_EQ(ledger[0]["details"], (Json{{{"subcat", cap_},
                                         {"row", 0},
                                         {"name", "A"},
                                         {"delta", 2},
                                         {"quantity_before", 10},
                                         {"quantity_after", 12}}}));
  EXPECT_EQ(wh::activity::load(data_dir()).size(), 1u);
  std::vector<Json> undo = wh::undo::list_recent(data_dir());
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(undo[0]["action"], "保存修改");
}

// 1e308 was saved as a 309-digit number and 99999999999999999999999 as
// 99999999999999991611392: a new quantity is a whole number up to the limit,
// refused naming the row, nothing written.
TEST_F(InventorySaveApiTest, SaveRefusesQuantitiesOutsideTheRule) {
  // Errors count rows from 1, so B at position 1 is 第 2 行. A is valid and unchanged in each
  // request: one bad row has to stop the whole table.
  put(cap_, {item("A", 10), item("B", 5)});
  const fs::path path = wh::ExcelStore(data_dir()).subcat_path(cap_);
  const std::string before = test::slurp(path);
  struct Case {
    Json qty;
    std::string error;
  };
  // 1e308 is refused for two different reasons: as text for its notation, as a JSON number for its
  // size, and then quoted as 1e+308. 1000000000001 is the limit plus one. 12.5 is a new fraction,
  // since B holds 5, unlike the stored 2.5 that the test above sends back.
  const Case cases[] = {
      {"1e308", "第 2 行的数量「1e308」不能用科学计数法书写"},
      {1e308, "第 2 行的数量「1e+308」超过上限 1000000000000"},
      {"99999999999999999999999", "第 2 行的数量「99999999999999999999999」超过上限 1000000000000"},
      {"1000000000001", "第 2 行的数量「1000000000001」超过上限 1000000000000"},
      {"12.5", "第 2 行的数量「12.5」必须是整数"},
  };
  for (const Case& c : cases) {
    app::Response r =
        post("/api/save", Json{{"name", cap_}, {"items", {sent("A", 10), sent("B", c.qty)}}});
    EXPECT_EQ(r.status, 400) << dump_json(c.qty);
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}}));
    EXPECT_EQ(test::slurp(path), before);
  }
  EXPECT_TRUE(wh::ledger::load(data_dir()).empty());
  EXPECT_TRUE(wh::undo::list_recent(data_dir()).empty());
  // The limit itself is a quantity.
  saved(cap_, {sent("A", 10), sent("B", "1000000000000")});
  EXPECT_EQ(rows(cap_)[1][3], "1000000000000");
}

TEST_F(InventorySaveApiTest, LedgerComparesOnlyPositionsTheRequestCovers) {
  struct Case {
    const char* what;
    Json items;
    size_t ledger_details;  // 0: no ledger record
    bool file_left;
  };
  // Rows are compared by position with the former table. Dropping C leaves positions 0 and 1
  // equal, so nothing is ledgered for the removed row. Zeroing A and B gives two details, again
  // none for C, and with no stock left the file goes. D at position 3 has no former row and gives
  // the single detail.
  const Case cases[] = {
      {"unchanged", Json{sent("A", 10), sent("B", 5), sent("C", 1)}, 0, true},
      {"last row removed", Json{sent("A", 10), sent("B", 5)}, 0, true},
      {"all zero", Json{sent("A", 0), sent("B", "0")}, 2, false},
      {"row appended", Json{sent("A", 10), sent("B", 5), sent("C", 1), sent("D", 4)}, 1, true},
  };
  for (const Case& c : cases) {
    // Ledger, activity and undo records gather inside the data folder, so it is emptied before
    // each case; otherwise the expected counts of one would hold for the first case only.
    fs::remove_all(data_dir());
    put(cap_, {item("A", 10), item("B", 5), item("C", 1)});
    Json answer = saved(cap_, c.items);
    EXPECT_EQ(answer["saved"], c.items.size()) << c.what;
    std::vector<Json> ledger = wh::ledger::load(data_dir());
    if (c.ledger_details == 0) {
      EXPECT_TRUE(ledger.empty()) << c.what;
    } else {
      ASSERT_EQ(ledger.size(), 1u) << c.what;
      EXPECT_EQ(ledger[0]["details"].size(), c.ledger_details) << c.what;
    }
    EXPECT_EQ(fs::exists(wh::ExcelStore(data_dir()).subcat_path(cap_)), c.file_left) << c.what;
    EXPECT_EQ(wh::activity::load(data_dir()).size(), 1u) << c.what;
    // Activity and snapshot belong to the save itself and not to a change of quantity: the cases
    // without a ledger record have one of each too.
    EXPECT_EQ(wh::undo::list_recent(data_dir()).size(), 1u) << c.what;
  }
  // All zero: each former row the request covers goes down to nothing.
  fs::remove_all(data_dir());
  put(cap_, {item("A", 10), item("B", 5), item("C", 1)});
  saved(cap_, {sent("A", 0), sent("B", 0)});
  Json details = wh::ledger::load(data_dir())[0]["details"];
  EXPECT_EQ(details[0]["delta"], -10);
  EXPECT_EQ(details[1]["delta"], -5);
}

// A page that loaded the table before a withdraw elsewhere used to save its
// old quantities over the withdraw.
TEST_F(InventorySaveApiTest, StaleSaveIsRefusedWithoutWriting) {
  put(cap_, {item("A", 100), item("B", 5)});
  std::string enc = "/api/subcat?name=" + cap_;
  Json loaded = ok(enc);
  ASSERT_TRUE(loaded["version"].is_string());
  EXPECT_EQ(ok(enc)["version"], loaded["version"]) << "a version must not change by itself";

  app::Response w =
      post("/api/withdraw", Json{{"name", cap_}, {"items", {{{"row", 0}, {"qty", 30}}}}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(ok(enc)["version"], loaded["version"]);
  // Counted after the withdraw, so whatever that recorded is included and the refused save must
  // add nothing.
  size_t ledger_lines = wh::ledger::load(data_dir()).size();
  size_t snapshots = wh::undo::list_recent(data_dir()).size();

  // The stale request carries the old 100 for A beside a real edit of B from 5 to 6. Neither may
  // land: A would put back the 30 just withdrawn, and B alone would be half a save.
  Json items = {sent("A", 100), sent("B", 6)};
  app::Response stale = post("/api/save", Json{{"name", cap_}, {"items", items},
                                               {"version", loaded["version"]}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json_body(), (Json{{"error", "表格已被其他操作修改，请刷新后再保存"}}));
  EXPECT_EQ(rows(cap_)[0][3], "70");
  EXPECT_EQ(rows(cap_)[1][3], "5");
  EXPECT_EQ(wh::ledger::load(data_dir()).size(), ledger_lines);
  EXPECT_EQ(wh::undo::list_recent(data_dir()).size(), snapshots);

  // Saved against the current version it goes through, and the answer's
  // version is the one the next load shows, so the page can save again.
  Json fresh = ok(enc);
  // The same items pass now, old quantity of A included: it is the version that decides and not
  // the values.
  Json answer = saved_body(Json{{"name", cap_}, {"items", items}, {"version", fresh["version"]}});
  EXPECT_EQ(rows(cap_)[1][3], "6");
  EXPECT_EQ(answer["version"], ok(enc)["version"]);
  // Without a version (older callers, or the user chose to overwrite) a save
  // behaves as before.
  saved(cap_, Json::array({sent("A", 1)}));
  EXPECT_EQ(rows(cap_).size(), 1u);
}

TEST_F(InventorySaveApiTest, SaveRefusesUnknownNames) {
  for (const Json& name : {Json(""), Json("不存在的子分类"), Json(nullptr)}) {
    app::Response r = post("/api/save", Json{{"name", name}, {"items", Json::array()}});
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.json_body(), (Json{{"error", "未知子分类"}}));
  }
  // Stricter than an empty ledger: a refused name must not even create the file.
  EXPECT_FALSE(fs::exists(wh::ledger::ledger_path(data_dir())));
}

TEST_F(InventorySaveApiTest, AssignMovesIntoTheOwnersFolderAndSnapshots) {
  wh::unclassified::add(
      data_dir(), {Json{{"name", "NTC 10K"}, {"qty", "3"}}, Json{{"name", "LM358"}, {"qty", "2"}}});
  // The blanks around sensor are trimmed. That category lists the label but resistor owns it, so
  // the workbook has to land in the owner's folder 电阻, whichever category the user picked.
  app::Response r =
      post("/api/unclassified/assign",
           Json{{"indices", {0}}, {"cat_key", " sensor "}, {"subcat", "NTC热敏电阻"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (Json{{"ok", true}, {"moved", 1}}));
  fs::path file = data_dir() / "电阻" / "NTC热敏电阻.xlsx";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(rows("NTC热敏电阻")[0][0], "NTC 10K");
  EXPECT_EQ(wh::unclassified::count(data_dir()), 1u);
  std::vector<Json> undo = wh::undo::list_recent(data_dir());
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(undo[0]["action"], "未分类归类");
}

TEST_F(InventorySaveApiTest, AssignRefusals) {
  wh::unclassified::add(data_dir(), {Json{{"name", "X"}}});
  struct Case {
    Json body;
    int status;
    const char* error;
  };
  // Missing or empty indices and an unknown category share one message; a known category that does
  // not list the label gets its own, with the trimmed name. A whole number outside the list is
  // 超出范围, any other value is 无效 and quoted as JSON, hence the quotes around "a". In {0, 1} the
  // valid 0 must stay unmoved as well.
  const Case cases[] = {
      {Json{{"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400, "请选择一级分类与条目"},
      {Json{{"indices", Json::array()}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400,
       "请选择一级分类与条目"},
      {Json{{"indices", {0}}, {"cat_key", "nope"}, {"subcat", "NTC热敏电阻"}}, 400,
       "请选择一级分类与条目"},
      {Json{{"indices", {0}}, {"cat_key", "capacitor"}, {"subcat", " NTC热敏电阻 "}}, 400,
       "子分类不存在: NTC热敏电阻"},
      {nullptr, 400, "请选择一级分类与条目"},
      // Positions that name no row used to answer 200 "moved: 0" (or 500)
      // and still leave an undo snapshot.
      {Json{{"indices", {-1}}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400,
       "条目位置超出范围: -1（共 1 条）"},
      {Json{{"indices", {0, 1}}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400,
       "条目位置超出范围: 1（共 1 条）"},
      {Json{{"indices", {1000000000000000000LL}}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}},
       400, "条目位置超出范围: 1000000000000000000（共 1 条）"},
      {Json{{"indices", {"a"}}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400,
       "条目位置无效: \"a\""},
      {Json{{"indices", {nullptr}}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400,
       "条目位置无效: null"},
      {Json{{"indices", {0.5}}, {"cat_key", "sensor"}, {"subcat", "NTC热敏电阻"}}, 400,
       "条目位置无效: 0.5"},
  };
  for (const Case& c : cases) {
    app::Response r = post("/api/unclassified/assign", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.body;
  }
  // 2^64 does not fit a JSON integer of the parser's signed kind.
  app::Response r = call(request(
      "POST", "/api/unclassified/assign",
      R"({"indices": [18446744073709551616], "cat_key": "sensor", "subcat": "NTC热敏电阻"})"));
  // The body is written as raw JSON text because no standard C++ integer type is sure to hold
  // 2^64.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(wh::unclassified::count(data_dir()), 1u);
  EXPECT_TRUE(wh::undo::list_recent(data_dir()).empty());
}

}  // namespace
}  // namespace qb
