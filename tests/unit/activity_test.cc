/*
 * Tests the activity log: how a change of rows becomes an entry, how that entry looks on disk, and
 * how entries are read back. Each test gets a fresh folder, so the log starts out absent unless
 * the test writes it with spit. Some tests go through record and then load, while others write raw
 * log text to check how load treats limits and damaged lines. Rows are built by item, which varies
 * just the quantity and the name.
 */
#include "warehouse/journal/activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "support/test_support.h"

namespace qb::warehouse {
namespace {

namespace fs = std::filesystem;

using test::has_shape;
using test::slurp;
using test::spit;

// The quantity is the fourth of nine cells, the column compute_qty_delta reads by default. It is a
// Json so that tests can pass numbers, text or null.
Row item(Json qty, std::string name = "R") {
  return {name, "", "0603", std::move(qty), "", "", "", "", ""};
}

class ActivityTest : public test::TempDirTest {};

struct RecordCase {
  const char* what;
  std::vector<Row> before;
  std::vector<Row> after;
  const char* action;
  long long qty_delta;
};

// The action depends on the row counts alone: from none, to none, more, fewer or the same. The
// delta is the sum after minus the sum before, so 10 + 3 becoming 4 + 3 gives -6 although the
// count stays at two.
TEST_F(ActivityTest, RecordPicksActionByRowCountsAndSumsQuantities) {
  // Expected words and deltas come from the rule table and its examples.
  const std::vector<RecordCase> cases = {
      {"stocked from empty", {}, {item("1"), item("2"), item("3")}, "存入", 6},
      {"emptied", {item("5"), item("7")}, {}, "清空", -12},
      {"one quantity 10 -> 4", {item("10"), item("3")}, {item("4"), item("3")}, "修改", -6},
      {"row added", {item("1")}, {item("1"), item("9")}, "新增", 9},
      {"row removed", {item("1"), item("9")}, {item("1")}, "删除", -9},
      {"nothing before or after", {}, {}, "修改", 0},
      {"withdraw emptying a row keeps the count", {item("4")}, {item("0")}, "修改", -4},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    Json e = activity::record(dir(), "贴片电阻", c.before, c.after, "电阻/贴片电阻.xlsx");
    EXPECT_EQ(e["action"], c.action);
    EXPECT_EQ(e["old"], c.before.size());
    EXPECT_EQ(e["new"], c.after.size());
    EXPECT_EQ(e["qty_delta"], c.qty_delta);
    EXPECT_EQ(e["subcat"], "贴片电阻");
    EXPECT_EQ(e["path"], "电阻/贴片电阻.xlsx");
    // All cases write to the same log, so finding this entry first also shows that a new one is
    // added after the earlier ones.
    std::vector<Json> newest = activity::load(dir(), 1);
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0], e);
  }
}

TEST_F(ActivityTest, EntryIsOneUnescapedLineWithKeysInOrder) {
  Json e = activity::record(dir(), "贴片电阻", {}, {item("2")});
  std::string content = slurp(activity::log_path(dir()));
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  // The first newline is also the last byte, so the entry takes up exactly one line.
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  EXPECT_NE(content.find("\"subcat\":\"贴片电阻\""), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // Comparing the vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "subcat", "action", "old", "new", "qty_delta",
                                            "path"}));
  EXPECT_TRUE(has_shape(e["time"], "####-##-## ##:##:##")) << e["time"];
  EXPECT_EQ(e["path"], "");
}

// Fractions are cut off, numeric text is parsed even with an exponent or surrounding spaces, and
// whatever gives no finite number counts as 0.
TEST_F(ActivityTest, QuantityCellsReadAsTruncatedDecimals) {
  struct Case {
    Row row;
    long long qty;
  };
  const std::vector<Case> cases = {
      {item(12.9), 12},       {item("abc"), 0},    {item(""), 0},    {item(nullptr), 0},
      {item(-5), -5},         {item("1e3"), 1000}, {item(" 7 "), 7}, {item("inf"), 0},
      {{"R", "", "0603"}, 0},  // too short to have a quantity cell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json(Json(c.row)));
    EXPECT_EQ(activity::compute_qty_delta({}, {c.row}), c.qty);
    // Swapping the two sides must flip the sign: 12.9 counts as 12 when added and -12 when
    // removed.
    EXPECT_EQ(activity::compute_qty_delta({c.row}, {}), -c.qty);
  }
  // The third argument is the zero-based quantity column, here the second cell of a two-cell row.
  EXPECT_EQ(activity::compute_qty_delta({}, {{"a", "7"}}, 1), 7);
}

TEST_F(ActivityTest, LoadReturnsNewestFirstUpToTheLimit) {
  std::string content;
  for (int i = 0; i < 80; ++i) {
    // The entries s0 to s79 are written oldest first. The default limit of 50 therefore returns
    // s79 down to s30, and a limit above 80 returns them all.
    content += dump_json(Json{{"time", "t"}, {"subcat", "s" + std::to_string(i)}}) + "\n";
  }
  spit(activity::log_path(dir()), content);
  std::vector<Json> got = activity::load(dir());
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front()["subcat"], "s79");
  EXPECT_EQ(got.back()["subcat"], "s30");
  EXPECT_EQ(activity::load(dir(), 200).size(), 80u);
}

TEST_F(ActivityTest, LoadSkipsDamagedAndBlankLines) {
  // Besides broken and blank lines this holds [1,2], which is valid JSON but not an object, and a
  // last line cut off in mid-string. The two whole objects remain, newest first.
  spit(activity::log_path(dir()),
       "{\"subcat\":\"a\"}\n{not json\n\n   \n[1,2]\n{\"subcat\":\"b\"}\n{\"subcat\":\"c");
  std::vector<Json> got = activity::load(dir());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["subcat"], "b");
  EXPECT_EQ(got[1]["subcat"], "a");
}

TEST_F(ActivityTest, LoadWithoutFileIsEmpty) { EXPECT_TRUE(activity::load(dir()).empty()); }

TEST_F(ActivityTest, AppendAfterTruncatedLineKeepsNewEntryReadable) {
  // A write cut short by a full disk leaves a line without its newline; the
  // next entry must not be glued onto it.
  spit(activity::log_path(dir()), "{\"subcat\":\"a\"}\n{\"subcat\":\"bro");
  // The new entry has to start on a line of its own. The broken line is then skipped by itself,
  // which leaves the new entry and "a".
  activity::record(dir(), "贴片电阻", {}, {});
  std::vector<Json> got = activity::load(dir());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["subcat"], "贴片电阻");
}

TEST_F(ActivityTest, RecordFailsWhenDataDirIsMissing) {
  // The missing folder is not created on the way; the caller gets an Error instead of an entry
  // lost in silence.
  EXPECT_THROW(activity::record(dir() / "missing", "贴片电阻", {}, {}), Error);
}

}  // namespace
}  // namespace qb::warehouse
