#pragma once
// Uploaded bytes to text, and delimited text (CSV, TSV, semicolon lists,
// cells pasted from a spreadsheet) to rows, as people's programs write them.
//
// Pure functions; any number of threads may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::warehouse::intake {

// Refusal of bytes that are not text (a picture, an archive, a program).
inline constexpr std::string_view NOT_TEXT_MESSAGE = "文件不是文本或表格";

// The text of an uploaded text file as UTF-8, without a byte-order mark:
// UTF-16 LE/BE with a byte-order mark, UTF-8 with or without one, else GB18030
// (which holds GBK; bytes it leaves undefined are dropped when they are few).
// Throws bad_input(NOT_TEXT_MESSAGE) when the bytes do not decode as text, or
// the text holds a NUL or more than a few control characters (other than tab,
// line and page breaks).
std::string decode_text(std::string_view bytes);

// Rows of a delimited text, each with the line it starts on.
struct DelimitedTable {
  std::vector<std::vector<Json>> rows;  // cells as text; empty cells null
  std::vector<std::size_t> lines;       // 1-based first line of each row
  char delimiter = ',';
  // Lines whose quoting could not be closed: read with their quotes kept as
  // written rather than joined with the lines after them.
  std::vector<std::size_t> repaired_lines;
  // Most rows (blank ones aside) have this many cells; 0 for no rows.
  std::size_t width = 0;
  // Rows of exactly `width` cells among the non-blank rows.
  std::size_t rows_at_width = 0;
  std::size_t nonblank_rows = 0;
};

// The delimiter of a text: whichever of tab, ";" and "," splits the first
// lines into the most rows of one width (at least 2 cells), the wider split
// among equals; "," when none splits.
char sniff_delimiter(std::string_view text);

// The rows of `text` split at `delimiter` (RFC 4180: a field that starts with
// a double quote runs to the closing quote, "" inside it is a quote, and it
// may hold delimiters and line breaks). People's programs also write quotes
// that RFC 4180 does not allow, and none of them costs a line:
//  - a quote inside an unquoted field (an inch mark: 16PS.1" DL) is a quote;
//  - a quote inside a quoted field that is not followed by the delimiter or
//    a line end is a quote ("1/4" plug",3);
//  - a quoted field that never closes, or would run over more than a few
//    lines, is read again from its opening quote as an unquoted field, and its
//    line is listed in repaired_lines.
// With ";" as delimiter a decimal comma in a number ("0,1", "4,7uF") is read
// as a point. A leading byte-order mark is skipped.
DelimitedTable read_delimited(std::string_view text, char delimiter);

// read_delimited with the sniffed delimiter.
DelimitedTable read_delimited(std::string_view text);

// True when the table is a table rather than prose: at least two non-blank
// rows, at least 2 cells wide, and at least half of its rows at that width.
bool looks_tabular(const DelimitedTable& table);

}  // namespace qb::warehouse::intake
