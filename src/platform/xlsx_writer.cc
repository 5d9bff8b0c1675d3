/*
 * Turns sheet specifications into an xlsx workbook in memory and hands the finished bytes to an
 * atomic file write. Input is validated in full first, and the text, title and title-comparison
 * code below relies on that. Each package part is then built as an XML string and deflated into a
 * zip archive. Cell texts are not stored in the sheets: writing a sheet registers them in a shared
 * table and leaves only an index in the cell, so the table's part has to come after the last
 * sheet. Sheet numbers tie the workbook, its relationships, the content types and the part names
 * together.
 */
#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/xlsx.h"

namespace qb::xlsx {
namespace {

constexpr size_t MAX_CELL_UNITS = 32767;  // Excel's cell text limit, in UTF-16 units
constexpr int MAX_ROWS = 1048576;
constexpr int MAX_COLS = 16384;

// Counts UTF-16 code units; nullopt for invalid UTF-8 (overlong forms,
// surrogates, code points past U+10FFFF, truncated sequences) or a NUL byte,
// which a C-string API would silently cut off.
std::optional<size_t> utf16_units(std::string_view s) {
  // Decodes one sequence per pass: the lead byte fixes the length, the continuation bytes add six
  // bits each. E2 82 AC gives 2, then 0x82, then 0x20AC, which counts as one unit; a four-byte
  // emoji counts as two.
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return std::nullopt;
    if (c < 0x80) {
      ++i;
      ++units;
      continue;
    }
    int len;
    char32_t cp;
    // Starting at C2 shuts out C0 and C1, which could only begin overlong two-byte forms, so the
    // range check after decoding needs no case for length 2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    // Must come before the continuation loop, which reads s[i + k] without a bounds check of its
    // own.
    if (i + len > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // These can only be told from the decoded value: E0 80 80 has a valid shape but is overlong,
    // and F4 90 80 80 decodes to 0x110000, just past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    i += len;
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Non-characters (U+FDD0..U+FDEF and the last two code points of every
// plane) may not stand in XML text that other programs accept; U+FFFE and
// U+FFFF are outright forbidden by XML 1.0.
bool is_noncharacter(char32_t cp) {
  // Masking with 0xFFFE drops the plane and the lowest bit, so one comparison catches both code
  // points in each plane: 0x1FFFE and 0x1FFFF both leave 0xFFFE.
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// The code point at s[i] of valid UTF-8, and its length in bytes.
char32_t code_point_at(const std::string& s, size_t i, size_t* len) {
  // Trusts the lead byte for the length and does no bounds or shape check, so `i` must stand on
  // the first byte of a sequence in text that utf16_units() has accepted.
  auto c = static_cast<unsigned char>(s[i]);
  *len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = *len == 1 ? c : *len == 2 ? (c & 0x1F) : *len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < *len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Every non-character's UTF-8 form starts with byte 0xEF or above.
bool may_hold_noncharacter(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEF; });
}

bool has_noncharacter(const std::string& s) {
  // A cheap byte scan spares most text the decoding. A hit is only a hint, since ordinary
  // characters such as the fullwidth forms also start with EF.
  if (!may_hold_noncharacter(s)) return false;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (is_noncharacter(code_point_at(s, i, &len))) return true;
  }
  return false;
}

// Writes exactly four hex digits, so `unit` has to fit in 16 bits; a carriage return becomes
// _x000D_. Larger code points must be split into surrogates by the caller.
void append_escape(std::string& out, char32_t unit) {
  static const char* kHex = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  out += '_';
}

std::string cell_name(size_t row, size_t col) {
  std::string letters;
  // Column letters have no zero digit, hence the n - 1 in both places. Column 27 starts with n =
  // 28: 27 % 26 gives B, n becomes 1, which gives A, so the result is AB.
  for (size_t n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters + std::to_string(row + 1);
}

std::string where(const SheetSpec& sheet, size_t row, size_t col) {
  return "（工作表「" + sheet.title + "」单元格 " + cell_name(row, col) + "）";
}

// The place is only spelled out for a refusal: validation runs over every cell.
void validate_text(const std::string& text, const SheetSpec& sheet, size_t row, size_t col) {
  auto units = utf16_units(text);
  if (!units) throw bad_input("文本不是有效的 UTF-8 或含有空字符" + where(sheet, row, col));
  if (*units > MAX_CELL_UNITS) {
    throw bad_input("单元格文本过长，超过 32767 个字符" + where(sheet, row, col));
  }
}

// Excel's rules for a sheet title, plus no control characters, which would
// spoil workbook.xml. `title` is valid UTF-8.
bool valid_title(const std::string& title) {
  // Needs a non-empty title that is valid UTF-8, because it dereferences the count and calls
  // front() and back(). validate() tests both conditions earlier in the same || chain, so their
  // order matters.
  if (*utf16_units(title) > 31 || title.front() == '\'' || title.back() == '\'') return false;
  return std::none_of(title.begin(), title.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || std::string_view("[]:*?/\\").find(ch) != std::string_view::npos;
  });
}

// Everything the writer could refuse is checked here, so that no temp file is
// ever started for input that cannot be written.
void validate(const std::vector<SheetSpec>& sheets) {
  if (sheets.empty()) throw bad_input("工作簿至少需要一个工作表");
  for (size_t i = 0; i < sheets.size(); ++i) {
    const SheetSpec& sheet = sheets[i];
    // A title has no escape: a non-character there would spoil workbook.xml.
    if (sheet.title.empty() || !utf16_units(sheet.title) || has_noncharacter(sheet.title) ||
        !valid_title(sheet.title)) {
      throw bad_input("无效的工作表名称: " + sheet.title);
    }
    // Only earlier sheets are compared, which still covers every pair once.
    for (size_t j = 0; j < i; ++j) {
      // Excel compares sheet titles case-insensitively; ASCII covers the
      // common clash, and libxlsxwriter's own check only sees added sheets.
      const std::string& other = sheets[j].title;
      // Equal sizes are a precondition of the three-iterator std::equal, which would otherwise
      // read past the end of a shorter title.
      if (other.size() == sheet.title.size() &&
          std::equal(other.begin(), other.end(), sheet.title.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        throw bad_input("工作表名称重复: " + sheet.title);
      }
    }
    // The row count may equal the maximum, but the freeze counts must stay below it: the first
    // unfrozen cell is written as topLeftCell and has to exist. autofilter_row is 1-based and is
    // only looked at when the filter is on.
    if (sheet.rows.size() > static_cast<size_t>(MAX_ROWS) || sheet.freeze_rows < 0 ||
        sheet.freeze_cols < 0 || sheet.freeze_rows >= MAX_ROWS || sheet.freeze_cols >= MAX_COLS ||
        sheet.col_widths.size() > static_cast<size_t>(MAX_COLS) ||
        (sheet.autofilter && (sheet.autofilter_row < 1 || sheet.autofilter_row > MAX_ROWS))) {
      throw bad_input("工作表超出 xlsx 的行列范围: " + sheet.title);
    }
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      const Row& row = sheet.rows[r];
      if (row.size() > static_cast<size_t>(MAX_COLS)) {
        throw bad_input("工作表超出 xlsx 的行列范围: " + sheet.title);
      }
      for (size_t c = 0; c < row.size(); ++c) {
        const Json& v = row[c];
        // Nulls, integers and booleans match none of these branches and are accepted;
        // append_rows() later leaves nulls out.
        if (v.is_string()) {
          validate_text(v.get_ref<const std::string&>(), sheet, r, c);
        } else if (v.is_number_float()) {
          // Infinity and NaN would be printed by std::to_chars as words such as "inf", which is no
          // cell number.
          if (!std::isfinite(v.get<double>())) {
            throw bad_input("数值无效（非有限数）" + where(sheet, r, c));
          }
        } else if (v.is_object() || v.is_array() || v.is_binary()) {
          throw bad_input("单元格只能是文本、数值、布尔值或空" + where(sheet, r, c));
        }
      }
    }
  }
}


// ---- XML text ------------------------------------------------------------

// Cell text as it stands in sharedStrings.xml: XML-escaped, control characters
// other than tab and newline as Excel's "_xHHHH_" escapes (raw they are not
// allowed in XML 1.0, and a raw CR would come back as LF), a literal "_xHHHH_"
// kept literal by escaping its underscore, and non-characters as their escape
// (a UTF-16 pair beyond the BMP) so that strict parsers accept the part and
// the character still comes back. `s` is valid UTF-8 (validate() ran first).
void append_cell_text(std::string& out, const std::string& s) {
  // Two quick scans decide whether the string needs any decoding or look-ahead. For plain text
  // both special paths in the loop are switched off.
  const bool rare = may_hold_noncharacter(s) || s.find("_x") != std::string::npos;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    len = 1;
    if (c >= 0x80) {
      // With `len` still 1, a multi-byte character passes through one byte at a time, unchanged.
      if (!rare) {
        out += ch;
        continue;
      }
      char32_t cp = code_point_at(s, i, &len);
      if (!is_noncharacter(cp)) {
        out.append(s, i, len);
      } else if (cp >= 0x10000) {
        // The usual surrogate split: U+1FFFE minus 0x10000 is 0xFFFE, whose upper bits give D83F
        // and lower ten bits DFFE, so the text holds _xD83F__xDFFE_.
        append_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        append_escape(out, cp);
      }
      continue;
    }
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t':
      case '\n': out += ch; break;
      case '_':
        // Typed text _x0041_ would be read back as the letter A. Putting _x005F before its
        // underscore yields _x005F_x0041_, which reads back as typed. The closing underscore is
        // visited again later, so a second escape that shares it is caught too.
        if (rare && i + 6 < s.size() && s[i + 1] == 'x' && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
            is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_') {
          out += "_x005F";
        }
        out += ch;
        break;
      default:
        if (c < 0x20) {
          append_escape(out, c);
        } else {
          out += ch;
        }
    }
  }
}

// Text in an attribute or element of the package parts (sheet titles).
void append_xml(std::string& out, std::string_view s) {
  // Apostrophes stay as they are, since the attributes built here are enclosed in double quotes.
  // Control characters are not handled: valid_title() has already refused them.
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
}

// Decides which shared strings need xml:space="preserve". Carriage return is absent because
// append_cell_text() writes it as an escape, so it never reaches the XML as white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

template <typename T>
void append_int(std::string& out, T v) {
  // A 64-bit integer takes at most 20 characters including a sign, so the conversion cannot run
  // out of room and `ec` is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// 16 significant digits, as Excel keeps them: 0.1 + 0.2 is written 0.3.
void append_number(std::string& out, double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v)) && std::fabs(v) < 9007199254740992.0) {
    append_int(out, static_cast<std::int64_t>(v));
    return;
  }
  // std::to_chars ignores the locale, so the decimal separator is a point on every machine.
  // Sixteen digits with sign, point and exponent fit well within the buffer.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
  out.append(buf, end);
}

