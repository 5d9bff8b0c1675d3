#pragma once
// Finding stock for the items of a BOM. Each line's kind comes first (see
// bom_line.h: designators, then the intake's category, footprint and
// description), and only stock of that kind is ever offered: a resistor line
// gets resistors, a chip line never a passive.
//   - Lines of a kind with a value (resistor, capacitor, inductor, crystal)
//     are matched by the value read_part_value finds (100n, 4K7, 104,
//     32.768kHz) among the rows whose category holds that kind of value;
//     names are not compared.
//   - Other lines, and value lines whose value cannot be read, by part
//     number: equal name keys, or the same part number in other packing (a
//     tape-and-reel or lead-free tail, "BSS138" / "BSS138TR"). A name that is
//     only a value ("47p", "100") is never matched by name, and no number
//     inside a part number is read as a value.
// An exact candidate has the same value or part number, a matching package
// and no rating below the line's; everything else that is offered is
// "similar", with the differences in `pkg_note` (封装不同, 型号不同,
// 耐压不足, 精度不足), and the page never pre-selects it.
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
#include "warehouse/store/excel_store.h"
#include "warehouse/views/stats.h"

namespace qb::warehouse {

// Most lines one BOM may hold: above it a match would keep the service busy
// for long, and no real board needs it.
inline constexpr size_t MAX_BOM_LINES = 2000;

// What the matcher precomputes over one set of stock rows (opaque).
struct MatchIndex;

// Builds the index over `rows` (in stock order). Parses every row once.
std::shared_ptr<const MatchIndex> build_match_index(const RowsByLabel& rows);

// One match result per item, in input order: {item (unchanged), candidates:
// [StockCandidate], line (bom_line_json: kind, designators, mpn, maker,
// supplier numbers)}, the exact candidates first, then the similar ones, each
// group in stock order. An item that is not an object gets no candidates.
// Candidates also carry `reason` (why offered: "值相同，封装相同", "型号相同",
// "型号仅差包装后缀") and `warnings` (ratings the BOM states and the row does
// not: "库存未注明耐压，BOM 要求 50V").
Json match_items(const Json& items, const MatchIndex& index);

// The index of the current stock of `store`, kept with the statistics
// cache's rows and replaced with them. Throws qb::Error (kFailure) when a
// workbook cannot be read.
std::shared_ptr<const MatchIndex> cached_match_index(const ExcelStore& store);

// match_items over the current stock of `store` (cached_match_index).
// Throws qb::Error (kFailure) when a workbook cannot be read.
Json match_items(const Json& items, const ExcelStore& store);

// A stock candidate: {subcat, row, name, brand, package, qty, spec (cells 0,
// 1, 2, 3, 6 as shown_text), match_type, pkg_note}.
Json stock_candidate(std::string_view subcat, size_t row, const RowView& cells,
                     std::string_view match_type, std::string_view pkg_note);

}  // namespace qb::warehouse
