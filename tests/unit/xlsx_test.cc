/*
 * Drives list_sheets, read_sheet and write_workbook against real files in a temporary directory.
 * Reader tests mostly assemble a package from literal XML: one_sheet or a HandSheet list goes to
 * hand_workbook, which adds the workbook and relationship parts and passes the lot to write_zip.
 * Writer tests build SheetSpec values, save them and check the result by reading it back or by
 * inspecting the raw XML parts. Refusals are checked through the kind of the thrown Error, and
 * often through its message too. Most tests loop over a table of labelled cases, so a failure
 * names the case it came from.
 */
#include "platform/xlsx.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "support/test_support.h"

namespace qb::xlsx {
namespace {

using test::read_member;
using Members = std::vector<std::pair<std::string, std::string>>;

// The fatal assertions return from this helper only. The calling test carries on, so a failed
// write is reported here first and may show up again as a read error.
void write_zip(const fs::path& path, const Members& members) {
  int err = 0;
  // ZIP_TRUNCATE drops what the path held before, which lets a test loop write one file name again
  // for each case.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    // The final 0 leaves ownership of the bytes with the caller: libzip neither copies nor frees
    // them. They are read when the archive is closed, so members must stay alive and unchanged
    // until zip_close returns.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written out here, so this check also covers errors that adding the entries
  // could not show.
  ASSERT_EQ(zip_close(z), 0);
}

// Declares both the default spreadsheet namespace and the r prefix. The r:id attributes
// hand_workbook writes would be unbound without the second one.
const char* NS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                 R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
const char* REL_NS = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
// A prefix only: hand_workbook appends the last word, such as "worksheet" or "styles", to form the
// full type.
const char* REL_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// One sheet of a hand-made workbook. Target and member are kept apart so that a test can spell the
// same location in relative, absolute or "../" form. hand_workbook does not check that they agree,
// so a mismatch yields a relationship that points at nothing.
struct HandSheet {
  std::string title;
  std::string target;  // relationship target, as a writer would put it
  std::string member;  // zip member it resolves to
  std::string xml;     // the whole worksheet part
};

// The rows go in exactly as given, neither escaped nor checked, which is how the tests for
// malformed input get broken markup into a sheet.
std::string worksheet(const std::string& sheet_data) {
  return std::string("<worksheet ") + NS + "><sheetData>" + sheet_data + "</sheetData></worksheet>";
}

// A workbook laid out by hand, the way other writers (not libxlsxwriter) do:
// relationship ids out of order, optional shared strings and styles.
void hand_workbook(const fs::path& path, const std::vector<HandSheet>& sheets,
                   const std::string& sst = "", const std::string& styles = "",
                   const std::string& workbook_pr = "", int active_tab = 0) {
  // workbook_pr lands before bookViews as raw XML. active_tab is a zero-based position in the
  // sheets list, not a sheetId.
  std::string wb = std::string("<?xml version=\"1.0\"?><workbook ") + NS + ">" + workbook_pr +
                   "<bookViews><workbookView activeTab=\"" + std::to_string(active_tab) +
                   "\"/></bookViews><sheets>";
  std::string rels = std::string("<Relationships ") + REL_NS + ">";
  Members members;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Ids run downwards, so the first three sheets get rId10, rId9 and rId8, and a reader that
    // sorted by id would reverse them. rId1 and rId2 are used below for shared strings and styles,
    // so at most eight sheets fit before an id could repeat.
    std::string id = "rId" + std::to_string(10 - i);
    // The title is inserted without escaping, so it must hold no markup characters. The r:id is
    // what ties this entry to the relationship written next.
    wb += "<sheet name=\"" + sheets[i].title + "\" sheetId=\"" + std::to_string(i + 1) +
          "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + REL_TYPE + "worksheet\" Target=\"" +
            sheets[i].target + "\"/>";
    members.push_back({sheets[i].member, sheets[i].xml});
  }
  wb += "</sheets></workbook>";
  // An empty string leaves out both the part and its relationship, so tests without shared strings
  // also cover a workbook that has none. The target is relative to the xl folder, while the styles
  // target below is absolute from the package root.
  if (!sst.empty()) {
    rels += std::string("<Relationship Id=\"rId1\" Type=\"") + REL_TYPE +
            "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    members.push_back({"xl/sharedStrings.xml", std::string("<sst ") + NS + ">" + sst + "</sst>"});
  }
  if (!styles.empty()) {
    rels += std::string("<Relationship Id=\"rId2\" Type=\"") + REL_TYPE +
            "styles\" Target=\"/xl/styles.xml\"/>";
    members.push_back(
        {"xl/styles.xml", std::string("<styleSheet ") + NS + ">" + styles + "</styleSheet>"});
  }
  rels += "</Relationships>";
  members.push_back({"[Content_Types].xml", "<Types/>"});
  // The package-level relationships name the main workbook part. The ids here are a separate set
  // from those in workbook.xml.rels, so using rId1 again does not clash.
  members.push_back({"_rels/.rels", std::string("<Relationships ") + REL_NS +
                                        "><Relationship Id=\"rId1\" Type=\"" + REL_TYPE +
                                        "officeDocument\" Target=\"xl/workbook.xml\"/>"
                                        "</Relationships>"});
  // Added only now because both strings are still growing until the sheets and the optional parts
  // have been handled.
  members.push_back({"xl/workbook.xml", wb});
  members.push_back({"xl/_rels/workbook.xml.rels", rels});
  write_zip(path, members);
}

HandSheet one_sheet(const std::string& sheet_data) {
  return {"Sheet1", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", worksheet(sheet_data)};
}

// Covers the common SheetSpec fields. A test that needs a frozen column or a filter header further
// down fills in the struct itself.
SheetSpec spec(std::string title, std::vector<Row> rows, std::vector<double> widths = {},
               int freeze_rows = 0, bool autofilter = false) {
  SheetSpec s;
  s.title = std::move(title);
  s.rows = std::move(rows);
  s.col_widths = std::move(widths);
  s.freeze_rows = freeze_rows;
  s.autofilter = autofilter;
  return s;
}

// Compares the type as well as the value, since an integer and a fractional number type can hold
// equal values. It makes "1E+3" count as correct only when it comes back as the integer 1000.
void expect_cell(const Json& got, const Json& want, const std::string& label) {
  EXPECT_EQ(got, want) << label;
  EXPECT_EQ(got.type(), want.type()) << label << " got " << got.dump();
}

class XlsxReadTest : public test::TempDirTest {};

// One case per row, each row's cell written as the given XML ("@" = its ref).
// The expectations follow the file format's rules, not this reader.
TEST_F(XlsxReadTest, ReadsEveryCellKindInBothFormulaModes) {
  // Cells refer to these entries by zero-based position. In entry 3, _x000D_ stands for a carriage
  // return, _x005F_ for an underscore that keeps the following "x0041_" literal, and the pair
  // _xD83D__xDE00_ for the two surrogate halves of one emoji. The result is "a\rb_x0041_c😀".
  const std::string sst =
      "<si><t>名称/型号</t></si>"
      "<si><r><t>红</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">色 "
      "LED</t></r></si>"
      "<si><t>漢字</t><rPh sb=\"0\" eb=\"2\"><t>かんじ</t></rPh></si>"
      "<si><t>a_x000D_b_x005F_x0041_c_xD83D__xDE00_</t></si>"
      "<si><t xml:space=\"preserve\"> </t></si>";
  // xf 1: id 14; 2: id 22; 3: custom Chinese date; 4: "0.00"; 5: "h:mm";
  // 6: quoted/bracketed letters only; 7: built-in East Asian date id 31.
  const std::string styles =
      "<numFmts count=\"4\"><numFmt numFmtId=\"164\" "
      "formatCode=\"yyyy&quot;年&quot;m&quot;月"
      "&quot;d&quot;日&quot;\"/><numFmt numFmtId=\"165\" formatCode=\"0.00\"/>"
      "<numFmt numFmtId=\"166\" formatCode=\"h:mm\"/>"
      "<numFmt numFmtId=\"167\" "
      "formatCode=\"[Red]#,##0.00&quot;m&quot;\"/></numFmts>"
      "<cellXfs count=\"8\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
      "numFmtId=\"22\"/>"
      "<xf numFmtId=\"164\"/><xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf "
      "numFmtId=\"167\"/>"
      "<xf numFmtId=\"31\"/></cellXfs>";
  // as_text is the expected cell with formulas_as_text on, as_value with it off. They differ only
  // for cells with a usable formula. A null means that the row must come back empty.
  struct Case {
    const char* label;
    std::string cell;
    Json as_text;
    Json as_value;
  };
  // The ref range says A1:A3, but the master case is the twentieth and so lands in A20. The
  // followers in A21 and A22 are expected to shift by one and two rows, which holds only if the
  // shift is measured from the master's own cell and not from this range.
  const std::string share = R"(t="shared" ref="A1:A3" si="0")";
  // Order matters in this table: case i goes to row i + 1, so the shared-formula followers must
  // stay directly below their master. The styled empty cell must stay last because the row count
  // check relies on it. An s attribute is a zero-based position in cellXfs, so s="3" picks the
  // custom Chinese date. A follower that has no translatable master falls back to its stored value
  // in both modes.
  const std::vector<Case> cases = {
      {"shared string", R"(<c r="@" t="s"><v>0</v></c>)", "名称/型号", "名称/型号"},
      {"rich text runs", R"(<c r="@" t="s"><v>1</v></c>)", "红色 LED", "红色 LED"},
      {"phonetic run left out", R"(<c r="@" t="s"><v>2</v></c>)", "漢字", "漢字"},
      {"escapes", R"(<c r="@" t="s"><v>3</v></c>)", "a\rb_x0041_c😀", "a\rb_x0041_c😀"},
      {"preserved blank", R"(<c r="@" t="s"><v>4</v></c>)", " ", " "},
      {"inline string", R"(<c r="@" t="inlineStr"><is><t>内联 文本</t></is></c>)", "内联 文本",
       "内联 文本"},
      {"inline rich + escape",
       R"(<c r="@" t="inlineStr"><is><r><t>x_x0009_</t></r><r><t xml:space="preserve"> y</t></r></is></c>)",
       "x\t y", "x\t y"},
      {"integer", R"(<c r="@"><v>42</v></c>)", 42, 42},
      {"fraction", R"(<c r="@"><v>2.5</v></c>)", 2.5, 2.5},
      {"exponent, whole", R"(<c r="@"><v>1E+3</v></c>)", 1000, 1000},
      {"negative", R"(<c r="@" t="n"><v>-0.125</v></c>)", -0.125, -0.125},
      {"true", R"(<c r="@" t="b"><v>1</v></c>)", true, true},
      {"false", R"(<c r="@" t="b"><v>0</v></c>)", false, false},
      {"error", R"(<c r="@" t="e"><v>#DIV/0!</v></c>)", "#DIV/0!", "#DIV/0!"},
      {"formula", R"(<c r="@"><f>SUM(A8:A9)</f><v>44.5</v></c>)", "=SUM(A8:A9)", 44.5},
      {"string formula", R"(<c r="@" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>)", "=\"a\"&\"b\"",
       "ab"},
      {"boolean formula", R"(<c r="@" t="b"><f>1&gt;0</f><v>1</v></c>)", "=1>0", true},
      {"error formula", R"(<c r="@" t="e"><f>1/0</f><v>#DIV/0!</v></c>)", "=1/0", "#DIV/0!"},
      {"formula without value", R"(<c r="@"><f>NOW()</f></c>)", "=NOW()", nullptr},
      {"shared master",
       "<c r=\"@\"><f " + share + ">A1*2+$A$1+SUM(A$1:A1)&amp;\"A1\"&amp;'A1'!A1</f><v>3</v></c>",
       "=A1*2+$A$1+SUM(A$1:A1)&\"A1\"&'A1'!A1", 3},
      // Excel's relative references: a follower one row down moves A1 to A2,
      // leaves $A$1, the fixed row of A$1 and the text "A1" alone.
      {"shared follower +1", R"(<c r="@"><f t="shared" si="0"/><v>5</v></c>)",
       "=A2*2+$A$1+SUM(A$1:A2)&\"A1\"&'A1'!A2", 5},
      {"shared follower +2", R"(<c r="@"><f t="shared" si="0"/><v>7</v></c>)",
       "=A3*2+$A$1+SUM(A$1:A3)&\"A1\"&'A1'!A3", 7},
      {"shared whole column",
       R"(<c r="@"><f t="shared" ref="A1:A2" si="1">SUM(B:B)</f><v>1</v></c>)", "=SUM(B:B)", 1},
      {"follower of whole column", R"(<c r="@"><f t="shared" si="1"/><v>9</v></c>)", 9, 9},
      {"follower without master", R"(<c r="@" t="str"><f t="shared" si="7"/><v>x</v></c>)", "x",
       "x"},
      {"date id 14", R"(<c r="@" s="1"><v>45366</v></c>)", "2024-03-15", "2024-03-15"},
      {"date time id 22", R"(<c r="@" s="2"><v>45366.5</v></c>)", "2024-03-15 12:00:00",
       "2024-03-15 12:00:00"},
      {"custom Chinese date", R"(<c r="@" s="3"><v>45366</v></c>)", "2024-03-15", "2024-03-15"},
      {"plain custom format", R"(<c r="@" s="4"><v>45366</v></c>)", 45366, 45366},
      {"time of day", R"(<c r="@" s="5"><v>0.75</v></c>)", "18:00:00", "18:00:00"},
      {"letters only in quotes", R"(<c r="@" s="6"><v>1.5</v></c>)", 1.5, 1.5},
      {"East Asian built-in", R"(<c r="@" s="7"><v>45366.25</v></c>)", "2024-03-15 06:00:00",
       "2024-03-15 06:00:00"},
      // 1900 is treated as a leap year by the 1900 date system: serial 1 is
      // 1900-01-01 and serial 61 is 1900-03-01.
      {"serial 1", R"(<c r="@" s="1"><v>1</v></c>)", "1900-01-01", "1900-01-01"},
      {"serial 61", R"(<c r="@" s="1"><v>61</v></c>)", "1900-03-01", "1900-03-01"},
      {"date formula", R"(<c r="@" s="1"><f>DATE(2024,3,15)</f><v>45366</v></c>)",
       "=DATE(2024,3,15)", "2024-03-15"},
      {"ISO date cell", R"(<c r="@" t="d"><v>2024-03-15T00:00:00Z</v></c>)", "2024-03-15",
       "2024-03-15"},
      {"styled empty cell", R"(<c r="@" s="1"/>)", nullptr, nullptr},
  };
  std::string data;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string ref = "A" + std::to_string(i + 1);
    std::string cell = cases[i].cell;
    // Only the first "@" is replaced, so a case must hold exactly one placeholder and no earlier
    // "@".
    cell.replace(cell.find('@'), 1, ref);
    data += "<row r=\"" + std::to_string(i + 1) + "\">" + cell + "</row>";
  }
  // If empty rows at the end were kept, this one would stretch the result to 60 rows. Its style
  // alone must not count as a value.
  data += R"(<row r="60"><c r="B60" s="1"/></row>)";  // trailing row without values
  fs::path path = dir() / "cases.xlsx";
  hand_workbook(path, {one_sheet(data)}, sst, styles);

  // Both modes read the same file, so a difference between the two results can come only from the
  // option.
  for (bool as_text : {true, false}) {
    ReadOptions opts;
    opts.formulas_as_text = as_text;
    SheetData sheet = read_sheet(path, opts);
    EXPECT_EQ(sheet.title, "Sheet1");
    ASSERT_EQ(sheet.rows.size(),
              cases.size() - 1);  // the last case row is empty
    for (size_t i = 0; i < cases.size(); ++i) {
      const Json& want = as_text ? cases[i].as_text : cases[i].as_value;
      std::string label = std::string(cases[i].label) + (as_text ? " (text)" : " (value)");
      // "formula without value" sits in the middle, so in value mode its row is present but empty.
      // The last case lies past the end of the rows, which the bounds test allows for.
      if (want.is_null()) {
        if (i < sheet.rows.size()) {
          EXPECT_TRUE(sheet.rows[i].empty()) << label;
        }
        continue;
      }
      ASSERT_EQ(sheet.rows[i].size(), 1u) << label;
      expect_cell(sheet.rows[i][0], want, label);
    }
  }
}

// Covers what a reader must work out when a file leaves it unsaid: which part a sheet lives in,
// and where rows and cells without an r attribute belong.
TEST_F(XlsxReadTest, FollowsSheetsRelationshipsAndCellPositions) {
  // Second sheet: prefixed element names, an absolute target, rows and cells
  // without r, a gap, and a shared formula copied to the right.
  const std::string second =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
      R"(<x:row><x:c><x:v>1</x:v></x:c><x:c r="B1"><x:f t="shared" ref="B1:C1" si="0">A1+$A1</x:f>)"
      R"(<x:v>2</x:v></x:c><x:c><x:f t="shared" si="0"/><x:v>3</x:v></x:c></x:row>)"
      R"(<x:row><x:c t="inlineStr"><x:is><x:t>二</x:t></x:is></x:c></x:row>)"
      R"(<x:row r="5"><x:c r="C5"><x:v>3</x:v></x:c><x:c><x:v>4</x:v></x:c></x:row>)"
      R"(</x:sheetData></x:worksheet>)";
  fs::path path = dir() / "sheets.xlsx";
  // The three targets are relative, absolute and "../" paths, all ending in the same folder. The
  // last argument makes the second sheet active, so the unnamed read below would return the wrong
  // title if it simply took the first sheet.
  hand_workbook(path,
                {one_sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>一</t></is></c></row>)"),
                 {"第二", "/xl/worksheets/other.xml", "xl/worksheets/other.xml", second},
                 {"空", "../xl/worksheets/sheet3.xml", "xl/worksheets/sheet3.xml", worksheet("")}},
                "", "", "", 1);

