// Interoperability with another spreadsheet program: LibreOffice (headless)
// must read what our writer produces, and our reader must read what LibreOffice
// writes. The live tests skip when soffice is not installed; the committed
// fixture libreoffice_values.xlsx (LibreOffice's conversion of kValuesFods,
// made with tests/support/soffice_convert.sh) is read on every run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/intake/batch_parser.h"

namespace qb::xlsx {
namespace {

// Checks cells in both directions between our xlsx code and outside programs. Two tests build a
// SheetSpec, save it with write_workbook, run an external tool on it through std::system and
// compare the text that tool dumps. The other two read a LibreOffice workbook and end in
// expect_values_workbook, so a live conversion and the committed fixture are held to the same
// cells. Generated files stay under the test's dir(), and a tool is looked for before any work
// that needs it.
const fs::path CONVERT = fs::path(QB_TEST_FIXTURES) / ".." / "support" / "soffice_convert.sh";

// The shell's exit status is the whole answer, 0 when the command is found, so its output is
// thrown away.
bool have_soffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

// Runs LibreOffice on `input`; returns the converted file in `out_dir`.
fs::path convert(const fs::path& input, const fs::path& out_dir, const std::string& filter,
                 const std::string& ext) {
  // Single quotes keep each argument whole, which the filters need because they hold spaces and
  // parentheses. In return no path or filter passed in may itself contain a single quote.
  std::string cmd = "'" + CONVERT.string() + "' '" + input.string() + "' '" + out_dir.string() +
                    "' '" + filter + "'";
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed conversion is
  // recorded and the path is returned anyway. Callers therefore assert that the file exists before
  // they read it.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The result is named after the input's stem, so store.xlsx with ".csv" gives store.csv in
  // out_dir. The extension has to agree with what the filter produces.
  return out_dir / (input.stem().string() + ext);
}

// LibreOffice's CSV export as text fields (empty fields as "").
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : warehouse::intake::read_csv_rows(text)) {
    std::vector<std::string>& out = rows.emplace_back();
    // get<std::string> throws on a number or boolean, so this relies on the CSV parser yielding
    // only text and null.
    for (const Json& cell : row) out.push_back(cell.is_null() ? "" : cell.get<std::string>());
  }
  return rows;
}

class XlsxInteropTest : public test::TempDirTest {};

TEST_F(XlsxInteropTest, LibreOfficeReadsOurStoreSheet) {
  if (!have_soffice()) GTEST_SKIP() << "soffice not installed";
  // Each cell with the text LibreOffice shows for it in CSV: text verbatim,
  // numbers in their shortest decimal form, booleans as TRUE/FALSE.
  struct Cell {
    Json value;
    std::string csv;
  };
  // The values are picked to go wrong if types slip: "0805" would lose its zero as a number,
  // "=不是公式" would be an error as a formula, and "_x0041_" is the xlsx escape for the letter A, so
  // it must not come back as "A". Null and "" both appear as an empty CSV field.
  const std::vector<std::vector<Cell>> table = {
      {{"名称/型号", "名称/型号"},
       {"品牌", "品牌"},
       {"封装", "封装"},
       {"数量", "数量"},
       {"库位", "库位"},
       {"子分类", "子分类"},
       {"规格参数", "规格参数"},
       {"数据手册链接", "数据手册链接"},
       {"备注", "备注"}},
      {{"0805 10uF 电容", "0805 10uF 电容"},
       {"村田", "村田"},
       {"0805", "0805"},
       {"12", "12"},
       {"A-01", "A-01"},
       {"贴片电容", "贴片电容"},
       {"10uF ±10% 16V", "10uF ±10% 16V"},
       {"https://example.com/ds.pdf", "https://example.com/ds.pdf"},
       {"含逗号, 和\"引号\"", "含逗号, 和\"引号\""}},
      {{"STM32F103C8T6", "STM32F103C8T6"},
       {"ST", "ST"},
       {nullptr, ""},
       {2.5, "2.5"},
       {"B-02", "B-02"},
       {"单片机", "单片机"},
       {"=不是公式", "=不是公式"},
       {"", ""},
       {true, "TRUE"}},
      {{"_x0041_ 原样", "_x0041_ 原样"},
       {"兆易", "兆易"},
       {"SOP-8", "SOP-8"},
       {100, "100"},
       {"C-03", "C-03"},
       {"存储器", "存储器"},
       {"多行\n文本", "多行\n文本"},
       {-0.25, "-0.25"},
       {"  前导空格", "  前导空格"}},
  };
  SheetSpec spec;
  spec.title = "电容";
  // One width for each of the nine columns of the table. Widths, the frozen row and the filter do
  // not show in CSV; they are set so that LibreOffice has to open a sheet that carries them.
  spec.col_widths = {14, 10, 10, 10, 10, 10, 12, 16, 10};
  spec.freeze_rows = 1;
  spec.autofilter = true;
  for (const auto& row : table) {
    Row r;
    // Only the value goes into the workbook; the csv member is kept back as the expected result.
    for (const auto& c : row) r.push_back(c.value);
    spec.rows.push_back(r);
  }
  fs::path book = dir() / "store.xlsx";
  write_workbook(book, {spec});

  fs::path csv = convert(book, dir() / "csv", "csv:Text - txt - csv (StarCalc):44,34,76,1", ".csv");
  ASSERT_TRUE(fs::exists(csv));
  auto rows = parse_csv(test::slurp(csv));
  // Guards the indexing of rows below. It also shows that the line break in "多行\n文本" stayed inside
  // its quoted field: split there, the four rows would become five.
  ASSERT_EQ(rows.size(), table.size());
  for (size_t r = 0; r < table.size(); ++r) {
    for (size_t c = 0; c < table[r].size(); ++c) {
      // A row that comes back shorter than the table counts as ending in empty fields, so a
      // dropped trailing empty cell passes while a lost text still fails.
      std::string got = c < rows[r].size() ? rows[r][c] : "";
      EXPECT_EQ(got, table[r][c].csv) << "row " << r << " col " << c;
    }
  }
}

