#pragma once
// The statistics cache as the warehouse modules that read every row share it
// (brands, BOM lists, the withdraw matcher); not for the service.

#include <memory>

#include "warehouse/views/stats.h"

namespace qb::warehouse {

// Every file directly in a category folder or the unclassified folder of
// `data_dir` whose name ends in ".xlsx" (any letter case); files that cannot
// be examined are left out. Reads only those folders' entries and metadata,
// so its cost does not grow with the history (snapshots, BOM lists).
Fingerprint _stats_fingerprint(const fs::path& data_dir);

// The cached rows of the store's data directory, rebuilt when the
// fingerprint differs from the cached one. Read-only, shared.
std::shared_ptr<const RowsByLabel> _cached_stats_rows(const ExcelStore& store);

struct MatchIndex;  // withdraw_match.h

// The BOM matcher's index of the cached rows (build_match_index), built once
// per cache entry on first use and replaced with it.
std::shared_ptr<const MatchIndex> _cached_match_index(const ExcelStore& store);

}  // namespace qb::warehouse
