/*
 * Records table rows before a change and later puts them back. push writes the old rows to one
 * snapshot workbook per operation, whose file name carries the id, action and time that later
 * lookups read. undo finds a snapshot by time and undo_by_id by id; both hand it to write_back, or
 * fall back to an older line-based JSON log when no workbook matches. apply_operation uses a
 * snapshot differently: it adds or subtracts quantities on the current rows and leaves the
 * workbook in place, so the same operation can be switched both ways. These entry points hold the
 * directory lock from lookup to last write.
 */
#include "warehouse/undo.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "warehouse/config.h"
#include "warehouse/ledger.h"
#include "warehouse/unclassified.h"

namespace qb::warehouse::undo {
namespace {

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr const char* kStampFormat = "%Y%m%d_%H%M%S";
// The code below addresses these cells by number: 0 to 2 are name, brand and package, 3 is the
// quantity and 8 the note.
constexpr size_t kFields = 9;
constexpr std::string_view kDone = "已撤回";
constexpr std::string_view kPartial = "部分撤回";

// One saved row. index is its 0-based place in the table when push ran; -1 marks an unusable
// index, which Placer skips so that the row stays in the snapshot.
struct SnapRow {
  std::string subcat;
  long long index = -1;
  Row fields;  // nine cells
};

// What the file name alone tells about a snapshot, gathered without opening the workbook.
struct FileInfo {
  fs::path path;
  std::string undo_id;
  std::string action;
  std::string time;  // "" when the name holds no readable time
};

// Brings a row to exactly nine cells: a shorter one is padded with "", a longer one such as a
// ten-cell unclassified row is cut.
Row nine_fields(const Row& row) {
  Row out(row.begin(), row.begin() + static_cast<long>(std::min(row.size(), kFields)));
  out.resize(kFields, Json(""));
  return out;
}

// Drops the characters Windows forbids in file names, so "a/b" becomes "ab". If nothing is left, a
// fixed word keeps the action part of the name from being empty.
std::string clean_action(std::string_view action) {
  std::string out;
  for (char c : action) {
    if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) out += c;
  }
  return out.empty() ? "操作" : out;
}

bool ends_with_xlsx(const std::string& name) {
  // The length check keeps the subtraction below from wrapping around on short names.
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 5);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".xlsx";
}

FileInfo parse_file_name(const fs::path& path) {
  FileInfo info;
  info.path = path;
  std::string stem = path.filename().string();
  stem = stem.substr(0, stem.size() - 5);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t us = stem.find('_', start);
    parts.push_back(stem.substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  info.undo_id = parts[0];
  if (parts.size() > 1) info.action = parts[1];
  if (parts.size() > 2) {
    // The stamp has an underscore between its date and its time, so a regular name splits into
    // four parts. Parts 2 and 3 are joined again before parsing.
    std::string stamp = parts[2];
    for (size_t i = 3; i < parts.size(); ++i) stamp += "_" + parts[i];
    // A stamp that cannot be parsed leaves time empty. undo() passes over such a file, but
    // undo_by_id can still reach it through its id.
    if (std::optional<std::tm> tm = parse_local_time(stamp, kStampFormat)) {
      char buf[64];
      size_t n = std::strftime(buf, sizeof buf, kTimeFormat, &*tm);
      info.time.assign(buf, n);
    }
  }
  return info;
}

// Snapshot workbooks in ascending file-name order.
std::vector<FileInfo> snapshot_files(const fs::path& data_dir) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::path dir = snap_dir(data_dir);
  // No snapshot folder simply means no snapshots; the error_code form keeps a missing path from
  // throwing.
  if (!fs::is_directory(dir, ec)) return {};
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    if (ends_with_xlsx(entry.path().filename().string())) paths.push_back(entry.path());
  }
  // Directory iteration has no defined order, and undo() takes the first file that matches, so
  // sorting makes the choice repeatable.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<FileInfo> out;
  for (const fs::path& p : paths) out.push_back(parse_file_name(p));
  return out;
}

std::optional<FileInfo> find_workbook(const fs::path& data_dir, std::string_view undo_id) {
  if (undo_id.empty()) return std::nullopt;
  // The underscore ends the id, so "undo-1" does not match a file that starts with "undo-12_".
  std::string prefix = std::string(undo_id) + "_";
  for (FileInfo& info : snapshot_files(data_dir)) {
    if (info.path.filename().string().starts_with(prefix)) return info;
  }
  return std::nullopt;
}

