#pragma once
// The brand library: a view of the makers in stock, computed from the brand
// column of every subcategory workbook (never stored as the truth). Ways of
// writing one maker's name are merged into one brand by two rules: an equal
// key of ASCII letters and digits ("FOJAN", "FOJAN(富捷)"), and a purely
// Chinese variant named in parentheses by another variant ("富捷").
//
// The scan works on the statistics cache's rows (stats.h), so it shares that
// cache's fingerprint of the data directory: an unchanged directory answers
// from memory, any save, direct edit or package import rescans.
//
// Thread safety: every function may be called from any thread. Cache entries
// are immutable and replaced whole under a mutex. The catalogue file is
// written under the data directory's DataDirLock.
//
// Failures: aggregate and detail pass on the qb::Error of an unreadable
// workbook; the workbook writers throw qb::Error (kFailure) on I/O.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::brands {

struct BrandProfile {
  std::string_view brand;     // exact main variant, ASCII parentheses
  std::string_view business;  // what the maker mainly sells
};

// The fixed business descriptions of well-known makers.
extern const std::vector<BrandProfile> BRAND_PROFILES;

// The catalogue workbook, directly in the data directory.
inline constexpr std::string_view CATALOG_FILE = "品牌库.xlsx";

// {brands: [{brand, aliases, count, total_qty, owners, subcats, samples,
// business}], stats: {brand_count, item_count, total_qty, no_brand}}, brands
// by total_qty then count, both descending. From the cache when the data
// directory is unchanged.
Json aggregate(const ExcelStore& store);

// {items, aliases} of every row whose brand belongs to the same brand as
// `brand` (matched exactly, after trimming, against the variants in stock).
// Items: {subcat, owner, row (position in this list), name, brand, package,
// qty, location, spec, datasheet, note, table_row (the row's index in its
// subcategory)}; cell texts untrimmed, empty for empty, missing or zero cells.
// Aliases: the brand's other variants, folded Chinese ones included, in order
// of first appearance. An unknown or blank brand gives empty lists.
Json detail(const ExcelStore& store, std::string_view brand);

// The bytes of the summary workbook (sheet "品牌汇总", no business column).
std::string export_xlsx(const ExcelStore& store);

// Writes the catalogue workbook (sheet "品牌库") over <data>/品牌库.xlsx and
// returns its path. Business texts the user entered in an existing
// catalogue are kept for brands whose main variant is unchanged; an
// unreadable old catalogue is overwritten.
fs::path build_catalog(const ExcelStore& store);

// Drops the cache entry of that directory.
void invalidate(const fs::path& data_dir);

// {cached: false} or {cached: true, scanned_at (seconds since the epoch),
// scan_ms}.
Json cache_info(const fs::path& data_dir);

}  // namespace qb::warehouse::brands