std::string column_letters(size_t col) {
  std::string letters;
  // Same scheme as cell_name(): 0 is A, 25 is Z, 26 is AA and 701 is ZZ.
  for (size_t n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

// The stored width of a column `chars` characters wide, as Excel computes it
// for its default font (7-pixel digits, 5 pixels of padding), in 1/256 steps.
double stored_width(double chars) {
  // Both formulas meet at 12 pixels for one character. For 10 characters the pixels are
  // floor(75.5) = 75, and 75 / 7 * 256 rounds down to 2742, so the stored width is 10.7109375.
  double pixels = chars < 1 ? std::floor(chars * 12 + 0.5) : std::floor(chars * 7 + 5 + 0.5);
  return std::floor(pixels / 7 * 256) / 256;
}

// ---- Parts ---------------------------------------------------------------

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// One workbook's shared strings: each distinct text once, in first-use order.
class SharedStrings {
 public:
  // Returns the zero-based position of `s` in the table, adding it on first use. The address of
  // `s` is kept, so a temporary must not be passed, and an empty string must not either, because
  // append_xml() reads its first and last characters.
  uint32_t index(const std::string& s) {
    ++count_;
    // The candidate id is the current table length, which is exactly where push_back() will put a
    // new string. For a known string try_emplace() changes nothing and returns the old id.
    auto [it, added] = ids_.try_emplace(std::string_view(s), static_cast<uint32_t>(order_.size()));
    if (added) order_.push_back(&s);
    return it->second;
  }
  void append_xml(std::string& out) const {
    size_t bytes = 0;
    // An estimate to limit reallocation: 24 bytes allow for the tags around each string. Escapes
    // may exceed it, and the string then simply grows.
    for (const std::string* s : order_) bytes += s->size() + 24;
    out.reserve(out.size() + bytes + 256);
    out += kXmlHead;
    out += "<sst xmlns=\"";
    out += kMainNs;
    out += "\" count=\"";
    append_int(out, count_);
    out += "\" uniqueCount=\"";
    append_int(out, order_.size());
    out += "\">";
    for (const std::string* s : order_) {
      if (is_space(s->front()) || is_space(s->back())) {
        out += "<si><t xml:space=\"preserve\">";
      } else {
        out += "<si><t>";
      }
      append_cell_text(out, *s);
      out += "</t></si>";
    }
    out += "</sst>";
  }

 private:
  // Views of the caller's cell strings, which outlive the write.
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<const std::string*> order_;
  // Counts every use, repeats included, while order_ holds the distinct texts: three cells reading
  // a, b, a give count 3 and uniqueCount 2.
  size_t count_ = 0;
};

// `letters` is only a cache of column names. Columns beyond it are computed, which covers a freeze
// column right of the data and callers that pass an empty vector.
std::string cell_ref(const std::vector<std::string>& letters, size_t row, size_t col) {
  std::string ref = col < letters.size() ? letters[col] : column_letters(col);
  append_int(ref, row + 1);
  return ref;
}

// The width of a sheet: its widest row.
size_t sheet_width(const SheetSpec& sheet) {
  size_t width = 0;
  for (const Row& row : sheet.rows) width = std::max(width, row.size());
  return width;
}

// The autofilter's range, "A1:K2001", or "" without a filter.
std::string filter_range(const SheetSpec& sheet, const std::vector<std::string>& letters) {
  if (!sheet.autofilter) return "";
  // Turns the 1-based filter row into an index. If the data ends above that row, the range shrinks
  // to the row itself: with 5 rows and filter row 8, `first` and `last` are both 7. A sheet
  // without cells still gets column A.
  size_t first = static_cast<size_t>(sheet.autofilter_row - 1);
  size_t last = std::max(first, sheet.rows.empty() ? 0 : sheet.rows.size() - 1);
  size_t last_col = std::max<size_t>(sheet_width(sheet), 1) - 1;
  return cell_ref(letters, first, 0) + ":" + cell_ref(letters, last, last_col);
}

void append_pane(std::string& out, const SheetSpec& sheet, const std::vector<std::string>& letters) {
  int rows = sheet.freeze_rows;
  int cols = sheet.freeze_cols;
  if (rows <= 0 && cols <= 0) return;
  // The active pane is the one that scrolls: bottom right when both directions are frozen,
  // otherwise the one below the rows or right of the columns.
  const char* active = rows > 0 && cols > 0 ? "bottomRight" : rows > 0 ? "bottomLeft" : "topRight";
  out += "<pane";
  if (cols > 0) {
    out += " xSplit=\"";
    append_int(out, cols);
    out += '"';
  }
  if (rows > 0) {
    out += " ySplit=\"";
    append_int(out, rows);
    out += '"';
  }
  // The frozen counts serve directly as zero-based indexes of the first scrolling cell: 1 row and
  // 2 columns give C2.
  out += " topLeftCell=\"" + cell_ref(letters, static_cast<size_t>(rows), static_cast<size_t>(cols));
  out += "\" activePane=\"";
  out += active;
  out += "\" state=\"frozen\"/>";
  if (rows > 0 && cols > 0) out += "<selection pane=\"topRight\"/><selection pane=\"bottomLeft\"/>";
  out += "<selection pane=\"";
  out += active;
  out += "\"/>";
}

// A width of zero or less means the default, so such columns get no entry. With no positive width
// at all the element is left out, as the format does not allow an empty cols.
void append_cols(std::string& out, const SheetSpec& sheet) {
  bool any_width = std::any_of(sheet.col_widths.begin(), sheet.col_widths.end(),
                               [](double w) { return w > 0; });
  if (!any_width) return;
  out += "<cols>";
  for (size_t c = 0; c < sheet.col_widths.size(); ++c) {
    if (!(sheet.col_widths[c] > 0)) continue;
    out += "<col min=\"";
    append_int(out, c + 1);
    out += "\" max=\"";
    append_int(out, c + 1);
    out += "\" width=\"";
    append_number(out, stored_width(sheet.col_widths[c]));
    out += "\" customWidth=\"1\"/>";
  }
  out += "</cols>";
}

// The rows in order, each with its text, number and boolean cells; a row
// without any is left out.
void append_rows(std::string& out, const SheetSpec& sheet, const std::vector<std::string>& letters,
                 SharedStrings& strings) {
  for (size_t r = 0; r < sheet.rows.size(); ++r) {
    const Row& row = sheet.rows[r];
    bool open = false;
    for (size_t c = 0; c < row.size(); ++c) {
      const Json& v = row[c];
      bool text = v.is_string();
      // Empty strings are skipped along with nulls. This also keeps them out of SharedStrings,
      // which cannot take them.
      if (text ? v.get_ref<const std::string&>().empty() : !(v.is_number() || v.is_boolean())) {
        continue;
      }
      // The row element is opened by its first written cell, so a row of nulls leaves no trace.
      // Later rows keep their place because each carries its own number.
      if (!open) {
        out += "<row r=\"";
        append_int(out, r + 1);
        out += "\">";
        open = true;
      }
      out += "<c r=\"";
      // Unchecked access is valid because append_sheet_xml() sizes `letters` to the widest row of
      // this same sheet.
      out += letters[c];
      append_int(out, r + 1);
      if (text) {
        out += "\" t=\"s\"><v>";
        append_int(out, strings.index(v.get_ref<const std::string&>()));
      } else if (v.is_boolean()) {
        out += "\" t=\"b\"><v>";
        out += v.get<bool>() ? '1' : '0';
      } else {
        out += "\"><v>";
        append_number(out, v.get<double>());
      }
      out += "</v></c>";
    }
    if (open) out += "</row>";
  }
}

// One worksheet, cells in row order; strings go to the shared table.
void append_sheet_xml(std::string& out, const SheetSpec& sheet, bool selected,
                      SharedStrings& strings) {
  // Column names are worked out once per sheet rather than once per cell. The elements that follow
  // stand in the order the worksheet schema prescribes: views, columns, data, filter, margins.
  size_t width = sheet_width(sheet);
  std::vector<std::string> letters(std::max<size_t>(width, 1));
  for (size_t c = 0; c < letters.size(); ++c) letters[c] = column_letters(c);

  // A rough guess of 22 bytes per cell and 16 per row, meant to avoid repeated copying of a large
  // part; it is not a limit.
  out.reserve(out.size() + 512 + sheet.rows.size() * (width * 22 + 16));
  out += kXmlHead;
  out += "<worksheet xmlns=\"";
  out += kMainNs;
  out += "\" xmlns:r=\"";
  out += kRelNs;
  out += "\"><dimension ref=\"";
  if (sheet.rows.empty() || width == 0) {
    out += "A1";
  } else {
    out += "A1:" + cell_ref(letters, sheet.rows.size() - 1, width - 1);
  }
  out += "\"/><sheetViews><sheetView";
  if (selected) out += " tabSelected=\"1\"";
  out += " workbookViewId=\"0\">";
  append_pane(out, sheet, letters);
  out += "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  append_cols(out, sheet);
  out += "<sheetData>";
  append_rows(out, sheet, letters, strings);
  out += "</sheetData>";
  std::string filter = filter_range(sheet, letters);
  if (!filter.empty()) out += "<autoFilter ref=\"" + filter + "\"/>";
  out +=
      "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
      "footer=\"0.3\"/></worksheet>";
}

std::string workbook_xml(const std::vector<SheetSpec>& sheets) {
  std::string out(kXmlHead);
  out += "<workbook xmlns=\"";
  out += kMainNs;
  out += "\" xmlns:r=\"";
  out += kRelNs;
  out +=
      "\"><workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" "
      "windowWidth=\"16095\" windowHeight=\"9660\"/></bookViews><sheets>";
  // Sheet i gets relationship rId(i + 1), which must match the numbering in workbook_rels_xml().
  for (size_t i = 0; i < sheets.size(); ++i) {
    out += "<sheet name=\"";
    append_xml(out, sheets[i].title);
    out += "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  }
  out += "</sheets>";
  // Excel finds a sheet's filter range through this hidden name.
  std::string names;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Left empty on purpose: cell_ref() then computes the two or so names it needs.
    std::vector<std::string> letters;
    std::string range = filter_range(sheets[i], letters);
    if (range.empty()) continue;
    std::string quoted = "'";
    // Inside a quoted sheet name an apostrophe is doubled, so Bob's becomes 'Bob''s'! in the
    // reference.
    for (char c : sheets[i].title) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'!";
    size_t colon = range.find(':');
    // Inserts the dollar signs before the letters and before the first digit: K2001 becomes
    // $K$2001.
    auto absolute = [](std::string_view ref) {
      size_t digits = ref.find_first_of("0123456789");
      return "$" + std::string(ref.substr(0, digits)) + "$" + std::string(ref.substr(digits));
    };
    // localSheetId is the zero-based position of the sheet, unlike the sheetId above, which starts
    // at 1.
    names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(i) +
             "\" hidden=\"1\">";
    append_xml(names, quoted + absolute(std::string_view(range).substr(0, colon)) + ":" +
                          absolute(std::string_view(range).substr(colon + 1)));
    names += "</definedName>";
  }
  if (!names.empty()) out += "<definedNames>" + names + "</definedNames>";
  out += "<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
  return out;
}

// Each part added in workbook_bytes() needs a type here, by its own Override or by the default for
// its extension. A new part or a changed name has to be entered in both places.
std::string content_types_xml(size_t sheets) {
  std::string out(kXmlHead);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  for (size_t i = 1; i <= sheets; ++i) {
    out += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
           ".xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  out +=
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  out +=
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  out += "</Types>";
  return out;
}

// Ids run through the sheets first and then the two shared parts: with 3 sheets, styles is rId4
// and sharedStrings is rId5. Targets are relative to the xl folder.
std::string workbook_rels_xml(size_t sheets) {
  std::string out(kXmlHead);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  auto rel = [&](size_t id, std::string_view type, const std::string& target) {
    out += "<Relationship Id=\"rId" + std::to_string(id) + "\" Type=\"";
    out += kRelNs;
    out += '/';
    out += type;
    out += "\" Target=\"" + target + "\"/>";
  };
  for (size_t i = 1; i <= sheets; ++i) rel(i, "worksheet", "worksheets/sheet" + std::to_string(i) + ".xml");
  rel(sheets + 1, "styles", "styles.xml");
  rel(sheets + 2, "sharedStrings", "sharedStrings.xml");
  out += "</Relationships>";
  return out;
}

constexpr std::string_view kRootRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

// Cells are written without a style attribute, so they use entry 0 of cellXfs, the only one here.
// Adding formats means extending that list and its count, and writing the index on the cells.
constexpr std::string_view kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><color rgb=\"FF000000\"/><name val=\"Calibri\"/>"
    "<family val=\"2\"/><scheme val=\"minor\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
    "borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" "
    "xfId=\"0\" builtinId=\"0\"/></cellStyles><dxfs count=\"0\"/><tableStyles count=\"0\" "
    "defaultTableStyle=\"TableStyleMedium9\" defaultPivotStyle=\"PivotStyleLight16\"/>"
    "</styleSheet>";

// ---- Zip -----------------------------------------------------------------

// The deflate level: 1 is several times faster than zlib's default for a
// file about 10 % larger, and reading back costs the same.
constexpr int kDeflateLevel = 1;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Keeps one compressor per thread, since a libdeflate compressor must not be used by two threads
// at once. It is reused for every part and freed when the thread ends; callers borrow the pointer.
libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(kDeflateLevel));
  if (!c) throw failure("写入工作簿失败: 内存不足");
  return c.get();
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Zip fields are little-endian, so the low half goes first: 0x04034b50 comes out as the bytes 50
// 4B 03 04, which begin with PK.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip archive built in memory, members deflated one by one.
class ZipBuilder {
 public:
  // Writes straight into the caller's string, which is emptied here and must outlive the builder.
  explicit ZipBuilder(std::string& out) : out_(out) { out_.clear(); }

  void add(const std::string& name, std::string_view data) {
    // Zip's plain headers hold sizes in 32 bits, so larger data is refused before it would be cut
    // to fit.
    if (data.size() > 0xFFFFFFF0u) throw failure("写入工作簿失败: 工作表过大");
    size_t bound = libdeflate_deflate_compress_bound(compressor(), data.size());
    // The checksum and `size` describe the data before deflating. The offset is the archive's
    // length before the header is appended, which is where this member begins.
    Entry e{name, static_cast<uint32_t>(libdeflate_crc32(0, data.data(), data.size())),
            static_cast<uint32_t>(data.size()), 0, static_cast<uint32_t>(out_.size())};
    header(out_, e, false);
    // Deflated into an uninitialised buffer: sizing the archive to the bound
    // first would clear a megabyte of it for every sheet.
    std::unique_ptr<char[]> deflated(new char[bound]);
    // A result of 0 means the output did not fit. The buffer has the worst-case size from the
    // bound, so that is not expected.
    size_t n = libdeflate_deflate_compress(compressor(), data.data(), data.size(), deflated.get(),
                                           bound);
    if (n == 0) throw failure("写入工作簿失败: 压缩出错");
    out_.append(deflated.get(), n);
    e.compressed = static_cast<uint32_t>(n);
    // The sizes were unknown when the header went out: patch them in.
    std::string sizes;
    put32(sizes, e.compressed);
    // The compressed size lies 18 bytes into a local header: 4 for the signature, 5 fields of 2
    // bytes and 4 for the checksum. Any change to the layout in header() moves it.
    out_.replace(e.offset + 18, 4, sizes);
    entries_.push_back(std::move(e));
  }

  // Appends the central directory and the end record. Call it once, after the last add(), since a
  // member added later would be missing from the directory. The returned view points into the
  // caller's string.
  std::string_view finish() {
    if (out_.size() > 0xFFFFFFF0u) throw failure("写入工作簿失败: 工作簿过大");
    auto dir_at = static_cast<uint32_t>(out_.size());
    for (const Entry& e : entries_) header(out_, e, true);
    auto dir_size = static_cast<uint32_t>(out_.size()) - dir_at;
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    // The same count twice: members on this disk and members in total, which agree for an archive
    // in one piece.
    put16(out_, static_cast<uint32_t>(entries_.size()));
    put16(out_, static_cast<uint32_t>(entries_.size()));
    put32(out_, dir_size);
    put32(out_, dir_at);
    put16(out_, 0);
    return out_;
  }

 private:
  // The field order matters to the brace initialiser in add(), which gives checksum, size,
  // compressed size and offset. header() writes the compressed size before the plain one.
  struct Entry {
    std::string name;
    uint32_t crc, size, compressed, offset;
  };

  // Local and central headers share most of their fields, so one function writes both. The central
  // form adds the version that made it and the block ending in the member's offset. The fixed date
  // makes equal input give equal bytes on a given libdeflate build.
  static void header(std::string& out, const Entry& e, bool central) {
    put32(out, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(out, 20);  // made by
    put16(out, 20);               // needed: deflate
    put16(out, 0);                // flags
    put16(out, 8);                // method: deflate
    put16(out, 0);                // time 00:00
    put16(out, 0x21);             // date 1980-01-01
    put32(out, e.crc);
    put32(out, e.compressed);
    put32(out, e.size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);  // extra
    if (central) {
      put16(out, 0);  // comment
      put16(out, 0);  // disk
      put16(out, 0);  // internal attributes
      put32(out, 0);  // external attributes
      put32(out, e.offset);
    }
    out += e.name;
  }

  std::string& out_;
  std::vector<Entry> entries_;
};

}  // namespace

std::string workbook_bytes(const std::vector<SheetSpec>& sheets) {
  validate(sheets);
  std::string part;
  std::string archive;
  // Holds views into the cell strings of `sheets`, which is const and stays alive for the whole
  // call.
  SharedStrings strings;
  ZipBuilder zip(archive);
  zip.add("[Content_Types].xml", content_types_xml(sheets.size()));
  zip.add("_rels/.rels", kRootRels);
  zip.add("xl/workbook.xml", workbook_xml(sheets));
  zip.add("xl/_rels/workbook.xml.rels", workbook_rels_xml(sheets.size()));
  zip.add("xl/styles.xml", kStyles);
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Clearing rather than recreating `part` normally keeps its capacity for the next sheet.
    part.clear();
    append_sheet_xml(part, sheets[i], i == 0, strings);
    zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", part);
  }
  part.clear();
  // Only now are the table and its counts complete, because each append_sheet_xml() call above may
  // have added strings.
  strings.append_xml(part);
  zip.add("xl/sharedStrings.xml", part);
  zip.finish();  // completes `archive` in place
  return archive;
}

// The workbook is complete in memory before write_file_atomic() is called, so refused input or a
// failed compression throws before the path is touched.
void write_workbook(const fs::path& path, const std::vector<SheetSpec>& sheets) {
  write_file_atomic(path, workbook_bytes(sheets));
}

}  // namespace qb::xlsx