bool have_openpyxl() {
  // Asks the same interpreter, by full path, that the test later runs; another python3 on the PATH
  // could have different packages installed.
  return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

// Debian's openpyxl (python3-openpyxl) parses the parts with a strict XML
// parser, as Excel does: a raw U+FFFE or U+FFFF made it refuse the whole
// file. (It leaves the escapes of non-characters undecoded, which our reader
// and Excel decode; the round trip is tested in xlsx_test.)
TEST_F(XlsxInteropTest, OpenpyxlReadsNonCharactersBack) {
  if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl not installed";
  // XML 1.0 forbids U+FFFE and U+FFFF but permits U+FDD0 and U+1FFFF, so both sorts of
  // non-character are covered. The closing "_x0041_" is literal text that only looks like an
  // escape.
  const std::string text = "名\uFFFE称\uFFFF \uFDD0 \U0001FFFF _x0041_";
  fs::path book = dir() / "nonchar.xlsx";
  SheetSpec sheet;
  sheet.title = "表";
  sheet.rows = {{text, 1}};
  write_workbook(book, {sheet});
  fs::path out = dir() / "out.txt";
  // The script sits in double quotes for the shell and uses only single quotes inside; the paths
  // follow as sys.argv[1] and sys.argv[2]. Fixing the encoding keeps the locale out of it, and
  // surrogatepass lets even a lone surrogate be written instead of raising an error.
  std::string cmd = "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
                    "open(sys.argv[2],'w',encoding='utf-8',errors='surrogatepass')"
                    ".write(ws['A1'].value)\" '" +
                    book.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openpyxl refused the workbook";
  std::string got = test::slurp(out);
  // Only the two ends are compared, since the escapes between them may come back undecoded. The
  // space in the suffix matters: if anything were left in front of "_x0041_", such as an undecoded
  // escape of its underscore, the match would fail.
  EXPECT_TRUE(got.starts_with("名") && got.ends_with(" _x0041_")) << got;
}

// A flat ODF spreadsheet: shared (repeated) text, numbers, dates with and
// without a time, booleans, formulas with number and text results, an empty
// cell run, and a second sheet.
const char* kValuesFods = R"fods(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
<number:date-style style:name="N2"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/></number:date-style>
<number:boolean-style style:name="N3"><number:boolean/></number:boolean-style>
<style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
<style:style style:name="ce2" style:family="table-cell" style:data-style-name="N2"/>
<style:style style:name="ce3" style:family="table-cell" style:data-style-name="N3"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="数据">
<table:table-row>
<table:table-cell office:value-type="string"><text:p>名称</text:p></table:table-cell>
<table:table-cell office:value-type="string"><text:p>数量</text:p></table:table-cell>
<table:table-cell office:value-type="string"><text:p>单价</text:p></table:table-cell>
<table:table-cell office:value-type="string"><text:p>日期</text:p></table:table-cell>
<table:table-cell office:value-type="string"><text:p>合计</text:p></table:table-cell>
</table:table-row>
<table:table-row>
<table:table-cell office:value-type="string"><text:p>电阻</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="10"><text:p>10</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="0.05"><text:p>0.05</text:p></table:table-cell>
<table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-03-15"><text:p>2024-03-15</text:p></table:table-cell>
<table:table-cell table:formula="of:=[.B2]*[.C2]" office:value-type="float" office:value="0.5"><text:p>0.5</text:p></table:table-cell>
</table:table-row>
<table:table-row>
<table:table-cell office:value-type="string"><text:p>电阻</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="20"><text:p>20</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="1.25"><text:p>1.25</text:p></table:table-cell>
<table:table-cell table:style-name="ce2" office:value-type="date" office:date-value="2024-03-15T12:30:00"><text:p>2024-03-15 12:30:00</text:p></table:table-cell>
<table:table-cell table:formula="of:=[.B3]*[.C3]" office:value-type="float" office:value="25"><text:p>25</text:p></table:table-cell>
</table:table-row>
<table:table-row>
<table:table-cell office:value-type="string"><text:p>合计</text:p></table:table-cell>
<table:table-cell table:formula="of:=SUM([.B2:.B3])" office:value-type="float" office:value="30"><text:p>30</text:p></table:table-cell>
<table:table-cell table:style-name="ce3" office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>
<table:table-cell table:style-name="ce3" office:value-type="boolean" office:boolean-value="false"><text:p>FALSE</text:p></table:table-cell>
<table:table-cell table:formula="of:=[.A2]&amp;&quot;x&quot;" office:value-type="string" office:string-value="电阻x"><text:p>电阻x</text:p></table:table-cell>
</table:table-row>
<table:table-row>
<table:table-cell table:number-columns-repeated="2"/>
<table:table-cell office:value-type="string"><text:p>中文 空格 </text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="-3"><text:p>-3</text:p></table:table-cell>
</table:table-row>
</table:table>
<table:table table:name="第二页"><table:table-row><table:table-cell office:value-type="string"><text:p>第二页</text:p></table:table-cell></table:table-row></table:table>
</office:spreadsheet></office:body></office:document>
)fods";

