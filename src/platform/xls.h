#pragma once
// The legacy .xls (BIFF) reader: BIFF5 and BIFF8 workbooks in a compound
// file (libgsf, records read by platform/xls/biff_reader.cc), older BIFF2 to
// BIFF4 streams through libfreexl. Read-only.
//
// Cells come back as: every number (also a whole one) as a double, text as
// UTF-8 text (BIFF5 text converted from the workbook's code page), dates and
// times as text ("YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS", "HH:MM:SS"), booleans as
// 1 or 0, formula cells as their stored result, and empty cells, blank cells
// and error values as empty text. Thread-safe: each call opens its own file.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace qb::xls {

namespace fs = std::filesystem;

struct Sheet {
  std::string title;
  // Every row of the sheet's used range, each as wide as the range.
  std::vector<std::vector<Json>> rows;
};

// All worksheets in workbook order. Throws qb::Error (kFailure) when the file
// is not a readable .xls workbook (missing, another format, damaged,
// password-protected), and bad_input "表格超过 N 行，请拆分后导入" (or
// "... 个单元格 ...") when a sheet's used range exceeds a cap.
// The readers parse untrusted bytes (libfreexl overruns its buffers on some
// damaged files), so the file is read by a child process (the helper program quillbin-xls): a
// reader that crashes or runs past a minute makes the file unreadable, never ends the caller.
std::vector<Sheet> read_workbook(const fs::path& path, size_t max_rows = 200'000,
                                 size_t max_cells = 4'000'000);

// The same read in this process; only the helper program (and the tests)
// call it, from the library qb_xls_reader.
std::vector<Sheet> read_workbook_in_process(const fs::path& path, size_t max_rows,
                                            size_t max_cells);

// The helper program: beside the running executable (build tree, portable
// install), else in ../libexec/quillbin (system install).
fs::path helper_path();

// What the helper writes on its standard output for a read that ended in
// `sheets` or in `error`, and what read_workbook makes of it.
std::string encode_result(const std::vector<Sheet>& sheets);
std::string encode_error(const Error& error);
std::vector<Sheet> decode_result(const std::string& out, const fs::path& path);

}  // namespace qb::xls
