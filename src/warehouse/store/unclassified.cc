/*
 * Keeps items that have no category yet in one workbook and moves rows in and out of it by
 * position. Each change loads the whole table, alters it in memory and writes it back through
 * save_all. Adding first turns item objects into ten-cell rows; removal divides the rows by
 * position and writes what remains. Both take the directory lock and then call save_all, which
 * takes it again, so the lock has to allow nesting within a thread.
 */
#include "warehouse/store/unclassified.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "warehouse/store/config.h"
#include "warehouse/store/item_workbook.h"

namespace qb::warehouse::unclassified {

namespace {

constexpr std::string_view SHEET_TITLE = "未分类";

}  // namespace

// Negative numbers are returned as they are, and split then finds no row for them. Booleans, null,
// arrays and objects match no branch and throw.
long long position(const Json& value) {
  std::optional<long long> n;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<long long>::max())) {
      n = std::numeric_limits<long long>::max();  // past any row: matches nothing
    } else {
      n = value.get<long long>();
    }
  } else if (value.is_number_float()) {
    // A fractional position would silently pick a neighbouring item.
    double d = value.get<double>();
    // The 9e18 bound lies below the largest long long, about 9.22e18, so the cast cannot overflow.
    // 3.0 becomes 3, while 3.5 leaves n empty and throws below.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) {
      n = static_cast<long long>(d);
    }
  } else if (value.is_string()) {
    n = text::whole_number(value.get_ref<const std::string&>());
  }
  if (!n) throw bad_input("条目位置无效: " + dump_json(value));
  return *n;
}

namespace {

Json item_value(const Json& item, const char* key, const char* absent = "") {
  auto it = item.find(key);
  return it == item.end() ? Json(absent) : *it;
}

std::vector<std::string> header_list() { return {HEADERS.begin(), HEADERS.end()}; }

// A stored row may have fewer cells than the headers; the bounds check turns a missing one into
// "".
Json cell_or_empty(const Row& row, size_t index) {
  return index < row.size() ? row[index] : Json("");
}

}  // namespace

fs::path uncat_path(const fs::path& data_dir) {
  return data_dir / fs::path(std::string(UNCAT_DIR)) / fs::path(std::string(UNCAT_FILE));
}

Table load(const fs::path& data_dir) {
  return Table{header_list(), read_item_rows_if_present(uncat_path(data_dir))};
}

size_t count(const fs::path& data_dir) { return load(data_dir).rows.size(); }

std::vector<Row> rows_for(const std::vector<Json>& items) {
  std::vector<Row> rows;
  for (const Json& item : items) {
    if (!item.is_object()) throw bad_input("未分类条目必须是对象: " + dump_json(item));
    // The order must follow HEADERS; location, subcategory, datasheet and note start blank.
    rows.push_back(Row{item_value(item, "name"), item_value(item, "brand"),
                       item_value(item, "package"), item_value(item, "qty", "10"), Json(""),
                       Json(""), item_value(item, "spec"), Json(""), Json(""),
                       item_value(item, "raw")});
  }
  return rows;
}

size_t add(const fs::path& data_dir, const std::vector<Json>& items) {
  if (items.empty()) return 0;
  // Built before the lock and the load, so a malformed item throws while the workbook is still
  // untouched.
  std::vector<Row> added = rows_for(items);
  DataDirLock lock(data_dir);
  Table table = load(data_dir);
  table.rows.insert(table.rows.end(), added.begin(), added.end());
  save_all(data_dir, table.headers, table.rows);
  return items.size();
}

void save_all(const fs::path& data_dir, const std::vector<std::string>& headers,
              const std::vector<Row>& rows) {
  DataDirLock lock(data_dir);
  fs::path path = uncat_path(data_dir);
  write_item_workbook(path, std::string(SHEET_TITLE), headers, rows);
}

Removed split(std::vector<Row> rows, const std::vector<Json>& positions) {
  std::set<long long> wanted;
  // Every position is parsed before a row is moved, and the set merges repeats: [2, "0", 2] on
  // rows A, B, C removes A and C and leaves B.
  for (const Json& p : positions) wanted.insert(position(p));
  Removed out;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& bucket = wanted.count(static_cast<long long>(i)) ? out.removed : out.remaining;
    bucket.push_back(std::move(rows[i]));
  }
  return out;
}

Row filed_row(const Row& row, std::string_view subcat_label) {
  return Row{cell_or_empty(row, 0), cell_or_empty(row, 1), cell_or_empty(row, 2),
             cell_or_empty(row, 3), cell_or_empty(row, 4), Json(std::string(subcat_label)),
             cell_or_empty(row, 6), cell_or_empty(row, 7), cell_or_empty(row, 8)};
}

Removed remove(const fs::path& data_dir, const std::vector<Json>& positions) {
  DataDirLock lock(data_dir);
  Table table = load(data_dir);
  Removed result = split(std::move(table.rows), positions);
  save_all(data_dir, table.headers, result.remaining);
  return result;
}

}  // namespace qb::warehouse::unclassified
