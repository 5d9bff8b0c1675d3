#pragma once
// The statistics cache as the warehouse modules that read every row share it
// (brands, BOM lists, the withdraw matcher); not for the service.

#include <functional>
#include <memory>

#include "warehouse/views/stats.h"

namespace qb::warehouse {

namespace detail {

// Every file directly in a category folder or the unclassified folder of
// `data_dir` whose name ends in ".xlsx" (any letter case); files that cannot
// be examined are left out. Reads only those folders' entries and metadata,
// so its cost does not grow with the history (snapshots, BOM lists).
Fingerprint stats_fingerprint(const fs::path& data_dir);

}  // namespace detail

// The cached rows of the store's data directory, rebuilt when the
// fingerprint differs from the cached one. Read-only, shared.
std::shared_ptr<const RowsByLabel> cached_stats_rows(const ExcelStore& store);

// What a module makes of the cached rows (the matcher's index, say): made by
// `build` once per cache entry, by its first caller, and replaced with the
// entry. `slot` names it among such values; its type is the caller's.
std::shared_ptr<const void> cached_from_rows(
    const ExcelStore& store, const char* slot,
    const std::function<std::shared_ptr<const void>(const RowsByLabel&)>& build);

}  // namespace qb::warehouse
