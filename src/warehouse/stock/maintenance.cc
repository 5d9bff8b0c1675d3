/*
 * Rewrites or removes stored stock data in bulk. The two row operations load a table's rows, work
 * out the new rows in memory, and hand both versions to a journal change, first for the log and
 * then for the undo snapshot, before committing. The clearing functions take the directory lock
 * themselves and act on the files directly, so they leave nothing to undo.
 */
#include "warehouse/stock/maintenance.h"

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/intake/normalize.h"
#include "warehouse/journal/activity.h"
#include "warehouse/journal/change.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/config.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse::maintenance {

using intake::merge_rows;

namespace {

// Entries of the data directory that clearing all data keeps: the settings,
// and the images of the page.
constexpr std::string_view KEPT[] = {"settings.json", "backgrounds", "decor"};

}  // namespace

MergeResult merge_subcat(const stock::Target& target, std::string_view label) {
  if (label.empty() || !primary_owner(label)) throw not_found("未知子分类");
  journal::Change change(target.store);
  std::vector<Row> old_rows = target.store.load(label).rows;
  std::vector<Row> merged = merge_rows(old_rows, {}, label);
  // An equal count means no two rows were folded, so this returns before anything is logged or
  // committed.
  if (merged.size() >= old_rows.size()) {
    return MergeResult{0, old_rows.size(), old_rows.size()};
  }
  // Five rows folding into three give removed 2, before 5, after 3. The sizes must be read here,
  // because the snapshot below moves both vectors away.
  MergeResult result{old_rows.size() - merged.size(), old_rows.size(), merged.size()};
  change.log(label, old_rows, merged, target.show_path(target.store.subcat_path(label)));
  change.snapshot("合并重复",
                  {undo::Snapshot{std::string(label), std::move(old_rows), std::move(merged)}});
  change.commit();
  return result;
}

std::vector<std::string> delete_subcats(const stock::Target& target, const Json& names) {
  if (!names.is_array() || names.empty()) throw bad_input("未选择子分类");
  journal::Change change(target.store);
  std::vector<std::string> deleted;
  std::vector<undo::Snapshot> steps;
  for (const Json& name : names) {
    // Entries that are not strings are passed over; without this test the string reference taken
    // next would throw and fail the whole request.
    if (!name.is_string()) continue;
    const std::string& label = name.get_ref<const std::string&>();
    if (label.empty() || !primary_owner(label)) continue;
    // A label listed twice is emptied once.
    if (std::find(deleted.begin(), deleted.end(), label) != deleted.end()) continue;
    std::vector<Row> old_rows = target.store.load(label).rows;
    if (old_rows.empty()) continue;
    change.log(label, old_rows, {}, target.show_path(target.store.subcat_path(label)));
    deleted.push_back(label);
    // The old rows are moved only after the log call has read them; the empty vector is the
    // table's new content.
    steps.push_back(undo::Snapshot{label, std::move(old_rows), std::vector<Row>{}});
  }
  change.snapshot("删除子分类", std::move(steps));
  change.commit();
  return deleted;
}

ClearAllResult clear_all(const fs::path& data_dir) {
  DataDirLock lock(data_dir);
  ClearAllResult result;
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return result;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // The loop also stops on a listing error, so this test keeps a partial listing from being
  // cleared as if it were complete.
  if (ec) throw failure("清除数据失败: " + text::take(ec.message(), 200));
  // Sorting makes the removal order, and so the order of the reported folders, independent of how
  // the file system lists entries.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    if (std::find(std::begin(KEPT), std::end(KEPT), name) != std::end(KEPT)) continue;
    // A link is removed itself; what it points to is not the data directory's.
    bool folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (folder) {
      fs::remove_all(entry.path(), ec);
    } else {
      fs::remove(entry.path(), ec);
    }
    if (ec) throw failure("清除数据失败: " + name + ": " + text::take(ec.message(), 200));
    // The folder flag was taken before the removal, since the entry can no longer be queried on
    // disk. Other removed files are not reported.
    if (folder) {
      result.categories.push_back(name);
    } else if (name == activity::LOG_NAME || name == ledger::LEDGER_NAME) {
      result.activity = true;
    }
  }
  return result;
}

size_t clear_unclassified(const fs::path& data_dir) {
  DataDirLock lock(data_dir);
  // Counted before the save, which leaves no items to count.
  size_t n = unclassified::count(data_dir);
  if (n > 0) {
    std::vector<std::string> headers(unclassified::HEADERS.begin(), unclassified::HEADERS.end());
    unclassified::save_all(data_dir, headers, {});
  }
  return n;
}

bool clear_activity(const fs::path& data_dir) {
  DataDirLock lock(data_dir);
  std::error_code ec;
  fs::path path = activity::log_path(data_dir);
  if (!fs::exists(path, ec)) return false;
  // A false result without an error code means the file was already gone, which is not a failure.
  if (!fs::remove(path, ec) && ec) throw failure("清除操作摘要失败: " + ec.message());
  return true;
}

}  // namespace qb::warehouse::maintenance
