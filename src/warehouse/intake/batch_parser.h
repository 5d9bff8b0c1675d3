#pragma once
// Bulk intake of text and spreadsheets: items read from them for the user to
// review (stock/import_commit.h writes them). Spreadsheets whose header names a model column and a
// quantity or description column are read without any AI service; the AI
// paths (text, unrecognised sheets) need the chat settings.
//
// A parser is built per request and is not shared between threads.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "warehouse/intake/normalize.h"
#include "warehouse/services/chat.h"

namespace qb::warehouse::intake {

// Rows of one sheet: text, numbers or null per cell.
using SheetRows = std::vector<std::vector<Json>>;

// Lines or rows per chat call: keeps each answer within the token limit.
inline constexpr std::size_t AI_BATCH_SIZE = 40;
// Chat calls of one parse that may run at the same time: a 400-line text
// (10 calls) takes two rounds, and a hosted service or a local Ollama sees no
// more than a handful of requests at once.
inline constexpr std::size_t AI_BATCH_WORKERS = 5;

// Batch progress of one AI parse, shared with whoever watches or cancels it.
struct ParseProgress {
  std::atomic<int> done{0};   // batches answered
  std::atomic<int> total{0};  // batches of the parse, set when it starts
  std::atomic<bool> cancelled{false};
};

class BatchParser {
 public:
  BatchParser(std::string api_key, std::string base_url, std::string model);

  std::string api_key;
  std::string base_url;
  std::string model;
  // Items removed by the not-fitted pass in the last parse.
  int dropped_nc = 0;
  // Token counts of all chat calls of this parser.
  TokenUsage usage;
  // Chat calls of one parse in flight at once (1: one after another).
  std::size_t workers = AI_BATCH_WORKERS;
  // When set, counts answered batches; setting its `cancelled` ends the parse
  // with the failure "已取消" as soon as the running calls notice it.
  std::shared_ptr<ParseProgress> progress;

  // The content of the answer to one user message (BATCH_PARSE_CALL), its
  // token counts added to `usage`. Throws as ChatClient::complete.
  std::string chat(const std::string& prompt);

  // Items of every non-blank line of `text`, 40 lines per chat call, after
  // the clean-up passes (dropped_nc is set, usage grows). No lines: no call.
  // A failed call or an unreadable answer fails the whole parse and answers
  // no item of any batch; the items keep the order of the lines whatever
  // order the calls finish in.
  std::vector<ParsedItem> parse_text(std::string_view text);

  // Items of a marked OCR text ("【图N】" marker lines, each followed by one
  // photo's lines), after the clean-up passes (dropped_nc is set, usage
  // grows). Standard labels are read offline; the other photos with text go
  // to the chat service 16 per call, one call after another, and each must
  // come back with an item (failure "AI 未覆盖图片：图2、…" otherwise). Items
  // are ordered by image number. A text without any marker is parse_text's.
  std::vector<ParsedItem> parse_ocr_groups(std::string_view text);

  // (items, preview) of a spreadsheet's most parts-list-like sheet, after the
  // clean-up passes (dropped_nc is set). The preview is the header row as
  // trimmed texts and the first two data rows as read, each cut to at most 8
  // cells. No rows give ([], []). A sheet whose header names a model column
  // and a quantity or description column is read without AI; any other goes
  // to the chat service 40 rows per call as parse_text does, and fails with
  // SHEET_NEEDS_AI_MESSAGE when the parser has no key. Workbook failures as
  // for read_excel_rows.
  std::pair<std::vector<ParsedItem>, Json> parse_excel(std::string_view bytes,
                                                       std::string_view filename);

  // Items of a CSV text (an EDA tool's BOM export, a saved sheet) whose header
  // the structured reader recognises, after the clean-up passes (dropped_nc is
  // set); nullopt when the header is not recognised.
  std::optional<std::vector<ParsedItem>> parse_csv(std::string_view text);

