#pragma once
// Maintenance of the stock tables and the data directory: merging duplicate
// rows of a subcategory, emptying whole subcategories, and clearing data.
// Merges and deletions are undoable (snapshot) and logged (activity entry),
// with no ledger record, each as one change (journal/change.h): a crash
// part-way never leaves a table changed without its snapshot. Clearing is
// final.
//
// Every operation holds the data directory's DataDirLock from its first read
// to its last write.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/stock/stock_moves.h"

namespace qb::warehouse::maintenance {

struct MergeResult {
  size_t removed = 0;  // rows merged away
  size_t before = 0;   // row counts
  size_t after = 0;
};

// Folds rows of `label` with equal name, brand, package and specification
// into one (quantities added, notes joined; merge_rows). When some rows were
// merged: pushes a "合并重复" snapshot of the old rows, saves and appends an
// activity entry; otherwise writes nothing and answers removed 0 with the
// unchanged counts. Throws not_found "未知子分类" for an empty or unknown label.
MergeResult merge_subcat(const stock::Target& target, std::string_view label);

// Empties each listed subcategory that is known and holds rows (others are
// passed over, as is a label listed again): the store then deletes its
// workbook. One "删除子分类" snapshot of all their old rows in request order,
// then one activity entry per emptied subcategory. Returns the labels emptied. Throws bad_input
// "未选择子分类" when `names` is not a list or is empty.
std::vector<std::string> delete_subcats(const stock::Target& target, const Json& names);

// What clearing all data removed.
struct ClearAllResult {
  std::vector<std::string> categories;  // folders removed, by name
  bool activity = false;                // activity_log.jsonl or ledger.jsonl removed
};

// Removes every entry of the data directory except settings.json,
// backgrounds and decor. Throws failure when an entry cannot be removed;
// what was removed before stays removed.
ClearAllResult clear_all(const fs::path& data_dir);

// Removes every unclassified item (the workbook goes with them); returns how
// many there were. No snapshot, activity entry or ledger record.
size_t clear_unclassified(const fs::path& data_dir);

// Deletes activity_log.jsonl; true when it existed. The ledger stays.
bool clear_activity(const fs::path& data_dir);

}  // namespace qb::warehouse::maintenance