// Returns -1 for a cell that holds no whole number. The fraction test comes first, so 2.5 gives -1
// and is not left to read_whole.
long long prior_index(const Json& cell) {
  if (cell.is_number_float()) {
    double d = cell.get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return -1;
  }
  return ledger::read_whole(cell).value_or(-1);
}

std::vector<SnapRow> read_snapshot(const fs::path& path) {
  xlsx::SheetData sheet = xlsx::read_sheet(path);
  std::vector<SnapRow> out;
  // Row 0 is the header that write_snapshot puts there.
  for (size_t r = 1; r < sheet.rows.size(); ++r) {
    Row cells = sheet.rows[r];
    // Brings the row to eleven cells: subcategory, index and nine fields. Cells added here are
    // null and become "" below, so trailing blanks missing from the sheet do no harm.
    cells.resize(2 + kFields);
    SnapRow row;
    row.subcat = jsonl::text_of(cells[0]);
    // A row that names no table cannot be put back anywhere and is left out.
    if (text::trim(row.subcat).empty()) continue;
    row.index = prior_index(cells[1]);
    for (size_t i = 0; i < kFields; ++i) {
      const Json& c = cells[2 + i];
      row.fields.push_back(c.is_null() ? Json("") : c);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Writes the layout read_snapshot expects: a header row, then subcategory, index and the nine
// fields. The two must change together.
void write_snapshot(const fs::path& path, const std::vector<SnapRow>& rows) {
  xlsx::SheetSpec sheet;
  sheet.title = "快照";
  Row header;
  for (std::string_view h : SNAP_COLS) header.emplace_back(std::string(h));
  sheet.rows.push_back(std::move(header));
  for (const SnapRow& r : rows) {
    Row out;
    out.emplace_back(r.subcat);
    out.emplace_back(r.index);
    for (const Json& c : r.fields) out.push_back(workbook_cell(c));
    sheet.rows.push_back(std::move(out));
  }
  xlsx::write_workbook(path, {sheet});
}

// UNCAT_KEY stands for the unclassified workbook, which ExcelStore does not handle here; other
// keys are subcategories. save_table makes the same choice, so a table returns to where it was
// loaded from.
Table load_table(ExcelStore& store, const fs::path& data_dir, const std::string& key) {
  if (key == UNCAT_KEY) return unclassified::load(data_dir);
  return store.load(key);
}

void save_table(ExcelStore& store, const fs::path& data_dir, const std::string& key,
                const std::vector<Row>& rows) {
  if (key == UNCAT_KEY) {
    std::vector<std::string> headers(unclassified::HEADERS.begin(), unclassified::HEADERS.end());
    unclassified::_save(data_dir, headers, rows);
  } else {
    store.save(key, header_labels(), rows);
  }
}

// Cells may hold numbers or text, so comparisons use trimmed text. A missing cell equals a blank
// one.
std::string cell_text(const Row& row, size_t i) {
  return i < row.size() ? text::trim(jsonl::text_of(row[i])) : "";
}

using ItemKey = std::tuple<std::string, std::string, std::string>;

// Name, brand and package: what tells two stocked items apart.
ItemKey item_key(const Row& row) {
  return {cell_text(row, 0), cell_text(row, 1), cell_text(row, 2)};
}

// Puts snapshot rows back into one table without overwriting another item.
class Placer {
 public:
  // `siblings` are all snapshot rows of this table (prior index and fields).
  Placer(std::vector<Row>& table, const std::vector<std::pair<long long, Row>>& siblings)
      : table_(table), original_size_(table.size()), siblings_(siblings) {}

  // kInPlace means the prior index still held the item, kMoved that it was found in another row,
  // kAppended that it was found nowhere. kSkipped writes nothing.
  enum class Outcome { kInPlace, kMoved, kAppended, kSkipped };

  // Tries the prior index, then an unclaimed row with the same name, brand and package, then the
  // end of the table. It overwrites the row found with the snapshot's fields, quantity included.
  Outcome place(long long index, const Row& fields) {
    // The limit is the table's size before any placement. With 3 rows, index 4 is skipped even if
    // earlier calls have appended two, so the result does not depend on how many rows were added
    // before.
    if (index < 0 || static_cast<size_t>(index) >= original_size_) return Outcome::kSkipped;
    size_t at = static_cast<size_t>(index);
    // The claimed test keeps a later snapshot row from overwriting one that this run has just
    // restored.
    if (!claimed_.count(at) && same_item(table_[at], index, fields)) {
      put(at, fields);
      return Outcome::kInPlace;
    }
    ItemKey key = item_key(fields);
    for (size_t j = 0; j < original_size_; ++j) {
      // Rows already claimed are passed over, so two snapshot rows with equal keys land on two
      // different table rows.
      if (!claimed_.count(j) && item_key(table_[j]) == key) {
        put(j, fields);
        return Outcome::kMoved;
      }
    }
    table_.push_back(fields);
    claimed_.insert(table_.size() - 1);
    return Outcome::kAppended;
  }

 private:
  // The row at the prior index is the snapshot's item when the names agree,
  // unless it is exactly another item of the same snapshot that moved up
  // (rows shift when the store drops an emptied row, and neighbours often
  // share a name, such as one resistor value in two packages).
  bool same_item(const Row& current, long long index, const Row& fields) const {
    // Say the snapshot held 10k/0402 at index 0 and 10k/0603 at index 1, and the first row was
    // dropped since. Row 0 is now the 0603 part: the name agrees, but its key belongs to sibling
    // 1, so index 0 is refused here and the 0402 part is appended. Without the sibling test it
    // would overwrite the 0603 part.
    if (cell_text(current, 0) != cell_text(fields, 0)) return false;
    ItemKey cur = item_key(current);
    if (cur == item_key(fields)) return true;
    for (const auto& [other_index, other] : siblings_) {
      if (other_index != index && item_key(other) == cur) return false;
    }
    // Same name, different brand or package, and no sibling with that key: the row counts as the
    // same item edited since, and is restored in place.
    return true;
  }

  void put(size_t at, const Row& fields) {
    table_[at] = fields;
    claimed_.insert(at);
  }

  std::vector<Row>& table_;
  // Fixed at construction, because table_ grows as rows are appended.
  size_t original_size_;
  // A reference, so the caller's list has to outlive the Placer.
  const std::vector<std::pair<long long, Row>>& siblings_;
  // Table indices written in this run.
  std::set<size_t> claimed_;
};

// Tallies the outcomes the user should hear about. Rows restored in place are not counted, so a
// plain undo yields an empty message and the result then has no message key.
struct PlaceCounts {
  size_t skipped = 0;
  size_t moved = 0;
  size_t appended = 0;

  void add(Placer::Outcome o) {
    if (o == Placer::Outcome::kSkipped) ++skipped;
    if (o == Placer::Outcome::kMoved) ++moved;
    if (o == Placer::Outcome::kAppended) ++appended;
  }

  std::string message() const {
    std::vector<std::string> parts;
    if (skipped)
      parts.push_back(std::to_string(skipped) + " 行因表格结构变化未能恢复，已保留在撤回日志中");
    if (appended)
      parts.push_back(std::to_string(appended) + " 行的原位置已是其他元件，已追加到表格末尾");
    if (moved) parts.push_back(std::to_string(moved) + " 行已写回到该元件现在所在的行");
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "；") + p;
    return out;
  }
};

using Wanted = std::set<std::pair<std::string, long long>>;

// Turns the selected detail lines into (subcategory, prior index) pairs. An empty set means no
// selection, and callers then treat the undo as covering the whole snapshot. The set also merges a
// line that was sent twice.
Wanted wanted_rows(const Json& item_rows) {
  Wanted wanted;
  if (!item_rows.is_array()) return wanted;
  for (const Json& item : item_rows) {
    if (!item.is_object()) continue;
    std::string subcat = item.contains("subcat") ? jsonl::text_of(item["subcat"]) : "";
    std::optional<long long> row =
        item.contains("row") ? ledger::read_whole(item["row"]) : std::optional<long long>();
    // An object without a readable row number refuses the request; undo_by_id calls this before it
    // locks or writes anything.
    if (!row) throw bad_input("撤回明细的行号无效");
    wanted.insert({subcat, *row});
  }
  return wanted;
}

// Restores the wanted rows table by table, then shrinks or deletes the workbook to match. An empty
// wanted set selects every row.
Json write_back(const fs::path& data_dir, const FileInfo& file, const Wanted& wanted) {
  std::vector<SnapRow> rows = read_snapshot(file.path);
  bool partial = !wanted.empty();

  // The map sorts its keys, so this list keeps the tables in the order the snapshot first names
  // them, which is also the order of the restored list.
  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [it, fresh] = groups.try_emplace(rows[i].subcat);
    if (fresh) order.push_back(rows[i].subcat);
    it->second.push_back(i);
  }

  ExcelStore store(data_dir);
  std::vector<bool> written(rows.size(), false);
  Json restored = Json::array();
  PlaceCounts counts;
  for (const std::string& subcat : order) {
    std::vector<size_t> targets;
    for (size_t i : groups[subcat]) {
      if (!partial || wanted.count({subcat, rows[i].index})) targets.push_back(i);
    }
    if (targets.empty()) continue;
    Table table = load_table(store, data_dir, subcat);
    std::vector<std::pair<long long, Row>> siblings;
    // Siblings come from the whole group and not just the targets; otherwise a neighbour the user
    // did not select could be mistaken for the item being restored.
    for (size_t i : groups[subcat]) siblings.emplace_back(rows[i].index, rows[i].fields);
    Placer placer(table.rows, siblings);
    std::vector<long long> back;
    for (size_t i : targets) {
      Placer::Outcome o = placer.place(rows[i].index, rows[i].fields);
      counts.add(o);
      if (o != Placer::Outcome::kSkipped) {
        written[i] = true;
        back.push_back(rows[i].index);
      }
    }
    // If every target was skipped the table is unchanged, so it is neither saved nor reported.
    if (back.empty()) continue;
    save_table(store, data_dir, subcat, table.rows);
    std::sort(back.begin(), back.end());
    restored.push_back({{"subcat", subcat}, {"rows", back}});
  }

  // Skipped and unselected rows stay in the snapshot for a later undo. If one of three rows is
  // skipped in a full undo, the workbook is rewritten with that single row and the status is
  // partial.
  std::vector<SnapRow> stay;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!written[i]) stay.push_back(rows[i]);
  }
  std::string status(kDone);
  if (!stay.empty()) {
    // When nothing was written back, the workbook already holds exactly these rows.
    if (stay.size() < rows.size()) write_snapshot(file.path, stay);
    if (partial || counts.skipped > 0) status = kPartial;
  } else {
    // The workbook is deleted after the tables are saved, so a save that throws leaves the
    // snapshot available.
    std::error_code ec;
    fs::remove(file.path, ec);
  }
  Json result = {{"undo_id", file.undo_id}, {"status", status}, {"restored", restored}};
  std::string message = counts.message();
  if (!message.empty()) result["message"] = message;
  return result;
}

