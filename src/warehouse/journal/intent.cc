#include "warehouse/journal/intent.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "warehouse/journal/activity.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"
#include "warehouse/store/config.h"

namespace qb::warehouse::intent {
namespace {

fs::path journal_path(const fs::path& data_dir) { return data_dir / INTENT_NAME; }

// A cell as the workbook gives it back: numbers that are whole read back as
// integers, so 10 and 10.0 are one value.
std::string canonical(const Json& cell) {
  if (cell.is_number_float()) {
    double d = cell.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
      return std::to_string(static_cast<long long>(d));
    }
  }
  return cell.is_boolean() ? (cell.get<bool>() ? "TRUE" : "FALSE") : jsonl::text_of(cell);
}

// FNV-1a over the cells of the rows the table keeps, so the same table gives
// the same digest in every process. A subcategory keeps the rows clean_rows
// keeps, as it makes them; the unclassified workbook keeps its rows as they
// are (its quantities may be empty): only empty trailing cells and empty rows
// are passed over there.
std::string digest(const std::string& key, const std::vector<Row>& rows) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  auto mix_cell = [&mix](const Json& cell) {
    if (cell.is_string()) {
      mix(cell.get_ref<const std::string&>());
    } else {
      mix(canonical(cell));
    }
    mix(std::string_view("\x1f", 1));
  };
  static const Json kEmpty("");
  const bool uncat = key == undo::UNCAT_KEY;
  const size_t width = COMMON_FIELDS.size();
  for (const Row& row : rows) {
    if (uncat) {
      size_t used = row.size();
      while (used > 0 && canonical(row[used - 1]).empty()) --used;
      if (used == 0) continue;
      for (size_t i = 0; i < used; ++i) mix_cell(row[i]);
    } else {
      std::optional<std::string> qty = kept_qty(row);
      if (!qty) continue;
      for (size_t i = 0; i < width; ++i) {
        if (i == col::QTY) {
          mix(*qty);
          mix(std::string_view("\x1f", 1));
        } else {
          mix_cell(i < row.size() ? row[i] : kEmpty);
        }
      }
    }
    mix("\n");
  }
  char buf[17];
  auto res = std::to_chars(buf, buf + sizeof buf, h, 16);
  return std::string(buf, res.ptr);
}

void append_durably(const fs::path& path, const std::string& line) {
  bool fresh = !fs::exists(path);
  append_line(path, line);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    throw failure("写入文件失败: " + path.string());
  }
  ::close(fd);
  if (fresh) {
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
}

// What forget() does with a journal that has no line left.
enum class Emptied {
  kRemove,    // at recovery: no journal left behind
  kTruncate,  // after a change: the next change appends to the same file, so
              // its line is durable with one sync, not one more of the folder
};

// Removes the lines of these intents.
void forget(const fs::path& data_dir, const std::set<std::string>& ids, Emptied emptied) {
  fs::path path = journal_path(data_dir);
  std::vector<jsonl::Line> lines = jsonl::read_lines(path);
  std::erase_if(lines, [&](const jsonl::Line& l) {
    return !l.object || ids.count(jsonl::text_of(l.object->value("intent", Json(""))));
  });
  if (!lines.empty()) {
    jsonl::rewrite(path, lines);
    return;
  }
  std::error_code ec;
  if (emptied == Emptied::kRemove) {
    fs::remove(path, ec);
  } else {
    // A truncation lost in a crash only brings back lines whose ledger
    // record is written, which recovery passes over.
    fs::resize_file(path, 0, ec);
    if (ec) fs::remove(path, ec);
  }
}

bool has_lines(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > 0;
}

bool ledger_holds(const fs::path& data_dir, const std::string& record_id) {
  // The record would be among the newest: nothing else is appended while the
  // change's intent is open.
  for (const Json& r : ledger::load(data_dir, {}, {}, {}, 200)) {
    if (r.value("record_id", Json("")) == record_id) return true;
  }
  return false;
}

std::uintmax_t activity_size(const fs::path& data_dir) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(activity::log_path(data_dir), ec);
  return ec ? 0 : size;
}

