#pragma once
// The store of unclassified items: imported items without a category wait in
// one workbook, <data>/未分类/未分类.xlsx, until the user assigns them to a
// subcategory. The file exists only while it holds at least one item.
//
// Rows have ten cells: the nine COMMON_FIELDS columns and a source
// description ("来源描述", the raw text the item came from). Cells are written
// as received: no quantity cleaning and no trimming here; the quantity rule
// applies only when rows move into a subcategory (assign).
//
// An item is addressed by its position among the rows as load() reads them
// (0-based); positions shift whenever rows are removed.
//
// Thread safety: every writer takes the data directory's DataDirLock for its
// whole read-change-write; callers may hold it around several calls.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::unclassified {

inline constexpr std::string_view UNCAT_DIR = "未分类";
inline constexpr std::string_view UNCAT_FILE = "未分类.xlsx";

// The ten header cells: the COMMON_FIELDS labels, then "来源描述".
inline constexpr std::array<std::string_view, 10> HEADERS = {
    "名称/型号", "品牌",     "封装",         "数量", "库位",
    "子分类",    "规格参数", "数据手册链接", "备注", "来源描述"};

// <data_dir>/未分类/未分类.xlsx
fs::path uncat_path(const fs::path& data_dir);

// (a fresh copy of HEADERS, rows as stored, blank rows skipped); no file gives
// no rows. Throws qb::Error (kFailure) for an unreadable workbook.
Table load(const fs::path& data_dir);

// Number of rows; reads the workbook on every call.
size_t count(const fs::path& data_dir);

// Appends one row per item object, in order: name, brand, package, qty ("10"
// when the key is absent), "", "", spec, "", "", raw. An absent key gives "",
// a key present with null an empty cell. Returns items.size(); an empty list
// touches nothing.
size_t add(const fs::path& data_dir, const std::vector<Json>& items);

// The rows add() appends for these item objects, without writing them.
// Throws bad_input for an item that is not an object.
std::vector<Row> rows_for(const std::vector<Json>& items);

// Writes the whole workbook (rows padded/cut to the headers' width), or with
// no rows deletes it and then removes the 未分类 folder if it is empty. Used
// to restore the store from an undo snapshot. Write failures throw and leave
// the old file. Undo, maintenance and package import write through it too.
void save_all(const fs::path& data_dir, const std::vector<std::string>& headers,
              const std::vector<Row>& rows);

// A position as a client sends it: a JSON whole number (a float only when it
// has no fraction) or text of one. Throws bad_input "条目位置无效: {value}"
// for anything else.
long long position(const Json& value);

struct Removed {
  std::vector<Row> removed;    // rows at the given positions, in row order
  std::vector<Row> remaining;  // the others, in row order
};

// Takes out the rows at the given positions (numbers or text of whole
// numbers; positions outside the rows match nothing) and writes the rest,
// also when nothing matched. A position that is not a whole number throws
// qb::bad_input before anything is written.
Removed remove(const fs::path& data_dir, const std::vector<Json>& positions);

// The rows at the given positions (numbers or text of whole numbers;
// positions outside the rows match nothing) and the others, as remove() takes
// them out, without writing. A position that is not a whole number throws
// qb::bad_input.
Removed split(std::vector<Row> rows, const std::vector<Json>& positions);

// The row an unclassified row becomes when filed under the subcategory
// `subcat_label`: its name, brand, package, qty, location, the label, spec,
// datasheet and note (the source description is dropped).
Row filed_row(const Row& row, std::string_view subcat_label);

}  // namespace qb::warehouse::unclassified
