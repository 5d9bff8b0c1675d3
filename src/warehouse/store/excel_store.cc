/*
 * Stores each subcategory's items as one workbook under the data directory, in the folder of the
 * category that owns the label. Loading finds the path from the label and reads the rows below the
 * header. Saving has two steps: stage writes the new workbook to a temp file beside its target,
 * and StagedSave::commit puts it in place under the data directory lock. A stage that is never
 * committed removes its temp file when destroyed. Rows whose quantity comes out as "0" are left
 * out on saving, and when no rows remain the workbook is deleted.
 */
#include "warehouse/store/excel_store.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "warehouse/store/config.h"
#include "warehouse/store/item_workbook.h"
#include "warehouse/store/quantity.h"

namespace qb::warehouse {

namespace {

constexpr size_t ITEM_WIDTH = COMMON_FIELDS.size();
// Excel allows at most 31 characters in a sheet title.
constexpr size_t MAX_SHEET_TITLE = 31;

// A number or boolean counts as content, so a row holding just 0 is not blank.
bool is_blank_cell(const Json& cell) {
  if (cell.is_null()) return true;
  return cell.is_string() && text::trim(cell.get_ref<const std::string&>()).empty();
}

// Clamped to 10..28: a length of 2 gives 8, raised to 10; 6 gives 16; 12 or more gives 28.
double column_width(std::string_view header) {
  const double chars = static_cast<double>(text::length(header));
  return std::max(10.0, std::min(28.0, 2 * chars + 4));
}

}  // namespace

// A row too short to have a quantity cell is treated as having an empty one. nullopt tells the
// caller to drop the row.
std::optional<std::string> kept_qty(const Row& row) {
  static const Json kEmpty("");
  std::string qty = quantity::sanitize_qty(row.size() > col::QTY ? row[col::QTY] : kEmpty);
  if (qty == "0") return std::nullopt;
  return qty;
}

std::vector<Row> clean_rows(const std::vector<Row>& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    std::optional<std::string> qty = kept_qty(row);
    if (!qty) continue;
    Row cleaned(row.begin(),
                row.begin() + static_cast<ptrdiff_t>(std::min(row.size(), ITEM_WIDTH)));
    // Padding comes before the quantity is stored, because a short row may not reach that column
    // yet.
    cleaned.resize(ITEM_WIDTH, Json(""));
    cleaned[col::QTY] = std::move(*qty);
    out.push_back(std::move(cleaned));
  }
  return out;
}

// Nested values become JSON text, and values a cell cannot hold become null.
Json workbook_cell(const Json& value) {
  if (value.is_object() || value.is_array()) return dump_json(value);
  if (value.is_binary() || value.is_discarded()) return nullptr;
  return value;
}

bool is_xlsx_name(std::string_view file_name) {
  if (file_name.size() < 5) return false;
  std::string tail(file_name.substr(file_name.size() - 5));
  // The cast matters: std::tolower is undefined for negative char values, which UTF-8 bytes can
  // be.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".xlsx";
}

// Null, false and zero all show as empty text; 2.5 shows as "2.5".
std::string shown_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "";
  if (v.is_number_integer() && v.get<long long>() == 0) return "";
  if (v.is_number_unsigned() && v.get<unsigned long long>() == 0) return "";
  if (v.is_number_float() && v.get<double>() == 0.0) return "";
  return v.dump();
}

// Row 0 is taken as the header whatever it holds. Blank rows are dropped, so result positions need
// not match sheet rows. Rows with quantity 0 are still returned; saving is what removes them.
std::vector<Row> read_item_rows(const fs::path& path) {
  xlsx::SheetData sheet = xlsx::read_sheet(path);
  size_t width = 0;
  for (const Row& row : sheet.rows) width = std::max(width, row.size());
  std::vector<Row> out;
  if (sheet.rows.size() > 1) out.reserve(sheet.rows.size() - 1);
  for (size_t r = 1; r < sheet.rows.size(); ++r) {
    Row& row = sheet.rows[r];
    if (std::all_of(row.begin(), row.end(), is_blank_cell)) continue;
    row.resize(width);  // nulls: cells past the row's last value
    out.push_back(std::move(row));
  }
  return out;
}

ExcelStore::ExcelStore(fs::path data_dir) {
  // Made absolute so that a later change of working directory does not move the store.
  data_dir_ = fs::absolute(data_dir).lexically_normal();
  if (!data_dir_.has_filename() && data_dir_.has_parent_path() &&
      data_dir_ != data_dir_.root_path()) {
    data_dir_ = data_dir_.parent_path();  // no trailing separator
  }
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  if (ec) throw failure("无法创建数据目录: " + data_dir_.string() + ": " + ec.message());
}

// The folder comes from the owner, whichever category the caller had in mind: 磁珠 lies in 电感 - 线圈 -
// 变压器. An unknown label throws before a path is built.
fs::path ExcelStore::subcat_path(std::string_view label) const {
  std::optional<std::string> owner = primary_owner(label);
  if (!owner) throw not_found("子分类不存在: " + std::string(label));
  return owner_dir(*owner) / (safe_filename(label) + ".xlsx");
}

fs::path ExcelStore::owner_dir(std::string_view key) const {
  const Category* category = find_category(key);
  if (category == nullptr) throw not_found("分类不存在: " + std::string(key));
  return data_dir_ / safe_filename(category->label);
}

Table ExcelStore::load(std::string_view label) const {
  return Table{header_labels(), read_item_rows_if_present(subcat_path(label))};
}

