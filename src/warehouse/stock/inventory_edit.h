#pragma once
// Whole-table edits from the item table page: saving an edited subcategory
// table and assigning unclassified items to a subcategory. Each runs under
// the data directory's DataDirLock from the first read to the last record, so
// concurrent edits of one directory never interleave.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse {

struct TableSaveResult {
  size_t saved = 0;     // item objects received (also those the store dropped)
  fs::path path;        // the workbook path, also when it was deleted
  std::string version;  // table_version of the rows as saved
};

// The version of a table as a page loaded it: a fingerprint of its rows (16
// lowercase hex digits). Equal rows give equal versions.
std::string table_version(const std::vector<Row>& rows);

// Message of the refusal of a save whose table changed since it was loaded.
inline constexpr std::string_view STALE_TABLE_MESSAGE = "表格已被其他操作修改，请刷新后再保存";

// Replaces the rows of `label` with one row per item object (values of the
// nine field keys in column order; an absent key gives "", null stays an
// empty cell). Records one "保存修改" undo snapshot of the old rows, one
// activity entry (with `shown_path` as its path) and one "调整" ledger record
// of the quantity changes at the compared positions (only when there is one),
// the workbook and these records as one change (see journal/change.h). Throws
// not_found("未知子分类") for a label that is in no list, bad_input when `items` is not a list of
// objects, and conflict(STALE_TABLE_MESSAGE) when `expected_version` is given and differs from the
// table's current version, and bad_input naming the row for a new quantity written with an
// exponent, with a fraction, or above quantity::LIMIT, all before anything is written.
TableSaveResult save_table(ExcelStore& store, std::string_view label, const Json& items,
                           std::string_view shown_path,
                           const std::optional<std::string>& expected_version = std::nullopt);

// Moves the unclassified rows at `positions` into the subcategory
// `subcat_label` (filed under its primary owner; `cat_key` is only for the
// caller's check): appends each moved row as unclassified::filed_row makes it, saves the
// target through ExcelStore (whose quantity rule drops rows that are not a
// positive number) and records one activity entry. Returns the number of rows
// taken out of the unclassified workbook (0: nothing written).
//
// The target is written before the unclassified workbook, so a failure never
// leaves the rows in neither place: if the target cannot be written nothing
// changes; if the unclassified workbook then cannot be written the target is
// put back as it was. Throws not_found for an unknown label.
size_t move_unclassified_rows(const fs::path& data_dir, const std::vector<Json>& positions,
                              std::string_view cat_key, std::string_view subcat_label);

// Moves the unclassified rows at `indices` into `subcat` (which must be in
// the list of `cat_key`) and pushes one "未分类归类" undo snapshot holding the
// target's old rows, then the old unclassified rows. Returns the number of
// rows moved. Throws, before anything is written, bad_input
// "请选择一级分类与条目" (indices not a non-empty list, or unknown cat_key),
// bad_input "子分类不存在: {subcat}", bad_input for a position that is not a
// whole number or lies outside the unclassified rows; and failure with the cause's first 200
// characters for anything that goes wrong while reading or moving.
size_t assign_unclassified(const ExcelStore& store, const Json& indices, std::string_view cat_key,
                           std::string_view subcat);

}  // namespace qb::warehouse