// A value that is not a list gives no rows, and entries that are not arrays are left out.
std::vector<Row> rows_of(const Json& list) {
  std::vector<Row> out;
  if (!list.is_array()) return out;
  for (const Json& r : list) {
    if (r.is_array()) out.emplace_back(r.begin(), r.end());
  }
  return out;
}

fs::path legacy_path(const fs::path& data_dir) { return data_dir / UNDO_FILE; }

void rewrite_legacy(const fs::path& data_dir, const std::vector<jsonl::Line>& lines) {
  fs::create_directories(data_dir);
  jsonl::rewrite(legacy_path(data_dir), lines);
}

// Replaces each listed table with its complete old_rows, without matching items as Placer does, so
// changes made to those tables since the entry was logged are replaced too. The entry is copied
// first because the erase destroys the original.
Json legacy_undo_whole(const fs::path& data_dir, std::vector<jsonl::Line> lines, size_t at) {
  Json entry = *lines[at].object;
  lines.erase(lines.begin() + static_cast<long>(at));
  rewrite_legacy(data_dir, lines);
  ExcelStore store(data_dir);
  Json restored = Json::array();
  const Json& snaps = entry.contains("snapshots") ? entry["snapshots"] : Json();
  if (snaps.is_array()) {
    for (const Json& snap : snaps) {
      if (!snap.is_object()) continue;
      std::string subcat = snap.contains("subcat") ? jsonl::text_of(snap["subcat"]) : "";
      if (subcat.empty()) continue;
      save_table(store, data_dir, subcat, rows_of(snap.value("old_rows", Json::array())));
      restored.push_back(subcat);
    }
  }
  entry["restored"] = restored;
  return entry;
}

