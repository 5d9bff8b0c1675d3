/*
 * Writes and reads the item rows of one workbook file. The writer either builds a header row plus
 * one padded or cut row per item and passes the sheet to the xlsx layer, or, given no rows,
 * deletes the file and tidies its folder. The reader therefore treats a missing file as an empty
 * list, and the two agree that no rows means no file.
 */
#include "warehouse/store/item_workbook.h"

#include "platform/error.h"
#include "platform/xlsx.h"

namespace qb::warehouse {

void write_item_workbook(const fs::path& path, const std::string& title,
                         const std::vector<std::string>& headers, const std::vector<Row>& rows,
                         const std::vector<double>& col_widths) {
  std::error_code ec;
  const fs::path folder = path.parent_path();
  if (rows.empty()) {
    // remove returning false without an error means the file was already gone, which is the wanted
    // result; only a real error throws.
    if (fs::exists(path, ec) && !fs::remove(path, ec) && ec) {
      throw failure("无法删除工作簿 " + path.string() + ": " + ec.message());
    }
    std::error_code ignored;
    // Errors are ignored here because the rows are already gone; a folder left behind does no
    // harm.
    if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
    return;
  }
  fs::create_directories(folder, ec);
  if (ec) throw failure("无法创建文件夹 " + folder.string() + ": " + ec.message());

  xlsx::SheetSpec sheet;
  sheet.title = title;
  sheet.col_widths = col_widths;
  sheet.rows.reserve(rows.size() + 1);
  sheet.rows.emplace_back(headers.begin(), headers.end());
  for (const Row& row : rows) {
    Row out;
    out.reserve(headers.size());
    for (size_t c = 0; c < headers.size(); ++c) {
      out.push_back(c < row.size() ? workbook_cell(row[c]) : Json(""));
    }
    sheet.rows.push_back(std::move(out));
  }
  std::vector<xlsx::SheetSpec> sheets;
  sheets.push_back(std::move(sheet));  // a braced list would copy every row
  xlsx::write_workbook(path, sheets);
}

std::vector<Row> read_item_rows_if_present(const fs::path& path) {
  if (!fs::exists(path)) return {};
  try {
    return read_item_rows(path);
  } catch (const Error&) {
    // Gone since the check: a concurrent save emptied it, which is no rows,
    // not a broken workbook.
    if (fs::exists(path)) throw;
  }
  return {};
}

}  // namespace qb::warehouse
