#pragma once
// The intent journal: makes a stock change and its ledger record one unit, so
// that a crash between replacing a workbook and appending the record neither
// leaves a change without its record nor a record without its change.
//
// Before the first workbook of a change is replaced, one line is appended to
// <data>/intent.jsonl and flushed to disk: the ledger record to append, the
// undo snapshot already written, and for every table a digest of the rows it
// will hold. Once the record is appended the line is removed again. A line
// left behind is resolved by recover(): when every table holds its new rows
// the record is appended; when none does the snapshot is deleted; when only
// some do (a batch cut short) those are put back from the snapshot and the
// snapshot is deleted, so the change is all or nothing.
//
// All calls hold the data directory's DataDirLock.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/excel_store.h"

namespace qb::warehouse::intent {

namespace fs = std::filesystem;

inline constexpr std::string_view INTENT_NAME = "intent.jsonl";

// A subcategory table as the change will save it (rows before the store
// drops those whose quantity is not positive).
struct TableChange {
  std::string subcat;
  std::vector<Row> rows;
};

// Called by a change, under the lock, before it reads any table: recovers
// what an earlier process left in the directory (once per directory and
// process), and any intent a failed change left since.
void prepare(const fs::path& data_dir);

// One change in progress, recorded in `data_dir` (the ledger's directory)
// for tables of the store over `tables_dir`: appends and flushes the intent.
// Throws qb::Error when it cannot be written; nothing has changed then.
class Unit {
 public:
  Unit(const fs::path& data_dir, const fs::path& tables_dir, Json record,
       std::vector<TableChange> tables, const fs::path& snapshot);
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  // A change that failed part-way and was not completed is resolved at once,
  // by the rules of recover().
  ~Unit();

  // After the tables were saved: appends the ledger record and removes the
  // intent. Returns the record as written.
  Json complete();

 private:
  fs::path data_dir_;
  std::string id_;
  bool done_ = false;
};

struct Recovery {
  size_t finished = 0;      // records appended for changes that had landed
  size_t dropped = 0;       // changes that had not landed (or were put back)
  size_t temp_removed = 0;  // temp files of dead processes removed
};

// Resolves every intent left in the directory, and removes temp files that
// dead processes left beside the data files (".{name}.tmp-{pid}-{hex}" in the
// directory and its folders). Called at start and before the first change of
// a directory in this process.
Recovery recover(const fs::path& data_dir);

// Test hook: called with "intent written" once the intent is on disk, and
// with "table saved" after each table of a change is saved (before the
// record is appended), so a test can end the process there.
void set_crash_point_for_tests(std::function<void(std::string_view)> hook);
void crash_point(std::string_view stage);

}  // namespace qb::warehouse::intent
