#include "warehouse/journal/undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/quantity.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse::undo {
namespace {

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr const char* kStampFormat = "%Y%m%d_%H%M%S";
constexpr size_t kFields = 9;
constexpr size_t kQtyCol = 3;
constexpr std::string_view kDone = "已撤回";
constexpr std::string_view kPartial = "部分撤回";

// What the operation did to a snapshot row, as push() worked it out from the
// rows the caller handed over.
enum class Change {
  kUnknown,  // an earlier snapshot that does not say: every row counts as changed
  kNone,
  kChanged,  // the operation left the row as `after`, at `new_index`
  kRemoved,  // the operation removed the row
  kAdded,    // the operation added the row `after`, at `new_index`; it had no old row
};

// Extra columns after SNAP_COLS that record the change; readers that know
// only the eleven columns ignore them.
constexpr std::string_view kChangeHeader = "改动";
constexpr std::string_view kNewIndexHeader = "改后行号";
constexpr std::string_view kAfterPrefix = "改后";
constexpr std::string_view kWordNone = "否";
constexpr std::string_view kWordChanged = "改";
constexpr std::string_view kWordRemoved = "删";
constexpr std::string_view kWordAdded = "增";

struct SnapRow {
  std::string subcat;
  long long index = -1;
  Row fields;  // nine cells
  Change change = Change::kUnknown;
  long long new_index = -1;
  Row after = {};  // nine cells, for kChanged
  // kNone, and the row the operation left at the same place: the snapshot
  // of a change that handed its new rows leaves it out (Rebuild finds it).
  bool in_place = false;
};

struct FileInfo {
  fs::path path;
  std::string undo_id;
  std::string action;
  std::string time;  // "" when the name holds no readable time
};

Row nine_fields(const Row& row) {
  Row out(row.begin(), row.begin() + static_cast<long>(std::min(row.size(), kFields)));
  out.resize(kFields, Json(""));
  return out;
}

std::string clean_action(std::string_view action) {
  std::string out;
  for (char c : action) {
    if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) out += c;
  }
  return out.empty() ? "操作" : out;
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
    std::string stamp = parts[2];
    for (size_t i = 3; i < parts.size(); ++i) stamp += "_" + parts[i];
    if (std::optional<std::tm> tm = parse_local_time(stamp, kStampFormat)) {
      char buf[64];
      size_t n = std::strftime(buf, sizeof buf, kTimeFormat, &*tm);
      info.time.assign(buf, n);
    }
  }
  return info;
}

// The snapshot workbooks of a folder, read once and kept until the folder
// changes, so that listing the newest few does not cost a walk of all.
struct Listing {
  std::vector<FileInfo> by_name;  // ascending file name
  std::vector<size_t> newest;     // indexes into by_name: time descending, name ascending
};

struct DirStamp {
  std::int64_t mtime_ns = 0;
  std::uintmax_t inode = 0;
  std::uint64_t generation = 0;
  bool operator==(const DirStamp&) const = default;
};

struct ListingCache {
  std::mutex mutex;
  std::map<std::string, std::pair<DirStamp, std::shared_ptr<const Listing>>> entries;
  // Bumped by this process's writers: a folder's modification time can stay
  // the same across two quick changes.
  std::map<std::string, std::uint64_t> generations;
};

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

std::string listing_key(const fs::path& folder) { return folder.lexically_normal().string(); }

// Called by every writer of a snapshot folder after it changed it.
void forget_listing(const fs::path& folder) {
  ListingCache& cache = listing_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  ++cache.generations[listing_key(folder)];
}

std::shared_ptr<const Listing> read_listing(const fs::path& dir) {
  auto listing = std::make_shared<Listing>();
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    if (is_xlsx_name(it->path().filename().string())) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const fs::path& p : paths) listing->by_name.push_back(parse_file_name(p));
  listing->newest.resize(listing->by_name.size());
  for (size_t i = 0; i < listing->newest.size(); ++i) listing->newest[i] = i;
  std::stable_sort(listing->newest.begin(), listing->newest.end(), [&](size_t a, size_t b) {
    return listing->by_name[a].time > listing->by_name[b].time;
  });
  return listing;
}

std::shared_ptr<const Listing> snapshot_listing(const fs::path& data_dir) {
  static const auto kEmpty = std::make_shared<const Listing>();
  fs::path dir = snap_dir(data_dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kEmpty;
  const std::string key = listing_key(dir);
  ListingCache& cache = listing_cache();
  DirStamp stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                 static_cast<std::uintmax_t>(st.st_ino), 0};
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    stamp.generation = cache.generations[key];
    auto found = cache.entries.find(key);
    if (found != cache.entries.end() && found->second.first == stamp) return found->second.second;
  }
  // The generation was taken before reading: a writer that changes the
  // folder meanwhile bumps it, so this listing is not reused after that.
  std::shared_ptr<const Listing> listing = read_listing(dir);
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries[key] = {stamp, listing};
  return listing;
}

std::optional<FileInfo> find_workbook(const fs::path& data_dir, std::string_view undo_id) {
  if (undo_id.empty()) return std::nullopt;
  std::string prefix = std::string(undo_id) + "_";
  std::shared_ptr<const Listing> listing = snapshot_listing(data_dir);
  // File names begin with the id: the first candidate sorts at the prefix.
  const std::vector<FileInfo>& files = listing->by_name;
  auto it = std::lower_bound(
      files.begin(), files.end(), prefix,
      [](const FileInfo& f, const std::string& p) { return f.path.filename().string() < p; });
  if (it != files.end() && it->path.filename().string().starts_with(prefix)) return *it;
  return std::nullopt;
}

long long prior_index(const Json& cell) {
  if (cell.is_number_float()) {
    double d = cell.get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return -1;
  }
  return quantity::read_whole(cell).value_or(-1);
}

Row nine_cells_from(const Row& cells, size_t first) {
  Row out;
  for (size_t i = 0; i < kFields; ++i) {
    const Json& c = cells[first + i];
    out.push_back(c.is_null() ? Json("") : c);
  }
  return out;
}

Change change_of(const Json& cell) {
  std::string word = text::trim(jsonl::text_of(cell));
  if (word == kWordNone) return Change::kNone;
  if (word == kWordChanged) return Change::kChanged;
  if (word == kWordRemoved) return Change::kRemoved;
  if (word == kWordAdded) return Change::kAdded;
  return Change::kUnknown;
}

