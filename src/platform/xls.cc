#include "platform/xls.h"

#include <freexl.h>

#include <memory>

#include "platform/error.h"

namespace qb::xls {
namespace {

// freexl wants its handle closed even after a failed open.
struct HandleCloser {
  void operator()(const void* handle) const {
    if (handle != nullptr) freexl_close(handle);
  }
};
using Handle = std::unique_ptr<const void, HandleCloser>;

Error unreadable(const fs::path& path, int code) {
  return failure("无法读取 xls 文件（错误 " + std::to_string(code) + "）: " + path.string());
}

Json cell_value(const FreeXL_CellValue& cell) {
  switch (cell.type) {
    case FREEXL_CELL_INT:
      return static_cast<double>(cell.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return cell.value.double_value;
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      return cell.value.text_value != nullptr ? std::string(cell.value.text_value) : std::string();
    default:
      return "";
  }
}

}  // namespace

std::vector<Sheet> read_workbook(const fs::path& path, size_t max_rows, size_t max_cells) {
  const void* raw = nullptr;
  int rc = freexl_open(path.c_str(), &raw);
  Handle handle(raw);
  // Some damaged files open "successfully" without a handle.
  if (rc != FREEXL_OK || handle == nullptr) throw unreadable(path, rc);

  unsigned int info = 0;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK &&
      info == FREEXL_BIFF_OBFUSCATED) {
    throw failure("xls 文件有密码保护，无法读取: " + path.string());
  }
  unsigned int count = 0;
  rc = freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &count);
  if (rc != FREEXL_OK) throw unreadable(path, rc);

  std::vector<Sheet> sheets;
  for (unsigned short index = 0; index < count; ++index) {
    Sheet sheet;
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle.get(), index, &name) == FREEXL_OK && name != nullptr) {
      sheet.title = name;
    }
    rc = freexl_select_active_worksheet(handle.get(), index);
    if (rc != FREEXL_OK) throw unreadable(path, rc);
    unsigned int rows = 0;
    unsigned short cols = 0;
    rc = freexl_worksheet_dimensions(handle.get(), &rows, &cols);
    if (rc != FREEXL_OK) throw unreadable(path, rc);
    if (rows > max_rows) {
      throw bad_input("表格超过 " + std::to_string(max_rows) + " 行，请拆分后导入");
    }
    if (size_t{rows} * cols > max_cells) {
      throw bad_input("表格超过 " + std::to_string(max_cells) + " 个单元格，请拆分后导入");
    }
    sheet.rows.reserve(rows);
    for (unsigned int r = 0; r < rows; ++r) {
      std::vector<Json> row;
      row.reserve(cols);
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue cell;
        rc = freexl_get_cell_value(handle.get(), r, c, &cell);
        if (rc != FREEXL_OK) throw unreadable(path, rc);
        row.push_back(cell_value(cell));
      }
      sheet.rows.push_back(std::move(row));
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace qb::xls