// Puts rows of an older log entry back through Placer, where a row's index is its position in
// old_rows. The entry then keeps only the snapshots that still have rows to undo, or is erased
// from the log when none remain.
Json legacy_undo_by_id(const fs::path& data_dir, std::vector<jsonl::Line> lines, size_t at,
                       const Wanted& wanted) {
  Json entry = *lines[at].object;
  bool partial = !wanted.empty();
  ExcelStore store(data_dir);
  Json restored = Json::array();
  Json remaining = Json::array();
  PlaceCounts counts;
  Json snaps = entry.contains("snapshots") ? entry["snapshots"] : Json::array();
  if (!snaps.is_array()) snaps = Json::array();
  for (const Json& snap : snaps) {
    if (!snap.is_object()) {
      // An element that is not an object cannot be restored, so it is carried over unchanged.
      remaining.push_back(snap);
      continue;
    }
    std::string subcat = snap.contains("subcat") ? jsonl::text_of(snap["subcat"]) : "";
    std::vector<Row> old_rows = rows_of(snap.value("old_rows", Json::array()));
    // Rows that earlier partial undos have handled; selecting one again does not write it a second
    // time.
    std::set<long long> undone;
    if (snap.contains("undone_rows") && snap["undone_rows"].is_array()) {
      for (const Json& r : snap["undone_rows"]) {
        if (std::optional<long long> v = ledger::read_whole(r)) undone.insert(*v);
      }
    }
    std::set<long long> targets;
    if (!partial) {
      for (size_t i = 0; i < old_rows.size(); ++i) targets.insert(static_cast<long long>(i));
    } else {
      for (const auto& [s, row] : wanted) {
        if (s == subcat && !undone.count(row)) targets.insert(row);
      }
    }
    // This table was not selected, or its selected rows are done already, so its snapshot is kept
    // as it is.
    if (targets.empty()) {
      remaining.push_back(snap);
      continue;
    }
    Table table = load_table(store, data_dir, subcat);
    std::vector<std::pair<long long, Row>> siblings;
    for (size_t i = 0; i < old_rows.size(); ++i) {
      siblings.emplace_back(static_cast<long long>(i), old_rows[i]);
    }
    Placer placer(table.rows, siblings);
    for (long long t : targets) {
      // A selected row number may lie outside old_rows; the check comes before the value is used
      // as an index.
      if (t < 0 || static_cast<size_t>(t) >= old_rows.size()) continue;
      Placer::Outcome o = placer.place(t, old_rows[static_cast<size_t>(t)]);
      // The legacy format keeps no rows back: a row beyond the table's end is
      // dropped from the entry as before.
      if (o != Placer::Outcome::kSkipped) counts.add(o);
    }
    save_table(store, data_dir, subcat, table.rows);
    restored.push_back(
        {{"subcat", subcat}, {"rows", std::vector<long long>(targets.begin(), targets.end())}});
    // With three old rows, row 0 undone earlier and row 2 chosen now, the union is {0, 2}. Row 1
    // is not covered, so the snapshot is kept with undone_rows [0, 2]. Once row 1 is undone as
    // well, the snapshot is dropped.
    if (partial) {
      std::set<long long> all = undone;
      all.insert(targets.begin(), targets.end());
      bool covered = true;
      for (size_t i = 0; i < old_rows.size() && covered; ++i) {
        covered = all.count(static_cast<long long>(i)) > 0;
      }
      if (!covered) {
        Json kept = snap;
        kept["undone_rows"] = std::vector<long long>(all.begin(), all.end());
        remaining.push_back(std::move(kept));
      }
    }
  }
  if (!remaining.empty()) {
    // The log gets a copy with the reduced snapshots, while the returned entry still carries the
    // full list.
    Json copy = entry;
    copy["snapshots"] = remaining;
    copy["status"] = std::string(kPartial);
    lines[at].object = std::move(copy);
    lines[at].changed = true;
  } else {
    lines.erase(lines.begin() + static_cast<long>(at));
  }
  // The log is rewritten after the tables have been saved.
  rewrite_legacy(data_dir, lines);
  entry["restored"] = restored;
  entry["status"] = std::string(remaining.empty() ? kDone : kPartial);
  std::string message = counts.message();
  if (!message.empty()) entry["message"] = message;
  return entry;
}

