#pragma once
// Undo snapshots: before an operation changes stock tables, its caller hands
// over the rows as they were; push() keeps them in one small workbook per
// operation in <data>/撤回日志/, each row with the index it had. Two kinds of
// undo use them:
//  - row write-back (undo by time, undo_by_id): snapshot rows go back into
//    their tables at their former indices; rows written back leave the
//    snapshot, and a snapshot left empty is deleted;
//  - quantity reversal (apply_operation): the quantity change of chosen
//    ledger lines is reversed or applied again on the current tables; the
//    snapshot only confirms the lines and helps find or rebuild the item, and
//    stays as it is.
// Operations of the earlier format live in the legacy log undo_log.jsonl,
// which is read, undone from and rewritten, never appended to.
//
// Snapshot workbook: file "{undo_id}_{action}_{%Y%m%d_%H%M%S}.xlsx", one sheet
// "快照", row 1 SNAP_COLS, then per row: subcategory key (or UNCAT_KEY for the
// unclassified store), prior index, and the nine item fields.
//
// Writers (push, undo, undo_by_id, apply_operation) hold the data directory's
// DataDirLock for the whole operation; readers (list_recent, load_all) take
// none. Snapshot workbooks and the legacy log are replaced atomically.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::undo {

inline constexpr std::string_view SNAP_DIR = "撤回日志";
inline constexpr std::string_view UNDO_FILE = "undo_log.jsonl";
inline constexpr std::string_view UNCAT_KEY = "__unclassified__";
// Status of an undo that found nothing to change in any table.
inline constexpr std::string_view UNCHANGED = "无改动";
inline constexpr std::array<std::string_view, 11> SNAP_COLS = {
    "子分类", "原行号", "名称/型号", "品牌",         "封装", "数量",
    "库位",   "子分类", "规格参数",  "数据手册链接", "备注"};

// <data_dir>/撤回日志
fs::path snap_dir(const fs::path& data_dir);

// The rows of one table before an operation: a subcategory label, or
// UNCAT_KEY for the unclassified store.
struct Snapshot {
  std::string subcat;
  std::vector<Row> old_rows;
  // The rows the operation left, position for position with old_rows: for a
  // subcategory the rows handed to the store's save (before it drops those
  // whose quantity is not positive), for UNCAT_KEY the store's rows after the
  // change. From them push() records which rows the operation changed and
  // what it made of them, so that an undo writes back only those rows and
  // only where nothing changed them since; rows the operation left as they
  // were, in their places, are not kept in the snapshot at all (Rebuild says
  // where they stand). Without them every row is kept and counts as changed.
  std::optional<std::vector<Row>> new_rows = std::nullopt;
};

// Writes one snapshot workbook holding the old rows of every snapshot, in
// order, each padded/cut to nine fields, and returns the undo entry: time
// ("%Y-%m-%d %H:%M:%S", the instant in the file name), undo_id ("undo-" + 12
// hex digits), action, snapshots (as {subcat, old_rows}), _path. The action
// word loses the characters \ / : * ? " < > | in the file name; an empty one
// is written "操作". An empty snapshot list writes nothing and gives nullopt.
// Throws qb::Error when the workbook cannot be written.
std::optional<Json> push(const fs::path& data_dir, const std::vector<Snapshot>& snapshots,
                         std::string_view action = "");

// Old rows [old_first, old_first + count) of a table are, unchanged, its rows
// [new_first, new_first + count) after the change, counted as the table keeps
// them (a subcategory without the rows whose quantity is not positive).
struct KeptRun {
  size_t old_first = 0;
  size_t new_first = 0;
  size_t count = 0;
};

// What the snapshot of one table needs beside its rows to give the table back
// as it was: a snapshot of a change that handed new_rows keeps only the rows
// the change touched, and the rows it left in their places are found in the
// table after the change through `unchanged`. A snapshot without new_rows
// keeps every old row and `unchanged` is empty.
struct Rebuild {
  std::string subcat;
  size_t old_count = 0;
  std::vector<KeptRun> unchanged;
};

// What push_snapshot() wrote: the undo id, the time as in the entry, the
// workbook, and for each snapshot in order how its table comes back.
struct Pushed {
  std::string undo_id;
  std::string time;
  fs::path path;
  std::vector<Rebuild> tables;
};

// push() without building the entry, whose copy of every old row a caller
// that needs only the id and the workbook would throw away.
std::optional<Pushed> push_snapshot(const fs::path& data_dir,
                                    const std::vector<Snapshot>& snapshots,
                                    std::string_view action = "");

// Undoable operations newest first (by time text; snapshot workbooks before
// legacy entries at equal times), at most `limit`. Each item: time, action,
// subcat (distinct labels joined with "、", UNCAT_KEY shown as "未分类"), n
// (rows the operation changed or added that are not yet undone; for legacy
// entries the number of snapshots) and, for snapshot workbooks, undo_id.
// Throws qb::Error for an unreadable workbook.
std::vector<Json> list_recent(const fs::path& data_dir, size_t limit = 15);