std::vector<SnapRow> read_snapshot(const fs::path& path) {
  xlsx::SheetData sheet = xlsx::read_sheet(path);
  std::vector<SnapRow> out;
  const size_t base = 2 + kFields;
  bool has_changes = !sheet.rows.empty() && sheet.rows[0].size() > base &&
                     jsonl::text_of(sheet.rows[0][base]) == kChangeHeader;
  for (size_t r = 1; r < sheet.rows.size(); ++r) {
    Row cells = sheet.rows[r];
    cells.resize(base + (has_changes ? 2 + kFields : 0));
    SnapRow row;
    row.subcat = jsonl::text_of(cells[0]);
    if (text::trim(row.subcat).empty()) continue;
    row.index = prior_index(cells[1]);
    row.fields = nine_cells_from(cells, 2);
    if (has_changes) {
      row.change = change_of(cells[base]);
      row.new_index = prior_index(cells[base + 1]);
      if (row.change == Change::kChanged || row.change == Change::kAdded) {
        row.after = nine_cells_from(cells, base + 2);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string_view change_word(Change change) {
  switch (change) {
    case Change::kNone:
      return kWordNone;
    case Change::kChanged:
      return kWordChanged;
    case Change::kRemoved:
      return kWordRemoved;
    case Change::kAdded:
      return kWordAdded;
    case Change::kUnknown:
      break;
  }
  return "";
}

// Rows an undo still has to write back (unchanged rows never need it).
bool pending(const SnapRow& r) { return r.change != Change::kNone; }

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

// Beside each snapshot workbook: what the undo list shows of it, so that
// listing opens no workbook.
fs::path summary_path(const fs::path& workbook) {
  fs::path p = workbook;
  return p.replace_extension(".json");
}

void remove_snapshot(const fs::path& workbook) {
  std::error_code ec;
  fs::remove(workbook, ec);
  fs::remove(summary_path(workbook), ec);
  forget_listing(workbook.parent_path());
}

// What the list shows of a snapshot: {subcat, n}, from the summary beside it,
// or from the workbook itself when the summary is missing or unreadable.
Json read_summary(const fs::path& workbook) {
  if (std::optional<std::string> text = read_file(summary_path(workbook))) {
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("subcat") && j["subcat"].is_string() && j.contains("n") &&
        j["n"].is_number_integer()) {
      return j;
    }
  }
  std::vector<SnapRow> rows = read_snapshot(workbook);
  std::vector<std::string> subcats;
  for (const SnapRow& r : rows) subcats.push_back(r.subcat);
  return Json{{"subcat", joined_labels(subcats)},
              {"n", std::count_if(rows.begin(), rows.end(), pending)}};
}

void write_snapshot(const fs::path& path, const std::vector<SnapRow>& rows) {
  bool has_changes = std::any_of(rows.begin(), rows.end(),
                                 [](const SnapRow& r) { return r.change != Change::kUnknown; });
  xlsx::SheetSpec sheet;
  sheet.title = "快照";
  Row header;
  for (std::string_view h : SNAP_COLS) header.emplace_back(std::string(h));
  if (has_changes) {
    header.emplace_back(std::string(kChangeHeader));
    header.emplace_back(std::string(kNewIndexHeader));
    for (const Field& f : COMMON_FIELDS) {
      header.emplace_back(std::string(kAfterPrefix) + std::string(f.label));
    }
  }
  sheet.rows.push_back(std::move(header));
  for (const SnapRow& r : rows) {
    Row out;
    out.emplace_back(r.subcat);
    // An added row had no old row: its prior index stays blank.
    out.push_back(r.change == Change::kAdded ? Json() : Json(r.index));
    for (const Json& c : r.fields) out.push_back(workbook_cell(c));
    if (has_changes) {
      out.emplace_back(std::string(change_word(r.change)));
      bool has_after = r.change == Change::kChanged || r.change == Change::kAdded;
      out.push_back(has_after ? Json(r.new_index) : Json());
      for (const Json& c : r.after) out.push_back(workbook_cell(c));
    }
    sheet.rows.push_back(std::move(out));
  }
  std::vector<xlsx::SheetSpec> sheets;
  sheets.push_back(std::move(sheet));  // a braced list would copy every row
  std::string bytes = xlsx::workbook_bytes(sheets);
  sheets.clear();
  // The summary first and unsynced: the workbook's folder sync makes its
  // rename durable too, and a summary emptied by a crash is read from the
  // workbook instead. Without the workbook it must not stay.
  std::vector<std::string> subcats;
  for (const SnapRow& r : rows) subcats.push_back(r.subcat);
  const fs::path summary = summary_path(path);
  replace_file_unsynced(summary,
                        dump_json(Json{{"subcat", joined_labels(subcats)},
                                       {"n", std::count_if(rows.begin(), rows.end(), pending)}}));
  try {
    write_file_atomic(path, bytes);
  } catch (...) {
    std::error_code ec;
    fs::remove(summary, ec);
    throw;
  }
  forget_listing(path.parent_path());
}

std::string cell_text(const Row& row, size_t i) {
  return i < row.size() ? text::trim(jsonl::text_of(row[i])) : "";
}

using ItemKey = std::tuple<std::string, std::string, std::string>;

// Name, brand and package: what tells two stocked items apart.
ItemKey item_key(const Row& row) {
  return {cell_text(row, col::NAME), cell_text(row, col::BRAND), cell_text(row, col::PACKAGE)};
}

// Cells compared as the store keeps them: the quantity by the quantity rule,
// every other cell by its text.
bool same_cells(const Row& a, const Row& b) {
  static const Json kEmpty("");
  for (size_t i = 0; i < kFields; ++i) {
    const Json& x = i < a.size() ? a[i] : kEmpty;
    const Json& y = i < b.size() ? b[i] : kEmpty;
    // Equal values of one type have equal texts: most cells end here.
    if (x.type() == y.type() && x == y) continue;
    if (i == kQtyCol ? quantity::sanitize_qty(x) != quantity::sanitize_qty(y)
                     : jsonl::text_of(x) != jsonl::text_of(y)) {
      return false;
    }
  }
  return true;
}

// A row the operation left, as the table will hold it.
struct LeftRow {
  long long index;   // in the table as saved
  const Row* cells;  // the caller's row: compared by the same rules as the saved one
  bool taken = false;
};

// What push() records of each snapshot row: each old row is paired with the
// row it became, the same row unchanged (at its place, else anywhere), then a
// row of the same item (name, brand, package), then the row at its place; an
// old row without a partner was removed. A subcategory's new rows are those
// handed to the store, which keeps only rows with a positive quantity, so a
// row's place after the operation counts only the rows kept before it.
class Pairing {
 public:
  explicit Pairing(const Snapshot& snap) : uncat_(snap.subcat == UNCAT_KEY), old_(snap.old_rows) {
    long long kept = 0;
    for (const Row& row : *snap.new_rows) {
      if (!uncat_ && !kept_qty(row)) {
        left_.emplace_back();
      } else {
        left_.push_back(LeftRow{kept++, &row});
      }
    }
  }

  void pair_all(std::vector<SnapRow>& rows) {
    for (SnapRow& r : rows) {
      if (LeftRow* n = at_place(r); n && same_cells(old_of(r), *n->cells)) {
        pair(r, *n, Change::kNone);
        r.in_place = true;
        r.new_index = n->index;
      }
    }
    for (SnapRow& r : unpaired(rows)) {
      if (LeftRow* n =
              first_free([&](const LeftRow& c) { return same_cells(old_of(r), *c.cells); })) {
        pair(r, *n, Change::kNone);
      }
    }
    for (SnapRow& r : unpaired(rows)) {
      ItemKey key = item_key(old_of(r));
      LeftRow* n = at_place(r);
      if (!n || item_key(*n->cells) != key) {
        n = first_free([&](const LeftRow& c) { return item_key(*c.cells) == key; });
      }
      if (n) pair(r, *n, Change::kChanged);
    }
    for (SnapRow& r : unpaired(rows)) {
      if (LeftRow* n = at_place(r)) {
        pair(r, *n, Change::kChanged);
      } else {
        r.change = Change::kRemoved;
      }
    }
  }

  // The rows the operation left that no old row became: rows it added, as
  // kAdded snapshot rows of no prior index.
  std::vector<SnapRow> added(const std::string& subcat) const {
    std::vector<SnapRow> out;
    for (const std::optional<LeftRow>& n : left_) {
      if (!n || n->taken) continue;
      SnapRow r;
      r.subcat = subcat;
      r.fields = Row(kFields, Json(""));
      r.change = Change::kAdded;
      r.new_index = n->index;
      r.after = saved_form(*n->cells);
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static std::vector<std::reference_wrapper<SnapRow>> unpaired(std::vector<SnapRow>& rows) {
    std::vector<std::reference_wrapper<SnapRow>> out;
    for (SnapRow& r : rows) {
      if (r.change == Change::kUnknown) out.emplace_back(r);
    }
    return out;
  }

  // The row as the table keeps it: nine cells, a subcategory's quantity as
  // the store writes it.
  Row saved_form(const Row& row) const {
    Row out = nine_fields(row);
    if (!uncat_) out[kQtyCol] = quantity::sanitize_qty(out[kQtyCol]);
    return out;
  }

  void pair(SnapRow& r, LeftRow& n, Change change) {
    n.taken = true;
    r.change = change;
    if (change == Change::kChanged) {
      r.new_index = n.index;
      r.after = saved_form(*n.cells);
    }
  }

  LeftRow* at_place(const SnapRow& r) {
    size_t i = static_cast<size_t>(r.index);
    return i < left_.size() && left_[i] && !left_[i]->taken ? &*left_[i] : nullptr;
  }

  template <typename Match>
  LeftRow* first_free(Match match) {
    for (std::optional<LeftRow>& n : left_) {
      if (n && !n->taken && match(*n)) return &*n;
    }
    return nullptr;
  }

  // The caller's old row, compared by the same rules as its nine fields.
  const Row& old_of(const SnapRow& r) const { return old_[static_cast<size_t>(r.index)]; }

  bool uncat_;
  const std::vector<Row>& old_;
  std::vector<std::optional<LeftRow>> left_;  // by position in new_rows; nullopt: dropped
};

// Snapshot rows of one table, with what the operation did to each row when
// the caller said what it left (Pairing). Rows left in place get no fields:
// the snapshot does not keep them.
std::vector<SnapRow> snapshot_rows(const Snapshot& snap) {
  std::vector<SnapRow> out(snap.old_rows.size());
  for (size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<long long>(i);
  std::vector<SnapRow> added;
  if (snap.new_rows) {
    Pairing pairing(snap);
    pairing.pair_all(out);
    added = pairing.added(snap.subcat);
  }
  for (SnapRow& r : out) {
    if (r.in_place) continue;
    r.subcat = snap.subcat;
    r.fields = nine_fields(snap.old_rows[static_cast<size_t>(r.index)]);
  }
  out.insert(out.end(), std::make_move_iterator(added.begin()),
             std::make_move_iterator(added.end()));
  return out;
}

}  // namespace

Table load_table(ExcelStore& store, const fs::path& data_dir, const std::string& key) {
  if (key == UNCAT_KEY) return unclassified::load(data_dir);
  return store.load(key);
}

void save_table(ExcelStore& store, const fs::path& data_dir, const std::string& key,
                const std::vector<Row>& rows) {
  if (key == UNCAT_KEY) {
    std::vector<std::string> headers(unclassified::HEADERS.begin(), unclassified::HEADERS.end());
    unclassified::save_all(data_dir, headers, rows);
  } else {
    store.save(key, header_labels(), rows);
  }
}

namespace {

// Puts snapshot rows back into one table without overwriting another item.
class Placer {
 public:
  // `siblings` are all snapshot rows of this table (prior index and fields).
  Placer(std::vector<Row>& table, const std::vector<std::pair<long long, Row>>& siblings)
      : table_(table), original_size_(table.size()), siblings_(siblings) {}

  enum class Outcome { kInPlace, kMoved, kAppended, kSkipped };

  Outcome place(long long index, const Row& fields) {
    if (index < 0 || static_cast<size_t>(index) >= original_size_) return Outcome::kSkipped;
    size_t at = static_cast<size_t>(index);
    if (!claimed_.count(at) && same_item(table_[at], index, fields)) {
      put(at, fields);
      return Outcome::kInPlace;
    }
    return place_elsewhere(fields);
  }

  // A row whose change the snapshot recorded, written over what the table
  // holds now: at its prior index only when the row there is the item it was
  // before or after the operation. Its snapshot may not hold the rows the
  // operation left alone, so a same-named neighbour cannot be told apart by
  // them as place() does.
  Outcome place_recorded(long long index, const Row& fields, const Row* after) {
    if (index < 0 || static_cast<size_t>(index) >= original_size_) return Outcome::kSkipped;
    size_t at = static_cast<size_t>(index);
    if (!claimed_.count(at)) {
      ItemKey current = item_key(table_[at]);
      if (current == item_key(fields) || (after && current == item_key(*after))) {
        put(at, fields);
        return Outcome::kInPlace;
      }
    }
    return place_elsewhere(fields);
  }

  // The row that now holds the same item, else a new row at the end.
  Outcome place_elsewhere(const Row& fields) {
    ItemKey key = item_key(fields);
    for (size_t j = 0; j < original_size_; ++j) {
      if (!claimed_.count(j) && item_key(table_[j]) == key) {
        put(j, fields);
        return Outcome::kMoved;
      }
    }
    table_.push_back(fields);
    claimed_.insert(table_.size() - 1);
    return Outcome::kAppended;
  }

  // The unclaimed row that holds exactly `cells`, looked for first at `hint`.
  std::optional<size_t> find_exact(long long hint, const Row& cells) const {
    if (hint >= 0 && static_cast<size_t>(hint) < original_size_ &&
        !claimed_.count(static_cast<size_t>(hint)) &&
        same_cells(table_[static_cast<size_t>(hint)], cells)) {
      return static_cast<size_t>(hint);
    }
    for (size_t j = 0; j < original_size_; ++j) {
      if (!claimed_.count(j) && same_cells(table_[j], cells)) return j;
    }
    return std::nullopt;
  }

  // Whether an unclaimed row is the same item (name, brand, package).
  bool has_item(const Row& cells) const {
    ItemKey key = item_key(cells);
    for (size_t j = 0; j < original_size_; ++j) {
      if (!claimed_.count(j) && item_key(table_[j]) == key) return true;
    }
    return false;
  }

  void put(size_t at, const Row& fields) {
    table_[at] = fields;
    claimed_.insert(at);
  }

  // Keeps a row from every later placement: the undo removes it.
  void claim(size_t at) { claimed_.insert(at); }

  // The unclaimed row that is the same item (name, brand, package) as
  // `cells`, looked for first at `hint`.
  std::optional<size_t> find_item(long long hint, const Row& cells) const {
    ItemKey key = item_key(cells);
    if (hint >= 0 && static_cast<size_t>(hint) < original_size_ &&
        !claimed_.count(static_cast<size_t>(hint)) &&
        item_key(table_[static_cast<size_t>(hint)]) == key) {
      return static_cast<size_t>(hint);
    }
    for (size_t j = 0; j < original_size_; ++j) {
      if (!claimed_.count(j) && item_key(table_[j]) == key) return j;
    }
    return std::nullopt;
  }

 private:
  // The row at the prior index is the snapshot's item when the names agree,
  // unless it is exactly another item of the same snapshot that moved up
  // (rows shift when the store drops an emptied row, and neighbours often
  // share a name, such as one resistor value in two packages).
  bool same_item(const Row& current, long long index, const Row& fields) const {
    if (cell_text(current, col::NAME) != cell_text(fields, col::NAME)) return false;
    ItemKey cur = item_key(current);
    if (cur == item_key(fields)) return true;
    for (const auto& [other_index, other] : siblings_) {
      if (other_index != index && item_key(other) == cur) return false;
    }
    return true;
  }

  std::vector<Row>& table_;
  size_t original_size_;
  const std::vector<std::pair<long long, Row>>& siblings_;
  std::set<size_t> claimed_;
};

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

Wanted wanted_rows(const Json& item_rows) {
  Wanted wanted;
  if (!item_rows.is_array()) return wanted;
  for (const Json& item : item_rows) {
    if (!item.is_object()) continue;
    std::string subcat = item.contains("subcat") ? jsonl::text_of(item["subcat"]) : "";
    std::optional<long long> row =
        item.contains("row") ? quantity::read_whole(item["row"]) : std::optional<long long>();
    if (!row) throw bad_input("撤回明细的行号无效");
    wanted.insert({subcat, *row});
  }
  return wanted;
}

// A changed row that the undo leaves alone because the table changed it again
// after the operation.
struct Conflict {
  const SnapRow* row;
  std::string reason;
};

// An added row is named by what the operation made of it and where it put it.
const Row& shown_cells(const SnapRow& r) { return r.change == Change::kAdded ? r.after : r.fields; }
long long shown_index(const SnapRow& r) {
  return r.change == Change::kAdded ? r.new_index : r.index;
}

std::string conflict_message(const std::vector<Conflict>& conflicts) {
  std::string out = std::to_string(conflicts.size()) + " 行在此操作之后又有改动，未撤回：";
  for (size_t i = 0; i < conflicts.size(); ++i) {
    const SnapRow& r = *conflicts[i].row;
    std::string name = cell_text(shown_cells(r), col::NAME);
    if (i > 0) out += "、";
    out += "「" + (name.empty() ? std::string("(未命名)") : name) + "」（" +
           (r.subcat == UNCAT_KEY ? std::string("未分类") : r.subcat) + " 第 " +
           std::to_string(shown_index(r) + 1) + " 行，" + conflicts[i].reason + "）";
  }
  return out;
}

// Writes back the targets of one table. A row whose change push() recorded
// goes back only where the table still holds what the operation left (a
// removed row only while no row is that item again); anything else is a
// conflict, written over only when `overwrite` says so. Rows of an earlier
// snapshot, and conflicts written over, are placed by the Placer.
struct GroupOutcome {
  std::vector<long long> back;     // prior indices written back
  std::vector<long long> removed;  // indices, in the table before the undo, of added rows removed
  std::vector<Conflict> conflicts;
};

GroupOutcome write_group(std::vector<Row>& table, std::vector<SnapRow>& rows,
                         const std::vector<size_t>& group, const std::vector<size_t>& targets,
                         bool overwrite, PlaceCounts& counts, std::vector<bool>& written) {
  GroupOutcome out;
  std::vector<std::pair<long long, Row>> siblings;
  for (size_t i : group) siblings.emplace_back(rows[i].index, rows[i].fields);
  Placer placer(table, siblings);
  std::vector<size_t> inserts;
  auto done = [&](size_t i) {
    written[i] = true;
    out.back.push_back(rows[i].index);
  };
  std::vector<size_t> drops;
  auto drop = [&](size_t i, size_t at) {
    placer.claim(at);
    drops.push_back(at);
    written[i] = true;
    out.removed.push_back(static_cast<long long>(at));
  };
  for (size_t i : targets) {
    const SnapRow& r = rows[i];
    if (r.change == Change::kAdded) {
      // An added row leaves only as the operation left it: anything else is
      // someone's later work.
      if (std::optional<size_t> at = placer.find_exact(r.new_index, r.after)) {
        drop(i, *at);
      } else if (!overwrite) {
        out.conflicts.push_back(
            {&r, placer.has_item(r.after) ? "此操作之后又被修改" : "此操作之后已被删除或改名"});
      } else if (std::optional<size_t> item = placer.find_item(r.new_index, r.after)) {
        drop(i, *item);
      } else {
        written[i] = true;  // already gone: nothing left to take out
      }
      continue;
    }
    if (r.change == Change::kChanged) {
      if (std::optional<size_t> at = placer.find_exact(r.new_index, r.after)) {
        placer.put(*at, r.fields);
        done(i);
        continue;
      }
      if (!overwrite) {
        out.conflicts.push_back(
            {&r, placer.has_item(r.after) ? "此操作之后又被修改" : "此操作之后已被删除或改名"});
        continue;
      }
    } else if (r.change == Change::kRemoved) {
      if (!placer.has_item(r.fields)) {
        inserts.push_back(i);
        continue;
      }
      if (!overwrite) {
        out.conflicts.push_back({&r, "此操作之后表格中又有了同一元件"});
        continue;
      }
    }
    Placer::Outcome o =
        r.change == Change::kUnknown
            ? placer.place(r.index, r.fields)
            : placer.place_recorded(r.index, r.fields,
                                    r.change == Change::kChanged ? &r.after : nullptr);
    counts.add(o);
    if (o != Placer::Outcome::kSkipped) done(i);
  }
  // Added rows leave before removed rows come back, so that the former places
  // count the rows as they were.
  std::sort(drops.rbegin(), drops.rend());
  for (size_t at : drops) table.erase(table.begin() + static_cast<long>(at));
  // Removed rows go back to their former places, lowest first, so that a
  // table nobody touched since comes back in its old order.
  std::sort(inserts.begin(), inserts.end(),
            [&](size_t a, size_t b) { return rows[a].index < rows[b].index; });
  for (size_t i : inserts) {
    size_t at = std::min(static_cast<size_t>(std::max(rows[i].index, 0LL)), table.size());
    table.insert(table.begin() + static_cast<long>(at), rows[i].fields);
    done(i);
  }
  return out;
}

// The snapshot's rows by table, tables in the order each first appears.
struct TableGroups {
  std::vector<std::string> order;
  std::map<std::string, std::vector<size_t>> rows;
};

TableGroups group_by_table(const std::vector<SnapRow>& rows) {
  TableGroups g;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [it, fresh] = g.rows.try_emplace(rows[i].subcat);
    if (fresh) g.order.push_back(rows[i].subcat);
    it->second.push_back(i);
  }
  return g;
}

// Keeps in the snapshot what is still to write back, or removes it when
// nothing is; answers the undo's status.
std::string settle_snapshot(const FileInfo& file, const std::vector<SnapRow>& rows,
                            const std::vector<bool>& written) {
  std::vector<SnapRow> stay;
  bool left = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (written[i]) continue;
    stay.push_back(rows[i]);
    left = left || pending(rows[i]);
  }
  if (!left) {
    remove_snapshot(file.path);
    return std::string(kDone);
  }
  if (stay.size() < rows.size()) write_snapshot(file.path, stay);
  return std::string(kPartial);
}

Json conflicts_json(const std::vector<Conflict>& conflicts) {
  Json list = Json::array();
  for (const Conflict& c : conflicts) {
    list.push_back(Json{{"subcat", c.row->subcat},
                        {"row", shown_index(*c.row)},
                        {"name", shown_cells(*c.row)[col::NAME]},
                        {"reason", c.reason}});
  }
  return list;
}

Json write_back(const fs::path& data_dir, const FileInfo& file, const Wanted& wanted,
                bool overwrite) {
  std::vector<SnapRow> rows = read_snapshot(file.path);
  const bool partial = !wanted.empty();
  TableGroups groups = group_by_table(rows);
  ExcelStore store(data_dir);
  std::vector<bool> written(rows.size(), false);
  Json restored = Json::array();
  Json removed = Json::array();
  PlaceCounts counts;
  std::vector<Conflict> conflicts;
  for (const std::string& subcat : groups.order) {
    std::vector<size_t> targets;
    for (size_t i : groups.rows[subcat]) {
      if (pending(rows[i]) && (!partial || wanted.count({subcat, rows[i].index}))) {
        targets.push_back(i);
      }
    }
    if (targets.empty()) continue;
    Table table = load_table(store, data_dir, subcat);
    GroupOutcome g =
        write_group(table.rows, rows, groups.rows[subcat], targets, overwrite, counts, written);
    conflicts.insert(conflicts.end(), g.conflicts.begin(), g.conflicts.end());
    if (g.back.empty() && g.removed.empty()) continue;
    save_table(store, data_dir, subcat, table.rows);
    std::sort(g.back.begin(), g.back.end());
    if (!g.back.empty()) restored.push_back({{"subcat", subcat}, {"rows", g.back}});
    std::sort(g.removed.begin(), g.removed.end());
    if (!g.removed.empty()) removed.push_back({{"subcat", subcat}, {"rows", g.removed}});
  }

  std::string status = settle_snapshot(file, rows, written);
  std::string message = counts.message();
  if (restored.empty() && removed.empty() && conflicts.empty() && message.empty()) {
    return Json{{"undo_id", file.undo_id},
                {"status", std::string(UNCHANGED)},
                {"restored", restored},
                {"removed", removed},
                {"message", "该操作没有需要撤回的改动，表格未变"}};
  }
  Json result = {
      {"undo_id", file.undo_id}, {"status", status}, {"restored", restored}, {"removed", removed}};
  if (!conflicts.empty()) {
    result["conflicts"] = conflicts_json(conflicts);
    message = conflict_message(conflicts) + (message.empty() ? "" : "；" + message);
  }
  if (!message.empty()) result["message"] = message;
  return result;
}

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

// The rows of one old-format snapshot that earlier partial undos put back.
std::set<long long> undone_rows_of(const Json& snap) {
  std::set<long long> undone;
  if (snap.contains("undone_rows") && snap["undone_rows"].is_array()) {
    for (const Json& r : snap["undone_rows"]) {
      if (std::optional<long long> v = quantity::read_whole(r)) undone.insert(*v);
    }
  }
  return undone;
}

// Writes the old rows `targets` of one table back in place.
void place_old_rows(ExcelStore& store, const fs::path& data_dir, const std::string& subcat,
                    const std::vector<Row>& old_rows, const std::set<long long>& targets,
                    PlaceCounts& counts) {
  Table table = load_table(store, data_dir, subcat);
  std::vector<std::pair<long long, Row>> siblings;
  for (size_t i = 0; i < old_rows.size(); ++i) {
    siblings.emplace_back(static_cast<long long>(i), old_rows[i]);
  }
  Placer placer(table.rows, siblings);
  for (long long t : targets) {
    if (t < 0 || static_cast<size_t>(t) >= old_rows.size()) continue;
    Placer::Outcome o = placer.place(t, old_rows[static_cast<size_t>(t)]);
    // The legacy format keeps no rows back: a row beyond the table's end is
    // dropped from the entry as before.
    if (o != Placer::Outcome::kSkipped) counts.add(o);
  }
  save_table(store, data_dir, subcat, table.rows);
}

// The snapshot as it stays in the log after a partial undo of `targets`, or
// nullopt when every one of its rows is now back.
std::optional<Json> rest_of_snapshot(const Json& snap, std::set<long long> undone,
                                     const std::set<long long>& targets, size_t n_rows) {
  undone.insert(targets.begin(), targets.end());
  for (size_t i = 0; i < n_rows; ++i) {
    if (!undone.count(static_cast<long long>(i))) {
      Json kept = snap;
      kept["undone_rows"] = std::vector<long long>(undone.begin(), undone.end());
      return kept;
    }
  }
  return std::nullopt;
}

Json legacy_undo_by_id(const fs::path& data_dir, std::vector<jsonl::Line> lines, size_t at,
                       const Wanted& wanted) {
  Json entry = *lines[at].object;
  const bool partial = !wanted.empty();
  ExcelStore store(data_dir);
  Json restored = Json::array();
  Json remaining = Json::array();
  PlaceCounts counts;
  Json snaps = entry.contains("snapshots") ? entry["snapshots"] : Json::array();
  if (!snaps.is_array()) snaps = Json::array();
  for (const Json& snap : snaps) {
    if (!snap.is_object()) {
      remaining.push_back(snap);
      continue;
    }
    std::string subcat = snap.contains("subcat") ? jsonl::text_of(snap["subcat"]) : "";
    std::vector<Row> old_rows = rows_of(snap.value("old_rows", Json::array()));
    std::set<long long> undone = undone_rows_of(snap);
    std::set<long long> targets;
    if (!partial) {
      for (size_t i = 0; i < old_rows.size(); ++i) targets.insert(static_cast<long long>(i));
    } else {
      for (const auto& [s, row] : wanted) {
        if (s == subcat && !undone.count(row)) targets.insert(row);
      }
    }
    if (targets.empty()) {
      remaining.push_back(snap);
      continue;
    }
    place_old_rows(store, data_dir, subcat, old_rows, targets, counts);
    restored.push_back(
        {{"subcat", subcat}, {"rows", std::vector<long long>(targets.begin(), targets.end())}});
    if (!partial) continue;
    if (auto kept = rest_of_snapshot(snap, std::move(undone), targets, old_rows.size())) {
      remaining.push_back(std::move(*kept));
    }
  }
  if (!remaining.empty()) {
    Json copy = entry;
    copy["snapshots"] = remaining;
    copy["status"] = std::string(kPartial);
    lines[at].object = std::move(copy);
    lines[at].changed = true;
  } else {
    lines.erase(lines.begin() + static_cast<long>(at));
  }
  rewrite_legacy(data_dir, lines);
  entry["restored"] = restored;
  entry["status"] = std::string(remaining.empty() ? kDone : kPartial);
  std::string message = counts.message();
  if (!message.empty()) entry["message"] = message;
  return entry;
}

}  // namespace

fs::path snap_dir(const fs::path& data_dir) { return data_dir / SNAP_DIR; }

std::optional<Pushed> push_snapshot(const fs::path& data_dir,
                                    const std::vector<Snapshot>& snapshots,
                                    std::string_view action) {
  if (snapshots.empty()) return std::nullopt;
  DataDirLock lock(data_dir);
  std::time_t now = std::time(nullptr);
  Pushed out{short_id("undo-"), local_time_text(now, kTimeFormat), {}, {}};
  std::vector<SnapRow> rows;
  for (const Snapshot& snap : snapshots) {
    Rebuild rebuild{snap.subcat, snap.old_rows.size(), {}};
    for (SnapRow& r : snapshot_rows(snap)) {
      if (!r.in_place) {
        rows.push_back(std::move(r));
        continue;
      }
      auto old_first = static_cast<size_t>(r.index), new_first = static_cast<size_t>(r.new_index);
      std::vector<KeptRun>& runs = rebuild.unchanged;
      if (!runs.empty() && runs.back().old_first + runs.back().count == old_first &&
          runs.back().new_first + runs.back().count == new_first) {
        ++runs.back().count;
      } else {
        runs.push_back(KeptRun{old_first, new_first, 1});
      }
    }
    out.tables.push_back(std::move(rebuild));
  }
  fs::path dir = snap_dir(data_dir);
  fs::create_directories(dir);
  out.path = dir / (out.undo_id + "_" + clean_action(action) + "_" +
                    local_time_text(now, kStampFormat) + ".xlsx");
  write_snapshot(out.path, rows);
  return out;
}

std::optional<Json> push(const fs::path& data_dir, const std::vector<Snapshot>& snapshots,
                         std::string_view action) {
  std::optional<Pushed> pushed = push_snapshot(data_dir, snapshots, action);
  if (!pushed) return std::nullopt;
  Json snaps = Json::array();
  for (const Snapshot& snap : snapshots) {
    snaps.push_back({{"subcat", snap.subcat}, {"old_rows", snap.old_rows}});
  }
  return Json{{"time", pushed->time},
              {"undo_id", pushed->undo_id},
              {"action", std::string(action)},
              {"snapshots", snaps},
              {"_path", pushed->path.string()}};
}

std::vector<Json> load_all(const fs::path& data_dir) {
  return jsonl::read_objects(legacy_path(data_dir));
}

std::vector<Json> list_recent(const fs::path& data_dir, size_t limit) {
  std::vector<Json> items;
  std::shared_ptr<const Listing> listing = snapshot_listing(data_dir);
  for (size_t k = 0; k < listing->newest.size() && items.size() < limit; ++k) {
    const FileInfo& file = listing->by_name[listing->newest[k]];
    Json summary = read_summary(file.path);
    items.push_back({{"time", file.time},
                     {"action", file.action},
                     {"subcat", summary["subcat"]},
                     {"n", summary["n"]},
                     {"undo_id", file.undo_id}});
  }
  std::vector<Json> legacy = load_all(data_dir);
  for (size_t i = legacy.size(); i > 0; --i) {
    const Json& entry = legacy[i - 1];
    auto snaps = entry.find("snapshots");
    if (snaps == entry.end() || !snaps->is_array() || snaps->empty()) continue;
    std::vector<std::string> subcats;
    for (const Json& s : *snaps) {
      if (s.is_object() && s.contains("subcat")) subcats.push_back(jsonl::text_of(s["subcat"]));
    }
    items.push_back({{"time", entry.contains("time") ? jsonl::text_of(entry["time"]) : ""},
                     {"action", entry.contains("action") ? jsonl::text_of(entry["action"]) : ""},
                     {"subcat", joined_labels(subcats)},
                     {"n", snaps->size()}});
  }
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return a["time"].get_ref<const std::string&>() > b["time"].get_ref<const std::string&>();
  });
  if (items.size() > limit) items.resize(limit);
  return items;
}

std::optional<Json> undo(const fs::path& data_dir, std::string_view time, std::string_view undo_id,
                         bool overwrite) {
  DataDirLock lock(data_dir);
  std::shared_ptr<const Listing> listing = snapshot_listing(data_dir);
  for (const FileInfo& file : listing->by_name) {
    if (file.time.empty() || file.time != time) continue;
    if (!undo_id.empty() && file.undo_id != undo_id) continue;
    Json result = write_back(data_dir, file, {}, overwrite);
    result["time"] = std::string(time);
    result["action"] = file.action;
    return result;
  }
  std::vector<jsonl::Line> lines = jsonl::read_lines(legacy_path(data_dir));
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
                               const Json& item_rows, bool overwrite) {
  Wanted wanted = wanted_rows(item_rows);
  DataDirLock lock(data_dir);
  if (std::optional<FileInfo> file = find_workbook(data_dir, undo_id)) {
    return write_back(data_dir, *file, wanted, overwrite);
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

namespace {

// One ledger line of an undo or restore, and the snapshot row it names.
struct OperationLine {
  const Json* detail;
  long long row;
};
using SnapshotRows = std::map<std::pair<std::string, long long>, Row>;
using LinesBySubcat = std::vector<std::pair<std::string, std::vector<OperationLine>>>;

// The detail lines that name a row of the snapshot, grouped by subcategory in
// the order each was first named.
LinesBySubcat lines_by_subcat(const Json& details, const SnapshotRows& snap) {
  LinesBySubcat out;
  if (!details.is_array()) return out;
  std::map<std::string, size_t> slot;
  for (const Json& d : details) {
    if (!d.is_object() || !d.contains("row")) continue;
    std::optional<long long> row = quantity::read_whole(d["row"]);
    std::string subcat = d.contains("subcat") ? jsonl::text_of(d["subcat"]) : "";
    if (!row || !snap.count({subcat, *row})) continue;
    auto [it, fresh] = slot.try_emplace(subcat, out.size());
    if (fresh) out.emplace_back(subcat, std::vector<OperationLine>{});
    out[it->second].second.push_back({&d, *row});
  }
  return out;
}

// The item's row in the current table: its old position while that still
// holds an item of the snapshot's name, else the first row of that name.
std::optional<size_t> find_item_row(const std::vector<Row>& table, long long row,
                                    const std::string& snap_name) {
  if (row >= 0 && static_cast<size_t>(row) < table.size() &&
      (snap_name.empty() || cell_text(table[static_cast<size_t>(row)], col::NAME) == snap_name)) {
    return static_cast<size_t>(row);
  }
  for (size_t j = 0; j < table.size(); ++j) {
    if (cell_text(table[j], col::NAME) == snap_name) return j;
  }
  return std::nullopt;
}

// Reverses (undo) or repeats (restore) one line on `table`: the quantity moves
// back by the line's amount and the note records it. Answers the line's
// result, or nullopt when it changes nothing. Throws bad_input, before any
// change, for a quantity that is no number or a restore beyond the stock.
std::optional<Json> apply_line(std::vector<Row>& table, const std::string& subcat,
                               const OperationLine& line, const Row& fields, bool undo_mode) {
  const std::string label = undo_mode ? "已撤回" : "取消撤回";
  const Json& d = *line.detail;
  std::string name = d.contains("name") ? jsonl::text_of(d["name"]) : "";
  long long delta = d.contains("delta") ? quantity::read_whole(d["delta"]).value_or(0) : 0;
  long long amount = delta < 0 ? -delta : delta;
  if (amount == 0) return std::nullopt;

  std::optional<size_t> target = find_item_row(table, line.row, cell_text(fields, col::NAME));
  if (!target) {
    // A removed row comes back for an undo; a restore has nothing to take from.
    if (!undo_mode) return std::nullopt;
    Row rebuilt = fields;
    rebuilt[col::QTY] = "0";
    table.push_back(std::move(rebuilt));
    target = table.size() - 1;
  }
  Row& row = table[*target];
  if (row.size() < kFields) row.resize(kFields, Json(""));

  std::string qty_text = cell_text(row, col::QTY);
  long long before = 0;
  if (!qty_text.empty()) {
    std::optional<double> q = quantity::read_decimal(Json(qty_text));
    if (!q || !std::isfinite(*q)) {
      throw bad_input("「" + name + "」的当前数量不是有效数字，无法" +
                      (undo_mode ? "撤回" : "取消撤回"));
    }
    before = quantity::parse_qty(Json(qty_text));
  }
  long long direction = delta < 0 ? 1 : -1;
  if (!undo_mode) direction = -direction;
  long long after = quantity::add(before, direction * amount);
  if (after < 0) throw bad_input("「" + name + "」库存不足，无法取消撤回");

  row[col::QTY] = std::to_string(after);
  std::string note = cell_text(row, col::NOTE);
  std::string add = label + " " + std::to_string(amount) + " 件";
  row[col::NOTE] = note.empty() ? add : note + "；" + add;

  return Json{{"subcat", subcat},
              {"row", *target},
              {"detail_index", d.contains("detail_index") ? d["detail_index"] : Json()},
              {"name", d.contains("name") ? d["name"] : Json("")},
              {"delta", direction * amount},
              {"quantity_before", before},
              {"quantity_after", after},
              {"status", label}};
}

}  // namespace

std::optional<Json> apply_operation(const fs::path& data_dir, std::string_view undo_id,
                                    const Json& details, std::string_view mode) {
  if (mode != "undo" && mode != "restore") return std::nullopt;
  bool undo_mode = mode == "undo";
  DataDirLock lock(data_dir);
  std::optional<FileInfo> file = find_workbook(data_dir, undo_id);
  if (!file) return std::nullopt;

  SnapshotRows snap;
  for (SnapRow& r : read_snapshot(file->path)) {
    if (r.change != Change::kAdded) snap.try_emplace({r.subcat, r.index}, r.fields);
  }

  ExcelStore store(data_dir);
  std::vector<std::pair<std::string, std::vector<Row>>> changed_tables;
  Json items = Json::array();
  for (const auto& [subcat, lines] : lines_by_subcat(details, snap)) {
    std::vector<Row> table = load_table(store, data_dir, subcat).rows;
    size_t items_before = items.size();
    for (const OperationLine& line : lines) {
      std::optional<Json> done =
          apply_line(table, subcat, line, snap.at({subcat, line.row}), undo_mode);
      if (done) items.push_back(std::move(*done));
    }
    if (items.size() > items_before) changed_tables.emplace_back(subcat, std::move(table));
  }
  // Every check has passed: only now touch the tables, so a refused line
  // leaves all of them as they were.
  for (const auto& [subcat, rows] : changed_tables) save_table(store, data_dir, subcat, rows);

  return Json{{"undo_id", file->undo_id},
              {"mode", std::string(mode)},
              {"items", items},
              {"status", undo_mode ? "已撤回" : "正常"}};
}

PruneSummary prune(const fs::path& data_dir, long long days, bool apply) {
  std::optional<DataDirLock> lock;
  if (apply) lock.emplace(data_dir);
  std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(std::max(days, 0LL)) * 86400;
  const std::string cutoff_text = local_time_text(cutoff, kTimeFormat);
  PruneSummary out;
  std::shared_ptr<const Listing> listing = snapshot_listing(data_dir);
  for (const FileInfo& file : listing->by_name) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file.path, ec);
    if (ec) continue;  // gone meanwhile
    std::uintmax_t summary = fs::file_size(summary_path(file.path), ec);
    if (!ec) size += summary;
    ++out.total_count;
    out.total_bytes += size;
    bool old = false;
    if (!file.time.empty()) {
      old = file.time < cutoff_text;
    } else {
      struct stat st {};
      old = ::stat(file.path.c_str(), &st) == 0 && st.st_mtime < cutoff;
    }
    if (!old) continue;
    ++out.count;
    out.bytes += size;
    if (apply) remove_snapshot(file.path);
  }
  return out;
}

std::vector<Snapshot> read_old_rows(const fs::path& workbook) {
  std::vector<Snapshot> out;
  for (SnapRow& r : read_snapshot(workbook)) {
    if (r.change == Change::kAdded) continue;
    if (out.empty() || out.back().subcat != r.subcat) out.push_back(Snapshot{r.subcat, {}});
    out.back().old_rows.push_back(std::move(r.fields));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<OldRow>>> read_indexed_rows(
    const fs::path& workbook) {
  std::vector<std::pair<std::string, std::vector<OldRow>>> out;
  std::map<std::string, size_t> slot;
  for (SnapRow& r : read_snapshot(workbook)) {
    if (r.change == Change::kAdded) continue;
    auto [it, fresh] = slot.try_emplace(r.subcat, out.size());
    if (fresh) out.emplace_back(r.subcat, std::vector<OldRow>{});
    out[it->second].second.push_back(OldRow{r.index, std::move(r.fields)});
  }
  return out;
}

std::optional<std::vector<Row>> rebuild_old_rows(const std::vector<OldRow>& kept,
                                                 const Rebuild& rebuild,
                                                 const std::vector<Row>& after) {
  // Every old row comes from one of the two: a larger count is a damaged map.
  if (rebuild.old_count > kept.size() + after.size()) return std::nullopt;
  std::vector<const Row*> from(rebuild.old_count, nullptr);
  for (const OldRow& r : kept) {
    if (r.index < 0 || static_cast<size_t>(r.index) >= from.size() ||
        from[static_cast<size_t>(r.index)]) {
      return std::nullopt;
    }
    from[static_cast<size_t>(r.index)] = &r.fields;
  }
  for (const KeptRun& run : rebuild.unchanged) {
    if (run.new_first > after.size() || run.count > after.size() - run.new_first ||
        run.old_first > from.size() || run.count > from.size() - run.old_first) {
      return std::nullopt;
    }
    for (size_t k = 0; k < run.count; ++k) {
      const Row*& slot = from[run.old_first + k];
      if (slot) return std::nullopt;
      slot = &after[run.new_first + k];
    }
  }
  std::vector<Row> rows;
  rows.reserve(from.size());
  for (const Row* r : from) {
    if (!r) return std::nullopt;
    rows.push_back(*r);
  }
  return rows;
}

void discard(const fs::path& workbook) { remove_snapshot(workbook); }

}  // namespace qb::warehouse::undo
