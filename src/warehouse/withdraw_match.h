#pragma once
// Finding stock for the items of a BOM. Items of a value category
// (capacitor, resistor, inductor) whose value can be read are matched by
// value among the rows of their own category, loosely by package; all other
// items by their model name over the whole stock. Rows whose value or name
// matches but whose package differs, and rows with a near-miss name, are
// listed as substitutes ("similar") with a note saying why.
//
// The rows and everything the matcher reads from them (values, name and
// package keys) come from the statistics cache, so a warm match reads no
// workbook and parses no stock row again.
//
// Thread safety: every function may be called from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "warehouse/excel_store.h"
#include "warehouse/stats.h"

namespace qb::warehouse {

// Most lines one BOM may hold: above it a match would keep the service busy
// for long, and no real board needs it.
inline constexpr size_t MAX_BOM_LINES = 2000;

// What the matcher precomputes over one set of stock rows (opaque).
struct MatchIndex;

// Builds the index over `rows` (in stock order). Parses every row once.
std::shared_ptr<const MatchIndex> build_match_index(const RowsByLabel& rows);

// One match result per item, in input order: {item (unchanged), candidates:
// [StockCandidate]}, the exact candidates first, then the similar ones, each
// group in stock order. An item that is not an object gets no candidates.
Json match_items(const Json& items, const MatchIndex& index);

// match_items over the current stock of `store` (through the statistics
// cache). Throws qb::Error (kFailure) when a workbook cannot be read.
Json match_items(const Json& items, const ExcelStore& store);

// A stock candidate: {subcat, row, name, brand, package, qty, spec (cells 0,
// 1, 2, 3, 6 as shown_text), match_type, pkg_note}.
Json stock_candidate(std::string_view subcat, size_t row, const RowView& cells,
                     std::string_view match_type, std::string_view pkg_note);

}  // namespace qb::warehouse