// Lists each table once, in order of first appearance: A, B, A gives "A、B". The internal key of
// the unclassified store is shown under its display name.
std::string joined_labels(const std::vector<std::string>& subcats) {
  std::vector<std::string> seen;
  for (const std::string& s : subcats) {
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  }
  std::string out;
  for (const std::string& s : seen) {
    if (!out.empty()) out += "、";
    out += s == UNCAT_KEY ? "未分类" : s;
  }
  return out;
}

}  // namespace

fs::path snap_dir(const fs::path& data_dir) { return data_dir / SNAP_DIR; }

// Must run before the tables change, with their complete rows, since each row's position in
// old_rows becomes the index used to find it again. With no snapshots it writes nothing and
// returns nullopt.
std::optional<Json> push(const fs::path& data_dir, const std::vector<Snapshot>& snapshots,
                         std::string_view action) {
  if (snapshots.empty()) return std::nullopt;
  DataDirLock lock(data_dir);
  std::string undo_id = short_id("undo-");
  // One clock reading serves both the file name and the returned time. undo() compares the time it
  // is given with the one parsed from the name, so two readings could differ by a second and fail
  // to match.
  std::time_t now = std::time(nullptr);
  std::vector<SnapRow> rows;
  Json snaps = Json::array();
  for (const Snapshot& snap : snapshots) {
    for (size_t i = 0; i < snap.old_rows.size(); ++i) {
      rows.push_back({snap.subcat, static_cast<long long>(i), nine_fields(snap.old_rows[i])});
    }
    snaps.push_back({{"subcat", snap.subcat}, {"old_rows", snap.old_rows}});
  }
  fs::path dir = snap_dir(data_dir);
  fs::create_directories(dir);
  // parse_file_name and find_workbook depend on this order and on the underscores.
  fs::path path = dir / (undo_id + "_" + clean_action(action) + "_" +
                         local_time_text(now, kStampFormat) + ".xlsx");
  write_snapshot(path, rows);
  // The returned snapshots keep the rows at full width, whereas the workbook holds nine cells per
  // row.
  return Json{{"time", local_time_text(now, kTimeFormat)},
              {"undo_id", undo_id},
              {"action", std::string(action)},
              {"snapshots", snaps},
              {"_path", path.string()}};
}