// What kValuesFods holds, in both formula modes.
void expect_values_workbook(const fs::path& book) {
  SheetList list = list_sheets(book);
  EXPECT_EQ(list.titles, (std::vector<std::string>{"数据", "第二页"}));
  EXPECT_EQ(list.active, 0u);
  // Picks the sheet by title. The reads below name no sheet and are expected to return the first
  // one.
  ReadOptions second;
  second.sheet = "第二页";
  EXPECT_EQ(read_sheet(book, second).rows, (std::vector<Row>{{"第二页"}}));

  ReadOptions opts;
  // Dates are expected as text, with the time only where the cell has one. Formulas appear in A1
  // notation with a leading "=". In the last row the skipped cells are null, the trailing space is
  // kept, and the row ends at its fourth cell instead of being padded to five.
  const std::vector<Row> as_text = {
      {"名称", "数量", "单价", "日期", "合计"},
      {"电阻", 10, 0.05, "2024-03-15", "=B2*C2"},
      {"电阻", 20, 1.25, "2024-03-15 12:30:00", "=B3*C3"},
      {"合计", "=SUM(B2:B3)", true, false, "=A2&\"x\""},
      {nullptr, nullptr, "中文 空格 ", -3},
  };
  // Uses the options as constructed, so this also pins formulas as text being the default.
  EXPECT_EQ(read_sheet(book, opts).rows, as_text);
  opts.formulas_as_text = false;
  // Only the four formula cells differ between the modes. With zero-based indexes, [1][4] is 10 *
  // 0.05 = 0.5, [2][4] is 20 * 1.25 = 25, [3][1] is 10 + 20 = 30, and [3][4] is A2 with "x"
  // appended.
  std::vector<Row> as_value = as_text;
  as_value[1][4] = 0.5;
  as_value[2][4] = 25;
  as_value[3][1] = 30;
  as_value[3][4] = "电阻x";
  std::vector<Row> got = read_sheet(book, opts).rows;
  EXPECT_EQ(got, as_value);
  // The comparison above does not stop the test, so the size is asserted before single cells are
  // indexed.
  ASSERT_EQ(got.size(), as_value.size());
  // Json compares 10 and 10.0 as equal, so the row comparison cannot tell them apart. Whole
  // numbers must arrive as integers, both for a plain cell and for the stored result of a formula.
  EXPECT_TRUE(got[1][1].is_number_integer());
  EXPECT_TRUE(got[3][1].is_number_integer());
}

TEST_F(XlsxInteropTest, ReadsWorkbookLibreOfficeSaved) {
  if (!have_soffice()) GTEST_SKIP() << "soffice not installed";
  fs::path fods = dir() / "values.fods";
  test::spit(fods, kValuesFods);
  fs::path book = convert(fods, dir() / "xlsx", "xlsx:Calc MS Excel 2007 XML", ".xlsx");
  ASSERT_TRUE(fs::exists(book));
  expect_values_workbook(book);
}

TEST_F(XlsxInteropTest, ReadsCommittedLibreOfficeFixture) {
  // Needs no installed tool, so the reader is checked on every machine. The expectations are
  // shared with the live test: a change to kValuesFods or to the expected cells also requires the
  // fixture to be converted again.
  expect_values_workbook(fs::path(QB_TEST_FIXTURES) / "xlsx" / "libreoffice_values.xlsx");
}

}  // namespace
}  // namespace qb::xlsx
