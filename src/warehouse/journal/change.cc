/*
 * Gathers the steps of a change in memory and lands them in one commit(). That call folds the
 * steps of all snapshots into one list of tables, writes snapshots and staged tables in parallel,
 * records the intent, and only then replaces workbooks. Until the intent is written a failure is
 * cleaned up here by deleting the snapshots; after that it is left to the intent's recovery.
 */
#include "warehouse/journal/change.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "warehouse/journal/activity.h"
#include "warehouse/journal/intent.h"
#include "warehouse/store/config.h"

namespace qb::warehouse::journal {
namespace {

// Snapshots and tables written at once: each write spends much of its time
// waiting for the disk, so a few more than the two cores pay.
constexpr size_t kWriters = 4;

// A function-local static is built on first use, so the hook exists whenever it is first set or
// tested.
std::function<void(std::string_view)>& fault_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

// lock_ is a member and so is held before this body runs; prepare() needs the directory locked
// while it resolves what was left.
Change::Change(ExcelStore& store) : store_(store), lock_(store.data_dir()) {
  intent::prepare(store_.data_dir());
}

void Change::snapshot(std::string_view action, std::vector<undo::Snapshot> steps) {
  // With empty lists kept out, a pending snapshot means at least one step, and so at least one
  // table in commit().
  if (steps.empty()) return;
  snapshots_.push_back(Pending{std::string(action), std::move(steps)});
}

void Change::log(std::string_view subcat, const std::vector<Row>& before,
                 const std::vector<Row>& after, std::string_view shown_path) {
  activity_.push_back(activity::make_entry(subcat, before, after, shown_path));
}

void Change::record(std::function<Json(const std::string& undo_id)> make) {
  make_record_ = std::move(make);
}

Json Change::commit() {
  if (snapshots_.empty()) return Json();
  const fs::path& dir = store_.data_dir();
  const std::string uncat_key(undo::UNCAT_KEY);

  std::vector<std::string> keys;
  for (const Pending& p : snapshots_) {
    for (const undo::Snapshot& s : p.steps) {
      if (std::find(keys.begin(), keys.end(), s.subcat) == keys.end()) keys.push_back(s.subcat);
    }
  }
  // Steps naming A, the unclassified table, then B give A, B, unclassified. The code below relies
  // on that table being last.
  std::stable_partition(keys.begin(), keys.end(),
                        [&](const std::string& k) { return k != uncat_key; });
  // Each table with its last step's new rows, and per snapshot and step the
  // index of its table.
  std::vector<intent::TableChange> tables;
  for (const std::string& key : keys) tables.push_back(intent::TableChange{key, {}});
  std::vector<std::vector<size_t>> table_of;
  for (const Pending& p : snapshots_) {
    std::vector<size_t>& of = table_of.emplace_back();
    for (const undo::Snapshot& s : p.steps) {
      // Looked up after the reordering, so the index fits both keys and tables; the search cannot
      // miss, as keys was filled from these same steps.
      size_t t = static_cast<size_t>(std::find(keys.begin(), keys.end(), s.subcat) - keys.begin());
      // Each step overwrites the one before, so a table named twice is written once with its last
      // rows.
      tables[t].rows = s.new_rows ? *s.new_rows : s.old_rows;
      of.push_back(t);
    }
  }
  // The number of tables to stage: A, B and the unclassified one give 2, since that one is not
  // staged but saved at the end.
  const size_t subcat_tables =
      keys.empty() || keys.back() != uncat_key ? keys.size() : keys.size() - 1;

  // 1. Snapshots and staged tables.
  std::vector<std::optional<undo::Pushed>> pushed(snapshots_.size());
  std::vector<StagedSave> staged(subcat_tables);
  // An empty slot is a snapshot that was not written, so only finished ones are deleted.
  auto discard_snapshots = [&] {
    for (const std::optional<undo::Pushed>& p : pushed) {
      if (p) undo::discard(p->path);
    }
  };
  try {
    // Jobs number the snapshots first and the tables after them: with 2 snapshots and 3 tables,
    // job 4 stages tables[2]. Each job fills only its own slot, so the threads share no element
    // they write.
    run_as_lock_holder(dir, pushed.size() + staged.size(),
                       std::min(kWriters, pushed.size() + staged.size()), [&](size_t i) {
                         if (i < pushed.size()) {
                           const Pending& p = snapshots_[i];
                           pushed[i] = undo::push_snapshot(dir, p.steps, p.action);
                         } else {
                           const intent::TableChange& t = tables[i - pushed.size()];
                           staged[i - pushed.size()] =
                               store_.stage(t.subcat, header_labels(), t.rows);
                         }
                       });
    detail::fault_point("snapshot written");
  } catch (...) {
    discard_snapshots();  // the change does not happen
    throw;
  }

  // 2. The intent.
  intent::Records records;
  for (size_t k = 0; k < snapshots_.size(); ++k) {
    for (size_t j = 0; j < snapshots_[k].steps.size(); ++j) {
      const undo::Snapshot& s = snapshots_[k].steps[j];
      // Tells recovery where the table's old rows lie (snapshot k and its table there) and how to
      // recognise them by digest. A table with two steps gets two entries, in step order.
      tables[table_of[k][j]].before.push_back(
          {k, std::move(pushed[k]->tables[j]), intent::table_digest(s.subcat, s.old_rows)});
    }
    records.snapshots.push_back(pushed[k]->path);
  }
  records.activity = std::move(activity_);
  // The staged tables hold their rows; only the unclassified one is still
  // to be written from them.
  std::optional<std::vector<Row>> uncat_rows;
  // Copied now because tables is moved into the Unit below, while these rows are saved only after
  // the staged tables.
  if (subcat_tables < tables.size()) uncat_rows = tables.back().rows;
  std::optional<intent::Unit> unit;
  try {
    // The record can be built only here, once the first snapshot has its undo id. It stays inside
    // the try so that a builder that throws also gets the snapshots deleted.
    if (make_record_) records.ledger = make_record_(pushed[0]->undo_id);
    unit.emplace(dir, dir, std::move(records), std::move(tables));
  } catch (...) {
    discard_snapshots();
    throw;
  }
  snapshots_.clear();
  detail::fault_point("intent written");

  // 3. The tables, the unclassified one last.
  for (StagedSave& table : staged) {
    table.commit();
    detail::fault_point("table saved");
  }
  if (uncat_rows) {
    undo::save_table(store_, dir, uncat_key, *uncat_rows);
    detail::fault_point("table saved");
  }

  // 4. The records.
  unit->write_activity();
  detail::fault_point("activity written");
  return unit->complete();
}

namespace detail {

// There is one hook for the whole process and no lock around it, so set it while no change is
// running.
void set_fault_hook(std::function<void(std::string_view stage)> hook) {
  fault_hook() = std::move(hook);
}

void fault_point(std::string_view stage) {
  if (fault_hook()) fault_hook()(stage);
}

}  // namespace detail

}  // namespace qb::warehouse::journal
