#pragma once
// The history as the user works with it: undoing a whole operation from the
// undo list, the ledger view, undoing and restoring single ledger lines of a
// withdraw or restock, and clearing the ledger.
//
// Every writer here holds the data directory's DataDirLock from its first
// read to its last write, so the ledger record it reads, the tables it
// changes and the marks it writes belong together even when other requests
// change stock at the same time.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/journal/ledger.h"

namespace qb::warehouse::history {

namespace fs = std::filesystem;

// Writes back the rows the operation with this time ("%Y-%m-%d %H:%M:%S",
// trimmed here) changed, through undo::undo; rows changed again since are
// left alone unless `overwrite`. The ledger lines of the rows written back
// (of a withdraw or restock) are then undone as the line undo does it: marked
// "已撤回", with one "已撤回" record appended.
// Answer: {ok: true, action ("" when absent), restored ([{subcat, rows}] for
// a snapshot workbook, the labels for a legacy entry), removed ([{subcat,
// rows}] of added rows taken out, snapshot workbooks only), status
// (undo::UNCHANGED when nothing was there to change), and when there are any
// conflicts ([{subcat, row, name, reason}]) and message}.
// Throws bad_input "缺少操作时间" for an empty time, not_found
// "该操作不存在或已撤回" when nothing has it. A non-empty `undo_id` (the list
// item's) narrows the match to that operation, since several operations can
// share one second.
Json undo_by_time(const fs::path& data_dir, std::string_view time, std::string_view undo_id = "",
                  bool overwrite = false);

// How many of the newest ledger records the line undo and restore look
// through for the source record; older ones can no longer be reversed.
inline constexpr size_t UNDO_REACH = 500;

// Ledger records newest first, filtered by day (start, end: YYYY-MM-DD, ""
// for no bound) and action, at most `limit`, without records whose action is
// exactly "撤回"; with `before` (a page's `next`, or a record id) only those
// older than that record. The cost follows the page, not the ledger's size.
// Each record gains `undoable`: true when reverse_lines would take it as the
// source record of its undo id (an undoable action, local, and within the
// newest UNDO_REACH records), so the page offers undo only where it works.
ledger::Page ledger_view(const fs::path& data_dir, std::string_view start, std::string_view end,
                         std::string_view action, size_t limit = 500, std::string_view before = {});

enum class LineMode {
  kUndo,     // put back what a line took out (or take out what it added)
  kRestore,  // apply an undone line's change again
};

// Undoes or restores lines of the newest of the latest UNDO_REACH ledger records
// whose undo_id is `undo_id` (trimmed here) and whose action is "录入", "取出"
// or "调整". `items` (optional list) picks lines by detail_index (when any
// item carries one that reads as an integer) or else by {subcat, row}; no
// items picks every eligible line (undo: status "正常" or none; restore:
// "已撤回").
//
// The quantity change goes through undo::apply_operation; then the source
// record's changed lines are marked (undo: status and note "已撤回"; restore:
// status "正常", note ""), and one record is appended (undo: "已撤回",
// reason "撤回 {id}", source "ledger-undo"; restore: "取消撤回", "取消撤回
// {id}", "ledger-restore") whose details are the changed lines.
// Answer: {ok: true, status (of the source record after marking; "部分撤回" /
// "正常" when it has none), restored (the changed lines), record_id}.
//
// Throws (messages for undo / restore):
//   bad_input "缺少账本记录编号"                           empty id
//   not_found "该账本记录不存在或不可撤回" / "...不可恢复"    no such record, or remote
//   bad_input "所选明细已撤回或不存在" / "所选明细未处于已撤回状态" nothing selected
//   bad_input from apply_operation (e.g. "「{name}」库存不足，无法取消撤回")
//   bad_input "撤回失败，未找到有效明细" / "取消撤回失败，未找到有效明细"
//             snapshot gone, or no line changed
//   bad_input "明细行号无效: {row}"                       an item's row is not a whole number
Json reverse_lines(const fs::path& data_dir, std::string_view undo_id, const Json& items,
                   LineMode mode);

// Deletes ledger.jsonl when it exists. Answer: {ok: true, removed
// (["ledger.jsonl"] or []), message "出入账本已清除，主页摘要未改动"}.
Json clear_ledger(const fs::path& data_dir);

}  // namespace qb::warehouse::history