std::vector<Json> load_all(const fs::path& data_dir) {
  return jsonl::read_objects(legacy_path(data_dir));
}

// Merges snapshot workbooks and older log entries into one list, newest first. It opens every
// workbook to count rows and name tables, so the limit shortens the result but not the work.
std::vector<Json> list_recent(const fs::path& data_dir, size_t limit) {
  std::vector<Json> items;
  for (const FileInfo& file : snapshot_files(data_dir)) {
    std::vector<SnapRow> rows = read_snapshot(file.path);
    std::vector<std::string> subcats;
    for (const SnapRow& r : rows) subcats.push_back(r.subcat);
    items.push_back({{"time", file.time},
                     {"action", file.action},
                     {"subcat", joined_labels(subcats)},
                     {"n", rows.size()},
                     {"undo_id", file.undo_id}});
  }
  std::vector<Json> legacy = load_all(data_dir);
  // Walked backwards so that later log lines come first; the stable sort keeps that order among
  // equal times.
  for (size_t i = legacy.size(); i > 0; --i) {
    const Json& entry = legacy[i - 1];
    auto snaps = entry.find("snapshots");
    if (snaps == entry.end() || !snaps->is_array() || snaps->empty()) continue;
    std::vector<std::string> subcats;
    for (const Json& s : *snaps) {
      if (s.is_object() && s.contains("subcat")) subcats.push_back(jsonl::text_of(s["subcat"]));
    }
    // Here n counts table snapshots, whereas for a workbook it counts rows.
    items.push_back({{"time", entry.contains("time") ? jsonl::text_of(entry["time"]) : ""},
                     {"action", entry.contains("action") ? jsonl::text_of(entry["action"]) : ""},
                     {"subcat", joined_labels(subcats)},
                     {"n", snaps->size()}});
  }
  // The times the workbooks supply run from year to second with fixed widths, so comparing text
  // orders them by time. An empty time sorts last.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return a["time"].get_ref<const std::string&>() > b["time"].get_ref<const std::string&>();
  });
  if (items.size() > limit) items.resize(limit);
  return items;
}