 private:
  struct BatchAnswer {
    std::vector<ParsedItem> items;
    TokenUsage usage;
  };
  // Runs one chat call per batch (the prompt and the reading of its answer
  // given by the callbacks), a few at a time, and joins the items in batch
  // order; sets dropped_nc and adds the token counts.
  template <typename Prompt, typename Read>
  std::vector<ParsedItem> run_batches(std::size_t batches, Prompt prompt, Read read);
  std::vector<ParsedItem> parse_sheet_with_ai(const std::vector<std::string>& header,
                                              const SheetRows& rows);
};

// One element of a chat answer as a parsed item (texts trimmed, missing
// members empty, qty normalised with the default 10, cat/subcat matched onto
// the taxonomy); the raw text is the caller's.
ParsedItem item_of(const Json& element, std::string raw);

// The JSON value in a chat answer (code fences, surrounding prose and an
// answer cut off after complete array elements are tolerated).
Json parse_json_answer(std::string_view text);

// Caps of an imported workbook: beyond them the sheet is refused
// ("表格超过 N 行，请拆分后导入") before it is parsed, which bounds memory.
inline constexpr std::size_t IMPORT_MAX_ROWS = 20'000;
inline constexpr std::size_t IMPORT_MAX_CELLS = 400'000;
inline constexpr std::size_t IMPORT_MAX_UNCOMPRESSED = std::size_t{64} << 20;

// The rows of the best-scoring sheet (the first among equals) of an .xlsx or
// legacy .xls file; formula cells give their stored values. A file named .xls
// whose bytes do not start with the ZIP signature goes to the legacy reader;
// everything else to the xlsx reader. Throws bad_input with one of the three
// workbook messages below for content that is not a workbook of its kind, with
// the reader's message for a damaged workbook, and with the cap message for a
// sheet over the caps above.
SheetRows read_excel_rows(std::string_view bytes, std::string_view filename);
// The rows of a CSV text: fields separated by the comma, semicolon or tab
// (whichever the first line holds most of), double-quoted fields with ""
// for a quote and line breaks inside; empty fields are null. A leading UTF-8
// byte-order mark is skipped.
SheetRows read_csv_rows(std::string_view text);
// -1 for an empty sheet, else the number of parts-list words in its header row.
int sheet_header_score(const SheetRows& rows);
// Index of the header row among the first 20 rows (0 when none scores 2).
std::size_t detect_header_row(const SheetRows& rows);
// Items of a sheet with a recognised header; nullopt when the header names no
// model column or neither a quantity nor a description column.
std::optional<std::vector<ParsedItem>> parse_structured_rows(const std::vector<std::string>& header,
                                                             const SheetRows& rows);

// The workbook messages of read_excel_rows (shown to the user as they are).
inline constexpr std::string_view XLS_UNREADABLE_MESSAGE =
    "该文件不是可读取的 Excel 工作簿，请用 Excel/WPS 另存为 .xlsx 后再导入。";
inline constexpr std::string_view XLS_NOT_EXCEL_MESSAGE =
    "文件扩展名是 .xls，但实际内容不是标准 Excel 文件。请用 Excel/WPS 打开后“另存为” "
    ".xlsx，再导入。";
inline constexpr std::string_view XLSX_INCOMPLETE_MESSAGE =
    "该 .xlsx 文件内容不完整或并非真正的 Excel 文件。请用 Excel/WPS 打开并“另存为”新的 .xlsx "
    "后重试。";
// A sheet whose header the structured reader does not recognise needs the
// chat service, and no AI service is configured.
inline constexpr std::string_view SHEET_NEEDS_AI_MESSAGE =
    "无法识别表头（需要型号列，以及数量列或描述列），这类表格需要 AI 解析：请到「设置 → AI」"
    "配置 AI 服务，或把表头改为 型号/数量/描述 等常见名称后再导入。";

// The prompts of the AI paths (exposed for tests).
std::string text_batch_prompt(const std::vector<std::string>& lines, const std::string& tree);
std::string sheet_batch_prompt(const std::vector<std::string>& header, const SheetRows& rows,
                               const std::string& tree);

}  // namespace qb::warehouse::intake
