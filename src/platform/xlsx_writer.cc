#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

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
    if (i + len > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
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
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// The code point at s[i] of valid UTF-8, and its length in bytes.
char32_t code_point_at(const std::string& s, size_t i, size_t* len) {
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
  if (!may_hold_noncharacter(s)) return false;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (is_noncharacter(code_point_at(s, i, &len))) return true;
  }
  return false;
}

void append_escape(std::string& out, char32_t unit) {
  static const char* kHex = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  out += '_';
}

// Cell text as libxlsxwriter must receive it. It escapes control characters
// itself but passes "_xHHHH_" through, which readers decode: a literal
// "_x0041_" gets Excel's escape for its underscore so it stays literal, and a
// non-character is written as its escape (a UTF-16 pair beyond the BMP) so the
// file stays well-formed and the character still comes back. `s` is valid
// UTF-8 (validate() ran first).
std::string escape_cell_text(const std::string& s) {
  if (s.find("_x") == std::string::npos && !may_hold_noncharacter(s)) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && is_hex(s[i + 2]) &&
        is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_') {
      out += "_x005F";
    }
    char32_t cp = code_point_at(s, i, &len);
    if (is_noncharacter(cp)) {
      if (cp >= 0x10000) {
        append_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        append_escape(out, cp);
      }
    } else {
      out.append(s, i, len);
    }
  }
  return out;
}

std::string cell_name(size_t row, size_t col) {
  std::string letters;
  for (size_t n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters + std::to_string(row + 1);
}

std::string where(const SheetSpec& sheet, size_t row, size_t col) {
  return "（工作表「" + sheet.title + "」单元格 " + cell_name(row, col) + "）";
}

void validate_text(const std::string& text, const std::string& place) {
  auto units = utf16_units(text);
  if (!units) throw bad_input("文本不是有效的 UTF-8 或含有空字符" + place);
  if (*units > MAX_CELL_UNITS) {
    throw bad_input("单元格文本过长，超过 32767 个字符" + place);
  }
}

// Everything the writer could refuse is checked here, so that no temp file is
// ever started for input that cannot be written.
void validate(lxw_workbook* wb, const std::vector<SheetSpec>& sheets) {
  if (sheets.empty()) throw bad_input("工作簿至少需要一个工作表");
  for (size_t i = 0; i < sheets.size(); ++i) {
    const SheetSpec& sheet = sheets[i];
    // A title has no escape: a non-character there would spoil workbook.xml.
    if (sheet.title.empty() || !utf16_units(sheet.title) || has_noncharacter(sheet.title) ||
        workbook_validate_sheet_name(wb, sheet.title.c_str()) != LXW_NO_ERROR) {
      throw bad_input("无效的工作表名称: " + sheet.title);
    }
    for (size_t j = 0; j < i; ++j) {
      // Excel compares sheet titles case-insensitively; ASCII covers the
      // common clash, and libxlsxwriter's own check only sees added sheets.
      const std::string& other = sheets[j].title;
      if (other.size() == sheet.title.size() &&
          std::equal(other.begin(), other.end(), sheet.title.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        throw bad_input("工作表名称重复: " + sheet.title);
      }
    }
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
        if (v.is_string()) {
          validate_text(v.get_ref<const std::string&>(), where(sheet, r, c));
        } else if (v.is_number_float()) {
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

void check(lxw_error err, const fs::path& path) {
  if (err == LXW_NO_ERROR) return;
  if (err == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
    throw bad_input("单元格文本过长，超过 32767 个字符: " + path.string());
  }
  throw failure("写入工作簿失败: " + path.string() + ": " + lxw_strerror(err));
}

void fill_sheet(lxw_worksheet* ws, const SheetSpec& sheet, const fs::path& path) {
  size_t width = 0;
  for (size_t r = 0; r < sheet.rows.size(); ++r) {
    const Row& row = sheet.rows[r];
    width = std::max(width, row.size());
    auto rr = static_cast<lxw_row_t>(r);
    for (size_t c = 0; c < row.size(); ++c) {
      const Json& v = row[c];
      auto cc = static_cast<lxw_col_t>(c);
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) continue;
        check(worksheet_write_string(ws, rr, cc, escape_cell_text(s).c_str(), nullptr), path);
      } else if (v.is_boolean()) {
        check(worksheet_write_boolean(ws, rr, cc, v.get<bool>() ? 1 : 0, nullptr), path);
      } else if (v.is_number()) {
        check(worksheet_write_number(ws, rr, cc, v.get<double>(), nullptr), path);
      }
    }
  }
  for (size_t c = 0; c < sheet.col_widths.size(); ++c) {
    if (sheet.col_widths[c] > 0) {
      auto cc = static_cast<lxw_col_t>(c);
      check(worksheet_set_column(ws, cc, cc, sheet.col_widths[c], nullptr), path);
    }
  }
  if (sheet.freeze_rows > 0 || sheet.freeze_cols > 0) {
    worksheet_freeze_panes(ws, static_cast<lxw_row_t>(sheet.freeze_rows),
                           static_cast<lxw_col_t>(sheet.freeze_cols));
  }
  if (sheet.autofilter) {
    auto first = static_cast<lxw_row_t>(sheet.autofilter_row - 1);
    auto last =
        std::max(first, static_cast<lxw_row_t>(sheet.rows.size() > 0 ? sheet.rows.size() - 1 : 0));
    auto last_col = static_cast<lxw_col_t>(std::max<size_t>(width, 1) - 1);
    check(worksheet_autofilter(ws, first, 0, last, last_col), path);
  }
}

}  // namespace

void write_workbook(const fs::path& path, const std::vector<SheetSpec>& sheets) {
  fs::path temp = temp_path_beside(path);
  lxw_workbook* wb = workbook_new(temp.c_str());
  if (wb == nullptr) throw failure("写入工作簿失败: " + path.string() + ": 内存不足");
  // Until workbook_close nothing touches the disk, so a refusal only frees.
  try {
    validate(wb, sheets);
    for (const SheetSpec& sheet : sheets) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.title.c_str());
      if (ws == nullptr) throw bad_input("无效的工作表名称: " + sheet.title);
      fill_sheet(ws, sheet, path);
    }
  } catch (...) {
    lxw_workbook_free(wb);
    throw;
  }
  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw failure("写入工作簿失败: " + path.string() + ": " + lxw_strerror(err));
  }
  commit_temp_file(temp, path);
}

}  // namespace qb::xlsx
