#pragma once
// The import commit: reviewed items from the import page written into the
// stock as one change (journal/change.h), beside the other stock writers.
//
// Items are grouped by (cat_key, subcat) in order of first appearance; a
// group without category goes to the unclassified table, every other group
// is merged by name, brand, package and 规格参数 into its
// subcategory's workbook (intake::merge_rows). Each group leaves an undo
// snapshot ("批量导入", or "批量导入(未分类)"), each subcategory group an
// activity entry; the import one ledger record (action "录入", reason
// "批量录入", source "import") whose details give each item's subcat, name,
// delta and the quantity of its merged row before and after (an
// unclassified item: 0, then its quantity). Two groups may write one table
// (a subcategory listed under two categories): the later merges into what
// the earlier left, and the table is written once.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/json.h"
#include "warehouse/intake/normalize.h"
#include "warehouse/stock/stock_moves.h"

namespace qb::warehouse::stock {

struct ImportOutcome {
  Json result;            // {label or "未分类": item count}
  std::size_t total = 0;  // items received
  std::string record_id;  // the ledger record written; empty for no items
};

// Writes `items` into the stock of `target`, under its data directory's
// writer lock. Throws, before anything is written: bad_input
// "子分类不存在: {subcat}" when an item with a category names no known
// subcategory; bad_input naming the item when its quantity is not a whole
// number from 1 to quantity::LIMIT (an unclassified item may leave it
// empty). A failure or a crash part-way leaves none of the groups written; a
// crash after the last workbook gets its records at the next start.
ImportOutcome commit_import(const Target& target, const std::vector<intake::ParsedItem>& items);

}  // namespace qb::warehouse::stock
