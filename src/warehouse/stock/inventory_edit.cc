#include "warehouse/stock/inventory_edit.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/journal/activity.h"
#include "warehouse/journal/change.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/config.h"
#include "warehouse/store/quantity.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse {
namespace {

std::vector<Row> rows_from_items(const Json& items) {
  if (!items.is_array()) throw bad_input("items 应为条目列表");
  std::vector<Row> rows;
  for (const Json& item : items) {
    if (!item.is_object()) throw bad_input("items 应为条目列表");
    Row row;
    for (const Field& f : COMMON_FIELDS) {
      auto found = item.find(std::string(f.key));
      row.push_back(found == item.end() ? Json("") : *found);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A received quantity that is a number obeys the write rule: whole, without
// exponent, at most the limit. A cell that still holds what some stored row
// holds (a fraction an older version wrote) is not a new write and passes.
// Blank cells, zero, negatives and text that is no number keep their old
// meaning (the row is left out; the page asks before it sends them).
void check_quantities(const std::vector<Row>& rows, const std::vector<Row>& old_rows) {
  std::set<std::string> stored;
  for (const Row& row : old_rows) {
    if (row.size() > col::QTY) stored.insert(quantity::sanitize_qty(row[col::QTY]));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& cell = rows[i][col::QTY];
    quantity::Checked checked = quantity::check(cell);
    using quantity::Problem;
    if (checked.kind != Problem::kExponent && checked.kind != Problem::kTooLarge &&
        checked.kind != Problem::kFraction) {
      continue;
    }
    if (checked.kind == Problem::kFraction && stored.count(quantity::sanitize_qty(cell))) continue;
    throw bad_input(
        quantity::refusal("第 " + std::to_string(i + 1) + " 行", cell, checked.problem));
  }
}

}  // namespace

std::string table_version(const std::vector<Row>& rows) {
  // FNV-1a over the rows' JSON text: cheap, and any edit of a cell shows.
  std::uint64_t h = 14695981039346656037ULL;
  for (const Row& row : rows) {
    for (unsigned char c : dump_json(Json(row)) + "\n") {
      h = (h ^ c) * 1099511628211ULL;
    }
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

TableSaveResult save_table(ExcelStore& store, std::string_view label, const Json& items,
                           std::string_view shown_path,
                           const std::optional<std::string>& expected_version) {
  if (label.empty() || !primary_owner(label)) throw not_found("未知子分类");
  std::vector<Row> rows = rows_from_items(items);
  journal::Change change(store);

  std::vector<Row> old_rows = store.load(label).rows;
  // The page edited the table as it loaded it; anything written since (a
  // withdraw in another tab, a BOM build) would be silently undone.
  if (expected_version && *expected_version != table_version(old_rows)) {
    throw conflict(std::string(STALE_TABLE_MESSAGE));
  }
  check_quantities(rows, old_rows);
  Json details = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    long long before = i < old_rows.size() ? quantity::of_row(old_rows[i]) : 0;
    long long after = quantity::of_row(rows[i]);
    if (before == after) continue;
    details.push_back(Json{{"subcat", label},
                           {"row", i},
                           {"name", rows[i][col::NAME]},
                           {"delta", quantity::sub(after, before)},
                           {"quantity_before", before},
                           {"quantity_after", after}});
  }

  change.log(label, old_rows, rows, shown_path);
  if (!details.empty()) {
    change.record([&](const std::string&) {
      return ledger::make_record("调整", details, "编辑库存表", "table", "");
    });
  }
  change.snapshot("保存修改", {undo::Snapshot{std::string(label), std::move(old_rows), rows}});
  change.commit();
  TableSaveResult result;
  result.saved = rows.size();
  result.path = store.subcat_path(label);
  result.version = table_version(store.load(label).rows);
  return result;
}

namespace {

// The exact bytes of a workbook (or its absence), to put back on failure.
struct FileState {
  fs::path path;
  std::optional<std::string> bytes;

  void restore() const {
    if (bytes) {
      write_file_atomic(path, *bytes);
    } else {
      std::error_code ec;
      fs::remove(path, ec);
      if (fs::is_empty(path.parent_path(), ec) && !ec) fs::remove(path.parent_path(), ec);
    }
  }
};

}  // namespace

size_t move_unclassified_rows(const fs::path& data_dir, const std::vector<Json>& positions,
                              std::string_view /*cat_key*/, std::string_view subcat_label) {
  DataDirLock lock(data_dir);
  ExcelStore store(data_dir);
  const fs::path target_path = store.subcat_path(subcat_label);

  Table uncat = unclassified::load(data_dir);
  unclassified::Removed moved = unclassified::split(std::move(uncat.rows), positions);
  if (moved.removed.empty()) return 0;

  std::vector<Row> old_rows = store.load(subcat_label).rows;
  std::vector<Row> new_rows = old_rows;
  for (const Row& row : moved.removed) {
    new_rows.push_back(unclassified::filed_row(row, subcat_label));
  }

  // Target first, then the source: a failure in between must not leave the
  // moved rows in neither workbook.
  FileState target_before{target_path, read_file(target_path)};
  if (!target_before.bytes && fs::exists(target_path)) {
    throw failure("无法读取工作簿 " + target_path.string());
  }
  store.save(subcat_label, header_labels(), new_rows);
  try {
    unclassified::save_all(data_dir, uncat.headers, moved.remaining);
  } catch (...) {
    try {
      target_before.restore();
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }

  activity::record(data_dir, std::string(subcat_label), old_rows, new_rows, target_path.string());
  return moved.removed.size();
}

size_t assign_unclassified(const ExcelStore& store, const Json& indices, std::string_view cat_key,
                           std::string_view subcat) {
  if (!indices.is_array() || indices.empty() || find_category(cat_key) == nullptr) {
    throw bad_input("请选择一级分类与条目");
  }
  std::vector<std::string> listed = subcats(cat_key);
  if (std::find(listed.begin(), listed.end(), subcat) == listed.end()) {
    throw bad_input("子分类不存在: " + std::string(subcat));
  }
  std::vector<long long> positions;
  for (const Json& p : indices) positions.push_back(unclassified::position(p));
  const fs::path& data_dir = store.data_dir();
  DataDirLock lock(data_dir);
  std::vector<Row> old_uncat, old_target;
  size_t moved = 0;
  try {
    old_uncat = unclassified::load(data_dir).rows;
  } catch (const std::exception& e) {
    throw failure(text::take(e.what(), 200));
  }
  // A position past the rows would move nothing yet leave an undo snapshot.
  for (long long p : positions) {
    if (p < 0 || static_cast<unsigned long long>(p) >= old_uncat.size()) {
      throw bad_input("条目位置超出范围: " + std::to_string(p) + "（共 " +
                      std::to_string(old_uncat.size()) + " 条）");
    }
  }
  try {
    old_target = store.load(subcat).rows;
    moved = move_unclassified_rows(data_dir, indices.get<std::vector<Json>>(), cat_key, subcat);
  } catch (const std::exception& e) {
    throw failure(text::take(e.what(), 200));
  }
  undo::push(data_dir,
             {undo::Snapshot{std::string(subcat), std::move(old_target), store.load(subcat).rows},
              undo::Snapshot{std::string(undo::UNCAT_KEY), std::move(old_uncat),
                             unclassified::load(data_dir).rows}},
             "未分类归类");
  return moved;
}

}  // namespace qb::warehouse
