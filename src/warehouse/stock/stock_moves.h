#pragma once
// Stock movements on existing rows: withdrawing from one subcategory,
// withdrawing from several in one step (a prepared BOM list) and restocking.
//
// Each operation checks the whole request in memory first, so a refusal
// changes no file. Then it lands as one change (journal/change.h): one undo
// snapshot of the rows as they were, the changed workbooks, one activity
// entry per saved subcategory and the ledger record carrying the snapshot's
// undo id; a crash or failure between them is finished or undone, never left
// half. The data directory's DataDirLock is held from the first read to the
// last record, so concurrent movements on one directory never act on stale
// rows: each sees the quantities the previous one left.
//
// Request items are objects {row, qty}: `row` a whole number (a JSON number
// is cut toward zero, text must hold an integer, missing is -1), `qty` a
// decimal number cut toward zero (missing is 0; text that is no number, or a
// value that is not finite, makes the item unreadable). Row numbers are
// 0-based positions among the rows as the store loads them; answers and
// ledger lines keep them even when the store drops a row whose stock reached
// 0. Quantities are written back as the text of a whole number.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::stock {

// How a workbook path is written into activity entries (the service shows it
// relative to the app folder).
using ShowPath = std::function<std::string(const fs::path&)>;

// Where an operation reads and writes: the workbook store, whose data
// directory also keeps the activity log, the ledger and the undo snapshots.
struct Target {
  ExcelStore& store;
  ShowPath show_path;
};

// Takes stock out of rows of `label` (already trimmed). Items that are
// unreadable, outside the table or ask for 0 or less are skipped; an earlier
// item on the same row counts for a later one.
// Answer: {ok: true, subcat, taken, items: [{row, name, taken}]}.
// Throws, before anything is written:
//   not_found "未知子分类"              label empty or not a subcategory
//   bad_input "未选择要取出的元件"        items not a list, or empty
//   bad_input "「{label}」库存不足: 当前 {cur} 件, 要取出 {take} 件"
//             ({label} the row's name, or "第{n}行" counted from 1)
//   bad_input "取出数量必须大于 0"        no item accepted
// Records: activity entry; snapshot "取出"; ledger "取出" / "库存取出" /
// "withdraw" with lines {row, name, taken, delta, quantity_before,
// quantity_after, subcat}, the quantities of the row before and after the
// whole request.
Json withdraw(const Target& target, std::string_view label, const Json& items);

// Adds stock to rows of `label`; skips items like withdraw (an unreadable
// current quantity counts 0). Answer: {ok: true, subcat, added, items: [{row,
// name, added}]}. Throws not_found "未知子分类", bad_input "未选择要增加的元件"
// (items not a list, or empty), bad_input "增加数量必须大于 0".
// Records: activity entry; snapshot "增加库存"; ledger "录入" / "库存录入" /
// "addstock" with lines {row, name, added, delta, quantity_before,
// quantity_after, subcat}.
Json addstock(const Target& target, std::string_view label, const Json& items);

// Takes stock out of several subcategories at once: `groups` maps labels
// (trimmed here) to lists of items. Any invalid item fails the whole request;
// nothing is written until every group has passed. Keys that name the same
// subcategory (" 电阻" and "电阻") share one working copy of its rows, so
// their withdrawals add up instead of the later save hiding the earlier.
// Answer: {ok: true, taken, lines, subcats (subcategories written), undo_id,
// record_id}. Throws, checking groups in order and items in list order:
//   bad_input "未选择要取出的元件"       groups not an object, or empty
//   not_found "未知子分类: {name}"       key empty or not a subcategory
//   bad_input "「{name}」没有有效取出明细"  value not a list, or empty
//   bad_input "「{name}」的取出数量无效"    row or qty unreadable
//   bad_input "「{name}」存在无效取出明细"  row outside the table, qty <= 0
//   bad_input "「{label}」库存不足: 当前 {cur} 件, 要取出 {take} 件"
// Records: per subcategory (in order of first appearance) the saved workbook
// and an activity entry; one snapshot "取出" holding every subcategory's old
// rows; one ledger record "取出" / "BOM 清单取出" / "withdraw-batch" with
// all lines in group and item order.
Json withdraw_batch(const Target& target, const Json& groups);

}  // namespace qb::warehouse::stock
