#pragma once
// Saved BOM lists: one workbook per list in the folder "BOM清单" of the data
// directory, readable in any spreadsheet program, that also carries each
// entry's raw records as JSON text so the binding to stock rows survives a
// round trip. A list is prepared for a number of boards (quantities
// multiplied, each bound row looked up again in the current stock) before the
// page withdraws it through the batch withdraw.
//
// List record (BomList): {id, name, source, created_at, updated_at (local
// "YYYY-MM-DDTHH:MM:SS"), items: [BomEntry]}; lists read from disk also carry
// `_path`. Entry (BomEntry): {item (the parsed item), selected ({} when
// unbound, else {subcat, row, snapshot {name, brand, package, qty, spec}})}.
//
// Ids are looked up by reading the workbooks, never used as paths. Writers
// (save, delete, the legacy migration) hold the data directory's DataDirLock;
// every workbook is written atomically. Readers skip files that are not list
// workbooks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::bom {

namespace fs = std::filesystem;

inline constexpr std::string_view DIR_NAME = "BOM清单";
inline constexpr std::string_view LEGACY_NAME = "bom_lists.json";
inline constexpr std::string_view SHEET_NAME = "BOM清单";
inline constexpr std::string_view UNNAMED = "未命名BOM";
inline constexpr size_t MAX_NAME_CHARS = 120;
inline constexpr size_t MAX_SOURCE_CHARS = 200;
inline constexpr long long MAX_COPIES = 100000;

// The file name of a list workbook for `name`: trimmed; < > : " / \ | ? * and
// control characters replaced by "_"; trailing blanks and points removed; cut
// to 100 characters and to 200 bytes (whole characters); "未命名BOM" when
// nothing is left; then ".xlsx".
std::string list_file_name(std::string_view name);

// Reads one list workbook; nullopt when it is not a list (no id or name in
// B4/B1) or cannot be read. The record carries `_path`.
std::optional<Json> read_list_workbook(const fs::path& path);

// Writes `list` (without `_path`) as the list workbook at `path`, atomically:
// the 18 columns A to R, then 位号, 厂家型号, 厂家 and 供应商编号 of each line
// (read_bom_line), for a person reading the sheet; readers take the JSON
// cells at Q and R whenever a row has more than 17 cells.
// Throws qb::Error: kBadInput for text a workbook cannot hold, kFailure for I/O.
void write_list_workbook(const fs::path& path, const Json& list);

// Summaries {id, name, source, created_at, updated_at, count}, newest
// updated_at first.
Json list_lists(const fs::path& data_dir);

// The list with this id (with `_path`), or nullopt.
std::optional<Json> get_list(const fs::path& data_dir, std::string_view id);

// Saves payload {id (optional), name, source, items} and returns the record as
// written (without `_path`). Saving under a stored id keeps its created_at and
// moves the workbook when the name changed. Throws bad_input:
//   "BOM 清单编号无效"                an id that is not 32 lower-case hex digits
//   "BOM 清单名称不能为空"            name blank
//   "BOM 清单名称不能只包含特殊字符"     name only of characters a file name drops
//   "BOM 清单至少需要一条物料"         items not a list or empty
//   "BOM 清单最多 2000 行"             too many items
//   "已存在同名的 BOM 清单: {name}"     another list (or file) has the file name
Json save_list(const fs::path& data_dir, const Json& payload);

// Deletes the list's workbook; false when there is no such list or it could
// not be deleted.
bool delete_list(const fs::path& data_dir, std::string_view id);

// The entries of a save request with their bindings checked against the
// current stock: each `selected` gets the trimmed `subcat`, the row index and
// a fresh `snapshot` of the row's cells, or becomes {} without a subcat.
// Throws bad_input "BOM 清单至少需要一条物料" (items not a list or empty),
// "未知仓库子分类: {subcat}", "仓库物料行无效: {subcat} 第 {n} 行".
Json bind_entries(const ExcelStore& store, const Json& items);

// Reads a number of boards: a whole JSON number, or text holding a whole
// number, from 1 to MAX_COPIES. A missing value is 1. Throws bad_input
// "套数必须是大于等于 1 的整数" (also for 1.5), "套数不能超过 100000".
long long read_copies(const Json& value);

// `list` (a record of get_list) prepared for `copies` boards: {ok, results:
// [{item (qty times copies), candidates (the bound row as found now in the
// store's stock, or none), saved_selected, line (bom_line_json of the item:
// designators, mpn, maker, supplier numbers)}], copies, name}. A bound row
// that moved is found again by its name, brand, package and spec. Throws
// bad_input naming the item when its quantity for all boards would pass
// quantity::LIMIT.
Json prepare(const ExcelStore& store, const Json& list, long long copies);

// The lines of a prepared list that are short or unbound, as rows for a
// distributor's BOM upload: header {Quantity, Designator, Manufacturer Part
// Number, Manufacturer, Supplier Part Number, Package, Description} and one
// row per line with the amount to buy. The maker part number is the line's
// (bom_line.h), else the item's name; supplier numbers are joined by blanks
// ("LCSC C25804").
std::vector<std::vector<std::string>> shortage_rows(const Json& prepared);

// shortage_rows as CSV: UTF-8 with a byte-order mark, CRLF line ends, fields
// quoted where needed; text fields that begin with = + - @ TAB or CR get a
// leading "'" so that no spreadsheet program runs them as a formula.
std::string shortage_csv(const Json& prepared);

// shortage_rows as a one-sheet workbook at `path`.
void write_shortage_workbook(const fs::path& path, const Json& prepared);

}  // namespace qb::warehouse::bom
