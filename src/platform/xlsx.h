#pragma once
// The .xlsx adapter: a reader of our own (libzip + pugixml) and a writer on
// libxlsxwriter, behind one small interface so another platform can swap them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace qb::xlsx {

namespace fs = std::filesystem;

// A cell is a JSON value: null (empty), number, string or boolean. Dates are
// read as text "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" (see xlsx_reader.cc).
using Row = std::vector<Json>;

struct ReadOptions {
  // true: a formula cell reads as its text with a leading "=" ("=SUM(A1:A3)");
  // false: it reads as its stored (cached) value.
  bool formulas_as_text = true;
  // Which sheet: empty means the workbook's active sheet.
  std::string sheet;
  // Zip-bomb guard: total uncompressed bytes the reader will inflate.
  size_t max_uncompressed = size_t{512} << 20;
};

struct SheetData {
  std::string title;
  // Every row of the sheet from row 1, in order. A row is as wide as its last
  // non-empty cell; missing rows between filled ones appear as empty rows.
  std::vector<Row> rows;
};

// Sheet titles in workbook order, and the index of the active one.
struct SheetList {
  std::vector<std::string> titles;
  size_t active = 0;
};

// Throw qb::Error (kFailure, Chinese message) when the file is missing, not a
// zip, not a workbook, or exceeds the size guard.
SheetList list_sheets(const fs::path& path);
SheetData read_sheet(const fs::path& path, const ReadOptions& options = {});

struct SheetSpec {
  std::string title;              // must be a valid sheet title (<= 31 chars)
  std::vector<Row> rows;          // row 1 first; null cells and "" write no cell
  std::vector<double> col_widths; // character units, column A first; may be short
  int freeze_rows = 0;            // frozen panes: rows above / columns left
  int freeze_cols = 0;
  bool autofilter = false;        // auto filter over row 1 .. last row
};

// Writes a new workbook (first sheet active) atomically over `path`: a temp
// file beside it, then fsync and rename, so a failure leaves the old file.
// Throws qb::Error (kBadInput for invalid text such as bad UTF-8 or an
// over-long string, kFailure for I/O).
void write_workbook(const fs::path& path, const std::vector<SheetSpec>& sheets);

}  // namespace qb::xlsx
