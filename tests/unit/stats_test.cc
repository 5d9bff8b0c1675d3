// Statistics over all workbooks: the summaries, and the cache that must
// notice any changed workbook and stay consistent under concurrent readers.

#include "warehouse/views/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include "platform/error.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/views/brands.h"
#include "warehouse/store/config.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/quantity.h"
#include "warehouse/views/stats_internal.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/bom/withdraw_match.h"

namespace qb::warehouse {
namespace {

Row item(const std::string& name, Json qty, const std::string& brand = "") {
  return Row{name, brand, "0603", qty, "A1", "", "", "", ""};
}

class StatsTest : public test::TempDirTest {
 protected:
  StatsTest() : store_(dir() / "data") {}

  void put(const std::string& label, const std::vector<Row>& rows) {
    store_.save(label, header_labels(), rows);
  }
  // Writes a workbook without the store's quantity rule, as a hand edit would.
  void put_raw(const std::string& label, const std::vector<Row>& rows) {
    std::vector<std::string> headers = header_labels();
    std::vector<Row> sheet = {Row(headers.begin(), headers.end())};
    sheet.insert(sheet.end(), rows.begin(), rows.end());
    fs::path path = store_.subcat_path(label);
    fs::create_directories(path.parent_path());
    xlsx::SheetSpec spec;
    spec.title = "Sheet1";
    spec.rows = std::move(sheet);
    xlsx::write_workbook(path, {spec});
  }

  // The rows of the search's hits, checked against its total.
  std::vector<size_t> rows_found(const std::string& query) {
    Json answer = search_items(store_, query);
    std::vector<size_t> rows;
    for (const Json& hit : answer["items"]) rows.push_back(hit["row"].get<size_t>());
    EXPECT_EQ(answer["total"], rows.size()) << query;
    return rows;
  }

  ExcelStore store_;
};

TEST_F(StatsTest, EmptyDirectoryHasNothing) {
  Json stats = global_stats(store_);
  EXPECT_EQ(stats, (Json{{"categories", 0},
                         {"subcats", 0},
                         {"items", 0},
                         {"total_qty", 0},
                         {"top_subcat", nullptr}}));
  Json overview = all_overview(store_);
  EXPECT_EQ(overview.size(), CATEGORIES.size());
  EXPECT_FALSE(overview.contains("unclassified"));
  EXPECT_EQ(recent_items(store_), Json::array());
  EXPECT_EQ(low_stock(store_), Json::array());
}

TEST_F(StatsTest, SharedLabelCountsUnderEveryCategoryListingIt) {
  put("磁珠", {item("BLM18", 5), item("BLM21", 7)});
  Json overview = all_overview(store_);
  EXPECT_EQ(overview["inductor"], 2);
  EXPECT_EQ(overview["emi"], 2);
  size_t others = 0;
  for (const auto& [key, count] : overview.items()) {
    if (key != "inductor" && key != "emi") others += count.get<size_t>();
  }
  EXPECT_EQ(others, 0u);
  // One label, one primary owner.
  EXPECT_EQ(global_stats(store_)["categories"], 1);
}

TEST_F(StatsTest, UnclassifiedItemsCountAsOneCategory) {
  unclassified::add(store_.data_dir(), {Json{{"name", "X"}}, Json{{"name", "Y"}}});
  Json stats = global_stats(store_);
  EXPECT_EQ(stats["categories"], 1);
  EXPECT_EQ(stats["subcats"], 0);
  EXPECT_EQ(stats["items"], 2);
  EXPECT_EQ(stats["total_qty"], 0);  // their "10" quantities are not stock
  EXPECT_EQ(all_overview(store_)["unclassified"], 2);
}

TEST_F(StatsTest, GlobalStatsSumsAndPicksTheFirstLargestLabel) {
  std::vector<std::string> caps = subcats("capacitor");
  ASSERT_GE(caps.size(), 2u);
  // Written in reverse table order: the tie must still go to table order.
  put(caps[1], {item("B1", "2.9"), item("B2", 3)});
  put(caps[0], {item("A1", 10), item("A2", "1e3")});
  put("磁珠", {item("C1", 1)});
  Json stats = global_stats(store_);
  EXPECT_EQ(stats["categories"], 2);  // capacitor, inductor
  EXPECT_EQ(stats["subcats"], 3);
  EXPECT_EQ(stats["items"], 5);
  EXPECT_EQ(stats["total_qty"], 2 + 3 + 10 + 1000 + 1);
  EXPECT_EQ(stats["top_subcat"], (Json{{"name", caps[0]}, {"count", 2}}));
}

TEST_F(StatsTest, HugeQuantitiesSaturateTheTotal) {
  put_raw(subcats("capacitor")[0], {item("A", "1e300"), item("B", "9e18"), item("C", 5)});
  EXPECT_EQ(global_stats(store_)["total_qty"], quantity::SUM_LIMIT);
}

TEST_F(StatsTest, WithoutRecordsRecentItemsAreTheLastRowsOfTheTreeLastFirst) {
  std::vector<std::string> caps = subcats("capacitor");
  put(caps[0], {item("A1", 1, "TDK"), item("A2", 2)});
  put(caps[1], {item("B1", 3)});
  Json recent = recent_items(store_, 5);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0], (Json{{"subcat", caps[1]},
                             {"name", "B1"},
                             {"brand", ""},
                             {"qty", "3"},
                             {"location", "A1"},
                             {"row", 0}}));
  EXPECT_EQ(recent[1]["name"], "A2");
  EXPECT_EQ(recent[2]["brand"], "TDK");
  Json two = recent_items(store_, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["name"], "A2");
}

