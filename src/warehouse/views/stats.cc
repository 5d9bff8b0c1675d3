#include "warehouse/views/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/folder_watch.h"
#include "platform/ordered_pool.h"
#include "platform/text.h"
#include "warehouse/journal/activity.h"
#include "warehouse/store/component_value.h"
#include "warehouse/store/config.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/quantity.h"
#include "warehouse/views/stats_internal.h"
#include "warehouse/store/unclassified.h"

namespace qb::warehouse {
namespace {

// Every distinct subcategory label once, in table order of first appearance.
const std::vector<std::string>& _all_physical_subcats() {
  static const std::vector<std::string> kLabels = [] {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const Category& c : CATEGORIES) {
      for (std::string_view s : c.subcats) {
        if (seen.insert(s).second) out.emplace_back(s);
      }
    }
    return out;
  }();
  return kLabels;
}

// What every summary needs, worked out once per rebuild so that a request with
// a warm cache only filters: the owner and category label of each label, each
// row's quantity and its lower-cased search text, and the unclassified count
// (its workbook is part of the fingerprint).
struct LabelIndex {
  std::string owner;
  std::string category_label;
  std::string lowered_label;
  std::string lowered_category;
  std::vector<long long> qty;
  // The rows' lower-cased texts (cells joined by single spaces), one after
  // another each followed by '\n', and where each starts: a search is one
  // pass over this text instead of one per row.
  std::string text;
  std::vector<size_t> starts;
  // How often each byte occurs in `text`: a search looks for the query's
  // rarest byte, and skips the table when one of its bytes is not there.
  std::array<std::uint32_t, 256> byte_count{};
};

struct RowRef {
  long long qty;
  size_t label;
  size_t row;
};

struct StatsIndex {
  std::shared_ptr<const RowsByLabel> rows;
  // Parallel to *rows; shared like the rows, so that a rebuild keeps those of
  // unchanged workbooks.
  std::vector<std::shared_ptr<const LabelIndex>> labels;
  size_t unclassified = 0;
  // Rows that can be low on stock (quantity cell present, not a tool), in
  // walk order stably sorted by quantity: a low-stock list is a filtered
  // prefix of it.
  std::vector<RowRef> by_qty;
  // What other modules make of the same rows (cached_from_rows), made on
  // first use so that the summaries never pay for them.
  mutable std::mutex derived_mutex;
  mutable std::map<std::string, std::shared_ptr<const void>, std::less<>> derived;
  // The rows of the value categories by the values they hold, for a search
  // by value; made on the first such search.
  mutable std::once_flag values_once;
  mutable std::map<ComponentValue, std::vector<std::pair<size_t, size_t>>> by_value;
  // The overview and the global figures depend on nothing but the entry:
  // worked out on first use and answered from here until it is replaced.
  mutable std::once_flag overview_once, stats_once;
  mutable Json overview, stats;
  // Answers made from this entry, by key, newest last; a few only, since
  // the keys that depend on more than the entry (the logs, a threshold, a
  // query) may each be asked once.
  mutable std::mutex answers_mutex;
  mutable std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> answers;
};

struct CacheEntry {
  Fingerprint fingerprint;
  std::shared_ptr<const StatsIndex> index;
};

// One data directory's cache: its newest entry, and the folder watch that
// says when the entry can be answered without looking at the files again.
struct CacheSlot {
  std::shared_ptr<const CacheEntry> entry;
  std::shared_ptr<FolderWatch> watch;
  bool watch_tried = false;
  // The watch's generation read before the entry's fingerprint was taken;
  // while the watch still says this number, nothing changed since.
  std::optional<std::uint64_t> checked_at;
  // When that was. The watch is trusted for a short while only: a folder on
  // a network share changed by another machine sends no event here.
  std::chrono::steady_clock::time_point checked_when;
};

constexpr std::chrono::seconds kTrustWatchFor{2};

std::mutex g_cache_mutex;
std::map<std::string, CacheSlot> g_cache;

// The cell as read, or `fallback` when it holds nothing worth showing
// (empty, zero or false).
Json or_default(const RowStore& rows, size_t r, size_t c, Json fallback) {
  return rows.text(r, c).empty() ? fallback : rows.cell(r, c);
}

std::string owner_of(const std::string& label) { return primary_owner(label).value_or(""); }

std::shared_ptr<const LabelIndex> index_label(const std::string& label,
                                              const RowStore& label_rows) {
  auto info = std::make_shared<LabelIndex>();
  info->owner = owner_of(label);
  const Category* category = find_category(info->owner);
  info->category_label = category ? std::string(category->label) : "";
  info->lowered_label = text::lower(label);
  info->lowered_category = text::lower(info->category_label);
  info->qty.reserve(label_rows.size());
  info->starts.reserve(label_rows.size() + 1);
  for (size_t r = 0; r < label_rows.size(); ++r) {
    const size_t width = label_rows.width(r);
    info->qty.push_back(width <= col::QTY ? 0 : quantity::parse_qty(label_rows.cell(r, col::QTY)));
    info->starts.push_back(info->text.size());
    // Cell by cell: no case rule looks across the space between two cells,
    // and most cells are ASCII, which lowers without ICU.
    for (size_t c = 0; c < width; ++c) {
      if (c > 0) info->text += ' ';
      info->text += text::lower(label_rows.text(r, c));
    }
    info->text += '\n';
  }
  info->starts.push_back(info->text.size());
  info->text.shrink_to_fit();
  for (unsigned char c : info->text) ++info->byte_count[c];
  return info;
}

struct LoadedLabel {
  std::shared_ptr<const RowStore> rows;
  std::shared_ptr<const LabelIndex> info;  // null unless asked for
};

// Reads the given labels' workbooks on a small pool (inflating and parsing
// dominate a cold read and each workbook stands alone); results keep the
// order of `labels`.
std::vector<LoadedLabel> load_labels(const ExcelStore& store,
                                     const std::vector<const std::string*>& labels, bool indexed) {
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::atomic<bool> stop{false};
  auto loaded = run_ordered<LoadedLabel>(
      labels.size(), workers,
      [&](size_t i) {
        LoadedLabel out;
        // The read's JSON rows live only until the table is stored, so a
        // cold rebuild holds one workbook's worth per worker at most.
        out.rows = std::make_shared<const RowStore>(store.load(*labels[i]).rows);
        if (indexed) out.info = index_label(*labels[i], *out.rows);
        return out;
      },
      stop);
  std::vector<LoadedLabel> out;
  out.reserve(loaded.size());
  for (auto& l : loaded) out.push_back(std::move(*l));
  return out;
}

std::string rel_path_of(const ExcelStore& store, const std::string& label) {
  return store.subcat_path(label).lexically_relative(store.data_dir()).generic_string();
}

const FileStamp* stamp_of(const Fingerprint& fingerprint, const std::string& rel_path) {
  auto it =
      std::lower_bound(fingerprint.begin(), fingerprint.end(), rel_path,
                       [](const FileStamp& s, const std::string& p) { return s.rel_path < p; });
  return it != fingerprint.end() && it->rel_path == rel_path ? &*it : nullptr;
}

// A new index for `fingerprint`. Tables whose workbook has the same stamp as
// in `old` (taken under `old_fingerprint`) keep their rows and index from it;
// only the others are read.
std::shared_ptr<const StatsIndex> build_index(const ExcelStore& store,
                                              const Fingerprint& fingerprint,
                                              const CacheEntry* old) {
  std::map<std::string_view, size_t> old_at;
  if (old != nullptr) {
    const RowsByLabel& old_rows = *old->index->rows;
    for (size_t i = 0; i < old_rows.size(); ++i) old_at.emplace(old_rows[i].first, i);
  }
  struct Slot {
    const std::string* label;
    std::optional<size_t> kept;  // position in the old entry
  };
  std::vector<Slot> slots;
  std::vector<const std::string*> to_read;
  for (const std::string& label : _all_physical_subcats()) {
    std::string rel = rel_path_of(store, label);
    const FileStamp* now = stamp_of(fingerprint, rel);
    if (now == nullptr) {
      std::error_code ec;
      if (!fs::exists(store.subcat_path(label), ec)) continue;
    }
    std::optional<size_t> kept;
    if (now != nullptr && old != nullptr) {
      const FileStamp* then = stamp_of(old->fingerprint, rel);
      auto found = old_at.find(label);
      if (then != nullptr && *then == *now && found != old_at.end()) kept = found->second;
    }
    if (!kept) to_read.push_back(&label);
    slots.push_back({&label, kept});
  }
  std::vector<LoadedLabel> loaded = load_labels(store, to_read, true);

  auto index = std::make_shared<StatsIndex>();
  auto rows = std::make_shared<RowsByLabel>();
  rows->reserve(slots.size());
  index->labels.reserve(slots.size());
  size_t next = 0;
  for (const Slot& slot : slots) {
    if (slot.kept) {
      rows->push_back((*old->index->rows)[*slot.kept]);
      index->labels.push_back(old->index->labels[*slot.kept]);
    } else {
      LoadedLabel& l = loaded[next++];
      rows->emplace_back(*slot.label, std::move(l.rows));
      index->labels.push_back(std::move(l.info));
    }
  }
  index->rows = std::move(rows);
  index->unclassified = unclassified::count(store.data_dir());
  for (size_t l = 0; l < index->rows->size(); ++l) {
    const LabelIndex& info = *index->labels[l];
    if (info.owner == "tool") continue;
    const RowStore& label_rows = (*index->rows)[l].second;
    for (size_t r = 0; r < label_rows.size(); ++r) {
      if (label_rows.width(r) > col::QTY) index->by_qty.push_back({info.qty[r], l, r});
    }
  }
  std::stable_sort(index->by_qty.begin(), index->by_qty.end(),
                   [](const RowRef& a, const RowRef& b) { return a.qty < b.qty; });
  return index;
}

// The folders whose workbooks make the figures: every category folder and
// the unclassified one.
const std::vector<std::string>& stock_folders() {
  static const std::vector<std::string> kFolders = [] {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const Category& c : CATEGORIES) {
      std::string name = safe_filename(c.label);
      if (seen.insert(name).second) out.push_back(name);
    }
    if (seen.insert(std::string(unclassified::UNCAT_DIR)).second) {
      out.emplace_back(unclassified::UNCAT_DIR);
    }
    return out;
  }();
  return kFolders;
}

