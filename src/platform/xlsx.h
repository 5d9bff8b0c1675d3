#pragma once
// The .xlsx adapter: a reader (libzip, libdeflate and an XML scanner) and a
// writer (libdeflate) of our own, behind one small interface so another
// platform can swap them.
// All calls are thread-safe as long as two threads do not write the same path.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace qb::xlsx {

namespace fs = std::filesystem;

// A cell is a JSON value: null (empty), number, string or boolean.
// Reading: a whole number of magnitude up to 2^53 is a JSON integer, any other
// number a double. A number styled with a date or time format reads as text:
// "YYYY-MM-DD" when it has no time of day, else "YYYY-MM-DD HH:MM:SS"; a value
// below 1 under a time-only format (h:mm, [h]:mm:ss, ...) reads as "HH:MM:SS".
// Error cells read as their text ("#DIV/0!").
using Row = std::vector<Json>;

struct ReadOptions {
  // true: a formula cell reads as its text with a leading "=" ("=SUM(A1:A3)");
  // false: it reads as its stored (cached) value, null when none is stored.
  // A follower cell of a shared formula reads as the master's formula with its
  // relative references moved to the follower's place; where that cannot be
  // done safely (whole-column or whole-row ranges, a reference pushed off the
  // sheet, no master seen) it reads as its cached value instead.
  bool formulas_as_text = true;
  // Which sheet, by title: empty means the workbook's active sheet.
  std::string sheet;
  // Zip-bomb guard: total uncompressed bytes the reader will inflate.
  size_t max_uncompressed = size_t{512} << 20;
  // Memory guard: a sheet with more rows or cells (counted as it is read, so
  // reading stays bounded) is refused with bad_input
  // "表格超过 N 行，请拆分后导入" / "表格超过 N 个单元格，请拆分后导入".
  size_t max_rows = 200'000;
  size_t max_cells = 4'000'000;
};

struct SheetData {
  std::string title;
  // Every row of the sheet from row 1, in order, up to the last row that holds
  // a value. A row is as wide as its last non-empty cell; missing rows between
  // filled ones appear as empty rows.
  std::vector<Row> rows;
};

// Sheet titles in workbook order, and the index of the active one.
struct SheetList {
  std::vector<std::string> titles;
  size_t active = 0;
};

// Throw qb::Error (kFailure, Chinese message) when the file is missing, not a
// zip, not a workbook, damaged, or exceeds the size guard; read_sheet throws
// kNotFound when `options.sheet` names no sheet and kBadInput when the sheet
// exceeds the row or cell cap.
SheetList list_sheets(const fs::path& path);
SheetData read_sheet(const fs::path& path, const ReadOptions& options = {});

struct SheetSpec {
  std::string title;               // must be a valid sheet title (<= 31 chars)
  std::vector<Row> rows;           // row 1 first; null cells and "" write no cell
  std::vector<double> col_widths;  // character units, column A first; may be
                                   // short; a value <= 0 keeps the default
  int freeze_rows = 0;             // frozen panes: rows above / columns left
  int freeze_cols = 0;
  // Auto filter from row `autofilter_row` (1-based; its header row) to the
  // last row, over columns A .. the widest row's last column.
  bool autofilter = false;
  int autofilter_row = 1;
};

// Writes a new workbook (first sheet active) atomically over `path`: a temp
// file beside it, then fsync and rename, so a failure leaves the old file.
// Text is written as text (also when it begins with "="), numbers as numbers
// with 16 significant digits (0.1 + 0.2 reads back as 0.3; integers beyond
// 2^53 lose their last digits), booleans as booleans.
// Throws qb::Error: kBadInput, before anything is written, for no sheets, an
// invalid or repeated sheet title, invalid UTF-8 or a NUL in text, text over
// 32,767 characters (UTF-16 units, Excel's limit), a number that is not finite
// or a cell that is an array or object; kFailure for I/O.
void write_workbook(const fs::path& path, const std::vector<SheetSpec>& sheets);

// The bytes write_workbook would write, for a caller that places the file
// itself; the same checks and errors, nothing written.
std::string workbook_bytes(const std::vector<SheetSpec>& sheets);

}  // namespace qb::xlsx
