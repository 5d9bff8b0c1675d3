#pragma once
// Figures over all subcategory workbooks of a data directory: the count per
// category, the global statistics, the recent items, the low-stock list and
// the global search. They are computed from one process-wide cache of all
// item rows per data directory, keyed by a fingerprint of the workbooks in its
// category folders, so a request reads the workbooks again only when one
// changed. While a folder watch (platform/folder_watch.h) reports no change,
// the fingerprint itself is not taken again for up to two seconds; without
// a watch it is taken on every lookup.
//
// Thread safety: every function may be called from any thread. Cache entries
// are immutable and replaced whole under a mutex; a caller holding an older
// entry keeps a consistent view. Two concurrent rebuilds of one directory may
// both run; the last one stored wins.
//
// Failures: an unreadable workbook makes the lookup (and so every summary)
// throw qb::Error (kFailure) until it is repaired or removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/row_store.h"

namespace qb::warehouse {

// One subcategory's rows, read as a pair (`auto& [label, rows]`, .first,
// .second). The rows are held compactly (row_store.h) and shared, so a cache
// rebuilt after one workbook changed keeps every other table's rows without
// copying them.
struct LabelRows {
  LabelRows(std::string label, const std::vector<Row>& rows)
      : first(std::move(label)), shared(std::make_shared<const RowStore>(rows)), second(*shared) {}
  LabelRows(std::string label, std::shared_ptr<const RowStore> rows)
      : first(std::move(label)), shared(std::move(rows)), second(*shared) {}
  LabelRows(const LabelRows& other) : first(other.first), shared(other.shared), second(*shared) {}
  LabelRows& operator=(const LabelRows&) = delete;

  template <std::size_t I>
  const auto& get() const {
    if constexpr (I == 0) {
      return first;
    } else {
      return second;
    }
  }

  std::string first;
  std::shared_ptr<const RowStore> shared;
  const RowStore& second;
};

// Rows by subcategory label, in taxonomy order (each label once, where it
// first appears), for every label
// whose workbook file exists (a workbook without item rows maps to no rows).
using RowsByLabel = std::vector<LabelRows>;

struct FileStamp {
  std::string rel_path;  // relative to the data directory, generic form
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  std::uintmax_t inode = 0;  // a rename-replaced file gets a new one
  auto operator<=>(const FileStamp&) const = default;
};
// Sorted by path.
using Fingerprint = std::vector<FileStamp>;

// Each of the 36 category keys in table order with its number of item rows
// (a label listed under several keys counts under each); then "unclassified"
// with the number of unclassified items, only when above 0.
Json all_overview(const ExcelStore& store);

// {categories, subcats, items, total_qty, top_subcat: {name, count} | null}.
Json global_stats(const ExcelStore& store);

// A row some operation added or changed: its table, its position then (when
// the record names one) and its name then (empty when unknown).
struct RowTouch {
  std::string subcat;
  std::optional<size_t> row;
  std::string name;
};

// The rows touched by the newest `records` ledger records (local ones) and
// activity entries that added rows, newest first; within one record its last
// line first.
std::vector<RowTouch> recent_touches(const fs::path& data_dir, size_t records = 200);

// The `limit` most recently added or changed rows, newest first, as {subcat,
// name, brand, qty, location, row}: the rows recent_touches names that still
// exist (the same row once), then, when those run out, the last rows of the
// walk over the cached rows, the very last first.
Json recent_items(const ExcelStore& store, size_t limit = 5);

// global_stats and recent_items from one look at the cache.
std::pair<Json, Json> dashboard_figures(const ExcelStore& store, size_t recent_limit = 5);

// Rows below their category's threshold as {subcat, name, qty, owner,
// threshold}, sorted by qty (stable). `tool` is never reported; `mcu` uses 2.
Json low_stock(const ExcelStore& store, long long threshold = 10);

// Case-insensitive substring search over the cached rows: a row matches when
// the query is in its cells' text joined by single spaces, in its label or in
// its primary owner's category label. A query whose first value word names a
// component value (values_named_by: "4k7", "10kΩ", "0.1uF") also finds the
// rows of that value's category stating an equal value (in the spec, in the
// name, or in both read together), as long as each of its other words is the
// row's package (pkg_match) or in its text: "10kΩ 0603" finds 10 kΩ resistors
// in 0603. Those follow the text matches, in stock order, each row once.
// Answers {items: first `limit` matches
// as {subcat, category, name, brand, package, qty, location, spec, row},
// total}; an empty (trimmed) query answers {items: []} only.
Json search_items(const ExcelStore& store, std::string_view query, size_t limit = 100);

// The text of an answer made from the figures: `make` runs the first time
// `key` is asked for while the cache entry stays the same, and its text is
// answered again until the entry is replaced (the newest 16 keys are kept per
// entry). `make` runs without a lock and reads the cache itself, so its text
// reflects the entry or a newer one. A key holds whatever else the answer
// depends on (a query, a threshold, logs_stamp).
std::shared_ptr<const std::string> cached_answer(const ExcelStore& store, const std::string& key,
                                                 const std::function<std::string()>& make);

// The activity log's and the ledger's stamps (time, size, inode) as text:
// changes with every line either gains and with every rewrite.
std::string logs_stamp(const fs::path& data_dir);

}  // namespace qb::warehouse

template <>
struct std::tuple_size<qb::warehouse::LabelRows> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, qb::warehouse::LabelRows> {
  using type = const std::string;
};
template <>
struct std::tuple_element<1, qb::warehouse::LabelRows> {
  using type = const qb::warehouse::RowStore;
};