// What the user last touched comes first, wherever it sits in the tree: the
// ledger names rows (by position and name, or by name alone for an import),
// the activity log tells which rows a table gained.
TEST_F(StatsTest, RecentItemsAreTheRowsLastAddedOrChanged) {
  std::vector<std::string> caps = subcats("capacitor");
  put(caps[0], {item("A1", 1), item("A2", 2), item("A3", 3)});
  put(caps[1], {item("B1", 4), item("B2", 5)});
  auto names = [&] {
    std::vector<std::string> out;
    for (const Json& r : recent_items(store_, 5)) out.push_back(r["name"]);
    return out;
  };
  using V = std::vector<std::string>;

  activity::record(store_.data_dir(), caps[0], {item("A1", 1)},
                   {item("A1", 1), item("A2", 2), item("A3", 3)});
  EXPECT_EQ(names(), (V{"A3", "A2", "B2", "B1", "A1"}));

  ledger::append(
      store_.data_dir(), "取出",
      Json::array({Json{{"subcat", caps[0]}, {"row", 0}, {"name", "A1"}, {"delta", -1}}}), "",
      "table");
  // An import line names no row; a line whose row now holds another name is
  // found by its name; a line of a vanished row is passed over.
  ledger::append(store_.data_dir(), "录入",
                 Json::array({Json{{"subcat", caps[1]}, {"row", 0}, {"name", "B2"}, {"delta", 1}},
                              Json{{"subcat", caps[1]}, {"name", "gone"}, {"delta", 1}},
                              Json{{"subcat", caps[0]}, {"name", "A2"}, {"delta", 1}}}),
                 "", "import");
  ledger::AppendOptions remote;
  remote.origin = "remote";
  ledger::append(
      store_.data_dir(), "取出",
      Json::array({Json{{"subcat", caps[1]}, {"row", 0}, {"name", "B1"}, {"delta", -1}}}), remote);
  // Records of one second keep file order; the ledger's come before the
  // activity log's.
  EXPECT_EQ(names(), (V{"A2", "B2", "A1", "A3", "B1"}));
  EXPECT_EQ(recent_items(store_, 5)[1]["row"], 1);
}

