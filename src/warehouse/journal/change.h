#pragma once
// One crash-safe change of stock tables: every writer of subcategory tables
// and of the unclassified table builds its change here, so the write order
// lives in one place.
//
// A Change holds the data directory's DataDirLock from construction to
// destruction, and resolves at construction what an earlier change left
// (intent::prepare), so the caller reads its tables after that. The caller
// then names the steps (undo snapshots with the rows before and after), the
// activity entries and the ledger record, and commit() lands them in this
// order:
//   1. the undo snapshot workbooks are written and the new subcategory
//      tables staged in synced temp files beside their workbooks, at the same
//      time on a few threads;
//   2. the intent (intent.h) is appended, naming the tables' new rows, how
//      their old rows come back, the snapshots and the records;
//   3. the staged tables are put in place in the order first named, then the
//      unclassified table (its snapshot cannot give all its columns back, so
//      a batch cut short must not have reached it);
//   4. the activity entries, then the ledger record, and the intent goes.
// A failure before 2 deletes the snapshots and temp files and changes
// nothing; a failure or crash after it is finished or undone by the intent's
// recovery, never left half. A Change dropped without commit() writes nothing.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/json.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::journal {

class Change {
 public:
  // A change of tables of `store`, whose data directory also keeps the
  // snapshots, the intent and the records. Throws qb::Error when what an
  // earlier change left cannot be resolved.
  explicit Change(ExcelStore& store);
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // One undo snapshot workbook named `action`, holding each step's old rows.
  // Every step gives its new rows (see undo::Snapshot): a subcategory's as
  // handed to the store's save, the unclassified table's as saved. A table
  // named by several steps (of this or later snapshots) is rewritten once,
  // with the new rows of its last step; each later step's old rows are the
  // earlier step's new rows. An empty list adds nothing.
  void snapshot(std::string_view action, std::vector<undo::Snapshot> steps);

  // One activity entry, appended after the tables, in call order.
  void log(std::string_view subcat, const std::vector<Row>& before, const std::vector<Row>& after,
           std::string_view shown_path);

  // The ledger record, built once the snapshots are written from the undo id
  // of the first; none when never called.
  void record(std::function<Json(const std::string& undo_id)> make);

  // Lands the change in the order above. Returns the ledger record as
  // appended (null without one). A change without snapshots writes nothing.
  // Throws qb::Error when a step fails; what was written is then resolved as
  // the header says. Call once.
  Json commit();

 private:
  struct Pending {
    std::string action;
    std::vector<undo::Snapshot> steps;
  };

  ExcelStore& store_;
  DataDirLock lock_;
  std::vector<Pending> snapshots_;
  std::vector<Json> activity_;
  std::function<Json(const std::string&)> make_record_;
};

namespace detail {

// Test seam: the hook is called with each stage a change passes, "snapshot
// written" (snapshots and staged tables on disk, no intent yet), "intent
// written", "table saved" (after each table put in place) and "activity
// written" (before the ledger record), so a test can end the process there or
// throw to make that step fail. An empty hook removes it.
void set_fault_hook(std::function<void(std::string_view stage)> hook);
void fault_point(std::string_view stage);

}  // namespace detail

}  // namespace qb::warehouse::journal
