// The layouts people's programs write (EDA and assembly BOMs, distributor
// carts and orders, stock sheets), each a hand-written file in
// tests/fixtures/layouts with the items its lines must give beside it in
// expected.tsv. The unseen half of expected.tsv is left to bench/.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/test_support.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/table_intake.h"
#include "warehouse/intake/table_reader.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace warehouse::intake;

const fs::path LAYOUTS = fs::path(QB_TEST_FIXTURES) / "layouts";

struct Expected {
  std::string file;
  size_t line = 0;
  std::string name, package, qty;
  std::vector<std::string> keep;
  bool unseen = false;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::vector<Expected> expected_lines() {
  std::ifstream in(LAYOUTS / "expected.tsv");
  std::vector<Expected> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split(line, '\t');
    EXPECT_EQ(f.size(), 7u) << line;
    if (f.size() != 7) continue;
    Expected e{f[0], std::stoul(f[1]), f[2], f[3], f[4], {}, f[6] == "unseen"};
    for (const std::string& k : split(f[5], ';')) {
      if (!k.empty()) e.keep.push_back(k);
    }
    out.push_back(e);
  }
  return out;
}

struct FileRead {
  TableRead read;
  bool recognised = false;
};

FileRead read_file(const std::string& name) {
  std::string text = decode_text(test::slurp(LAYOUTS / name));
  DelimitedTable table = read_delimited(text);
  FileRead out;
  std::optional<TableLayout> layout = detect_layout(table.rows);
  if (!layout) return out;
  out.recognised = true;
  out.read = read_table(table.rows, table.lines, *layout);
  return out;
}

// Every seen line of every layout gives the item written beside it; lines
// that give none are listed as skipped; no line gives an item it should not.
TEST(TableLayoutsTest, EveryLayoutReadsWithoutAi) {
  std::map<std::string, std::vector<Expected>> by_file;
  for (const Expected& e : expected_lines()) by_file[e.file].push_back(e);
  ASSERT_GE(by_file.size(), 20u);
  for (const auto& [file, lines] : by_file) {
    SCOPED_TRACE(file);
    FileRead got = read_file(file);
    ASSERT_TRUE(got.recognised) << "layout not recognised";
    std::map<size_t, const ParsedItem*> item_at;
    for (size_t i = 0; i < got.read.items.size(); ++i) {
      item_at[got.read.item_lines[i]] = &got.read.items[i];
    }
    std::set<size_t> skipped;
    for (const SkippedRow& s : got.read.skipped) skipped.insert(s.line);
    std::set<size_t> listed;
    for (const Expected& e : lines) {
      listed.insert(e.line);
      if (e.unseen) continue;
      SCOPED_TRACE("line " + std::to_string(e.line));
      auto it = item_at.find(e.line);
      if (e.name == "-") {
        EXPECT_EQ(it, item_at.end()) << "gave an item: " << it->second->name;
        EXPECT_TRUE(skipped.count(e.line)) << "not listed as skipped";
        continue;
      }
      ASSERT_NE(it, item_at.end()) << "gave no item";
      const ParsedItem& item = *it->second;
      EXPECT_EQ(item.name, e.name);
      EXPECT_EQ(item.package, e.package);
      EXPECT_EQ(item.qty, e.qty);
      std::string visible = item.name + " | " + item.brand + " | " + item.spec + " | " + item.note +
                            " | " + item.location;
      for (const std::string& k : e.keep)
        EXPECT_NE(visible.find(k), std::string::npos) << k << " in " << visible;
    }
    for (const auto& [line, item] : item_at) {
      EXPECT_TRUE(listed.count(line))
          << "line " << line << " gave an unexpected item " << item->name;
    }
  }
}

// Supplier numbers and designators go visibly into the note, and a location
// column into the location, so that a commit keeps them in the table.
TEST(TableLayoutsTest, NotesCarrySupplierNumbersAndDesignators) {
  FileRead jlc = read_file("jlc_lcsc_part.csv");
  ASSERT_TRUE(jlc.recognised);
  ASSERT_FALSE(jlc.read.items.empty());
  EXPECT_EQ(jlc.read.items[0].note, "LCSC C15849; 位号 C6,C7");
  FileRead stock = read_file("stock_cn.csv");
  ASSERT_TRUE(stock.recognised);
  ASSERT_FALSE(stock.read.items.empty());
  EXPECT_EQ(stock.read.items[0].location, "A1-03");
}

TEST(TableLayoutsTest, CountsWhatWasRead) {
  FileRead got = read_file("kicad8_exclude.csv");
  ASSERT_TRUE(got.recognised);
  // Five part lines: the mounting holes are excluded from the BOM.
  EXPECT_EQ(got.read.rows, 5u);
  EXPECT_EQ(got.read.not_fitted, 1u);
  ASSERT_EQ(got.read.skipped.size(), 1u);
  EXPECT_EQ(got.read.skipped[0].line, 4u);
  EXPECT_EQ(got.read.skipped[0].reason, "不贴装");
  EXPECT_EQ(got.read.items.size(), 4u);
}

