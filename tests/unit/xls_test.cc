// The .xls reader: it runs in the helper program, so a file that makes a
// reader overrun its buffers is refused like any damaged file; workbooks
// that other programs write read cell for cell.

#include "platform/xls.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/error.h"
#include "support/test_support.h"

namespace qb::xls {
namespace {

const fs::path FIXTURES = QB_TEST_FIXTURES;

std::optional<ErrorKind> kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(XlsTest, HelperReadsWhatTheLibraryReads) {
  const fs::path book = FIXTURES / "intake" / "parts.xls";
  std::vector<Sheet> here = read_workbook_in_process(book, 200'000, 4'000'000);
  std::vector<Sheet> helper = read_workbook(book);
  ASSERT_EQ(helper.size(), here.size());
  ASSERT_FALSE(here.empty());
  for (size_t i = 0; i < here.size(); ++i) {
    EXPECT_EQ(helper[i].title, here[i].title);
    EXPECT_EQ(helper[i].rows, here[i].rows);
  }
}

// Found by the xls fuzz target: a damaged sector table sends freexl_open
// into an iconv call that reads far past a stack buffer. In process that
// ended the service (under the sanitizers at once, without them by chance).
TEST(XlsTest, FileThatOverrunsTheLibraryIsRefusedNotFatal) {
  EXPECT_EQ(kind_of([] { read_workbook(FIXTURES / "fuzz" / "xls_freexl_overrun.xls"); }),
            ErrorKind::kFailure);
}

// What libfreexl refused or lost, in files made by real writers
// (tests/fixtures/layouts/xls/make.sh); the cells as the sheets were written.
TEST(XlsTest, WorkbooksOtherProgramsWriteReadCellForCell) {
  const fs::path dir = FIXTURES / "layouts" / "xls";
  struct Cell {
    size_t row, col;  // 0-based
    Json value;
  };
  struct Case {
    const char* file;
    const char* why;
    std::string title;
    size_t rows, cols;
    std::vector<Cell> cells;
  } cases[] = {
      {"lcsc_cart_gnumeric.xls",
       "gnumeric BIFF8 with empty texts (freexl: refused) and formulas",
       "Cart",
       5,
       11,
       {{0, 3, "Customer NO."},
        {1, 3, ""},
        {3, 3, "psu"},
        {1, 4, "0402"},
        {1, 7, 100.0},
        {1, 9, 0.0011},
        {3, 10, 10 * 0.1137},
        {2, 5, "1kΩ ±1% 100mW 0603 Chip Resistor - Surface Mount ROHS"}}},
      {"cp936_bom_excel95.xls",
       "BIFF5 in code page 936",
       "BOM",
       7,
       4,
       {{0, 0, "物料清单"},
        {1, 0, ""},
        {2, 1, "位号"},
        {3, 0, "100nF 50V 0402电容"},
        {3, 1, "C1,C2,C3,C4"},
        {3, 2, 4.0},
        {5, 3, "LDO"}}},
      {"stock_libreoffice.xls",
       "LibreOffice BIFF8",
       "stock_lo",
       5,
       7,
       {{0, 5, "位置(库位)"}, {1, 3, "0805"}, {2, 4, 1000.0}, {3, 6, "编带"}, {4, 6, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Sheet> sheets = read_workbook(dir / c.file);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].title, c.title);
    ASSERT_EQ(sheets[0].rows.size(), c.rows);
    for (const auto& row : sheets[0].rows) EXPECT_EQ(row.size(), c.cols);
    for (const Cell& cell : c.cells) {
      const Json& got = sheets[0].rows[cell.row][cell.col];
      if (cell.value.is_number()) {
        ASSERT_TRUE(got.is_number()) << cell.row << "," << cell.col << ": " << got.dump();
        EXPECT_NEAR(got.get<double>(), cell.value.get<double>(), 1e-9)
            << cell.row << "," << cell.col;
      } else {
        EXPECT_EQ(got, cell.value) << cell.row << "," << cell.col;
      }
    }
  }
}

TEST(XlsTest, RefusalsKeepTheirKindAcrossTheHelper) {
  const fs::path book = FIXTURES / "intake" / "parts.xls";
  EXPECT_EQ(kind_of([&] { read_workbook(book, 2, 4'000'000); }), ErrorKind::kBadInput);
  EXPECT_EQ(kind_of([] { read_workbook("/nonexistent/parts.xls"); }), ErrorKind::kFailure);
  // Whatever the helper prints that is not its answer is a damaged file.
  for (const char* out : {"", "{", "[]", "{\"sheets\": 3}", "{\"sheets\": [{\"title\": 1}]}",
                          "{\"sheets\": [{\"title\": \"a\", \"rows\": [3]}]}"}) {
    EXPECT_EQ(kind_of([&] { decode_result(out, "x.xls"); }), ErrorKind::kFailure) << out;
  }
}

}  // namespace
}  // namespace qb::xls