TEST_F(StatsTest, LowStockRulesPerCategory) {
  std::string mcu = subcats("mcu")[0];
  std::string tool = subcats("tool")[0];
  std::string cap = subcats("capacitor")[0];
  put_raw(mcu, {item("M1", 1), item("M2", 2)});
  put_raw(tool, {item("T1", 0)});
  put_raw(cap, {item("C1", 9), item("", "abc"), item("C3", 10), item("C4", 9)});
  Json low = low_stock(store_, 10);
  ASSERT_EQ(low.size(), 4u) << low.dump();
  // Sorted by quantity; equal quantities keep their walk order (capacitor
  // first).
  EXPECT_EQ(low[0], (Json{{"subcat", cap},
                          {"name", "(未命名)"},
                          {"qty", 0},
                          {"owner", "capacitor"},
                          {"threshold", 10}}));
  EXPECT_EQ(
      low[1],
      (Json{{"subcat", mcu}, {"name", "M1"}, {"qty", 1}, {"owner", "mcu"}, {"threshold", 2}}));
  EXPECT_EQ(low[2]["name"], "C1");
  EXPECT_EQ(low[3]["name"], "C4");
}

TEST_F(StatsTest, CacheIsReusedUntilAnyWorkbookChanges) {
  std::string cap = subcats("capacitor")[0];
  put(cap, {item("A1", 1)});
  auto first = cached_stats_rows(store_);
  EXPECT_EQ(cached_stats_rows(store_), first) << "unchanged tree must not be read again";

  put(cap, {item("A1", 1), item("A2", 2)});
  auto after_save = cached_stats_rows(store_);
  ASSERT_EQ(after_save->size(), 1u);
  EXPECT_EQ(after_save->front().second.size(), 2u);
  EXPECT_EQ(first->front().second.size(), 1u) << "an older entry must stay as it was";

  // History outside the category folders changes no figure: an undo
  // snapshot leaves the cache as it is; a stray workbook in a category folder
  // (and the unclassified one) does not.
  fs::create_directories(store_.data_dir() / "撤回日志");
  fs::copy_file(store_.subcat_path(cap), store_.data_dir() / "撤回日志" / "S.XLSX");
  EXPECT_EQ(cached_stats_rows(store_), after_save);
  fs::copy_file(store_.subcat_path(cap), store_.subcat_path(cap).parent_path() / "S.XLSX");
  EXPECT_NE(cached_stats_rows(store_), after_save);
  auto with_stray = cached_stats_rows(store_);
  unclassified::add(store_.data_dir(), {Json{{"name", "X"}}});
  EXPECT_NE(cached_stats_rows(store_), with_stray);

  // Saving the same content again must be seen even within one clock tick.
  auto before = cached_stats_rows(store_);
  put(cap, {item("A1", 1), item("A9", 2)});
  auto again = cached_stats_rows(store_);
  EXPECT_EQ(again->front().second[1][0], "A9");
  EXPECT_NE(again, before);
}

// A rebuild reads only the workbooks that changed: the other tables' rows are
// the very rows of the previous entry, and every summary follows the change,
// whether a table was rewritten, added or removed.
TEST_F(StatsTest, RebuildKeepsTheRowsOfUnchangedWorkbooks) {
  std::string cap = subcats("capacitor")[0];
  std::string res = subcats("resistor")[0];
  std::string mcu = subcats("mcu")[0];
  put(cap, {item("C1", 5)});
  put(res, {item("R1", 50)});
  auto first = cached_stats_rows(store_);
  ASSERT_EQ(first->size(), 2u);
  auto rows_of = [](const RowsByLabel& all, const std::string& label) {
    for (const auto& [l, rows] : all) {
      if (l == label) return &rows;
    }
    return static_cast<const RowStore*>(nullptr);
  };

  put(cap, {item("C1", 5), item("C2", 3)});
  auto changed = cached_stats_rows(store_);
  EXPECT_EQ(rows_of(*changed, res), rows_of(*first, res)) << "an unchanged table was read again";
  ASSERT_NE(rows_of(*changed, cap), nullptr);
  EXPECT_EQ(rows_of(*changed, cap)->size(), 2u);
  EXPECT_EQ(global_stats(store_)["total_qty"], 58);
  EXPECT_EQ(search_items(store_, "c2")["total"], 1);
  EXPECT_EQ(low_stock(store_).size(), 2u);

  put(mcu, {item("M1", 1)});
  auto added = cached_stats_rows(store_);
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ(rows_of(*added, cap), rows_of(*changed, cap));
  EXPECT_EQ(low_stock(store_).size(), 3u);

  put(cap, {});  // the store removes an emptied table's workbook
  auto removed = cached_stats_rows(store_);
  EXPECT_EQ(rows_of(*removed, cap), nullptr);
  EXPECT_EQ(rows_of(*removed, res), rows_of(*first, res));
  EXPECT_EQ(global_stats(store_)["total_qty"], 51);
  EXPECT_EQ(search_items(store_, "c1")["total"], 0);
}

