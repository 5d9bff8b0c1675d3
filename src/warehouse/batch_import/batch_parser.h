#pragma once
// Bulk intake of text and spreadsheets, and the commit that writes reviewed
// items into the stock. Spreadsheets whose header names a model column and a
// quantity or description column are read without any AI service; the AI
// paths (text, unrecognised sheets) need the chat settings.
//
// A parser is built per request and is not shared between threads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "warehouse/batch_import/normalize.h"

namespace qb::warehouse {

// Rows of one sheet: text, numbers or null per cell.
using SheetRows = std::vector<std::vector<Json>>;

class BatchParser {
 public:
  BatchParser(std::string api_key, std::string base_url, std::string model);

  std::string api_key;
  std::string base_url;
  std::string model;
  // Items removed by the not-fitted pass in the last parse.
  int dropped_nc = 0;
  // Token counts of all chat calls of this parser: prompt, completion, total.
  Json usage = Json{{"prompt", 0}, {"completion", 0}, {"total", 0}};

  // (items, preview) of a spreadsheet's most parts-list-like sheet.
  std::pair<std::vector<ParsedItem>, Json> parse_excel(std::string_view bytes,
                                                       std::string_view filename);

  // Writes reviewed items into the stock: {"result": {label: count},
  // "details": [ledger details]}. Every group is checked before any is
  // written.
  Json commit(const std::vector<ParsedItem>& items, const std::filesystem::path& data_dir);
};

// The JSON value in a chat answer (code fences, surrounding prose and an
// answer cut off after complete array elements are tolerated).
Json parse_json_answer(std::string_view text);

// The rows of the best-scoring sheet of an .xlsx or legacy .xls file.
SheetRows read_excel_rows(std::string_view bytes, std::string_view filename);
// -1 for an empty sheet, else the number of parts-list words in its header row.
int sheet_header_score(const SheetRows& rows);
// Index of the header row among the first 20 rows (0 when none scores 2).
std::size_t detect_header_row(const SheetRows& rows);
// Items of a sheet with a recognised header; nullopt when the header names no
// model column or neither a quantity nor a description column.
std::optional<std::vector<ParsedItem>> parse_structured_rows(const std::vector<std::string>& header,
                                                             const SheetRows& rows);

}  // namespace qb::warehouse