// The slot's watch generation now, placing the watch on first use; nullopt
// when there is no watch to trust. Called under g_cache_mutex.
std::optional<std::uint64_t> watch_generation(CacheSlot& slot, const fs::path& data_dir) {
  if (!slot.watch_tried) {
    slot.watch_tried = true;
    slot.watch = FolderWatch::open(data_dir, stock_folders());
  }
  return slot.watch ? slot.watch->generation() : std::nullopt;
}

std::shared_ptr<const StatsIndex> cached_index(const ExcelStore& store) {
  const std::string key = store.data_dir().lexically_normal().string();
  std::shared_ptr<const CacheEntry> old;
  std::optional<std::uint64_t> generation;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    CacheSlot& slot = g_cache[key];
    generation = watch_generation(slot, store.data_dir());
    if (slot.entry && generation && slot.checked_at == generation &&
        now - slot.checked_when < kTrustWatchFor) {
      return slot.entry->index;
    }
    old = slot.entry;
  }
  // The generation was read first: a change after it shows in the next one.
  Fingerprint fingerprint = detail::stats_fingerprint(store.data_dir());
  std::shared_ptr<const CacheEntry> entry;
  if (old && old->fingerprint == fingerprint) {
    entry = old;
  } else {
    // Read outside the lock so one slow directory does not stall the others.
    auto fresh = std::make_shared<CacheEntry>();
    fresh->index = build_index(store, fingerprint, old.get());
    fresh->fingerprint = std::move(fingerprint);
    entry = std::move(fresh);
  }
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  CacheSlot& slot = g_cache[key];
  slot.entry = entry;
  slot.checked_at = generation;
  slot.checked_when = now;
  return entry->index;
}

}  // namespace