// Undoes the whole operation of that time ("%Y-%m-%d %H:%M:%S"): the first
// snapshot workbook (by file name) of that time, else the last legacy entry of
// that time. nullopt when there is none.
//
// For a workbook the result has undo_id, status ("已撤回", or "部分撤回" when
// rows stayed), restored ([{subcat, rows}] of prior indices written back),
// removed ([{subcat, rows}] of the rows the operation added that the undo
// took out, indices as the table held them before the undo), conflicts (only
// when some: [{subcat, row (prior index; for an added row its index after the
// operation), name, reason}]), message (only when some rows need the user's
// attention), time and action. An undo that changes no table and leaves
// nothing to decide answers status UNCHANGED with a message saying so (and
// the snapshot, having nothing left to undo, is gone).
//
// Only rows the operation changed are written back, so later edits of other
// rows survive. Rows the operation added are taken out where the table still
// holds them exactly as the operation left them; one changed or removed since
// is a conflict (with `overwrite` the row holding that item is taken out). A changed row goes back
// where the table still holds exactly what the operation left; a removed row is inserted at its
// former place while no row is that item (name, brand, package) again. A changed row the table has
// changed since is a conflict: it stays in the snapshot unless `overwrite`, which writes it as
// below, except that it takes the place of the row at its prior index only when that row is the
// same item (name, brand, package) as before or after the operation.
//
// Snapshots that do not record the changes write back every row: at its
// prior index only when the row there is still the same item (same name; and
// not another item of the snapshot that moved there). Otherwise it goes to
// the row that now holds that exact item (same name, brand and package) or,
// failing that, is appended at the end of the table, so no other item is
// overwritten. Rows whose prior index lies beyond the table's end are not
// written back and stay in the snapshot.
//
// A legacy entry is removed from the log, then each of its tables is replaced
// whole by the entry's old rows; the result is the entry plus restored (the
// labels written).
// Times have whole seconds, so two operations can share one; a non-empty
// `undo_id` then picks the one the user chose.
std::optional<Json> undo(const fs::path& data_dir, std::string_view time,
                         std::string_view undo_id = "", bool overwrite = false);

// Undoes an operation by its undo id, wholly or (when `item_rows`, a list of
// {subcat, row}, is not empty) only the listed rows, with the same write-back
// as undo(). For a legacy entry the written rows are recorded in its
// `undone_rows` (partial undo) and the entry leaves the log once nothing is
// left. nullopt when neither a snapshot workbook nor a legacy entry has the
// id. Throws qb::bad_input when a listed row is not a whole number.
std::optional<Json> undo_by_id(const fs::path& data_dir, std::string_view undo_id,
                               const Json& item_rows = Json(), bool overwrite = false);

// Reverses (mode "undo") or re-applies (mode "restore") the quantity change
// of ledger lines (objects with subcat, row, delta, name, detail_index) of the
// operation `undo_id`. Lines the snapshot does not hold are ignored. Result:
// undo_id, mode, items (the changed lines: subcat, row, detail_index, name,
// delta, quantity_before, quantity_after, status), status ("已撤回" / "正常").
// nullopt for another mode or when the snapshot workbook is gone.
//
// All changes are worked out before any table is saved: a quantity that is
// not a number, or a change that would make one negative ("「{name}」库存不
// 足，无法取消撤回"), throws qb::bad_input and leaves every table untouched.
std::optional<Json> apply_operation(const fs::path& data_dir, std::string_view undo_id,
                                    const Json& details, std::string_view mode = "undo");

// The readable legacy entries, in file order.
std::vector<Json> load_all(const fs::path& data_dir);

// The old rows a snapshot workbook holds, one Snapshot per table in the order
// written, rows in prior-index order (nine fields each). A snapshot of a
// change that handed new_rows holds only the rows the change touched.
std::vector<Snapshot> read_old_rows(const fs::path& workbook);

// A snapshot row with the index it had before the change.
struct OldRow {
  long long index = -1;
  Row fields;
};

// The old rows a snapshot workbook holds of each table, tables in the order
// first written.
std::vector<std::pair<std::string, std::vector<OldRow>>> read_indexed_rows(
    const fs::path& workbook);

// The table as it was before a change: the rows of its snapshot (`kept`) at
// their indices, the others taken from `after` (the table as the change left
// it, as the store keeps it) through `rebuild`. nullopt when they do not fit
// together: an index held twice or by nothing, or a run beyond `after`.
std::optional<std::vector<Row>> rebuild_old_rows(const std::vector<OldRow>& kept,
                                                 const Rebuild& rebuild,
                                                 const std::vector<Row>& after);

// A table by its snapshot key: UNCAT_KEY names the unclassified workbook,
// any other key a subcategory of `store`.
Table load_table(ExcelStore& store, const fs::path& data_dir, const std::string& key);
void save_table(ExcelStore& store, const fs::path& data_dir, const std::string& key,
                const std::vector<Row>& rows);

// Deletes a snapshot workbook (and what the list keeps of it): for an
// operation that did not happen after all.
void discard(const fs::path& workbook);

struct PruneSummary {
  size_t count = 0;          // snapshots older than the age
  std::uintmax_t bytes = 0;  // their size, summaries included
  size_t total_count = 0;    // all snapshots
  std::uintmax_t total_bytes = 0;
};

// Snapshot workbooks older than `days` days (by the time in the file name;
// by the modification time when the name holds none), counted and sized; with
// `apply` they are deleted (under the directory lock), and their operations
// can no longer be undone. Legacy entries are not touched.
PruneSummary prune(const fs::path& data_dir, long long days, bool apply);

}  // namespace qb::warehouse::undo