  SheetList list = list_sheets(path);
  EXPECT_EQ(list.titles, (std::vector<std::string>{"Sheet1", "第二", "空"}));
  EXPECT_EQ(list.active, 1u);

  SheetData active = read_sheet(path);
  EXPECT_EQ(active.title, "第二");
  // Cells without r follow the previous one: the first lands in A1, and the one after B1 in C1.
  // Copying "A1+$A1" from B1 to C1 moves the free column and keeps the fixed one, giving "B1+$A1".
  // The jump to row 5 leaves rows 3 and 4 empty, and starting at C5 pads two nulls before 3 and 4.
  const std::vector<Row> want = {
      {1, "=A1+$A1", "=B1+$A1"}, {"二"}, {}, {}, {nullptr, nullptr, 3, 4}};
  EXPECT_EQ(active.rows, want);

  ReadOptions values;
  values.formulas_as_text = false;
  EXPECT_EQ(read_sheet(path, values).rows[0], (Row{1, 2, 3}));

  ReadOptions first;
  first.sheet = "Sheet1";
  EXPECT_EQ(read_sheet(path, first).rows, (std::vector<Row>{{"一"}}));
  first.sheet = "空";
  EXPECT_TRUE(read_sheet(path, first).rows.empty());

  // An unknown title is kNotFound, a different kind from the kFailure that an unreadable file
  // gives, so callers can tell the two apart.
  ReadOptions missing;
  missing.sheet = "没有";
  try {
    read_sheet(path, missing);
    FAIL() << "missing sheet accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
  }
}