namespace {

// One pass from the caller's rows to the sheet: the rows clean_rows keeps,
// each cut or padded to the header width, cells as the workbook holds them.
xlsx::SheetSpec item_sheet(std::string title, const std::vector<std::string>& headers,
                           const std::vector<Row>& rows) {
  xlsx::SheetSpec sheet;
  sheet.title = std::move(title);
  for (const std::string& h : headers) sheet.col_widths.push_back(column_width(h));
  sheet.rows.reserve(rows.size() + 1);
  sheet.rows.emplace_back(headers.begin(), headers.end());
  for (const Row& row : rows) {
    std::optional<std::string> qty = kept_qty(row);
    if (!qty) continue;
    Row out;
    out.reserve(headers.size());
    for (size_t c = 0; c < headers.size(); ++c) {
      if (c == col::QTY) {
        out.emplace_back(std::move(*qty));
      } else {
        // Columns past the row's end or past the nine item fields are written as empty text.
        out.push_back(c < row.size() && c < ITEM_WIDTH ? workbook_cell(row[c]) : Json(""));
      }
    }
    sheet.rows.push_back(std::move(out));
  }
  return sheet;
}

void remove_if_empty(const fs::path& folder) {
  std::error_code ignored;
  // fs::remove refuses a directory that is not empty, so a file added after the check keeps the
  // folder; that error is ignored.
  if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
}

}  // namespace

// The assignment calls drop() on this new object first, so pending_ must start out false.
StagedSave::StagedSave(StagedSave&& other) noexcept { *this = std::move(other); }

StagedSave& StagedSave::operator=(StagedSave&& other) noexcept {
  if (this != &other) {
    drop();
    data_dir_ = std::move(other.data_dir_);
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    // Clearing the source's flag keeps its destructor from deleting the temp file now held here.
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

StagedSave::~StagedSave() { drop(); }

void StagedSave::drop() noexcept {
  if (!pending_) return;
  pending_ = false;
  // An empty temp_ means a staged deletion, which has put nothing on disk to undo.
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove(temp_, ec);
  remove_if_empty(path_.parent_path());
}

fs::path StagedSave::commit() {
  // Reached after an earlier commit or a move out of this object; one stage can be committed once.
  if (!pending_) throw failure("写入工作簿失败: " + path_.string());
  // save() already holds this lock when it calls commit, so DataDirLock must allow the same thread
  // to take it again.
  DataDirLock lock(data_dir_);
  if (temp_.empty()) {
    pending_ = false;
    std::error_code ec;
    // A file that vanishes between the two calls is no failure: remove then returns false with ec
    // clear.
    if (fs::exists(path_, ec) && !fs::remove(path_, ec) && ec) {
      throw failure("无法删除工作簿 " + path_.string() + ": " + ec.message());
    }
    remove_if_empty(path_.parent_path());
    return path_;
  }
  pending_ = false;  // commit_temp_file removes the temp file when it fails
  commit_temp_file(temp_, path_);
  return path_;
}

StagedSave ExcelStore::stage(std::string_view label, const std::vector<std::string>& headers,
                             const std::vector<Row>& rows) const {
  StagedSave staged;
  staged.data_dir_ = data_dir_;
  staged.path_ = subcat_path(label);
  std::vector<xlsx::SheetSpec> sheets;
  sheets.push_back(item_sheet(text::take(safe_filename(label), MAX_SHEET_TITLE), headers, rows));
  // The header is row 0, so more than one row means at least one item was kept. Otherwise temp_
  // stays empty and commit deletes the workbook.
  if (sheets[0].rows.size() > 1) {
    // Built before the folder is created, so a failure here leaves nothing on disk.
    std::string bytes = xlsx::workbook_bytes(sheets);
    sheets.clear();
    const fs::path folder = staged.path_.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw failure("无法创建文件夹 " + folder.string() + ": " + ec.message());
    try {
      staged.temp_ = write_temp_beside(staged.path_, bytes);
    } catch (...) {
      remove_if_empty(folder);
      throw;
    }
  }
  // Set last: if a step above throws, the destructor has nothing to clean up.
  staged.pending_ = true;
  return staged;
}

fs::path ExcelStore::save(std::string_view label, const std::vector<std::string>& headers,
                          const std::vector<Row>& rows) {
  DataDirLock lock(data_dir_);
  return stage(label, headers, rows).commit();
}

// Reads the whole workbook and counts rows, not pieces in stock.
size_t ExcelStore::count(std::string_view label) const { return load(label).rows.size(); }

// A shared label is counted under each category listing it, so category totals can add up to more
// than all_subcat_counts.
std::vector<std::pair<std::string, size_t>> ExcelStore::subcats_with_data(
    std::string_view key) const {
  std::vector<std::pair<std::string, size_t>> out;
  for (const std::string& label : subcats(key)) {
    size_t n = count(label);
    if (n > 0) out.emplace_back(label, n);
  }
  return out;
}

size_t ExcelStore::category_total(std::string_view key) const {
  size_t total = 0;
  for (const auto& entry : subcats_with_data(key)) total += entry.second;
  return total;
}

std::vector<std::pair<std::string, size_t>> ExcelStore::all_subcat_counts() const {
  std::vector<std::pair<std::string, size_t>> out;
  std::unordered_set<std::string_view> seen;
  for (const Category& category : CATEGORIES) {
    for (std::string_view label : category.subcats) {
      // Counts a shared label once, at its first place in the table.
      if (!seen.insert(label).second) continue;
      size_t n = count(label);
      if (n > 0) out.emplace_back(std::string(label), n);
    }
  }
  return out;
}

}  // namespace qb::warehouse