// Undoes a whole operation found by its time; a non-empty undo_id narrows the match when two
// operations share a second. Workbooks are tried before the log.
std::optional<Json> undo(const fs::path& data_dir, std::string_view time,
                         std::string_view undo_id) {
  DataDirLock lock(data_dir);
  for (const FileInfo& file : snapshot_files(data_dir)) {
    // Files without a readable time are passed over explicitly, or an empty time argument would
    // match them.
    if (file.time.empty() || file.time != time) continue;
    if (!undo_id.empty() && file.undo_id != undo_id) continue;
    Json result = write_back(data_dir, file, {});
    result["time"] = std::string(time);
    result["action"] = file.action;
    return result;
  }
  std::vector<jsonl::Line> lines = jsonl::read_lines(legacy_path(data_dir));
  // Searched from the end, so among equal times the line logged last is taken.
  for (size_t i = lines.size(); i > 0; --i) {
    const std::optional<Json>& entry = lines[i - 1].object;
    if (entry && entry->contains("time") && jsonl::text_of((*entry)["time"]) == time &&
        (undo_id.empty() ||
         (entry->contains("undo_id") && jsonl::text_of((*entry)["undo_id"]) == undo_id))) {
      return legacy_undo_whole(data_dir, std::move(lines), i - 1);
    }
  }
  return std::nullopt;
}

std::optional<Json> undo_by_id(const fs::path& data_dir, std::string_view undo_id,
                               const Json& item_rows) {
  // Parsed before the lock, so a bad row number throws without holding up other writers.
  Wanted wanted = wanted_rows(item_rows);
  DataDirLock lock(data_dir);
  if (std::optional<FileInfo> file = find_workbook(data_dir, undo_id)) {
    return write_back(data_dir, *file, wanted);
  }
  std::vector<jsonl::Line> lines = jsonl::read_lines(legacy_path(data_dir));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<Json>& entry = lines[i].object;
    if (entry && entry->contains("undo_id") && jsonl::text_of((*entry)["undo_id"]) == undo_id) {
      return legacy_undo_by_id(data_dir, std::move(lines), i, wanted);
    }
  }
  return std::nullopt;
}

