#pragma once
// Offline parsing of label, BOM, order and OCR lines into parsed items,
// through the shared line readers (line_readers.h): OCR repair, BOM columns
// and designator counts, a quantity (with its unit or label anywhere, else
// leading), a capacitance/resistance/inductance value or a crystal's
// frequency, a brand from the alias table or the maker table, a package from
// the package table, the maker's part number kept whole, and a category by
// value unit, then component keyword, then part-number shape and prefix.
//
// A parser object serves one request; it is not shared between threads. The
// tables are immutable and shared.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "warehouse/intake/normalize.h"

namespace qb::warehouse::intake {

// A line of a text that gave no item, as it stood (trimmed), with the reason:
// one of the DROP_* texts.
struct DroppedLine {
  std::string line;
  std::string reason;
};

inline constexpr std::string_view DROP_NO_NAME = "没有型号或数值";
inline constexpr std::string_view DROP_NOT_FITTED = "标记为不贴装";
inline constexpr std::string_view DROP_HEADER_OR_TOTAL = "表头或合计行";

class RuleParser {
 public:
  // Lines skipped by parse_line because they were marked as not fitted.
  int dropped_nc = 0;
  // The text comes from OCR: letters read in place of digits are repaired
  // (repair_ocr). Typed and pasted text is read as written.
  bool ocr = false;
  // Every line of the last parse_text that gave no item, in text order
  // (image markers and blank lines are not listed).
  std::vector<DroppedLine> dropped_lines;

  // One item, or nullopt when the line is empty, only numbering, marked as
  // not fitted (dropped_nc grows by 1) or yields no name.
  std::optional<ParsedItem> parse_line(std::string_view line);

  // Every line of `text`, after the shared clean-up passes; dropped_nc holds
  // the count of this call, dropped_lines the lines that gave no item.
  std::vector<ParsedItem> parse_text(std::string_view text);
};

// (items, dropped count) of a fresh parser's parse_text.
std::pair<std::vector<ParsedItem>, int> parse_ai_free(std::string_view text);

}  // namespace qb::warehouse::intake