// Appends the change's activity entries the log does not hold yet. Nothing
// else appends while the intent is open, so they would follow the size the
// log had when the intent was written.
void append_missing_activity(const fs::path& data_dir, const Json& intent) {
  auto planned = intent.find("activity");
  if (planned == intent.end() || !planned->is_array() || planned->empty()) return;
  std::uintmax_t offset = intent.value("activity_offset", std::uintmax_t{0});
  std::multiset<std::string> present;
  if (activity_size(data_dir) > offset) {
    std::ifstream in(activity::log_path(data_dir), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::string line; std::getline(in, line);) {
      Json entry = Json::parse(line, nullptr, false);
      if (entry.is_object()) present.insert(dump_json(entry));
    }
  }
  for (const Json& entry : *planned) {
    auto found = present.find(dump_json(entry));
    if (found != present.end()) {
      present.erase(found);
    } else {
      activity::append_entry(data_dir, entry);
    }
  }
}

std::vector<fs::path> snapshots_of(const Json& intent) {
  std::vector<fs::path> out;
  if (auto it = intent.find("snapshots"); it != intent.end() && it->is_array()) {
    for (const Json& s : *it) out.emplace_back(s.get<std::string>());
  }
  // Lines written before a change could hold several snapshots.
  if (auto it = intent.find("snapshot"); it != intent.end() && it->is_string()) {
    out.emplace_back(it->get<std::string>());
  }
  std::erase_if(out, [](const fs::path& p) { return p.empty(); });
  return out;
}

enum class Outcome { kFinished, kDropped };

// The rows of a table as the store keeps them when it saves them, which is
// how the places in a rebuild map count.
std::vector<Row> kept_rows(const std::string& key, std::vector<Row> rows) {
  if (key != undo::UNCAT_KEY) std::erase_if(rows, [](const Row& r) { return !kept_qty(r); });
  return rows;
}

// The snapshot workbooks of one intent, each read once when first needed.
class SnapshotRows {
 public:
  explicit SnapshotRows(const std::vector<fs::path>& paths) : paths_(paths), read_(paths.size()) {}

  // The rows snapshot `k` holds of table `key`; nullopt when it is gone.
  std::optional<std::vector<undo::OldRow>> of(size_t k, const std::string& key) {
    if (k >= paths_.size()) return std::nullopt;
    if (!read_[k]) {
      if (!fs::exists(paths_[k])) return std::nullopt;
      read_[k] = undo::read_indexed_rows(paths_[k]);
    }
    for (const auto& [subcat, rows] : *read_[k]) {
      if (subcat == key) return rows;
    }
    return std::vector<undo::OldRow>{};
  }

 private:
  const std::vector<fs::path>& paths_;
  std::vector<std::optional<std::vector<std::pair<std::string, std::vector<undo::OldRow>>>>> read_;
};