Fingerprint detail::stats_fingerprint(const fs::path& data_dir) {
  // Only the folders that hold stock: the history (snapshots, BOM lists, the
  // brand catalogue) grows without bound and never changes a figure. Each
  // folder is opened once and its files looked at relative to it, which
  // saves the kernel walking the whole path for every workbook.
  Fingerprint out;
  for (const std::string& folder : stock_folders()) {
    int dir_fd = ::open((data_dir / folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
        continue;
      if (!is_xlsx_name(entry->d_name)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      FileStamp stamp;
      stamp.rel_path = folder + '/' + entry->d_name;
      stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec);
      stamp.size = static_cast<std::uintmax_t>(st.st_size);
      stamp.inode = static_cast<std::uintmax_t>(st.st_ino);
      out.push_back(std::move(stamp));
    }
    ::closedir(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<const RowsByLabel> cached_stats_rows(const ExcelStore& store) {
  return cached_index(store)->rows;
}

std::shared_ptr<const void> cached_from_rows(
    const ExcelStore& store, const char* slot,
    const std::function<std::shared_ptr<const void>(const RowsByLabel&)>& build) {
  std::shared_ptr<const StatsIndex> index = cached_index(store);
  // Held while building, so that concurrent first callers build once.
  std::lock_guard<std::mutex> lock(index->derived_mutex);
  auto it = index->derived.find(std::string_view(slot));
  if (it == index->derived.end()) it = index->derived.emplace(slot, build(*index->rows)).first;
  return it->second;
}

namespace {

Json global_stats_of(const StatsIndex& index) {
  std::set<std::string_view> owners;
  size_t subcat_count = 0, items = 0;
  long long total_qty = 0;
  const LabelRows* top = nullptr;
  for (size_t i = 0; i < index.rows->size(); ++i) {
    const auto& entry = (*index.rows)[i];
    if (entry.second.empty()) continue;
    owners.insert(index.labels[i]->owner);
    ++subcat_count;
    items += entry.second.size();
    for (long long qty : index.labels[i]->qty) total_qty = quantity::add(total_qty, qty);
    if (top == nullptr || entry.second.size() > top->second.size()) top = &entry;
  }
  Json out = Json::object();
  out["categories"] = owners.size() + (index.unclassified > 0 ? 1 : 0);
  out["subcats"] = subcat_count;
  out["items"] = items + index.unclassified;
  out["total_qty"] = total_qty;
  out["top_subcat"] =
      top == nullptr ? Json(nullptr) : Json{{"name", top->first}, {"count", top->second.size()}};
  return out;
}

Json preview(const std::string& label, const RowStore& rows, size_t at) {
  return Json{{"subcat", label},
              {"name", or_default(rows, at, col::NAME, "(未命名)")},
              {"brand", or_default(rows, at, col::BRAND, "")},
              {"qty", or_default(rows, at, col::QTY, 0)},
              {"location", or_default(rows, at, col::LOCATION, "")},
              {"row", at}};
}

// The row a touch names today: its own position when the name there still
// agrees, else the first row of that name (an import names no position, and
// rows may have moved since), else none.
std::optional<size_t> resolve(const RowStore& rows, const RowTouch& touch) {
  if (touch.row && *touch.row < rows.size() &&
      (touch.name.empty() || rows.text(*touch.row, col::NAME) == touch.name)) {
    return touch.row;
  }
  if (touch.name.empty()) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows.text(i, col::NAME) == touch.name) return i;
  }
  return std::nullopt;
}

Json recent_items_of(const StatsIndex& index, const std::vector<RowTouch>& touches, size_t limit) {
  const RowsByLabel& rows = *index.rows;
  Json out = Json::array();
  if (limit == 0) return out;
  std::map<std::string_view, size_t> label_at;
  for (size_t i = 0; i < rows.size(); ++i) label_at.emplace(rows[i].first, i);
  std::set<std::pair<size_t, size_t>> shown;
  auto take = [&](size_t label, size_t row) {
    if (!shown.insert({label, row}).second) return false;
    out.push_back(preview(rows[label].first, rows[label].second, row));
    return out.size() == limit;
  };
  for (const RowTouch& touch : touches) {
    auto found = label_at.find(touch.subcat);
    if (found == label_at.end()) continue;
    if (auto row = resolve(rows[found->second].second, touch)) {
      if (take(found->second, *row)) return out;
    }
  }
  // Without a record of changes (a seeded sample, files copied in by hand):
  // the walk's last rows, the very last first.
  for (size_t label = rows.size(); label-- > 0;) {
    for (size_t row = rows[label].second.size(); row-- > 0;) {
      if (take(label, row)) return out;
    }
  }
  return out;
}

}  // namespace

Json all_overview(const ExcelStore& store) {
  std::shared_ptr<const StatsIndex> index = cached_index(store);
  std::call_once(index->overview_once, [&] {
    std::map<std::string_view, size_t> per_label;
    for (const auto& [label, items] : *index->rows) per_label[label] = items.size();
    Json out = Json::object();
    for (const Category& c : CATEGORIES) {
      size_t total = 0;
      for (std::string_view s : c.subcats) {
        auto found = per_label.find(s);
        if (found != per_label.end()) total += found->second;
      }
      out[std::string(c.key)] = total;
    }
    if (index->unclassified > 0) out["unclassified"] = index->unclassified;
    index->overview = std::move(out);
  });
  return index->overview;
}

static const Json& global_stats_cached(const StatsIndex& index) {
  std::call_once(index.stats_once, [&] { index.stats = global_stats_of(index); });
  return index.stats;
}

Json global_stats(const ExcelStore& store) { return global_stats_cached(*cached_index(store)); }

namespace {

// Logs are read, not trusted: a member of another type counts as absent.
std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<RowTouch> recent_touches(const fs::path& data_dir, size_t records) {
  // Both logs stamp local time; the ledger's ISO form cut to seconds compares
  // as text with the activity log's.
  struct Dated {
    std::string time;
    RowTouch touch;
  };
  std::vector<Dated> dated;
  for (const Json& record : ledger::load(data_dir, {}, {}, {}, records)) {
    if (!record.is_object()) continue;
    const std::string origin = string_member(record, "origin");
    if (!origin.empty() && origin != "local") continue;  // never changed this stock
    std::string time = string_member(record, "time");
    if (time.size() > 19) time.resize(19);
    if (time.size() > 10 && time[10] == 'T') time[10] = ' ';
    const Json details = record.value("details", Json());
    if (!details.is_array()) continue;
    for (auto it = details.rbegin(); it != details.rend(); ++it) {
      if (!it->is_object()) continue;
      const Json subcat = it->value("subcat", Json());
      if (!subcat.is_string()) continue;
      RowTouch touch{subcat.get<std::string>(), std::nullopt,
                     shown_text(it->value("name", Json()))};
      if (auto row = quantity::read_whole(it->value("row", Json())); row && *row >= 0) {
        touch.row = static_cast<size_t>(*row);
      }
      dated.push_back({time, std::move(touch)});
    }
  }
  // Rows a table gained (a first filling, an assignment from the unclassified
  // store, a package import) sit at its end.
  for (const Json& entry : activity::load(data_dir, records)) {
    if (!entry.is_object()) continue;
    const auto before = quantity::read_whole(entry.value("old", Json()));
    const auto after = quantity::read_whole(entry.value("new", Json()));
    const Json subcat = entry.value("subcat", Json());
    if (!subcat.is_string() || !before || !after || *after <= *before || *before < 0) continue;
    // a table filled with thousands of rows at once needs only its last few here
    for (long long row = *after - 1; row >= *before && *after - row <= 50; --row) {
      dated.push_back({string_member(entry, "time"),
                       RowTouch{subcat.get<std::string>(), static_cast<size_t>(row), ""}});
    }
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const Dated& a, const Dated& b) { return a.time > b.time; });
  std::vector<RowTouch> out;
  out.reserve(dated.size());
  for (Dated& d : dated) out.push_back(std::move(d.touch));
  return out;
}

Json recent_items(const ExcelStore& store, size_t limit) {
  return recent_items_of(*cached_index(store), recent_touches(store.data_dir()), limit);
}

std::pair<Json, Json> dashboard_figures(const ExcelStore& store, size_t recent_limit) {
  std::shared_ptr<const StatsIndex> index = cached_index(store);
  return {global_stats_cached(*index),
          recent_items_of(*index, recent_touches(store.data_dir()), recent_limit)};
}

Json low_stock(const ExcelStore& store, long long threshold) {
  std::shared_ptr<const StatsIndex> index = cached_index(store);
  constexpr long long MCU_THRESHOLD = 2;
  const long long widest = std::max(threshold, MCU_THRESHOLD);
  Json out = Json::array();
  for (const RowRef& ref : index->by_qty) {
    if (ref.qty >= widest) break;
    const LabelIndex& info = *index->labels[ref.label];
    long long limit = info.owner == "mcu" ? MCU_THRESHOLD : threshold;
    if (ref.qty >= limit) continue;
    const auto& [label, label_rows] = (*index->rows)[ref.label];
    out.push_back(Json{{"subcat", label},
                       {"name", or_default(label_rows, ref.row, col::NAME, "(未命名)")},
                       {"qty", ref.qty},
                       {"owner", info.owner},
                       {"threshold", limit}});
  }
  return out;
}

namespace {

Json search_hit(const LabelRows& entry, const LabelIndex& info, size_t i) {
  const RowStore& rows = entry.second;
  auto shown = [&](size_t c) { return std::string(rows.text(i, c)); };
  return Json{{"subcat", entry.first},
              {"category", info.category_label},
              {"name", shown(col::NAME)},
              {"brand", shown(col::BRAND)},
              {"package", shown(col::PACKAGE)},
              {"qty", shown(col::QTY)},
              {"location", shown(col::LOCATION)},
              {"spec", shown(col::SPEC)},
              {"row", i}};
}

// Calls `hit(row)` for each row of one table whose text holds `q`, in row
// order: one search through the joined text, jumping to the next row after
// each hit. A match across the end of a row (a query holding the separator)
// is no match.
template <class Hit>
void for_each_match(const LabelIndex& info, std::string_view q, Hit&& hit) {
  // memchr on the query's rarest byte in this table, then a compare around
  // it: stock text is mostly digits and a few letters, on which a search for
  // the query's first byte would stop nearly everywhere.
  size_t pivot = 0;
  for (size_t i = 1; i < q.size(); ++i) {
    if (info.byte_count[static_cast<unsigned char>(q[i])] <
        info.byte_count[static_cast<unsigned char>(q[pivot])]) {
      pivot = i;
    }
  }
  if (info.byte_count[static_cast<unsigned char>(q[pivot])] == 0) return;
  const char* text = info.text.data();
  const size_t size = info.text.size();
  size_t from = pivot;  // where the pivot byte of a match at the text's start lies
  while (from < size) {
    const void* found = std::memchr(text + from, q[pivot], size - from);
    if (found == nullptr) return;
    const size_t at_pivot = static_cast<size_t>(static_cast<const char*>(found) - text);
    const size_t at = at_pivot - pivot;
    from = at_pivot + 1;
    if (at + q.size() > size || std::memcmp(text + at, q.data(), q.size()) != 0) continue;
    auto next = std::upper_bound(info.starts.begin(), info.starts.end(), at);
    const size_t row_end = *next - 1;       // its '\n'
    if (at + q.size() > row_end) continue;  // runs into the next row
    hit(static_cast<size_t>(next - info.starts.begin()) - 1);
    from = *next + pivot;
  }
}

}  // namespace

namespace {

// The words of a query: split at blanks (the ideographic space too).
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < query.size(); ++i) {
    if (query.compare(i, 3, "\u3000") == 0) {
      flush();
      i += 2;
    } else if (query[i] == ' ' || query[i] == '\t') {
      flush();
    } else {
      word += query[i];
    }
  }
  flush();
  return words;
}

// A query read as a component value: the values its first value word names,
// and its other words (lower-cased), each of which a row must also hold.
struct ValueQuery {
  std::vector<ComponentValue> values;
  std::vector<std::string> others;
};

std::optional<ValueQuery> value_query(std::string_view query) {
  ValueQuery out;
  for (const std::string& word : query_words(query)) {
    if (out.values.empty()) {
      out.values = values_named_by(word);
      if (!out.values.empty()) continue;
    }
    out.others.push_back(text::lower(word));
  }
  if (out.values.empty()) return std::nullopt;
  return out;
}

// Whether a row holds a word of a value query: its package matches the word
// as packages match, or its text holds the word.
bool row_holds(const RowStore& rows, const LabelIndex& info, size_t i, const std::string& word) {
  if (pkg_match(rows.text(i, col::PACKAGE), word)) return true;
  std::string_view row_text(info.text.data() + info.starts[i],
                            info.starts[i + 1] - info.starts[i] - 1);
  return row_text.find(word) != std::string_view::npos;
}

}  // namespace

