#pragma once
// The intent journal: makes a stock change and its records one unit, so that
// a crash between replacing a workbook and appending the records neither
// leaves a change without its records nor records without their change.
//
// Before the first workbook of a change is replaced, one line is appended to
// <data>/intent.jsonl and flushed to disk: the activity entries and the ledger
// record to append, the undo snapshots already written, and for every table a
// digest of the rows it will hold, and of the rows it held before with how to
// rebuild them. Once the records are appended the line is removed again. A
// line left behind is resolved by recover(): when every table holds its new
// rows the records still missing are appended; when none does the snapshots
// are deleted; when only some do (a batch cut short) those are put back and
// the snapshots are deleted, so the change is all or nothing. A table is put
// back from the rows its snapshot keeps plus the rows the change left as they
// were, which the table still holds; the rebuilt rows must match the digest of
// the old ones, or the table stays as it is and the snapshots stay for the
// undo list.
//
// All calls hold the data directory's DataDirLock.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::intent {

namespace fs = std::filesystem;

inline constexpr std::string_view INTENT_NAME = "intent.jsonl";

// A table as the change will save it: a subcategory (rows before the store
// drops those whose quantity is not positive) or, under undo::UNCAT_KEY, the
// unclassified workbook. A change that cannot restore a table whole from its
// snapshot (the unclassified one) lists it last and saves it last.
struct TableChange {
  // The table before the change, as one snapshot holds it (see Before).
  struct Before {
    size_t snapshot = 0;    // index into Records::snapshots
    undo::Rebuild rebuild;  // as push_snapshot gave it for this table
    std::string digest;     // of the rows before, by table_digest
  };

  std::string subcat;
  std::vector<Row> rows;
  // One entry per snapshot that holds rows of this table, oldest first: two
  // steps of one change may rewrite the same table. Empty for a caller that
  // gives none: recovery then takes the old rows from the snapshots alone,
  // which must then hold every old row.
  std::vector<Before> before = {};
};

// A table's rows reduced to what tells them apart once saved and read back:
// equal for equal tables in every process.
std::string table_digest(const std::string& key, const std::vector<Row>& rows);

// What one change writes besides its tables.
struct Records {
  Json ledger;                      // built by ledger::make_record; null for none
  std::vector<Json> activity;       // built by activity::make_entry, in order
  std::vector<fs::path> snapshots;  // undo snapshots already written
};

// Called by a change, under the lock, before it reads any table: recovers
// what an earlier process left in the directory (once per directory and
// process), and any intent a failed change left since.
void prepare(const fs::path& data_dir);

// One change in progress, recorded in `data_dir` (the directory of the ledger
// and the activity log) for tables of the store over `tables_dir`: appends and
// flushes the intent. Throws qb::Error when it cannot be written; nothing has
// changed then.
class Unit {
 public:
  Unit(const fs::path& data_dir, const fs::path& tables_dir, Records records,
       std::vector<TableChange> tables);
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  // A change that failed part-way and was not completed is resolved at once,
  // by the rules of recover().
  ~Unit();

  // After the tables were saved: appends the activity entries (once, also
  // when called again or followed by complete()).
  void write_activity();

  // After the tables were saved: appends the activity entries not yet
  // written, then the ledger record, and removes the intent. Returns the
  // record as written (null when the change has none).
  Json complete();

 private:
  // The intent's line as appended.
  Json line() const;

  fs::path data_dir_;
  std::string id_;
  bool activity_written_ = false;
  bool done_ = false;
};

struct Recovery {
  size_t finished = 0;      // changes that had landed, their records completed
  size_t dropped = 0;       // changes that had not landed (or were put back)
  size_t temp_removed = 0;  // temp files of dead processes removed
};

// Resolves every intent left in the directory, and removes temp files that
// dead processes left beside the data files (".{name}.tmp-{pid}-{hex}" in the
// directory and its folders). Called at start and before the first change of
// a directory in this process.
Recovery recover(const fs::path& data_dir);

}  // namespace qb::warehouse::intent
