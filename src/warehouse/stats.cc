/*
 * Computes read-only figures about a warehouse directory: counts per category, overall totals, the
 * tail of the item list, low stock and text search. Each query takes its rows from one shared
 * in-process cache, which compares stamps of the .xlsx files on disk with those of the last read
 * and loads the workbooks again only when they differ. Cached rows are immutable and reference
 * counted, so a query keeps its data while another thread replaces the entry. Row order follows
 * the category list, and ties and the recent list depend on it.
 */
#include "warehouse/stats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/text.h"
#include "warehouse/config.h"
#include "warehouse/ledger.h"
#include "warehouse/unclassified.h"

namespace qb::warehouse {
namespace {

// One directory's rows with the file stamps they were read under; the rows are reusable only while
// a fresh fingerprint equals the stored one.
struct CacheEntry {
  Fingerprint fingerprint;
  std::shared_ptr<const RowsByLabel> rows;
};

std::mutex g_cache_mutex;
// Keyed by normalised directory path and guarded by g_cache_mutex. A changed directory gets a new
// entry in place of the old; a published entry is not modified.
std::map<std::string, std::shared_ptr<const CacheEntry>> g_cache;

bool ends_with_xlsx(const std::string& name) {
  // Without this check, size() - 5 would wrap around for a short name and substr would throw.
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  // tolower is undefined for negative values, which bytes of a non-ASCII name can be where char is
  // signed.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".xlsx";
}

// Cells that hold nothing worth showing: empty, zero or false.
bool blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return false;
}

// Zero and false come out as "", like an empty cell, so a search result shows no quantity for 0
// and the query "0" does not match such a cell.
std::string text_form(const Json& v) {
  if (blank(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return "true";
  return v.dump();
}

const Json& cell(const Row& row, size_t i) {
  // Static, so the reference returned for a short row stays valid after the call.
  static const Json kNull;
  return i < row.size() ? row[i] : kNull;
}

Json or_default(const Json& v, Json fallback) { return blank(v) ? fallback : v; }

// Hand-edited sheets may hold quantities near the limits of long long.
long long saturating_add(long long a, long long b) {
  long long sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed: max + 1 stays max, min + -1 stays min.
  return b > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

std::string owner_of(const std::string& label) { return primary_owner(label).value_or(""); }

}  // namespace

const std::vector<std::string>& _all_physical_subcats() {
  static const std::vector<std::string> kLabels = [] {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const Category& c : CATEGORIES) {
      for (std::string_view s : c.subcats) {
        // A label listed under several categories is kept once, at its first position, so its
        // workbook is read once.
        if (seen.insert(s).second) out.emplace_back(s);
      }
    }
    return out;
  }();
  return kLabels;
}

// Stamps the .xlsx files below data_dir, in subdirectories too. A directory that cannot be opened
// gives an empty list, the same as one without workbooks.
Fingerprint _stats_fingerprint(const fs::path& data_dir) {
  Fingerprint out;
  std::error_code ec;
  fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code e;
    if (!entry.is_regular_file(e) || e) continue;
    if (!ends_with_xlsx(entry.path().filename().string())) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    FileStamp stamp;
    stamp.rel_path = entry.path().lexically_relative(data_dir).generic_string();
    // Whole nanoseconds, so two saves within the same second can still differ.
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    stamp.size = static_cast<std::uintmax_t>(st.st_size);
    stamp.inode = static_cast<std::uintmax_t>(st.st_ino);
    out.push_back(std::move(stamp));
  }
  // Directory iteration has no defined order; unsorted, the same files could compare as changed.
  std::sort(out.begin(), out.end());
  return out;
}

RowsByLabel _read_stats_rows(const ExcelStore& store) {
  RowsByLabel out;
  for (const std::string& label : _all_physical_subcats()) {
    std::error_code ec;
    // A label without a workbook gets no entry at all, not an empty one.
    if (!fs::exists(store.subcat_path(label), ec)) continue;
    out.emplace_back(label, store.load(label).rows);
  }
  return out;
}

std::shared_ptr<const RowsByLabel> _cached_stats_rows(const ExcelStore& store) {
  const std::string key = store.data_dir().lexically_normal().string();
  // Taken before the rows are read. If a file is written in between, the entry holds the older
  // stamp, so the next call sees a difference and reads again; the opposite order could keep stale
  // rows.
  Fingerprint fingerprint = _stats_fingerprint(store.data_dir());
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto found = g_cache.find(key);
    if (found != g_cache.end() && found->second->fingerprint == fingerprint) {
      return found->second->rows;
    }
  }
  // Read outside the lock so one slow directory does not stall the others.
  auto entry = std::make_shared<CacheEntry>();
  entry->fingerprint = std::move(fingerprint);
  entry->rows = std::make_shared<const RowsByLabel>(_read_stats_rows(store));
  std::shared_ptr<const RowsByLabel> rows = entry->rows;
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  // Two threads that both miss each read the files, and the later one to arrive here replaces the
  // entry. Callers still holding the earlier rows are unaffected.
  g_cache[key] = std::move(entry);
  return rows;
}

Json all_overview(const ExcelStore& store) {
  std::shared_ptr<const RowsByLabel> rows = _cached_stats_rows(store);
  // The string_view keys point into *rows, which the shared pointer above keeps alive.
  std::map<std::string_view, size_t> per_label;
  for (const auto& [label, items] : *rows) per_label[label] = items.size();
  Json out = Json::object();
  for (const Category& c : CATEGORIES) {
    size_t total = 0;
    for (std::string_view s : c.subcats) {
      auto found = per_label.find(s);
      // A label listed under two categories adds its full count to both, so the totals here can
      // sum to more than the items count of global_stats.
      if (found != per_label.end()) total += found->second;
    }
    out[std::string(c.key)] = total;
  }
  size_t uncat = unclassified::count(store.data_dir());
  if (uncat > 0) out["unclassified"] = uncat;
  return out;
}