// The table as it was before the change, from the rows it holds now (its new
// rows) back through each step, newest first; every step must give rows of
// the digest the intent noted. nullopt when any step does not.
std::optional<std::vector<Row>> rebuild_table(const std::string& key, const Json& before,
                                              std::vector<Row> rows, SnapshotRows& snapshots) {
  try {
    for (auto step = before.rbegin(); step != before.rend(); ++step) {
      std::optional<std::vector<undo::OldRow>> kept =
          snapshots.of(step->at("snapshot").get<size_t>(), key);
      if (!kept) return std::nullopt;
      undo::Rebuild rebuild{key, step->at("rows").get<size_t>(), {}};
      for (const Json& run : step->at("runs")) {
        rebuild.unchanged.push_back(
            {run.at(0).get<size_t>(), run.at(1).get<size_t>(), run.at(2).get<size_t>()});
      }
      std::optional<std::vector<Row>> old =
          undo::rebuild_old_rows(*kept, rebuild, kept_rows(key, std::move(rows)));
      if (!old || digest(key, *old) != step->at("digest").get<std::string>()) return std::nullopt;
      rows = std::move(*old);
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return rows;
}

// Finishes or undoes one change, by what its tables hold now.
Outcome resolve(const fs::path& data_dir, const Json& intent) {
  const Json record = intent.value("record", Json());
  fs::path tables_dir = intent.value("tables_dir", data_dir.string());
  std::vector<fs::path> snapshots = snapshots_of(intent);
  // The ledger record comes last: once it is there, so is the rest.
  std::string record_id = record.is_object() ? record.value("record_id", "") : "";
  if (!record_id.empty() && ledger_holds(data_dir, record_id)) return Outcome::kFinished;

  ExcelStore store(tables_dir);
  // The tables that hold their new rows, with those rows.
  std::vector<std::pair<const Json*, std::vector<Row>>> landed;
  size_t tables = 0;
  for (const Json& t : intent.at("tables")) {
    ++tables;
    std::string key = t.value("subcat", "");
    std::vector<Row> rows = undo::load_table(store, tables_dir, key).rows;
    if (digest(key, rows) == t.value("digest", "")) landed.emplace_back(&t, std::move(rows));
  }
  if (tables > 0 && landed.size() == tables) {
    append_missing_activity(data_dir, intent);
    if (record.is_object()) ledger::append_record(data_dir, record);
    return Outcome::kFinished;
  }
  bool keep_snapshots = false;
  std::vector<std::string> from_snapshots_alone;
  SnapshotRows snapshot_rows(snapshots);
  for (auto& [t, rows] : landed) {
    std::string key = t->value("subcat", "");
    auto before = t->find("before");
    if (before == t->end()) {
      from_snapshots_alone.push_back(key);  // a line of the earlier format
      continue;
    }
    if (std::optional<std::vector<Row>> old =
            rebuild_table(key, *before, std::move(rows), snapshot_rows)) {
      undo::save_table(store, tables_dir, key, *old);
    } else {
      // Nothing sure to write: the table keeps the change, and its snapshot
      // stays in the undo list to put it back by hand.
      keep_snapshots = true;
    }
  }
  if (!from_snapshots_alone.empty()) {
    // Snapshots of that format hold every old row. Newest first: when two
    // snapshots hold one table, the older rows win.
    for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
      const fs::path& snapshot = *it;
      if (!fs::exists(snapshot)) continue;
      for (const undo::Snapshot& old : undo::read_old_rows(snapshot)) {
        if (std::find(from_snapshots_alone.begin(), from_snapshots_alone.end(), old.subcat) !=
            from_snapshots_alone.end()) {
          undo::save_table(store, tables_dir, old.subcat, old.old_rows);
        }
      }
    }
  }
  if (!keep_snapshots) {
    for (const fs::path& snapshot : snapshots) undo::discard(snapshot);
  }
  return Outcome::kDropped;
}

std::optional<long long> temp_owner(const std::string& name) {
  // ".{name}.tmp-{pid}-{hex}", as temp_path_beside names them.
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  size_t tmp = name.rfind(".tmp-");
  if (tmp == std::string::npos || tmp == 0) return std::nullopt;
  size_t dash = name.find('-', tmp + 5);
  if (dash == std::string::npos || dash == tmp + 5 || dash + 1 >= name.size()) return std::nullopt;
  long long pid = 0;
  auto res = std::from_chars(name.data() + tmp + 5, name.data() + dash, pid);
  if (res.ec != std::errc() || res.ptr != name.data() + dash || pid <= 0) return std::nullopt;
  for (size_t i = dash + 1; i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  return pid;
}

bool process_alive(long long pid) {
  if (pid == static_cast<long long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

size_t remove_dead_temp_files(const fs::path& data_dir) {
  size_t removed = 0;
  auto sweep = [&](const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e)) continue;
      std::optional<long long> pid = temp_owner(it->path().filename().string());
      if (pid && !process_alive(*pid) && fs::remove(it->path(), e)) ++removed;
    }
  };
  sweep(data_dir);
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && !it->is_symlink(e)) sweep(it->path());
  }
  return removed;
}

