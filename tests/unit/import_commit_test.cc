// The import commit: reviewed items merged into their subcategories or added
// to the unclassified table, with the details of the ledger record it writes.

#include "warehouse/stock/import_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/test_support.h"
#include "warehouse/intake/rules.h"
#include "warehouse/journal/activity.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse::stock {
namespace {

using intake::ParsedItem;

ParsedItem item(std::string name, std::string qty, std::optional<std::string> cat_key,
                std::string subcat, std::string brand = "", std::string package = "",
                std::string spec = "") {
  ParsedItem it;
  it.name = std::move(name);
  it.qty = std::move(qty);
  it.cat_key = std::move(cat_key);
  it.subcat = std::move(subcat);
  it.brand = std::move(brand);
  it.package = std::move(package);
  it.spec = std::move(spec);
  return it;
}

class ImportCommitTest : public test::TempDirTest {
 protected:
  fs::path data() const { return dir() / "data"; }
  std::vector<Row> rows(const std::string& label) { return ExcelStore(data()).load(label).rows; }
  // The answer's counts and the details of the ledger record it wrote.
  Json commit(const std::vector<ParsedItem>& items) {
    ExcelStore store(data());
    ImportOutcome out =
        commit_import(Target{store, [](const fs::path& p) { return p.string(); }}, items);
    Json details;
    for (const Json& record : ledger::load(data())) {
      if (record["record_id"] == out.record_id) details = record["details"];
    }
    EXPECT_EQ(out.total, items.size());
    return Json{{"result", out.result}, {"details", details}};
  }
};

TEST_F(ImportCommitTest, DetailsTellEachItemsQuantityBeforeAndAfterItsMergedRow) {
  const std::string label = "贴片电容(MLCC)";
  ExcelStore(data()).save(label, header_labels(),
                          {{"10uF", "三星", "0603", "200", "A1", label, "16V", "", "旧"},
                           {"1uF", nullptr, "0402", "7", "A2", label, nullptr, "", ""}});
  Json out = commit({item("10uF", "100", "capacitor", label, "三星", "0603", "16V"),
                     item("10uF", "50", "capacitor", label, "三星", "0603", "16V"),
                     item("1uF", "3", "capacitor", label, "", "0402", "")});

  // 200 + 100 + 50; an old row with empty brand and spec cells meets an item
  // with empty brand and spec.
  EXPECT_EQ(
      rows(label),
      (std::vector<Row>{{"10uF", "三星", "0603", "350", "A1", label, "16V", nullptr, "旧"},
                        {"1uF", nullptr, "0402", "10", "A2", label, nullptr, nullptr, nullptr}}));
  EXPECT_EQ(out["result"], (Json{{label, 3}}));
  auto line = [&](const char* name, long long delta, long long before, long long after) {
    return Json{{"subcat", label},
                {"name", name},
                {"delta", delta},
                {"quantity_before", before},
                {"quantity_after", after}};
  };
  EXPECT_EQ(out["details"], Json::array({line("10uF", 100, 200, 300), line("10uF", 50, 300, 350),
                                         line("1uF", 3, 7, 10)}));

  // One activity entry and one undo snapshot for the group.
  auto logs = activity::load(data());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["subcat"], label);
  EXPECT_EQ(logs[0]["old"], 2);
  EXPECT_EQ(logs[0]["new"], 2);
  EXPECT_EQ(logs[0]["path"], ExcelStore(data()).subcat_path(label).string());
  auto undos = undo::list_recent(data());
  ASSERT_EQ(undos.size(), 1u);
  EXPECT_EQ(undos[0]["action"], "批量导入");
  EXPECT_EQ(undos[0]["n"], 2);
}

TEST_F(ImportCommitTest, GroupsFollowFirstAppearanceAndShareWorkbooksByLabel) {
  const std::string tss = "半导体放电管(TSS)";  // listed under diode and transistor
  Json out = commit({item("P0080", "5", "diode", tss), item("?", "2", std::nullopt, ""),
                     item("P0080", "4", "transistor", tss), item("??", "", std::nullopt, "x"),
                     item("P0300", "1", "diode", tss)});

  // The second group merges into what the first saved.
  auto stored = [&](const char* name, const char* qty) {
    return Row{name, nullptr, nullptr, qty, nullptr, tss, nullptr, nullptr, nullptr};
  };
  EXPECT_EQ(rows(tss), (std::vector<Row>{stored("P0080", "9"), stored("P0300", "1")}));
  EXPECT_EQ(out["result"], (Json{{tss, 3}, {"未分类", 2}}));
  std::vector<std::string> order;
  for (const Json& d : out["details"]) {
    order.push_back(d["name"].get<std::string>() + "@" + d["quantity_before"].dump() + "->" +
                    d["quantity_after"].dump());
  }
  // Group order: (diode, TSS), (null, ""), (transistor, TSS), (null, "x").
  EXPECT_EQ(order, (std::vector<std::string>{"P0080@0->5", "P0300@0->1", "?@0->2", "P0080@5->9",
                                             "??@0->0"}));
  for (const Json& d : out["details"]) {
    if (d["name"] == "?" || d["name"] == "??") {
      EXPECT_EQ(d["subcat"], "未分类");
    }
  }

  // Unclassified items as sent, in two appends, with no activity entry.
  auto uncat = unclassified::load(data()).rows;
  ASSERT_EQ(uncat.size(), 2u);
  EXPECT_EQ(uncat[0][3], "2");
  EXPECT_EQ(uncat[1][0], "??");
  EXPECT_EQ(activity::load(data()).size(), 2u);
  std::vector<std::string> actions;
  for (const Json& u : undo::list_recent(data())) actions.push_back(u["action"]);
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"批量导入", "批量导入", "批量导入(未分类)",
                                               "批量导入(未分类)"}));
}

TEST_F(ImportCommitTest, AnUnknownSubcategoryAnywhereWritesNothing) {
  for (const std::string& bad : {std::string(""), std::string("不存在的子分类")}) {
    std::vector<ParsedItem> items = {item("10uF", "5", "capacitor", "贴片电容(MLCC)"),
                                     item("?", "1", std::nullopt, ""),
                                     item("X", "1", "capacitor", bad)};
    try {
      commit(items);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput);
      EXPECT_EQ(std::string(e.what()), "子分类不存在: " + bad);
    }
    // The store made the data directory; nothing was written into it.
    EXPECT_TRUE(fs::is_empty(data())) << bad;
  }
}

// Items read offline by the rules, committed as the import page sends them.
TEST_F(ImportCommitTest, TakesItemsTheRulesRead) {
  intake::RuleParser p;
  auto items = p.parse_text("100 0603 10kΩ 1% 厚声\n50 0603 10kΩ 1% 厚声");
  ASSERT_EQ(items.size(), 2u);
  Json result = commit(items);
  // Both lines have the same four keys, so they end up as one row of 150.
  EXPECT_EQ(result["result"]["贴片电阻"], 2);
  ASSERT_EQ(result["details"].size(), 2u);
  EXPECT_EQ(result["details"][1]["quantity_after"], 150);
  auto table = ExcelStore(data()).load("贴片电阻");
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0][0], "10kΩ");
  const Json& qty = table.rows[0][3];
  EXPECT_TRUE(qty == "150" || qty == 150) << qty;
}

}  // namespace
}  // namespace qb::warehouse::stock