Json global_stats(const ExcelStore& store) {
  std::shared_ptr<const RowsByLabel> rows = _cached_stats_rows(store);
  size_t uncat = unclassified::count(store.data_dir());
  std::set<std::string> owners;
  size_t subcat_count = 0, items = 0;
  long long total_qty = 0;
  const std::pair<std::string, std::vector<Row>>* top = nullptr;
  for (const auto& entry : *rows) {
    const auto& [label, label_rows] = entry;
    if (label_rows.empty()) continue;
    // Labels without a primary owner share the owner "" and together count as one category.
    owners.insert(owner_of(label));
    ++subcat_count;
    items += label_rows.size();
    for (const Row& row : label_rows) {
      total_qty = saturating_add(total_qty, ledger::parse_qty(cell(row, 3)));
    }
    // Strictly greater, so among equally long tables the first in label order stays on top.
    if (top == nullptr || label_rows.size() > top->second.size()) top = &entry;
  }
  Json out = Json::object();
  // Unclassified items count as one more category and are added to items, but not to subcats or
  // total_qty.
  out["categories"] = owners.size() + (uncat > 0 ? 1 : 0);
  out["subcats"] = subcat_count;
  out["items"] = items + uncat;
  out["total_qty"] = total_qty;
  out["top_subcat"] =
      top == nullptr ? Json(nullptr) : Json{{"name", top->first}, {"count", top->second.size()}};
  return out;
}

Json recent_items(const ExcelStore& store, size_t limit) {
  std::shared_ptr<const RowsByLabel> rows = _cached_stats_rows(store);
  Json out = Json::array();
  if (limit == 0) return out;
  // Walk backwards: the last `limit` rows of the forward walk, last first.
  for (auto label_it = rows->rbegin(); label_it != rows->rend(); ++label_it) {
    for (auto row_it = label_it->second.rbegin(); row_it != label_it->second.rend(); ++row_it) {
      const Row& row = *row_it;
      out.push_back(Json{{"subcat", label_it->first},
                         {"name", or_default(cell(row, 0), "(未命名)")},
                         {"brand", or_default(cell(row, 1), "")},
                         {"qty", or_default(cell(row, 3), 0)},
                         {"location", or_default(cell(row, 4), "")}});
      if (out.size() == limit) return out;
    }
  }
  return out;
}

Json low_stock(const ExcelStore& store, long long threshold) {
  std::shared_ptr<const RowsByLabel> rows = _cached_stats_rows(store);
  struct Low {
    long long qty;
    Json item;
  };
  std::vector<Low> found;
  for (const auto& [label, label_rows] : *rows) {
    std::string owner = owner_of(label);
    if (owner == "tool") continue;
    // The caller's threshold does not apply to mcu: there a quantity of 1 is listed and 2 is not.
    long long limit = owner == "mcu" ? 2 : threshold;
    for (const Row& row : label_rows) {
      if (row.size() < 4) continue;
      long long qty = ledger::parse_qty(row[3]);
      if (qty >= limit) continue;
      found.push_back({qty, Json{{"subcat", label},
                                 {"name", or_default(row[0], "(未命名)")},
                                 {"qty", qty},
                                 {"owner", owner},
                                 {"threshold", limit}}});
    }
  }
  // Lowest quantity first; the stable sort keeps equal quantities in table order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Low& a, const Low& b) { return a.qty < b.qty; });
  Json out = Json::array();
  for (Low& low : found) out.push_back(std::move(low.item));
  return out;
}

Json search_items(const ExcelStore& store, std::string_view query, size_t limit) {
  std::string q = text::lower(text::trim(query));
  Json out = Json::object();
  out["items"] = Json::array();
  // A query that is blank after trimming returns before any rows are loaded, with an empty items
  // list and no total.
  if (q.empty()) return out;
  std::shared_ptr<const RowsByLabel> rows = _cached_stats_rows(store);
  size_t total = 0;
  for (const auto& [label, label_rows] : *rows) {
    std::string owner = owner_of(label);
    const Category* category = find_category(owner);
    std::string category_label = category ? std::string(category->label) : "";
    // A hit in the subcategory or category label makes every row of the table match.
    bool label_matches = text::lower(label).find(q) != std::string::npos ||
                         text::lower(category_label).find(q) != std::string::npos;
    for (size_t i = 0; i < label_rows.size(); ++i) {
      const Row& row = label_rows[i];
      bool match = label_matches;
      if (!match) {
        std::string joined;
        for (size_t c = 0; c < row.size(); ++c) {
          // The space keeps a match from running across two cells unnoticed: "ab" does not match
          // cells "a" and "b", but "a b" does. A blank cell between them leaves two spaces, and
          // then "a b" no longer matches.
          if (c > 0) joined += ' ';
          joined += text_form(row[c]);
        }
        match = text::lower(joined).find(q) != std::string::npos;
      }
      if (!match) continue;
      // Counting goes on past the limit: with limit 2 and 5 matches, items holds 2 and total is 5.
      if (++total > limit) continue;
      out["items"].push_back(Json{{"subcat", label},
                                  {"category", category_label},
                                  {"name", text_form(cell(row, 0))},
                                  {"brand", text_form(cell(row, 1))},
                                  {"package", text_form(cell(row, 2))},
                                  {"qty", text_form(cell(row, 3))},
                                  {"location", text_form(cell(row, 4))},
                                  {"spec", text_form(cell(row, 6))},
                                  {"row", i}});
    }
  }
  out["total"] = total;
  return out;
}

}  // namespace qb::warehouse