// .xls workbooks as other programs save them (made by layouts/xls/make.sh
// from the hand-written sources beside them) read like their CSV layouts.
TEST(TableLayoutsTest, XlsSavedByOtherProgramsReadsWithoutAi) {
  struct Line {
    size_t row;  // 1-based sheet row
    std::string name, package, qty;
    std::vector<std::string> keep;
  };
  struct Case {
    const char* file;
    std::vector<Line> lines;
  } cases[] = {
      // gnumeric, BIFF8: empty Customer NO. texts and a formula column.
      {"lcsc_cart_gnumeric.xls",
       {{2, "100nF", "0402", "100", {"CL05B104KO5NNNC", "LCSC C1525"}},
        {3, "1kΩ", "0603", "100", {"0603WAF1001T5E", "LCSC C23138"}},
        {4, "AMS1117-3.3", "SOT-223", "10", {"LCSC C6186"}},
        {5, "1N4148WS", "SOD-323", "50", {"LCSC C2837"}}}},
      // gnumeric in a GBK locale, BIFF5: code page 936 text, title above the header.
      {"cp936_bom_excel95.xls",
       {{4, "100nF", "0402", "4", {"C1,C2,C3,C4"}},
        {5, "10kΩ", "0402", "2", {"R1,R2"}},
        {6, "AMS1117-3.3", "SOT-223", "1", {"U1"}},
        {7, "SS34", "SMA(DO-214AC)", "1", {"D1"}}}},
      // LibreOffice, BIFF8: a stock sheet.
      {"stock_libreoffice.xls",
       {{2, "22uF", "0805", "300", {"CL21A226MQQNNNE", "C2-05"}},
        {3, "4.7kΩ", "0402", "1000", {"RC0402FR-074K7L", "A1-07"}},
        {4, "MMBT3904", "SOT-23", "200", {"D1", "编带"}},
        {5, "LM358DR", "SOP-8", "25", {"B2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SheetRows rows = read_excel_rows(test::slurp(LAYOUTS / "xls" / c.file), c.file);
    std::optional<TableLayout> layout = detect_layout(rows);
    ASSERT_TRUE(layout.has_value()) << "layout not recognised";
    TableRead read = read_table(rows, {}, *layout);
    ASSERT_EQ(read.items.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const Line& want = c.lines[i];
      const ParsedItem& item = read.items[i];
      SCOPED_TRACE("row " + std::to_string(want.row));
      EXPECT_EQ(read.item_lines[i], want.row);
      EXPECT_EQ(item.name, want.name);
      EXPECT_EQ(item.package, want.package);
      EXPECT_EQ(item.qty, want.qty);
      std::string visible = item.name + " | " + item.brand + " | " + item.spec + " | " + item.note +
                            " | " + item.location;
      for (const std::string& k : want.keep)
        EXPECT_NE(visible.find(k), std::string::npos) << k << " in " << visible;
    }
  }
}

TEST(DetectLayoutTest, TablesThatNameNoPartGoToTheMappingStep) {
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"headers nobody writes, no part-like content", "甲,乙,丙\n红,1,左\n蓝,2,右\n"},
      {"only quantities and locations", "数量,位置\n5,A1\n3,B2\n"},
  };
  for (const Case& c : cases) {
    DelimitedTable t = read_delimited(c.text);
    EXPECT_FALSE(detect_layout(t.rows).has_value()) << c.why;
    Json step = mapping_step(t.rows);
    EXPECT_EQ(step["columns"].size(), t.rows[0].size()) << c.why;
    EXPECT_EQ(step["rows"].size(), 2u) << c.why;
    EXPECT_EQ(step["roles"].size(), t.rows[0].size()) << c.why;
    EXPECT_FALSE(step["signature"].get<std::string>().empty()) << c.why;
  }
}

TEST(DetectLayoutTest, AMappingReadsTheColumnsItNames) {
  DelimitedTable t = read_delimited("甲,乙,丙\nSS34,20,A1\nAMS1117-3.3,5,B2\n");
  TableLayout layout = layout_of_mapping(
      t.rows, {ColumnRole::kPartNumber, ColumnRole::kQuantity, ColumnRole::kLocation});
  TableRead read = read_table(t.rows, t.lines, layout);
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0].name, "SS34");
  EXPECT_EQ(read.items[0].qty, "20");
  EXPECT_EQ(read.items[0].location, "A1");
  EXPECT_EQ(read.items[1].name, "AMS1117-3.3");
  EXPECT_EQ(read.items[1].qty, "5");
  EXPECT_EQ(read.item_lines, (std::vector<size_t>{2, 3}));
}

}  // namespace
}  // namespace qb
