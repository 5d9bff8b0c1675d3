#pragma once
// The one-sheet item workbook layout shared by the subcategory store and the
// unclassified store.

#include <filesystem>
#include <string>
#include <vector>

#include "warehouse/store/excel_store.h"

namespace qb::warehouse {

// Writes `rows` under the header row `headers` as the one sheet `title` of the
// workbook at `path` (cells through workbook_cell, each row padded with "" or
// cut to the header width), creating its folder; with no rows, deletes the
// workbook and then its folder when that is left empty. No row cleaning:
// callers clean first. Callers hold the data directory's writer lock.
void write_item_workbook(const fs::path& path, const std::string& title,
                         const std::vector<std::string>& headers, const std::vector<Row>& rows,
                         const std::vector<double>& col_widths = {});

// The item rows of the workbook at `path` (read_item_rows); no rows when it is
// missing, also when a save that emptied it deletes it while it is read.
// Throws as read_item_rows does for a workbook that is there and unreadable.
std::vector<Row> read_item_rows_if_present(const fs::path& path);

}  // namespace qb::warehouse
