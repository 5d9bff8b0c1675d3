#include "warehouse/store/unclassified.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "support/test_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/stock/inventory_edit.h"
#include "warehouse/store/config.h"

namespace qb::warehouse {
namespace {

namespace uc = unclassified;

class UnclassifiedTest : public test::TempDirTest {
 protected:
  fs::path data() const { return dir(); }
  fs::path folder() const { return dir() / "未分类"; }

  // Five items named u0..u4 with quantities 1..5.
  void add_five() {
    std::vector<Json> items;
    for (int i = 0; i < 5; ++i) {
      items.push_back({{"name", "u" + std::to_string(i)},
                       {"brand", "TI"},
                       {"package", "SOP-8"},
                       {"qty", std::to_string(i + 1)},
                       {"spec", "spec" + std::to_string(i)},
                       {"raw", "raw line " + std::to_string(i)}});
    }
    ASSERT_EQ(uc::add(data(), items), 5u);
  }

  std::vector<std::string> names(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.at(0).get<std::string>());
    return out;
  }
};

TEST_F(UnclassifiedTest, AddWritesTheTenColumnLayout) {
  EXPECT_EQ(uc::uncat_path(data()), dir() / "未分类" / "未分类.xlsx");
  EXPECT_EQ(uc::add(data(), {}), 0u);
  EXPECT_FALSE(fs::exists(folder()));  // an empty add touches nothing

  const std::vector<Json> items = {
      {{"name", "NE555"},
       {"brand", "TI"},
       {"package", "DIP-8"},
       {"spec", "timer"},
       {"raw", "NE555 TI DIP-8"},
       {"location", "ignored"},
       {"note", "ignored"}},
      {{"name", "LM358"}, {"qty", ""}},
      {{"name", "X"}, {"qty", "  3 pcs "}, {"brand", nullptr}},
  };
  EXPECT_EQ(uc::add(data(), items), 3u);

  Table t = uc::load(data());
  EXPECT_EQ(t.headers,
            (std::vector<std::string>{"名称/型号", "品牌", "封装", "数量", "库位", "子分类",
                                      "规格参数", "数据手册链接", "备注", "来源描述"}));
  ASSERT_EQ(t.rows.size(), 3u);
  for (const Row& r : t.rows) EXPECT_EQ(r.size(), 10u);
  const Row& first = t.rows[0];
  EXPECT_EQ(first[0], "NE555");
  EXPECT_EQ(first[1], "TI");
  EXPECT_EQ(first[2], "DIP-8");
  EXPECT_EQ(first[3], "10");  // no qty key
  EXPECT_EQ(first[6], "timer");
  EXPECT_EQ(first[9], "NE555 TI DIP-8");
  for (size_t c : {4u, 5u, 7u, 8u}) EXPECT_TRUE(first[c].is_null()) << c;
  EXPECT_TRUE(t.rows[1][3].is_null());  // qty "" stays an empty cell
  EXPECT_EQ(t.rows[2][3], "  3 pcs ");  // not cleaned, not trimmed
  EXPECT_TRUE(t.rows[2][1].is_null());
  EXPECT_EQ(uc::count(data()), 3u);

  // A further add appends behind the existing rows.
  uc::add(data(), {{{"name", "Z"}}});
  EXPECT_EQ(names(uc::load(data()).rows), (std::vector<std::string>{"NE555", "LM358", "X", "Z"}));

  EXPECT_THROW(uc::add(data(), {Json("not an object")}), Error);
  EXPECT_EQ(uc::count(data()), 4u);
}

TEST_F(UnclassifiedTest, RemoveSplitsByPositionAndLastRemovalDeletesFolder) {
  add_five();
  uc::Removed r = uc::remove(data(), {1, "3", 99, -1});
  EXPECT_EQ(names(r.removed), (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(names(r.remaining), (std::vector<std::string>{"u0", "u2", "u4"}));
  EXPECT_EQ(names(uc::load(data()).rows), names(r.remaining));

  r = uc::remove(data(), {});
  EXPECT_TRUE(r.removed.empty());
  EXPECT_EQ(uc::count(data()), 3u);

  r = uc::remove(data(), {0, 1, 2});
  EXPECT_EQ(r.removed.size(), 3u);
  EXPECT_FALSE(fs::exists(uc::uncat_path(data())));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(uc::count(data()), 0u);
}

TEST_F(UnclassifiedTest, PositionThatIsNoWholeNumberFailsBeforeWriting) {
  add_five();
  const std::string before = test::slurp(uc::uncat_path(data()));
  for (const Json& bad :
       {Json("a"), Json(1.5), Json(nullptr), Json(true), Json("1.0"), Json::array({1})}) {
    EXPECT_THROW(uc::remove(data(), {0, bad}), Error) << bad.dump();
    EXPECT_THROW(move_unclassified_rows(data(), {0, bad}, "capacitor", "钽电容"), Error)
        << bad.dump();
  }
  EXPECT_EQ(test::slurp(uc::uncat_path(data())), before);
}

TEST_F(UnclassifiedTest, SaveWithNoRowsLeavesAForeignFolderAlone) {
  add_five();
  test::spit(folder() / "mine.txt", "user file");
  uc::save_all(data(), {"a", "b"}, {});
  EXPECT_FALSE(fs::exists(uc::uncat_path(data())));
  EXPECT_TRUE(fs::exists(folder() / "mine.txt"));

  // Rows shorter than the headers are padded, longer ones cut.
  uc::save_all(data(), {"h1", "h2", "h3"}, {Row{"a"}, Row{"b", "c", "d", "e"}});
  std::vector<Row> rows = uc::load(data()).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (Row{"b", "c", "d"}));
}

TEST_F(UnclassifiedTest, AssignMovesRowsInOrderBehindTheTargetRows) {
  ExcelStore store(data());
  const std::string label = "钽电容";
  const std::vector<std::string> labels = header_labels();
  store.save(label, labels, {Row{"T-old", "", "", "7"}});
  add_five();

  EXPECT_EQ(move_unclassified_rows(data(), {2, 0}, "capacitor", label), 2u);

  std::vector<Row> target = store.load(label).rows;
  ASSERT_EQ(names(target), (std::vector<std::string>{"T-old", "u0", "u2"}));
  const Row& moved = target[1];
  EXPECT_EQ(moved[1], "TI");
  EXPECT_EQ(moved[2], "SOP-8");
  EXPECT_EQ(moved[3], "1");
  EXPECT_EQ(moved[5], label);
  EXPECT_EQ(moved[6], "spec0");
  EXPECT_EQ(moved.size(), 9u);  // the source description stayed behind
  EXPECT_EQ(target[2][3], "3");

  // The remaining rows now stand at positions 0, 1, 2.
  EXPECT_EQ(names(uc::load(data()).rows), (std::vector<std::string>{"u1", "u3", "u4"}));

  std::vector<Json> log = activity::load(data());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["subcat"], label);
  EXPECT_EQ(log[0]["old"], 1);
  EXPECT_EQ(log[0]["new"], 3);
  EXPECT_EQ(log[0]["qty_delta"], 4);  // 1 + 3 moved in
  EXPECT_EQ(log[0]["path"], store.subcat_path(label).string());

  // Nothing matched: nothing moves and nothing is logged.
  EXPECT_EQ(move_unclassified_rows(data(), {42}, "capacitor", label), 0u);
  EXPECT_EQ(activity::load(data()).size(), 1u);
}

TEST_F(UnclassifiedTest, AssignedItemWithoutQuantityLeavesBothStoresButCounts) {
  uc::add(data(), {{{"name", "empty-qty"}, {"qty", ""}}, {{"name", "keep"}, {"qty", "2"}}});
  ExcelStore store(data());
  EXPECT_EQ(move_unclassified_rows(data(), {0}, "capacitor", "钽电容"), 1u);
  EXPECT_EQ(names(uc::load(data()).rows), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(store.count("钽电容"), 0u);
  EXPECT_FALSE(fs::exists(store.subcat_path("钽电容")));
}

TEST_F(UnclassifiedTest, FailedAssignLosesNoRow) {
  add_five();
  const std::string before = test::slurp(uc::uncat_path(data()));

  // Unknown target label: refused before anything changes.
  EXPECT_THROW(move_unclassified_rows(data(), {0}, "capacitor", "没有这个子分类"), Error);
  EXPECT_EQ(test::slurp(uc::uncat_path(data())), before);

  // The target cannot be written (a file stands where its category folder
  // belongs): the rows stay in the unclassified workbook.
  ExcelStore store(data());
  const fs::path category_folder = store.owner_dir("capacitor");
  test::spit(category_folder, "not a folder");
  EXPECT_THROW(move_unclassified_rows(data(), {0, 1}, "capacitor", "钽电容"), Error);
  EXPECT_EQ(test::slurp(uc::uncat_path(data())), before);
  EXPECT_TRUE(activity::load(data()).empty());
}

// A workbook holding a cell longer than our writer accepts, as another
// program may leave it: the remaining rows can then not be written back.
void write_unwritable_uncat(const fs::path& path) {
  const std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称/型号</t></is></c></row>)"
      R"(<row r="2"><c r="A2" t="inlineStr"><is><t>movable</t></is></c>)"
      R"(<c r="D2" t="inlineStr"><is><t>5</t></is></c></row>)"
      R"(<row r="3"><c r="A3" t="inlineStr"><is><t>)" +
      std::string(40000, 'x') + R"(</t></is></c></row></sheetData></worksheet>)";
  test::write_minimal_workbook(path, "未分类", sheet);
}

TEST_F(UnclassifiedTest, AssignPutsTargetBackWhenSourceCannotBeRewritten) {
  ExcelStore store(data());
  const std::string label = "钽电容";
  write_unwritable_uncat(uc::uncat_path(data()));
  const std::string before = test::slurp(uc::uncat_path(data()));

  // Target without a workbook: it must not exist afterwards.
  EXPECT_THROW(move_unclassified_rows(data(), {0}, "capacitor", label), Error);
  EXPECT_FALSE(fs::exists(store.subcat_path(label)));
  EXPECT_FALSE(fs::exists(store.owner_dir("capacitor")));
  EXPECT_EQ(test::slurp(uc::uncat_path(data())), before);

  // Target with rows: its file comes back byte for byte.
  store.save(label, header_labels(), {Row{"T-old", "", "", "7"}});
  const std::string target_before = test::slurp(store.subcat_path(label));
  EXPECT_THROW(move_unclassified_rows(data(), {0}, "capacitor", label), Error);
  EXPECT_EQ(test::slurp(store.subcat_path(label)), target_before);
  EXPECT_EQ(test::slurp(uc::uncat_path(data())), before);
  EXPECT_TRUE(activity::load(data()).empty());
}

}  // namespace
}  // namespace qb::warehouse