// Reverses an operation's quantity changes ("undo") or applies them again ("restore"), using the
// signed delta of each detail line. Unlike write_back it keeps stock movements made in between,
// because it adjusts the current quantity and does not overwrite the row. Another mode or an id
// without a workbook gives nullopt; the older log is not searched.
std::optional<Json> apply_operation(const fs::path& data_dir, std::string_view undo_id,
                                    const Json& details, std::string_view mode) {
  if (mode != "undo" && mode != "restore") return std::nullopt;
  bool undo_mode = mode == "undo";
  DataDirLock lock(data_dir);
  std::optional<FileInfo> file = find_workbook(data_dir, undo_id);
  if (!file) return std::nullopt;

  std::map<std::pair<std::string, long long>, Row> snap;
  // If a subcategory and index occur twice, the first row wins.
  for (SnapRow& r : read_snapshot(file->path)) snap.try_emplace({r.subcat, r.index}, r.fields);

  // detail points into the caller's details, which outlives this call.
  struct Line {
    const Json* detail;
    long long row;
  };
  std::vector<std::string> order;
  std::map<std::string, std::vector<Line>> groups;
  if (details.is_array()) {
    for (const Json& d : details) {
      if (!d.is_object() || !d.contains("row")) continue;
      std::optional<long long> row = ledger::read_whole(d["row"]);
      std::string subcat = d.contains("subcat") ? jsonl::text_of(d["subcat"]) : "";
      // A line is used only if the snapshot holds its row, since the item's name and a possible
      // rebuild come from there.
      if (!row || !snap.count({subcat, *row})) continue;
      auto [it, fresh] = groups.try_emplace(subcat);
      if (fresh) order.push_back(subcat);
      it->second.push_back({&d, *row});
    }
  }

  const std::string label = undo_mode ? "已撤回" : "取消撤回";
  ExcelStore store(data_dir);
  std::vector<std::pair<std::string, std::vector<Row>>> changed_tables;
  Json items = Json::array();
  for (const std::string& subcat : order) {
    // A working copy: several lines for one table see each other's changes, and nothing reaches
    // the disk until every table has been worked through.
    std::vector<Row> table = load_table(store, data_dir, subcat).rows;
    size_t items_before = items.size();
    for (const Line& line : groups[subcat]) {
      const Json& d = *line.detail;
      const Row& fields = snap.at({subcat, line.row});
      std::string snap_name = cell_text(fields, 0);
      std::string name = d.contains("name") ? jsonl::text_of(d["name"]) : "";

      long long amount = 0;
      long long delta = d.contains("delta") ? ledger::read_whole(d["delta"]).value_or(0) : 0;
      amount = delta < 0 ? -delta : delta;
      // A missing, unreadable or zero delta moves no stock, so the line is dropped without a note
      // or a result item.
      if (amount == 0) continue;

      std::optional<size_t> target;
      // The old position is trusted only while it still holds the same name. Otherwise the first
      // row with that name is taken; brand and package are not compared here.
      if (line.row >= 0 && static_cast<size_t>(line.row) < table.size() &&
          (snap_name.empty() || cell_text(table[static_cast<size_t>(line.row)], 0) == snap_name)) {
        target = static_cast<size_t>(line.row);
      } else {
        for (size_t j = 0; j < table.size(); ++j) {
          if (cell_text(table[j], 0) == snap_name) {
            target = j;
            break;
          }
        }
      }
      if (!target) {
        // A vanished row is rebuilt only when undoing. It starts at 0 because the amount is added
        // below: undoing a delta of -20 then gives 20, where starting from the snapshot's quantity
        // would count that stock twice.
        if (!undo_mode) continue;
        Row rebuilt = fields;
        rebuilt[3] = "0";
        table.push_back(std::move(rebuilt));
        target = table.size() - 1;
      }
      // Bound after the possible push_back, which may reallocate the table and would leave an
      // earlier reference dangling.
      Row& row = table[*target];
      if (row.size() < kFields) row.resize(kFields, Json(""));

      std::string qty_text = cell_text(row, 3);
      long long before = 0;
      // A blank quantity counts as 0. Text that is not a finite number throws, so it is not
      // silently replaced by a guess.
      if (!qty_text.empty()) {
        std::optional<double> q = ledger::read_decimal(Json(qty_text));
        if (!q || !std::isfinite(*q)) {
          throw bad_input("「" + name + "」的当前数量不是有效数字，无法" +
                          (undo_mode ? "撤回" : "取消撤回"));
        }
        before = ledger::parse_qty(Json(qty_text));
      }
      // A negative delta took stock out, so undoing adds it back: with delta -5 and 15 in stock,
      // undo gives 20 and restore brings it to 15 again. A positive delta works the other way
      // round.
      long long direction = delta < 0 ? 1 : -1;
      if (!undo_mode) direction = -direction;
      long long after = before + direction * amount;
      // Stock may not fall below zero in either mode: undoing a delta of +8 with 3 left would give
      // -5, so the whole call is refused.
      if (after < 0) throw bad_input("「" + name + "」库存不足，无法取消撤回");

      row[3] = std::to_string(after);
      // The note is extended, not replaced, so repeated switching leaves a trail in the row.
      std::string note = cell_text(row, 8);
      std::string add = label + " " + std::to_string(amount) + " 件";
      row[8] = note.empty() ? add : note + "；" + add;

      // row is where the change landed, which may differ from the row in the detail line, and
      // delta is the signed change just applied.
      items.push_back({{"subcat", subcat},
                       {"row", *target},
                       {"detail_index", d.contains("detail_index") ? d["detail_index"] : Json()},
                       {"name", d.contains("name") ? d["name"] : Json("")},
                       {"delta", direction * amount},
                       {"quantity_before", before},
                       {"quantity_after", after},
                       {"status", label}});
    }
    // A table whose lines were all dropped has no new items and is not rewritten.
    if (items.size() > items_before) changed_tables.emplace_back(subcat, std::move(table));
  }
  // Every check has passed: only now touch the tables, so a refused line
  // leaves all of them as they were.
  for (const auto& [subcat, rows] : changed_tables) save_table(store, data_dir, subcat, rows);

  // status gives the operation's state after the call, so a restore reports it as normal again.
  return Json{{"undo_id", file->undo_id},
              {"mode", std::string(mode)},
              {"items", items},
              {"status", undo_mode ? "已撤回" : "正常"}};
}

}  // namespace qb::warehouse::undo