// Both cells use the date style with id 14, so only the date1904 flag decides the result. Read in
// the 1900 system, 43904 would come out as 2020-03-14.
TEST_F(XlsxReadTest, Dates1904CountFromNewYear1904) {
  fs::path path = dir() / "d1904.xlsx";
  // In the 1904 system serial 0 is 1904-01-01; 2024-03-15 is 1462 days
  // earlier than in the 1900 system (45366 - 1462 = 43904).
  hand_workbook(path,
                {one_sheet(R"(<row r="1"><c r="A1" s="1"><v>0</v></c>)"
                           R"(<c r="B1" s="1"><v>43904</v></c></row>)")},
                "", R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>)",
                R"(<workbookPr date1904="1"/>)");
  EXPECT_EQ(read_sheet(path).rows, (std::vector<Row>{{"1904-01-01", "2024-03-15"}}));
}

// Whatever is wrong with the file, the error must be kFailure and must mention the file name.
TEST_F(XlsxReadTest, RefusesWhatIsNoReadableWorkbook) {
  fs::path text = dir() / "text.xlsx";
  test::spit(text, "名称,数量\n电阻,10\n");
  fs::path no_workbook = dir() / "plain.zip";
  write_zip(no_workbook, {{"readme.txt", "not a workbook"}});
  fs::path broken = dir() / "broken.xlsx";
  // The cell element is never closed, so the zip itself is sound and only the sheet's XML is at
  // fault.
  hand_workbook(broken, {one_sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></row>")});
  // A sheet that inflates to 2 MB against a 1 MB budget.
  fs::path bomb = dir() / "bomb.xlsx";
  hand_workbook(bomb, {one_sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" +
                                 std::string(2 << 20, 'x') + "</t></is></c></row>")});
  // The budget limits bytes after inflation. 512 << 20 is far above what the small files need, so
  // those cases must fail for their own reason.
  struct Case {
    const char* label;
    fs::path path;
    size_t budget;
  };
  const std::vector<Case> cases = {
      {"missing file", dir() / "nope.xlsx", size_t{512} << 20},
      {"not a zip", text, size_t{512} << 20},
      {"zip without workbook", no_workbook, size_t{512} << 20},
      {"malformed sheet XML", broken, size_t{512} << 20},
      {"over the size guard", bomb, size_t{1} << 20},
  };
  for (const auto& c : cases) {
    ReadOptions opts;
    opts.max_uncompressed = c.budget;
    try {
      read_sheet(c.path, opts);
      // Non-fatal, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kFailure) << c.label;
      EXPECT_NE(std::string(e.what()).find(c.path.filename().string()), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
  // The same file opens under the default budget with its text complete. That shows the refusal
  // above came from the limit and not from a flaw in the workbook.
  EXPECT_EQ(read_sheet(bomb).rows[0][0].get<std::string>().size(), size_t{2} << 20);
}

// A million-row sheet took gigabytes to parse; the caps refuse it from a
// count made before the parse, and a single far-down cell that would make as
// many empty rows.
TEST_F(XlsxReadTest, RowAndCellCapsRefuseLargeSheets) {
  fs::path book = dir() / "big.xlsx";
  // Four rows of two cells make 8 cells, the numbers the first three cases are set against.
  write_workbook(book, {spec("表", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}})});
  fs::path sparse = dir() / "sparse.xlsx";
  test::write_minimal_workbook(sparse, "表",
                               worksheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
                                         R"(<row r="900"><c r="A900"><v>2</v></c></row>)"));
  // A wide first row passes the cell cap before the later rows pass the row
  // cap; the row cap is still the one named, as for a count made up front.
  fs::path wide = dir() / "wide.xlsx";
  std::string cells;
  // The sheet below has one row of 60 cells and four empty rows. Those count as rows too, making
  // five in all.
  for (int i = 0; i < 60; ++i) cells += "<c><v>1</v></c>";
  test::write_minimal_workbook(wide, "表",
                               worksheet("<row>" + cells + "</row><row/><row/><row/><row/>"));
  struct Case {
    const char* label;
    fs::path path;
    size_t max_rows, max_cells;
    const char* error;  // nullptr: read
  };
  // The caps are inclusive: 4 rows and 8 cells pass at 4 and 8, and fail at 3 or at 7. The sparse
  // sheet holds just two cells, but its last row is 900, which exceeds 500. The wide sheet breaks
  // both caps at 3 and 50 and must report the rows. With 5 rows allowed, only its 60 cells are
  // over.
  const Case cases[] = {
      {"rows at the cap", book, 4, 8, nullptr},
      {"one row over", book, 3, 100, "表格超过 3 行，请拆分后导入"},
      {"one cell over", book, 100, 7, "表格超过 7 个单元格，请拆分后导入"},
      {"far-down cell", sparse, 500, 100, "表格超过 500 行，请拆分后导入"},
      {"rows named before cells", wide, 3, 50, "表格超过 3 行，请拆分后导入"},
      {"cells alone over", wide, 5, 50, "表格超过 50 个单元格，请拆分后导入"},
  };
  for (const Case& c : cases) {
    ReadOptions opts;
    opts.max_rows = c.max_rows;
    opts.max_cells = c.max_cells;
    try {
      SheetData data = read_sheet(c.path, opts);
      // Reaching this point means the read succeeded, which is right only for a case that expects
      // no error.
      EXPECT_EQ(c.error, nullptr) << c.label << ": read " << data.rows.size() << " rows";
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << c.label << ": " << e.what();
      // Exceeding these caps is kBadInput, whereas exceeding max_uncompressed is kFailure. The
      // message is compared in full because it must quote the cap that was broken.
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput) << c.label;
      EXPECT_STREQ(e.what(), c.error) << c.label;
    }
  }
}