// The cache holds each table's rows compactly: what every reader answers of
// a cell must be what the workbook's rows, read directly, show, for each
// kind of cell a hand edit can leave; and what a reader keeps (a table shared
// by a newer entry, the matcher's index) must still read after the entry it
// came from is gone.
TEST_F(StatsTest, CellsOfEveryKindReadThroughTheCacheAsFromTheWorkbook) {
  const std::string cap = subcats("capacitor")[0];
  const std::string res = subcats("resistor")[0];
  put_raw(cap, {Row{12345, true, "0603", "0", "柜 A-1", "", 2.5, "", ""},
                Row{"Ωmega µF", false, nullptr, -3, 0, "", "x", "", ""},
                Row{"Big", 1.5, "SOT-23", 2.5, "", "", 1e20, "", ""},
                Row{"", "TDK", "", "7", "B", "", "", "", ""}});
  put(res, {item("R1", 4)});
  const std::vector<Row> direct = read_item_rows(store_.subcat_path(cap));
  ASSERT_EQ(direct.size(), 4u);
  auto shown = [&](size_t r, size_t c) { return shown_text(direct[r][c]); };
  auto or_default = [&](size_t r, size_t c, const Json& fallback) {
    return shown(r, c).empty() ? fallback : direct[r][c];
  };

  // Search by the table's label: every row, each cell as text.
  const Json found = search_items(store_, cap);
  ASSERT_EQ(found["items"].size(), direct.size());
  for (size_t r = 0; r < direct.size(); ++r) {
    const Json& hit = found["items"][r];
    EXPECT_EQ(hit["row"], r);
    EXPECT_EQ(hit["name"], shown(r, col::NAME));
    EXPECT_EQ(hit["brand"], shown(r, col::BRAND));
    EXPECT_EQ(hit["package"], shown(r, col::PACKAGE));
    EXPECT_EQ(hit["qty"], shown(r, col::QTY));
    EXPECT_EQ(hit["location"], shown(r, col::LOCATION));
    EXPECT_EQ(hit["spec"], shown(r, col::SPEC));
  }
  // A number cell is found by its text, lower-cased like any other.
  EXPECT_EQ(rows_found(shown(2, col::SPEC)), (std::vector<size_t>{2}));
  EXPECT_EQ(rows_found("ωMEGA"), (std::vector<size_t>{1}));

  // Recent items carry the cells themselves: numbers stay numbers.
  size_t previews = 0;
  for (const Json& p : recent_items(store_, 10)) {
    if (p["subcat"] != cap) continue;
    const size_t r = p["row"].get<size_t>();
    ++previews;
    for (auto [key, c, fallback] :
         {std::tuple{"name", col::NAME, Json("(未命名)")},
          std::tuple{"brand", col::BRAND, Json("")}, std::tuple{"qty", col::QTY, Json(0)},
          std::tuple{"location", col::LOCATION, Json("")}}) {
      const Json want = or_default(r, c, fallback);
      EXPECT_EQ(p[key], want) << key << " of row " << r;
      EXPECT_EQ(p[key].type(), want.type()) << key << " of row " << r;
    }
  }
  EXPECT_EQ(previews, direct.size());

  // Low stock and the total by the quantity rule.
  long long total = 4;  // R1
  std::vector<std::pair<long long, Json>> low;
  for (size_t r = 0; r < direct.size(); ++r) {
    const long long qty = quantity::parse_qty(direct[r][col::QTY]);
    total += qty;
    if (qty < 10) low.emplace_back(qty, or_default(r, col::NAME, "(未命名)"));
  }
  std::stable_sort(low.begin(), low.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<long long, Json>> answered;
  for (const Json& e : low_stock(store_, 10)) {
    if (e["subcat"] == cap) answered.emplace_back(e["qty"].get<long long>(), e["name"]);
  }
  EXPECT_EQ(answered, low);
  EXPECT_EQ(global_stats(store_)["total_qty"], total);

  // The brand list names a brand cell by its own rule (jsonl's text).
  std::set<std::string> brands_listed, brands_wanted;
  const Json listed = brands::aggregate(store_);
  for (const Json& b : listed["brands"]) {
    brands_listed.insert(b["brand"].get<std::string>());
    for (const Json& a : b["aliases"]) brands_listed.insert(a.get<std::string>());
  }
  for (const Row& row : direct) {
    if (!shown_text(row[col::BRAND]).empty()) {
      brands_wanted.insert(text::trim(jsonl::text_of(row[col::BRAND])));
    }
  }
  EXPECT_EQ(brands_listed, brands_wanted);
  brands::invalidate(store_.data_dir());  // its scan would keep these rows alive

  // A table kept by a newer entry, and the matcher's index of an older one,
  // still read after the entry they came from is replaced.
  // (A bare number names no part without its kind: the matcher is asked by
  // the row whose name is a word and whose spec is a number cell.)
  const Json match_item = Json::array({Json{{"name", shown(2, col::NAME)}}});
  std::shared_ptr<const MatchIndex> old_index = cached_match_index(store_);
  const Json matched = match_items(match_item, *old_index);
  ASSERT_EQ(matched[0]["candidates"].size(), 1u);
  put(res, {item("R1", 4), item("R2", 5)});
  EXPECT_EQ(search_items(store_, cap), found);
  put_raw(cap, {item("Other", 1)});
  EXPECT_EQ(search_items(store_, cap)["total"], 1);
  EXPECT_EQ(match_items(match_item, *old_index), matched);
  EXPECT_EQ(matched[0]["candidates"][0]["name"], shown(2, col::NAME));
  EXPECT_EQ(matched[0]["candidates"][0]["spec"], shown(2, col::SPEC));
}

// Search goes through each table's rows as one text: a row matches once
// however often the query is in it, and a match running from one row into
// the next is none.
TEST_F(StatsTest, SearchMatchesEachRowOnceAndNeverAcrossRows) {
  std::string cap = subcats("capacitor")[0];
  put(cap, {Row{"AA aa", "", "0603", 1, "", "", "", "", "end"},
            Row{"start", "", "0402", 2, "", "", "", "", ""},
            Row{"xaa", "", "0603", 3, "", "", "", "", ""}});
  struct Case {
    std::string query;
    std::vector<size_t> rows;
  };
  const Case cases[] = {
      {"aa", {0, 2}},   {"end", {0}}, {"end\nstart", {}}, {"0603", {0, 2}},
      {" START ", {1}}, {"xaa", {2}}, {"zz", {}},         {"a  0603", {0, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_found(c.query), c.rows) << c.query;
}

// People search for a value as they would write it, which is seldom as the
// stock spells it: the value is read from the query and compared with each
// row's value, in the row's own category; a package word narrows it further.
TEST_F(StatsTest, SearchFindsValuesAsTheyAreTyped) {
  const std::string res = subcats("resistor")[0];
  const std::string cap = subcats("capacitor")[0];
  const std::string ind = subcats("inductor")[0];
  auto row = [](const char* name, const char* package, const char* spec = "") {
    return Row{name, "", package, 10, "", "", spec, "", ""};
  };
  put(res, {row("10K", "0603", "1%"), row("10kΩ", "0805"), row("4.7K", "0603"),
            row("4K7", "1206", "5%"), row("100K", "0603"), row("1M", "0603")});
  put(cap, {row("100nF", "0603"), row("0.1uF", "0805", "50V X7R"), row("10uF", "0603"),
            row("4.7nF", "0402")});
  put(ind, {row("2.2uH", "CD54"), row("4.7nH", "0402")});
  auto found = [&](const std::string& query) {
    Json answer = search_items(store_, query);
    std::vector<std::string> out;
    for (const Json& hit : answer["items"]) {
      out.push_back(hit["subcat"].get<std::string>() + "#" + std::to_string(hit["row"].get<int>()));
    }
    EXPECT_EQ(answer["total"], out.size()) << query;
    return out;
  };
  const std::string R = res + "#", C = cap + "#", L = ind + "#";
  struct Case {
    std::string query;
    std::vector<std::string> hits;  // text matches first, then value matches
  };
  const Case cases[] = {
      {"4k7", {R + "3", R + "2"}}, {"4.7kΩ", {R + "2", R + "3"}},
      {"10kΩ 0603", {R + "0"}},    {"10K 0805", {R + "1"}},
      {"10k", {R + "0", R + "1"}}, {"1M", {R + "5"}},
      {"1000k", {R + "5"}},        {"0.1uF", {C + "1", C + "0"}},
      {"0.1µF 0603", {C + "0"}},   {"100nF 0805", {C + "1"}},
      {"100nF X7R", {C + "1"}},    {"2u2", {L + "0"}},
      {"4n7", {C + "3", L + "1"}}, {"4n7 0402", {C + "3", L + "1"}},
      {"10kΩ 1206", {}},           {"47k", {}},
      {"100", {C + "0", R + "4"}},  // a bare number is text only, in table order
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.query), c.hits) << c.query;
}

// Rows are lowered cell by cell, ASCII without ICU: a query lowered whole
// must still find text in any script, and across the cells of one row.
TEST_F(StatsTest, SearchIgnoresCaseInEveryScriptAndAcrossCells) {
  std::string cap = subcats("capacitor")[0];
  put(cap, {Row{"STM32F103", "", "LQFP48", 1, "", "", "", "", ""},
            Row{"电阻ABC", "", "0603", 2, "", "", "", "", ""},
            Row{"ΟΔΟΣ", "ΣΊΣΥΦΟΣ", "0402", 3, "", "", "", "", ""},
            Row{"ＳＴＭ８", "İSTANBUL", "0805", 4, "", "", "", "", ""}});
  struct Case {
    std::string query;
    std::vector<size_t> rows;
  };
  const Case cases[] = {
      {"stm32f1", {0}},      {"Lqfp48", {0}},   {"阻abc", {1}},    {"ΟΔΟΣ ΣΊΣΥ", {2}},
      {"οδος σίσυφος", {2}}, {"ｓｔｍ８", {3}}, {"İstanbul", {3}}, {"stm", {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_found(c.query), c.rows) << c.query;
}

TEST_F(StatsTest, UnreadableWorkbookFailsTheLookup) {
  std::string cap = subcats("capacitor")[0];
  fs::path path = store_.subcat_path(cap);
  fs::create_directories(path.parent_path());
  test::spit(path, "not a zip");
  EXPECT_THROW(global_stats(store_), Error);
  fs::remove(path);
  EXPECT_EQ(global_stats(store_)["items"], 0);
}

TEST_F(StatsTest, ConcurrentReadersSeeWholeStatesWhileAWriterSaves) {
  std::string cap = subcats("capacitor")[0];
  put(cap, {item("A", 1)});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        Json stats = global_stats(store_);
        // Every saved state has n rows of quantity 1 each.
        if (stats["items"] != stats["total_qty"]) ++bad;
      }
    });
  }
  for (int n = 2; n <= 12; ++n) put(cap, std::vector<Row>(n, item("A", 1)));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(global_stats(store_)["items"], 12);
}

}  // namespace
}  // namespace qb::warehouse