std::mutex g_swept_mutex;
std::set<std::string> g_swept;

}  // namespace

std::string table_digest(const std::string& key, const std::vector<Row>& rows) {
  return digest(key, rows);
}

void prepare(const fs::path& data_dir) {
  DataDirLock lock(data_dir);
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(g_swept_mutex);
    first = g_swept.insert(data_dir.lexically_normal().string()).second;
  }
  if (first || has_lines(journal_path(data_dir))) recover(data_dir);
}

Unit::Unit(const fs::path& data_dir, const fs::path& tables_dir, Records records,
           std::vector<TableChange> tables)
    : data_dir_(data_dir), id_(short_id("intent-")) {
  DataDirLock lock(data_dir_);
  Json list = Json::array();
  for (const TableChange& t : tables) {
    Json table = {{"subcat", t.subcat}, {"digest", digest(t.subcat, t.rows)}};
    if (!t.before.empty()) {
      Json before = Json::array();
      for (const TableChange::Before& b : t.before) {
        Json runs = Json::array();
        for (const undo::KeptRun& r : b.rebuild.unchanged) {
          runs.push_back(Json::array({r.old_first, r.new_first, r.count}));
        }
        before.push_back(Json{{"snapshot", b.snapshot},
                              {"rows", b.rebuild.old_count},
                              {"runs", std::move(runs)},
                              {"digest", b.digest}});
      }
      table["before"] = std::move(before);
    }
    list.push_back(std::move(table));
  }
  Json snapshots = Json::array();
  for (const fs::path& p : records.snapshots) snapshots.push_back(p.string());
  Json line = {{"intent", id_},
               {"tables_dir", tables_dir.string()},
               {"snapshots", std::move(snapshots)},
               {"record", std::move(records.ledger)},
               {"activity", Json(std::move(records.activity))},
               {"activity_offset", activity_size(data_dir_)},
               {"tables", std::move(list)}};
  fs::create_directories(data_dir_);
  append_durably(journal_path(data_dir_), dump_json(line));
}

Unit::~Unit() {
  if (done_) return;
  try {
    DataDirLock lock(data_dir_);
    recover(data_dir_);
  } catch (...) {
    // Left for the next start, which resolves it by the same rules.
  }
}

Json Unit::line() const {
  for (const jsonl::Line& l : jsonl::read_lines(journal_path(data_dir_))) {
    if (l.object && l.object->value("intent", "") == id_) return *l.object;
  }
  throw failure("找不到操作的账本记录");
}

void Unit::write_activity() {
  DataDirLock lock(data_dir_);
  if (activity_written_) return;
  for (const Json& entry : line().value("activity", Json::array())) {
    activity::append_entry(data_dir_, entry);
  }
  activity_written_ = true;
}

Json Unit::complete() {
  DataDirLock lock(data_dir_);
  write_activity();
  Json record = line().value("record", Json());
  if (record.is_object()) ledger::append_record(data_dir_, record);
  forget(data_dir_, {id_}, Emptied::kTruncate);
  done_ = true;
  return record;
}

Recovery recover(const fs::path& data_dir) {
  DataDirLock lock(data_dir);
  {
    std::lock_guard<std::mutex> guard(g_swept_mutex);
    g_swept.insert(data_dir.lexically_normal().string());
  }
  Recovery out;
  out.temp_removed = remove_dead_temp_files(data_dir);
  std::set<std::string> resolved;
  for (const jsonl::Line& l : jsonl::read_lines(journal_path(data_dir))) {
    if (!l.object) continue;
    std::string id = l.object->value("intent", "");
    try {
      if (resolve(data_dir, *l.object) == Outcome::kFinished) {
        ++out.finished;
      } else {
        ++out.dropped;
      }
    } catch (const Json::exception&) {
      ++out.dropped;  // a damaged line names nothing that can be finished
    }
    resolved.insert(id);
  }
  if (!resolved.empty() || fs::exists(journal_path(data_dir))) {
    forget(data_dir, resolved, Emptied::kRemove);
  }
  return out;
}

}  // namespace qb::warehouse::intent