// The same cells spelled in the ways XML allows must read the same: each
// case pairs a plain sheet with an equivalent one, so the expectation is the
// plain spelling's reading, not a captured answer.
TEST_F(XlsxReadTest, EquivalentXmlSpellingsReadAlike) {
  struct Case {
    const char* label;
    std::string plain;
    std::string spelled;
  };
  // Some pairs need a closer look. 4294967361 is 2^32 + 65, so a 32-bit wrap would turn it into
  // "A". In the attribute case, &#115; is "s" and &#66;2 is "B2", so references must be resolved
  // before an attribute is used. A carriage return and line feed inside text read as one line
  // feed. In the "later value" case the second v replaces the first, and its text stops at the
  // child element, leaving 2 rather than 25 or 295.
  const std::vector<Case> cases = {
      {"entities and character references",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a&lt;b&gt;"c'&amp;d</t></is></c></row>)",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a&lt;b&#62;&quot;c&apos;&#x26;d</t></is></c></row>)"},
      {"numeric references beyond ASCII",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>电阻😀</t></is></c></row>)",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&#x7535;&#38459;&#x1F600;</t></is></c></row>)"},
      // NUL, a lone surrogate or a code point past U+10FFFF would make the
      // text end early or be invalid UTF-8; digits past 32 bits must not wrap
      // around to "A".
      {"a reference to no character is U+FFFD",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a�b�c�d�e�</t></is></c></row>)",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a&#0;b&#xD800;c&#x110000;d&#x100000041;e&#4294967361;</t></is></c></row>)"},
      {"what is no reference stays as written",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&amp;x &amp;lt &amp;#12a; &amp;#;</t></is></c></row>)",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&x &lt &#12a; &#;</t></is></c></row>)"},
      {"CDATA as text", R"(<row r="1"><c r="A1"><f>A2&amp;"&lt;x&gt;"</f><v>7</v></c></row>)",
       R"(<row r="1"><c r="A1"><f><![CDATA[A2&"<x>"]]></f><v><![CDATA[7]]></v></c></row>)"},
      {"comments and processing instructions skipped",
       R"(<row r="1"><c r="A1"><v>12</v></c><c r="B1" t="inlineStr"><is><t> </t></is></c></row>)",
       R"(<!-- <row r="9"> --><row r="1"><?pi <c r="Z9"?><c r="A1"><v>12</v><!--<v>3</v>-->)"
       R"(</c><c r="B1" t="inlineStr"><is><t><!-- x --> </t></is></c></row>)"},
      {"attribute quoting, spacing and references",
       R"(<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" s="0"><v>5</v></c></row>)",
       R"(<row   r = '2' ><c t='&#115;' r="&#66;2"><v>0</v></c><c r="C2" s=" 0x0"><v>5</v></c></row>)"},
      {"layout whitespace and line ends",
       R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x
y</t></is></c><c r="B1"><v>3</v></c></row>)",
       "<row r=\"1\">\r\n  <c r=\"A1\" t=\"inlineStr\">\n <is>\t<t>x\r\ny</t> </is></c>\r\n"
       "  <c r=\"B1\">  <v>3</v>\n</c>\n</row>\n"},
      {"a later value wins, first text of each", R"(<row r="1"><c r="A1"><v>2</v></c></row>)",
       R"(<row r="1"><c r="A1"><v>1</v><v>2<x>9</x>5</v></c></row>)"},
      {"elements outside rows and cells ignored", R"(<row r="1"><c r="A1"><v>1</v></c></row>)",
       R"(<ext><row r="5"><c r="A5"><v>5</v></c></row></ext><row r="1"><c r="A1"><v>1</v>)"
       R"(<extLst><v>4</v></extLst></c><x><c r="B1"><v>6</v></c></x></row>)"},
  };
  // Gives index 0 of the attribute case something to resolve to. The other cases carry it unused.
  const std::string sst = "<si><t>共享</t></si>";
  for (const auto& c : cases) {
    fs::path plain = dir() / "plain.xlsx";
    fs::path spelled = dir() / "spelled.xlsx";
    hand_workbook(plain, {one_sheet(c.plain)}, sst);
    hand_workbook(spelled, {one_sheet(c.spelled)}, sst);
    for (bool as_text : {true, false}) {
      ReadOptions opts;
      opts.formulas_as_text = as_text;
      SheetData want = read_sheet(plain, opts);
      // Two empty results would compare equal, so the plain sheet must first prove that it yields
      // rows.
      EXPECT_FALSE(want.rows.empty()) << c.label;
      EXPECT_EQ(read_sheet(spelled, opts).rows, want.rows) << c.label;
    }
  }
  // A byte order mark, a declaration and a prefixed second top-level element
  // (read as text outside the document) change nothing either.
  fs::path plain = dir() / "plain.xlsx";
  fs::path spelled = dir() / "spelled.xlsx";
  const std::string data = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  hand_workbook(plain, {one_sheet(data)});
  // The leading bytes are the UTF-8 byte order mark. The part is built by hand here because
  // content has to go before and after the root element, where one_sheet cannot put it.
  hand_workbook(spelled, {{"Sheet1", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml",
                           "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                               worksheet(data) + "\n<x:other/>"}});
  EXPECT_EQ(read_sheet(spelled).rows, read_sheet(plain).rows);
  // A part in UTF-16 with its byte order mark reads as its UTF-8 form.
  std::string utf16 = "\xFF\xFE";
  // Appending a zero byte after each character gives little-endian UTF-16, matching the FF FE
  // mark. This works only because the sheet text is pure ASCII.
  for (char ch : worksheet(data)) utf16 += {ch, '\0'};
  hand_workbook(spelled, {{"Sheet1", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", utf16}});
  EXPECT_EQ(read_sheet(spelled).rows, read_sheet(plain).rows);
}

// Every part is checked whole: a fault after the cells, or in a part the
// sheet does not need much of, still makes the workbook damaged.
TEST_F(XlsxReadTest, MalformedXmlIsRefusedAsDamaged) {
  const std::string row = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
  // A NUL ends the part like the end of the buffer: here before the root closes.
  std::string nul_inside = worksheet(row);
  // "</worksheet>" is 12 characters long, so the NUL goes just before the root's end tag. The
  // unclosed element case cuts off the same 12 characters.
  nul_inside.insert(nul_inside.size() - 12, 1, '\0');
  // sheet is used as the whole part, while hand_workbook wraps styles in a styleSheet element. An
  // empty styles leaves that part out.
  struct Case {
    const char* label;
    std::string sheet;   // the whole worksheet part
    std::string styles;  // styles.xml content, "" for none
  };
  const std::vector<Case> cases = {
      {"unclosed element", worksheet(row).substr(0, worksheet(row).size() - 12), ""},
      {"mismatched end tag", worksheet(R"(<row r="1"><c r="A1"><v>1</c></v></row>)"), ""},
      {"end tag with a prefix the start lacks", worksheet(R"(<row r="1"></x:row>)"), ""},
      {"attribute without quotes", worksheet(R"(<row r=1></row>)"), ""},
      {"attributes run together", worksheet(R"(<row r="1"s="2"></row>)"), ""},
      {"unterminated comment", worksheet(row + "<!-- no end"), ""},
      {"unterminated CDATA", worksheet(R"(<row r="1"><c r="A1"><v><![CDATA[1</v></c></row>)"), ""},
      {"a document type", "<!DOCTYPE worksheet>" + worksheet(row), ""},
      {"stray '<'", worksheet(row + "< row/>"), ""},
      {"no element at all", "<?xml version=\"1.0\"?> text", ""},
      {"a NUL inside the root", nul_inside, ""},
      {"damaged styles after good cells", worksheet(row), "<cellXfs><xf></cellXfs>"},
  };
  for (const auto& c : cases) {
    fs::path path = dir() / "bad.xlsx";
    hand_workbook(path, {{"Sheet1", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", c.sheet}},
                  "", c.styles);
    try {
      read_sheet(path);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kFailure) << c.label;
      // 已损坏 means "damaged". Checking for it separates these errors from other kFailure cases,
      // such as a missing file.
      EXPECT_NE(std::string(e.what()).find("已损坏"), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
}

class XlsxWriteTest : public test::TempDirTest {};

TEST_F(XlsxWriteTest, RoundTripsEveryValueKind) {
  // 32,767 characters is the longest text a cell accepts. The refusal test uses 32,768 to cover
  // the other side of the limit.
  const std::string long_text(32767, 'x');
  // Includes texts that could be mistaken for something else: "=SUM(A1:A2)" must stay text, and
  // "_x0041_" must not come back as "A". The literal after \x01 is split because "c" is a hex
  // digit and would be taken into the escape.
  const std::vector<Row> rows = {
      {"名称/型号", "品牌", "封装", "数量"},
      {"0805 10uF 电容", "村田", nullptr, 12},
      {" 前后空格 ", "a\tb\nc",
       "ctl\x01"
       "char",
       -3},
      {"=SUM(A1:A2)", "_x0041_ 原样", "", 2.5},
      {true, false, 0.1, 1e20},
      {},
      {"😀 emoji", 123456789012345, long_text, -0.5},
      {nullptr, nullptr, "末尾", nullptr},
  };
  // What must come back: the same values, except that "" and null write no
  // cell, a row ends at its last value and trailing empty rows vanish.
  const std::vector<Row> want = {
      rows[0], {"0805 10uF 电容", "村田", nullptr, 12},
      rows[2], {"=SUM(A1:A2)", "_x0041_ 原样", nullptr, 2.5},
      rows[4], {},
      rows[6], {nullptr, nullptr, "末尾"},
  };
  fs::path path = dir() / "out.xlsx";
  // Widths, a frozen row and a filter are set on the first sheet to show that layout does not
  // disturb the cells. The second sheet checks that titles keep their order and that the first one
  // is active.
  write_workbook(path, {spec("库存", rows, {14, 10}, 1, true), spec("其他", {{1}})});

  SheetList list = list_sheets(path);
  EXPECT_EQ(list.titles, (std::vector<std::string>{"库存", "其他"}));
  EXPECT_EQ(list.active, 0u);
  for (bool as_text : {true, false}) {
    ReadOptions opts;
    opts.formulas_as_text = as_text;  // text starting with "=" is no formula
    SheetData back = read_sheet(path, opts);
    EXPECT_EQ(back.title, "库存");
    ASSERT_EQ(back.rows.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(back.rows[r].size(), want[r].size()) << "row " << r;
      for (size_t c = 0; c < want[r].size(); ++c) {
        // Compares types too, so 12 must return as an integer and 2.5 as a fraction.
        expect_cell(back.rows[r][c], want[r][c], "R" + std::to_string(r) + "C" + std::to_string(c));
      }
    }
  }
}

// XML 1.0 forbids U+FFFE and U+FFFF and other programs refuse non-characters;
// written as "_xHHHH_" escapes they leave the parts well-formed and still read
// back as themselves.
TEST_F(XlsxWriteTest, NonCharactersAreWrittenAsEscapesAndRoundTrip) {
  // Covers both ends of the U+FDD0 to U+FDEF block, the pair at the end of a plane, and a
  // non-character next to text that already looks like an escape. The last entry holds close
  // neighbours that are ordinary characters and must survive as well.
  const std::vector<std::string> texts = {
      "型号\uFFFE",         "\uFFFF",       "a\uFDD0b\uFDEFc", "\U0001FFFE\U0010FFFF",
      "\uFFFE_x0041_\uFFFF", "ok \uFFFD \uFDCF \uFDF0",
  };
  Row row;
  for (const std::string& t : texts) row.emplace_back(t);
  fs::path path = dir() / "nonchar.xlsx";
  write_workbook(path, {spec("表", {row})});

  // Both parts are searched so that the check holds whether the writer stores text as shared
  // strings or inside the sheet.
  std::string parts = read_member(path, "xl/sharedStrings.xml") +
                      read_member(path, "xl/worksheets/sheet1.xml");
  ASSERT_FALSE(parts.empty());
  // These are the UTF-8 forms of U+FFFE, U+FFFF, U+FDD0, U+FDEF, U+1FFFE and U+10FFFF.
  for (const char* bytes : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xB7\x90", "\xEF\xB7\xAF",
                            "\xF0\x9F\xBF\xBE", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_EQ(parts.find(bytes), std::string::npos) << "raw non-character in the XML";
  }
  EXPECT_NE(parts.find("_xFFFE_"), std::string::npos);
  // Characters above U+FFFF are escaped as two surrogate halves: U+1FFFE becomes D83F followed by
  // DFFE.
  EXPECT_NE(parts.find("_xD83F__xDFFE_"), std::string::npos);

  SheetData back = read_sheet(path);
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0], row);
}

TEST_F(XlsxWriteTest, WritesWidthsFrozenPanesAndFilter) {
  fs::path path = dir() / "layout.xlsx";
  std::vector<Row> rows(8, Row{"a", "b"});
  // Only row 7 has a third cell, so a filter range sized from the header or the first row would
  // stop at column B instead of C.
  rows[6] = {"a", "b", "c"};
  // After the widths come six frozen rows, one frozen column, the filter switch and the filter's
  // header row, counted from 1.
  write_workbook(path, {{"BOM", rows, {8, 0, 24.5}, 6, 1, true, 6}});
  pugi::xml_document doc;
  std::string xml = read_member(path, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  pugi::xml_node ws = doc.child("worksheet");
  // Six frozen rows and one frozen column: scrolling starts at B7.
  pugi::xml_node pane = ws.child("sheetViews").child("sheetView").child("pane");
  EXPECT_STREQ(pane.attribute("state").value(), "frozen");
  EXPECT_EQ(pane.attribute("ySplit").as_int(), 6);
  EXPECT_EQ(pane.attribute("xSplit").as_int(), 1);
  EXPECT_STREQ(pane.attribute("topLeftCell").value(), "B7");
  // Filter from its header row 6 to the last row, over the widest row.
  EXPECT_STREQ(ws.child("autoFilter").attribute("ref").value(), "A6:C8");
  // Excel stores a width a little above the character count (cell padding);
  // a non-positive width leaves column B at the default.
  std::vector<std::pair<int, double>> cols;
  // min is the one-based column number, so columns A and C appear as 1 and 3.
  for (pugi::xml_node col : ws.child("cols").children("col")) {
    cols.push_back({col.attribute("min").as_int(), col.attribute("width").as_double()});
  }
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].first, 1);
  EXPECT_GE(cols[0].second, 8);
  EXPECT_LT(cols[0].second, 9);
  EXPECT_EQ(cols[1].first, 3);
  EXPECT_GE(cols[1].second, 24.5);
  EXPECT_LT(cols[1].second, 25.5);
}

TEST_F(XlsxWriteTest, RefusalsLeaveTheOldFileWhole) {
  struct Case {
    const char* label;
    std::vector<SheetSpec> sheets;
    ErrorKind kind;
  };
  // The bad value follows a valid "ok" cell, so the refusal must come from checking every cell and
  // not just the first.
  auto cell = [](Json v) { return std::vector<SheetSpec>{spec("表", {{"ok", std::move(v)}})}; };
  auto titled = [](std::string t) { return std::vector<SheetSpec>{spec(std::move(t), {{1}})}; };
  std::string emoji;
  // This is only 16,384 characters, but each takes two UTF-16 units. It is refused because the
  // limit counts units.
  for (int i = 0; i < 16384; ++i) emoji += "😀";  // 32,768 UTF-16 units
  // "\xed\xa0\x80" would decode to the surrogate U+D800, and "电\xe5" ends after the first byte of
  // a three-byte sequence. The NUL string is given its length because a plain literal would stop
  // at the zero byte. "Ab" and "aB" clash because titles are compared without regard to case.
  const std::vector<Case> cases = {
      {"invalid UTF-8", cell("abc\xff"), ErrorKind::kBadInput},
      {"overlong UTF-8", cell("\xc0\xaf"), ErrorKind::kBadInput},
      {"UTF-8 surrogate", cell("\xed\xa0\x80"), ErrorKind::kBadInput},
      {"truncated UTF-8", cell("电\xe5"), ErrorKind::kBadInput},
      {"NUL byte", cell(std::string("a\0b", 3)), ErrorKind::kBadInput},
      {"32768 characters", cell(std::string(32768, 'x')), ErrorKind::kBadInput},
      {"32768 UTF-16 units", cell(emoji), ErrorKind::kBadInput},
      {"not finite", cell(std::nan("")), ErrorKind::kBadInput},
      {"object cell", cell(Json::object()), ErrorKind::kBadInput},
      {"slash in title", titled("a/b"), ErrorKind::kBadInput},
      {"title of 32 characters", titled(std::string(32, 'x')), ErrorKind::kBadInput},
      {"empty title", titled(""), ErrorKind::kBadInput},
      {"title with quote at start", titled("'x"), ErrorKind::kBadInput},
      {"title with U+FFFE", titled("表\uFFFE"), ErrorKind::kBadInput},
      {"repeated title", {spec("Ab", {}), spec("aB", {})}, ErrorKind::kBadInput},
      {"no sheets", {}, ErrorKind::kBadInput},
  };
  fs::path path = dir() / "keep.xlsx";
  // The old content need not be a workbook. Any fixed bytes will do, since the test only checks
  // that a refused write leaves them untouched.
  test::spit(path, "old workbook bytes");
  for (const auto& c : cases) {
    try {
      write_workbook(path, c.sheets);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label << ": " << e.what();
    }
    EXPECT_EQ(test::slurp(path), "old workbook bytes") << c.label;
  }
  // Only keep.xlsx may remain after all the refusals.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temp file was left behind";

  // Here the input is valid and the destination is at fault, so the kind is kFailure rather than
  // kBadInput. The writer must not create the folder either.
  fs::path nowhere = dir() / "missing" / "x.xlsx";
  try {
    write_workbook(nowhere, titled("表"));
    ADD_FAILURE() << "write into a missing folder accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFailure);
  }
  EXPECT_FALSE(fs::exists(dir() / "missing"));
}

// A writer replaces the workbook by rename while readers open it: each read
// must see one whole file, old or new, never a mix of the two.
TEST_F(XlsxWriteTest, ReadersSeeWholeFilesWhileItIsReplaced) {
  fs::path path = dir() / "live.xlsx";
  // Each row stores the total number of rows, so a reader can check a file against itself without
  // knowing which save it caught.
  auto rows_of = [](int n) { return std::vector<Row>(static_cast<size_t>(n), Row{"型号", n}); };
  // The file has to exist before the reader thread starts, or its first read could fail with a
  // missing file.
  write_workbook(path, {spec("库存", rows_of(1))});
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::string failure;
  std::thread reader([&] {
    while (!stop) {
      try {
        SheetData back = read_sheet(path, ReadOptions{});
        const Json& n = back.rows.back()[1];
        // A file of 14 rows must carry 14 in its last row. Any other number means that parts of
        // two saves were combined.
        if (back.rows.size() != n.get<size_t>()) failure = "mixed state: " + n.dump();
      } catch (const Error& e) {
        failure = e.what();
      }
      ++reads;
      if (!failure.empty()) return;
    }
  });
  // Sizes differ from one save to the next, so a size taken from one file and
  // bytes read from the other cannot line up by chance.
  for (int n = 2; n <= 400 && failure.empty(); ++n) {
    // Even saves are seven times larger: n = 2 writes 14 rows, n = 3 writes 3 and n = 4 writes 28,
    // so the file keeps growing and shrinking.
    write_workbook(path, {spec("库存", rows_of(n % 2 == 0 ? n * 7 : n))});
  }
  // Must come before the join, since the reader loops until it sees this flag or hits a failure.
  stop = true;
  reader.join();
  EXPECT_EQ(failure, "") << "after " << reads << " reads";
}

}  // namespace
}  // namespace qb::xlsx
