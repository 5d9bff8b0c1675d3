#pragma once
// Tables of parts (EDA and assembly BOMs, distributor carts and orders, stock
// sheets) read without AI: the role of each column found by its header's
// usual names or, where a header is missing or says nothing ("Field1"), by
// what the column holds; then one item per row, with a report of every row
// that gave none.
//
// Pure functions over rows; any number of threads may call them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/normalize.h"

namespace qb::warehouse::intake {

enum class ColumnRole {
  kIgnore,
  kValue,       // 100nF, 10k, or a part's name where the tool writes it (Comment)
  kPartNumber,  // the maker's part number
  kMaker,
  kPackage,      // package or EDA footprint
  kQuantity,     // per board in a BOM, ordered in an order, in stock in a sheet
  kDesignators,  // R1,R2,R5
  kDescription,
  kSupplierPart,  // LCSC C25804, Digi-Key 490-4789-1-ND, Mouser 81-GRM188R71H104KA3D
  kSupplier,      // the supplier's name beside a supplier part column
  kNotFitted,     // DNP, Exclude from BOM
  kLocation,
  kCategory,
  kSpec,
  kNote,
};

// The role's name in answers and mappings ("value", "mpn", "maker",
// "package", "qty", "designators", "description", "supplier_pn", "supplier",
// "dnp", "location", "category", "spec", "note", "ignore").
std::string_view role_name(ColumnRole role);
// The role of a name above; nullopt for any other text.
std::optional<ColumnRole> role_of_name(std::string_view name);

// Where a table's header is and what each column holds.
struct TableLayout {
  std::size_t header_row = 0;  // index into the rows; data rows follow it
  std::vector<ColumnRole> roles;
  // Per column, the supplier a supplier part column names ("LCSC", "Mouser",
  // "Digi-Key"); empty when the header does not say.
  std::vector<std::string> suppliers;
};

// The layout of `rows`: the header row among the first 20 rows by the names
// of its cells (a title block or blank rows above it are passed over), roles
// by header names, then by content for columns whose header is missing or
// generic. nullopt when no column gives a part its name (value, maker part
// number or description).
std::optional<TableLayout> detect_layout(const SheetRows& rows);

// The layout given by a mapping (one role per column) over the header row
// that mapping_step chose.
TableLayout layout_of_mapping(const SheetRows& rows, const std::vector<ColumnRole>& roles);

// What a table read left out, line by line.
struct SkippedRow {
  std::size_t line = 0;  // 1-based line of a text file, row of a sheet
  std::string reason;    // "不贴装", "没有型号或数值", "合计行"
  std::string text;      // the row's cells joined by spaces
};

struct TableRead {
  std::vector<ParsedItem> items;
  std::vector<std::size_t> item_lines;  // the line of each item
  std::size_t rows = 0;                 // data rows below the header
  std::size_t blank = 0;                // blank data rows
  std::size_t not_fitted = 0;           // rows marked not fitted (also listed in skipped)
  std::vector<SkippedRow> skipped;
};

// One item per data row, after the shared clean-up passes:
//  - resistors, capacitors and inductors are named by their value, the
//    maker part number going into the spec; other parts by the maker part
//    number, else the value, else the description;
//  - the maker through the maker table (an unknown one as written), the
//    footprint through the package table (its library prefix and the sizes
//    after the package name dropped), the quantity from its column, else
//    the number of designators;
//  - supplier part numbers ("LCSC C25804") and designators ("位号 R1,R2") go
//    into the note, with the note column;
//  - a row marked not fitted, a row without value, part number or
//    description, and a totals row give no item and are listed.
// `lines` gives each row's line (1-based); empty means row index + 1.
TableRead read_table(const SheetRows& rows, const std::vector<std::size_t>& lines,
                     const TableLayout& layout);

// The signature of a header, under which a mapping is remembered: its cells
// lower-cased, trimmed, joined by "|".
std::string header_signature(const SheetRows& rows, std::size_t header_row);

// The first full-width row of a table whose layout was not recognised: the
// row the mapping step shows as its header.
std::size_t mapping_header_row(const SheetRows& rows);

// What the page needs to let the user map the columns of a table whose
// layout was not recognised: {columns (header texts), rows (up to 8 rows below
// the header, cells as text), roles (a guess per column by content),
// signature}.
Json mapping_step(const SheetRows& rows);

// The report of a read for the answer: {rows, items, blank, not_fitted,
// skipped [{line, reason, text}], repaired_lines}.
Json report_json(const TableRead& read, const std::vector<std::size_t>& repaired_lines);

// The layout for the answer: {header_row, columns, roles, signature}.
Json layout_json(const SheetRows& rows, const TableLayout& layout);

// The category of an item from the text that names its kind, else from its
// designators ("R1, R2"); left empty when neither tells. Shared with the
// spreadsheet reader.
void classify_item(ParsedItem& item, const std::string& category_text,
                   const std::string& designators);

}  // namespace qb::warehouse::intake
