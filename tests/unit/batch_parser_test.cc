// The offline half of bulk intake: reading chat answers, choosing the sheet
// and its header row, structured spreadsheet rows and the .xls/.xlsx rules.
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

namespace qb::warehouse::intake {
namespace {

const fs::path FIXTURES = fs::path(QB_TEST_FIXTURES) / "intake";

std::string fixture(const std::string& name) { return test::slurp(FIXTURES / name); }

using test::error_of;

// A cell-for-cell sheet; "" stands for an empty cell of the legacy reader.
SheetRows sheet(std::vector<std::vector<Json>> rows) { return rows; }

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

}  // namespace
}  // namespace qb::warehouse::intake
