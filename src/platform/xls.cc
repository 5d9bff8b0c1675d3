#include "platform/xls.h"

#include <freexl.h>

#include <chrono>
#include <memory>
#include <system_error>

#include "platform/error.h"
#include "platform/subprocess.h"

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

std::vector<Sheet> read_workbook_in_process(const fs::path& path, size_t max_rows,
                                            size_t max_cells) {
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

fs::path helper_path() {
  std::error_code ec;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const fs::path beside = exe_dir / "quillbin-xls";
  if (fs::exists(beside, ec)) return beside;
  return exe_dir.parent_path() / "libexec" / "quillbin" / "quillbin-xls";
}

std::string encode_result(const std::vector<Sheet>& sheets) {
  Json out = Json::array();
  for (const Sheet& sheet : sheets) out.push_back(Json{{"title", sheet.title}, {"rows", sheet.rows}});
  return dump_json(Json{{"sheets", std::move(out)}});
}

std::string encode_error(const Error& error) {
  return dump_json(Json{{"error", error.what()}, {"bad_input", error.kind() == ErrorKind::kBadInput}});
}

std::vector<Sheet> decode_result(const std::string& out, const fs::path& path) {
  Json answer = Json::parse(out, nullptr, false);
  if (!answer.is_object()) throw unreadable(path, -1);
  if (answer.contains("error") && answer["error"].is_string()) {
    std::string message = answer["error"].get<std::string>();
    bool bad = answer.value("bad_input", false);
    throw bad ? bad_input(message) : failure(message);
  }
  if (!answer.contains("sheets") || !answer["sheets"].is_array()) throw unreadable(path, -1);
  std::vector<Sheet> sheets;
  for (const Json& s : answer["sheets"]) {
    if (!s.is_object() || !s.contains("title") || !s["title"].is_string() || !s.contains("rows") ||
        !s["rows"].is_array()) {
      throw unreadable(path, -1);
    }
    Sheet sheet;
    sheet.title = s["title"].get<std::string>();
    for (const Json& row : s["rows"]) {
      if (!row.is_array()) throw unreadable(path, -1);
      sheet.rows.emplace_back(row.begin(), row.end());
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

std::vector<Sheet> read_workbook(const fs::path& path, size_t max_rows, size_t max_cells) {
  const fs::path helper = helper_path();
  std::error_code ec;
  if (!fs::exists(helper, ec)) throw failure("缺少 xls 读取程序: " + helper.string());
  RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  RunResult run = run_process(
      {helper.string(), fs::absolute(path).string(), std::to_string(max_rows), std::to_string(max_cells)},
      options);
  // A crash (or a sanitizer's report) inside the library ends the helper,
  // not us: the file is then as unreadable as any damaged one.
  if (run.timed_out || run.exit_code != 0) throw unreadable(path, -1);
  return decode_result(run.out, path);
}

}  // namespace qb::xls