// Each row of a value category under every value it states: in its
// specification, in its name, and in both read together as the BOM matcher
// reads them. A part number that hides a value ("RC0603FR-0710KL", which the
// joined text reads as 710 kΩ) is then still found by the value its
// specification gives.
void index_values(const StatsIndex& index) {
  for (size_t l = 0; l < index.rows->size(); ++l) {
    std::optional<ValueKind> kind = value_kind_of(index.labels[l]->owner);
    if (!kind) continue;
    const RowStore& rows = (*index.rows)[l].second;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string name(rows.text(i, col::NAME)), spec(rows.text(i, col::SPEC));
      std::set<ComponentValue> values;
      for (const std::string& t : {spec, name, name + " " + spec}) {
        if (auto v = t.empty() ? std::nullopt : read_value(*kind, t)) values.insert(*v);
      }
      for (const ComponentValue& v : values) index.by_value[v].emplace_back(l, i);
    }
  }
}

Json search_items(const ExcelStore& store, std::string_view query, size_t limit) {
  std::string q = text::lower(text::trim(query));
  Json out = Json::object();
  out["items"] = Json::array();
  if (q.empty()) return out;
  std::shared_ptr<const StatsIndex> index = cached_index(store);
  // (table, row) of each hit: the text matches, then the rows whose value
  // the query names.
  std::vector<std::pair<size_t, size_t>> hits;
  for (size_t l = 0; l < index->rows->size(); ++l) {
    const LabelIndex& info = *index->labels[l];
    const LabelRows& entry = (*index->rows)[l];
    auto take = [&](size_t i) { hits.emplace_back(l, i); };
    if (info.lowered_label.find(q) != std::string::npos ||
        info.lowered_category.find(q) != std::string::npos) {
      for (size_t i = 0; i < entry.second.size(); ++i) take(i);
    } else {
      for_each_match(info, q, take);
    }
  }
  // The value is read from the query as typed: lower-casing would make a
  // mega (M) a milli (m).
  if (std::optional<ValueQuery> vq = value_query(text::trim(query))) {
    std::call_once(index->values_once, [&] { index_values(*index); });
    std::set<std::pair<size_t, size_t>> seen(hits.begin(), hits.end());
    std::vector<std::pair<size_t, size_t>> by_value;
    for (const ComponentValue& value : vq->values) {
      auto found = index->by_value.find(value);
      if (found == index->by_value.end()) continue;
      for (const auto& [l, row] : found->second) {
        if (seen.count({l, row})) continue;
        const RowStore& rows = (*index->rows)[l].second;
        bool all = std::all_of(vq->others.begin(), vq->others.end(), [&](const std::string& w) {
          return row_holds(rows, *index->labels[l], row, w);
        });
        if (all && seen.insert({l, row}).second) by_value.emplace_back(l, row);
      }
    }
    std::sort(by_value.begin(), by_value.end());
    hits.insert(hits.end(), by_value.begin(), by_value.end());
  }
  Json& items = out["items"];
  for (size_t k = 0; k < hits.size() && k < limit; ++k) {
    const auto [l, i] = hits[k];
    items.push_back(search_hit((*index->rows)[l], *index->labels[l], i));
  }
  out["total"] = hits.size();
  return out;
}

std::shared_ptr<const std::string> cached_answer(const ExcelStore& store, const std::string& key,
                                                 const std::function<std::string()>& make) {
  constexpr size_t KEPT = 16;
  std::shared_ptr<const StatsIndex> index = cached_index(store);
  {
    std::lock_guard<std::mutex> lock(index->answers_mutex);
    for (const auto& [k, answer] : index->answers) {
      if (k == key) return answer;
    }
  }
  auto answer = std::make_shared<const std::string>(make());
  std::lock_guard<std::mutex> lock(index->answers_mutex);
  auto& answers = index->answers;
  if (answers.size() >= KEPT) answers.erase(answers.begin());
  answers.emplace_back(key, answer);
  return answer;
}

std::string logs_stamp(const fs::path& data_dir) {
  std::string out;
  for (const fs::path& path : {activity::log_path(data_dir), ledger::ledger_path(data_dir)}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out += "-|";
      continue;
    }
    out += std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_ino) + '|';
  }
  return out;
}

}  // namespace qb::warehouse
