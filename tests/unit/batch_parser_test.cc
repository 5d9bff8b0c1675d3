// The offline half of bulk intake: reading chat answers, choosing the sheet
// and its header row, structured spreadsheet rows, the .xls/.xlsx rules, and
// the import commit.
//
// tests/fixtures/intake/parts.xls and parts.xlsx are LibreOffice's
// conversions of parts.fods beside them (tests/support/soffice_convert.sh
// with the filters "xls:MS Excel 97" and "xlsx:Calc MS Excel 2007 XML"): a
// cover sheet, then a parts sheet whose header is its third row.

#include "warehouse/intake/batch_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/xlsx.h"
#include "support/intake_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/unclassified.h"
#include "warehouse/journal/undo.h"

namespace qb::warehouse::intake {
namespace {

const fs::path FIXTURES = fs::path(QB_TEST_FIXTURES) / "intake";

std::string fixture(const std::string& name) { return test::slurp(FIXTURES / name); }

using test::error_of;

// A cell-for-cell sheet; "" stands for an empty cell of the legacy reader.
SheetRows sheet(std::vector<std::vector<Json>> rows) { return rows; }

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

// ------------------------------------------------------------ chat answers

TEST(ParseJsonAnswerTest, ReadsTheJsonInsideFencesAndProse) {
  struct Case {
    const char* answer;
    Json expected;
  };
  const Case cases[] = {
      {R"([{"name":"10uF"}])", Json::array({{{"name", "10uF"}}})},
      {"```json\n[1, 2]\n```", Json::array({1, 2})},
      {"```\n[1]", Json::array({1})},  // closing fence missing
      {"  好的，结果如下：\n{\"items\": [3]}\n以上。 ", Json{{"items", {3}}}},
      {"先 {\"a\": [1]} 后", Json{{"a", {1}}}},
      // An object that wraps the array, cut off inside the third element:
      // the two complete elements survive.
      {R"({"items": [{"name": "A"}, {"name": "B"}, {"name": "C)",
       Json::array({{{"name", "A"}}, {{"name", "B"}}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json_answer(c.answer), c.expected) << c.answer;
  }
}

TEST(ParseJsonAnswerTest, FailsWithoutUsableJson) {
  // A bare array cut off the same way loses its "[" to the search, so the
  // complete elements are not read; and the search runs from the first "[" to
  // the last "]", so two separate arrays are one text that is no JSON.
  for (const char* answer : {R"([{"name": "A"}, {"name": "B"}, {"name": "C)", "没有识别到元器件",
                             "", "{\"items\": [1,}", "说明 [1] 与 [2]"}) {
    EXPECT_THROW(parse_json_answer(answer), Error) << answer;
  }
}

// ------------------------------------------------------ header and sheets

TEST(DetectHeaderRowTest, TakesTheFirstBestRowScoringAtLeastTwo) {
  struct Case {
    const char* why;
    SheetRows rows;
    size_t expected;
  };
  const Case cases[] = {
      {"header below two title rows",
       sheet({{"元件采购清单"},
              {"订单日期 2026-12-01"},
              {"序号", "商品型号", "品牌", "封装", "订购数量", "商品名称"},
              {1, "CL10A106KP8NNNC", "三星", "0603", 100, "贴片电容"}}),
       2},
      {"one matching cell per row is not a header",
       sheet({{"标题"}, {"型号", "备忘"}, {"Qty", "x"}}), 0},
      {"blank and null cells are not counted, and case and spaces do not matter",
       sheet({{nullptr, " ", "x"}, {"", " Part Number ", "Q T Y"}}), 1},
      {"the first of equal rows wins", sheet({{"a"}, {"型号", "数量"}, {"品牌", "封装"}}), 1},
      {"only the first 20 rows are looked at",
       [] {
         SheetRows rows(20, std::vector<Json>{"说明"});
         rows.push_back({"型号", "数量", "封装"});
         return rows;
       }(),
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_header_row(c.rows), c.expected) << c.why;
}

TEST(SheetHeaderScoreTest, CountsPartsListWordsInTheHeaderRow) {
  EXPECT_EQ(sheet_header_score({}), -1);
  EXPECT_EQ(sheet_header_score(sheet({{"元件采购清单"}, {"日期：2026-12-01"}})), 0);
  // 商品型号 (型号), 品牌, 封装, 订购数量 (数量); 序号 and 商品名称 name no token.
  EXPECT_EQ(sheet_header_score(
                sheet({{"标题"}, {"序号", "商品型号", "品牌", "封装", "订购数量", "商品名称"}})),
            4);
  // Without a header row the first row is scored.
  EXPECT_EQ(sheet_header_score(sheet({{"MPN", "x"}, {"a", "b"}})), 1);
}

// --------------------------------------------------------- structured rows

TEST(StructuredRowsTest, RecognisesHeadersWithAModelAndAQuantityOrDescription) {
  struct Case {
    std::vector<std::string> header;
    bool structured;
  };
  const Case cases[] = {
      {{"型号", "数量"}, true},          {{"Part Number", "Description"}, true},
      {{"Value", "Qty"}, true},          {{"描述", "数量"}, false},  // no model column: the AI path
      {{"型号", "品牌", "封装"}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_structured_rows(c.header, {}).has_value(), c.structured)
        << testing::PrintToString(c.header);
  }
  // A recognised header without usable rows is still structured.
  auto none = parse_structured_rows({"型号", "数量"}, sheet({{"", ""}, {nullptr, 5}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(StructuredRowsTest, BuildsItemsFromTheRoleColumns) {
  std::vector<std::string> header = {"序号", "商品型号", "品牌", "封装", "订购数量", "商品名称"};
  auto items = parse_structured_rows(
      header, sheet({{1, "CL10A106KP8NNNC", "三星", "0603", 100, "贴片电容 10uF 10V X5R"},
                     {2, "0603WAF1002T5E", "厚声", "0603", "", "贴片电阻 4.7 kΩ ±1%"},
                     {3, "", "", "", "2", ""},
                     {4, "", "", "SOT-23", "3", "未知器件 abc"}}));
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);

  // A distributor's order line: value from the description, the model in
  // front of it in the spec, category found by the rule parser because no
  // taxonomy label occurs in the text.
  const ParsedItem& cap = (*items)[0];
  EXPECT_EQ(cap.name, "10uF");
  EXPECT_EQ(cap.spec, "CL10A106KP8NNNC 贴片电容 10uF 10V X5R");
  EXPECT_EQ(cap.cat_key, "capacitor");
  EXPECT_EQ(cap.subcat, "贴片电容(MLCC)");
  EXPECT_EQ(cap.brand, "三星");
  EXPECT_EQ(cap.package, "0603");
  EXPECT_EQ(cap.qty, "100");
  EXPECT_FALSE(cap.qty_guessed);
  EXPECT_EQ(cap.raw, "1 CL10A106KP8NNNC 三星 0603 100 贴片电容 10uF 10V X5R");

  // The label 贴片电阻 occurs in the text; white space leaves the value; an
  // empty quantity is the default 10; empty cells keep their places in raw.
  const ParsedItem& res = (*items)[1];
  EXPECT_EQ(res.name, "4.7kΩ");
  EXPECT_EQ(res.cat_key, "resistor");
  EXPECT_EQ(res.subcat, "贴片电阻");
  EXPECT_EQ(res.qty, "10");
  EXPECT_TRUE(res.qty_guessed);
  EXPECT_EQ(res.raw, "2 0603WAF1002T5E 厚声 0603  贴片电阻 4.7 kΩ ±1%");

  // Neither model nor description: skipped. Only a description: it is the
  // name and the spec.
  const ParsedItem& only_desc = (*items)[2];
  EXPECT_EQ(only_desc.name, "未知器件 abc");
  EXPECT_EQ(only_desc.spec, "未知器件 abc");
  EXPECT_EQ(only_desc.package, "SOT-23");
  EXPECT_EQ(only_desc.qty, "3");
}

TEST(StructuredRowsTest,
     TypeColumnAndNameJoinTheCategoryTextAndTheValueComesOnlyFromTheDescription) {
  std::vector<std::string> header = {"Value", "Type", "Quantity", "Comment"};
  auto items =
      parse_structured_rows(header, sheet({{"SWPA4030S220MT", "电感", 7, "功率电感 22uH 3A"},
                                           {"100nF", "", 1.0, "decoupling"},
                                           {"LM358", "", 2, "lm358 运放"}}));
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  // The type text finds 功率电感; the value is taken from the description,
  // never from the name column.
  EXPECT_EQ((*items)[0].cat_key, "inductor");
  EXPECT_EQ((*items)[0].subcat, "功率电感");
  EXPECT_EQ((*items)[0].name, "22uH");
  EXPECT_EQ((*items)[0].spec, "SWPA4030S220MT 功率电感 22uH 3A");
  EXPECT_EQ((*items)[1].qty, "1");
  // A name already inside the description (in any case) is not repeated.
  EXPECT_EQ((*items)[2].spec, "lm358 运放");
}

// -------------------------------------------------------------- workbooks

class WorkbookFileTest : public test::TempDirTest {
 protected:
  // Bytes of a workbook of our own writer with these (title, rows) sheets.
  std::string workbook(const std::vector<std::pair<std::string, std::vector<xlsx::Row>>>& sheets) {
    std::vector<xlsx::SheetSpec> specs;
    for (const auto& [title, rows] : sheets) {
      xlsx::SheetSpec spec;
      spec.title = title;
      spec.rows = rows;
      specs.push_back(std::move(spec));
    }
    fs::path path = dir() / "book.xlsx";
    xlsx::write_workbook(path, specs);
    return test::slurp(path);
  }
};

TEST(ReadExcelRowsTest, LibreOfficeWorkbooksGiveTheirPartsSheet) {
  SheetRows xlsx_rows = read_excel_rows(fixture("parts.xlsx"), "parts.xlsx");
  ASSERT_EQ(xlsx_rows.size(), 8u);
  EXPECT_EQ(xlsx_rows[2],
            (std::vector<Json>{"序号", "商品型号", "品牌", "封装", "订购数量", "商品名称"}));
  // Whole numbers are integers; a formula cell gives its stored value.
  EXPECT_EQ(xlsx_rows[3][4], 100);
  EXPECT_EQ(xlsx_rows[6][4], 40);
  EXPECT_TRUE(xlsx_rows[5].empty());

  SheetRows xls_rows = read_excel_rows(fixture("parts.xls"), "PARTS.XLS");
  ASSERT_EQ(xls_rows.size(), 8u);
  EXPECT_EQ(xls_rows[2], xlsx_rows[2]);
  // The legacy reader: every number a double, empty cells empty text.
  EXPECT_TRUE(xls_rows[3][4].is_number_float());
  EXPECT_EQ(xls_rows[3][4], 100.0);
  EXPECT_EQ(xls_rows[6][2], "");
}

TEST_F(WorkbookFileTest, ReadExcelRowsTakesTheFirstOfEquallyScoredSheets) {
  std::string book = workbook({{"封面", {{"说明"}}},
                               {"甲", {{"型号", "数量"}, {"A", 1}}},
                               {"乙", {{"型号", "数量"}, {"B", 2}}}});
  SheetRows rows = read_excel_rows(book, "two.xlsx");
  EXPECT_EQ(rows, sheet({{"型号", "数量"}, {"A", 1}}));
}

TEST(ReadExcelRowsTest, ContainerAndSuffixDecideTheReaderAndTheMessage) {
  std::string xlsx_bytes = fixture("parts.xlsx");
  // A .xls that is really a ZIP workbook is read as one.
  EXPECT_EQ(read_excel_rows(xlsx_bytes, "parts.xls"), read_excel_rows(xlsx_bytes, "parts.xlsx"));

  std::string damaged_zip = xlsx_bytes.substr(0, xlsx_bytes.size() / 2);
  struct Case {
    std::string bytes;
    const char* name;
    std::string_view message;
  };
  const Case cases[] = {
      {"这不是表格", "parts.xls", XLS_UNREADABLE_MESSAGE},
      {fixture("parts.xls").substr(0, 600), "parts.xls", XLS_UNREADABLE_MESSAGE},
      {damaged_zip, "parts.xls", XLS_NOT_EXCEL_MESSAGE},
      {damaged_zip, "parts.XLSX", XLSX_INCOMPLETE_MESSAGE},
      {"这不是表格", "parts.xlsx", XLSX_INCOMPLETE_MESSAGE},
      {"", "parts.xlsx", XLSX_INCOMPLETE_MESSAGE},
      // The legacy reader only for the .xls suffix.
      {fixture("parts.xls"), "parts.xlsx", XLSX_INCOMPLETE_MESSAGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { read_excel_rows(c.bytes, c.name); }), c.message) << c.name;
  }
}

TEST(ParseExcelTest, StructuredSheetsNeedNoAi) {
  // The same workbook in both formats; the legacy reader's numbers are
  // doubles, so they show with ".0" in the raw text.
  struct Case {
    const char* file;
    const char* raw_of_first;
  };
  const Case cases[] = {
      {"parts.xlsx", "1 CL10A106KP8NNNC SAMSUNG(三星) 0603 100 贴片电容 10uF 10V X5R"},
      {"parts.xls", "1.0 CL10A106KP8NNNC SAMSUNG(三星) 0603 100.0 贴片电容 10uF 10V X5R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    BatchParser parser("", "", "");
    auto [items, preview] = parser.parse_excel(fixture(c.file), c.file);
    // The R9 row is marked DNP and is dropped by the not-fitted pass.
    EXPECT_EQ(parser.dropped_nc, 1);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "10uF");
    EXPECT_EQ(items[0].raw, c.raw_of_first);
    EXPECT_EQ(items[1].name, "10KΩ");
    EXPECT_EQ(items[1].subcat, "贴片电阻");
    EXPECT_EQ(items[1].qty, "5000");
    EXPECT_EQ(items[2].cat_key, "connector");
    EXPECT_EQ(items[2].subcat, "排针");
    EXPECT_EQ(items[2].spec, "PZ254V-11-40P 排针 2.54mm 1x40P");

    ASSERT_EQ(preview.size(), 3u);
    EXPECT_EQ(preview[0], Json({"序号", "商品型号", "品牌", "封装", "订购数量", "商品名称"}));
    EXPECT_EQ(preview[1][1], "CL10A106KP8NNNC");
    EXPECT_EQ(preview[2][1], "0603WAF1002T5E");
  }
  // The formula quantity: LibreOffice stores its value in the .xlsx.
  BatchParser parser("", "", "");
  EXPECT_EQ(parser.parse_excel(fixture("parts.xlsx"), "parts.xlsx").first[2].qty, "40");
}

TEST_F(WorkbookFileTest, ParseExcelPreviewAndTheSheetsItCannotRead) {
  std::string wide = workbook({{"表",
                                {{" 型号 ", "数量", "c", "d", "e", "f", "g", "h", "i", "j"},
                                 {"AMS1117-3.3", 5, 3, 4, 5, 6, 7, 8, 9, 10},
                                 {"LM358", nullptr},
                                 {"NE555", 1}}}});
  BatchParser parser("", "", "");
  auto [items, preview] = parser.parse_excel(wide, "wide.xlsx");
  EXPECT_EQ(items.size(), 3u);
  // Header trimmed; at most 8 columns; two data rows with values as read.
  EXPECT_EQ(preview, Json({{"型号", "数量", "c", "d", "e", "f", "g", "h"},
                           {"AMS1117-3.3", 5, 3, 4, 5, 6, 7, 8},
                           {"LM358"}}));

  std::string unknown = workbook({{"表", {{"描述", "数量"}, {"电容 10uF", 5}}}});
  EXPECT_EQ(error_of([&] { parser.parse_excel(unknown, "unknown.xlsx"); }), SHEET_NEEDS_AI_MESSAGE);

  std::string empty = workbook({{"空", {}}});
  auto [no_items, no_preview] = parser.parse_excel(empty, "empty.xlsx");
  EXPECT_TRUE(no_items.empty());
  EXPECT_EQ(no_preview, Json::array());
}

// ------------------------------------------------------------------ commit

class CommitTest : public test::TempDirTest {
 protected:
  fs::path data() const { return dir() / "data"; }
  std::vector<Row> rows(const std::string& label) { return ExcelStore(data()).load(label).rows; }
  Json commit(const std::vector<ParsedItem>& items) {
    return BatchParser("", "", "").commit(items, data());
  }
};

TEST_F(CommitTest, DetailsTellEachItemsQuantityBeforeAndAfterItsMergedRow) {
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

TEST_F(CommitTest, GroupsFollowFirstAppearanceAndShareWorkbooksByLabel) {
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

TEST_F(CommitTest, AnUnknownSubcategoryAnywhereWritesNothing) {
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
    EXPECT_FALSE(fs::exists(data())) << bad;
  }
}

}  // namespace
}  // namespace qb::warehouse::intake
