// Every kind of workbook the program writes, made by the module that writes
// it, must open in Python's openpyxl and in LibreOffice (headless) with the
// same cells, column widths, frozen panes and filter as our reader and the
// sheet part show. LibreOffice is checked by letting it save the workbooks
// again as xlsx: what it kept is what it understood. Each tool's check skips
// when the tool is not installed.

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/bom/bom_lists.h"
#include "warehouse/views/brands.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/journal/undo.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::read_member;
using xlsx::Row;

const fs::path CONVERT = fs::path(QB_TEST_FIXTURES) / ".." / "support" / "soffice_convert.sh";

bool have_soffice() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }
bool have_openpyxl() {
  return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
}

// What a viewer should show besides the cells.
struct Layout {
  std::string frozen_at;  // top-left cell of the scrolling pane, "" when none
  std::string filter;     // autofilter range, "" when none
  std::map<int, double> widths;  // 1-based column -> stored width
};

// The layout as the first sheet part states it (LibreOffice writes a column
// range as one element).
Layout layout_of(const fs::path& book) {
  Layout out;
  pugi::xml_document doc;
  std::string xml = read_member(book, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(doc.load_string(xml.c_str())) << book;
  pugi::xml_node ws = doc.child("worksheet");
  pugi::xml_node pane = ws.child("sheetViews").child("sheetView").child("pane");
  if (std::string_view(pane.attribute("state").value()) == "frozen") {
    out.frozen_at = pane.attribute("topLeftCell").value();
  }
  out.filter = ws.child("autoFilter").attribute("ref").value();
  for (pugi::xml_node col : ws.child("cols").children("col")) {
    std::string_view custom = col.attribute("customWidth").value();
    if (custom != "1" && custom != "true") continue;
    for (int c = col.attribute("min").as_int(); c <= col.attribute("max").as_int(); ++c) {
      out.widths[c] = col.attribute("width").as_double();
    }
  }
  return out;
}

// Rows as a JSON array, trailing empty cells and rows dropped, so that every
// reader's idea of the sheet's extent compares alike.
Json trimmed(Json rows) {
  for (Json& row : rows) {
    while (!row.empty() && (row.back().is_null() || row.back() == "")) row.erase(row.size() - 1);
  }
  while (!rows.empty() && rows.back().empty()) rows.erase(rows.size() - 1);
  return rows;
}

Json our_rows(const fs::path& book) {
  Json rows = Json::array();
  for (const Row& row : xlsx::read_sheet(book).rows) rows.push_back(Json(row));
  return trimmed(rows);
}

struct Kind {
  std::string label;
  fs::path book;
};

class WorkbookInteropTest : public test::TempDirTest {
 protected:
  // One workbook of every kind, each with some realistic content.
  std::vector<Kind> write_every_kind() {
    fs::path data = dir() / "data";
    fs::create_directories(data);
    warehouse::ExcelStore store(data);
    std::vector<std::string> headers = warehouse::header_labels();
    std::vector<Row> items = {
        {"0805 10uF 电容", "村田", "0805", "1200", "A-01-3", "贴片电容(MLCC)", "10uF ±10% 16V",
         "https://example.com/ds.pdf", "含逗号, 和\"引号\""},
        {"GRM188R61E106", "村田", "0603", 2.5, "A-01-4", "贴片电容(MLCC)", "=不是公式", "", "  前导空格"},
        {"CL21A106KAYNNNE", "三星", "0805", "30", "A-02-1", "贴片电容(MLCC)", "", "", "多行\n备注"},
    };
    fs::path table = store.save("贴片电容(MLCC)", headers, items);

    std::vector<warehouse::Row> after = items;
    after[0][3] = "1100";
    auto entry = warehouse::undo::push(data, {{"贴片电容(MLCC)", items, after}}, "取出");
    EXPECT_TRUE(entry.has_value());

    fs::path catalog = warehouse::brands::build_catalog(store);
    fs::path summary = dir() / "brands.xlsx";
    test::spit(summary, warehouse::brands::export_xlsx(store));

    fs::path list = dir() / "bom" / "list.xlsx";
    fs::create_directories(list.parent_path());
    warehouse::bom::write_list_workbook(
        list, Json{{"id", "bom-1"}, {"name", "主板 V2"}, {"source", "board.csv"},
                   {"created_at", "2026-01-01T00:00:00"}, {"updated_at", "2026-01-02T08:30:00"},
                   {"items", Json::array({{{"item", {{"name", "LM358"}, {"qty", "2"}}},
                                           {"selected", Json::object()}},
                                          {{"item", {{"name", "10uF"}, {"qty", "4"}}},
                                           {"selected", {{"subcat", "贴片电容(MLCC)"}, {"row", 0}}}}})}});
    fs::path shortage = dir() / "shortage.xlsx";
    warehouse::bom::write_shortage_workbook(
        shortage,
        Json{{"results", Json::array({{{"item", {{"name", "LM358"}, {"qty", "5"}, {"brand", "TI"},
                                                 {"package", "SOP-8"}, {"spec", "运放"}}},
                                       {"candidates", Json::array({{{"qty", "2"}}})}},
                                      {{"item", {{"name", "NE555"}, {"qty", "3"}}},
                                       {"candidates", Json::array()}}})}});

    return {{"stock table", table},
            {"undo snapshot", fs::path(entry.value_or(Json::object()).value("_path", ""))},
            {"brand catalog", catalog},
            {"brand summary", summary},
            {"BOM list", list},
            {"shortage list", shortage}};
  }
};

TEST_F(WorkbookInteropTest, OpenpyxlReadsEveryKindAlike) {
  if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl not installed";
  fs::path script = dir() / "dump.py";
  test::spit(script, R"py(
import json, sys, openpyxl
from openpyxl.utils import column_index_from_string
ws = openpyxl.load_workbook(sys.argv[1]).active
rows = [list(r) for r in ws.iter_rows(values_only=True)]
widths = {column_index_from_string(k): d.width for k, d in ws.column_dimensions.items()
          if d.customWidth}
json.dump({"rows": rows, "frozen": ws.freeze_panes or "", "filter": ws.auto_filter.ref or "",
           "widths": widths}, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
)py");
  for (const Kind& kind : write_every_kind()) {
    SCOPED_TRACE(kind.label);
    ASSERT_TRUE(fs::exists(kind.book));
    fs::path out = dir() / "dump.json";
    std::string cmd =
        "/usr/bin/python3 '" + script.string() + "' '" + kind.book.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openpyxl refused the workbook";
    Json got = Json::parse(test::slurp(out));
    Json ours = our_rows(kind.book);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(trimmed(got["rows"]), ours);
    Layout layout = layout_of(kind.book);
    EXPECT_EQ(got["frozen"], layout.frozen_at);
    EXPECT_EQ(got["filter"], layout.filter);
    std::map<int, double> widths;
    for (auto& [col, w] : got["widths"].items()) widths[std::stoi(col)] = w.get<double>();
    EXPECT_EQ(widths, layout.widths);
  }
}

// LibreOffice headless drops every sheet view when it saves (a workbook of
// libxlsxwriter's lost its frozen panes alike), so the panes are checked
// through openpyxl above; cells, widths and filters must survive here.
TEST_F(WorkbookInteropTest, LibreOfficeKeepsEveryKindWhenSavingAgain) {
  if (!have_soffice()) GTEST_SKIP() << "soffice not installed";
  std::vector<Kind> kinds = write_every_kind();
  fs::path out_dir = dir() / "resaved";
  fs::create_directories(out_dir);
  std::string cmd = "'" + CONVERT.string() + "'";
  for (const Kind& kind : kinds) {
    ASSERT_TRUE(fs::exists(kind.book)) << kind.label;
    cmd += " '" + kind.book.string() + "'";
  }
  cmd += " '" + out_dir.string() + "' 'xlsx:Calc MS Excel 2007 XML'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    fs::path again = out_dir / kind.book.filename();
    ASSERT_TRUE(fs::exists(again));
    EXPECT_EQ(our_rows(again), our_rows(kind.book));
    Layout ours = layout_of(kind.book);
    Layout theirs = layout_of(again);
    EXPECT_EQ(theirs.filter, ours.filter);
    // LibreOffice keeps widths in its own units: equal to a fraction of a
    // character.
    ASSERT_EQ(theirs.widths.size(), ours.widths.size());
    for (const auto& [col, width] : ours.widths) {
      ASSERT_TRUE(theirs.widths.contains(col)) << "column " << col;
      EXPECT_NEAR(theirs.widths[col], width, 0.5) << "column " << col;
    }
  }
}

}  // namespace
}  // namespace qb
