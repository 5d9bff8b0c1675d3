// Decoding of uploaded text and the tolerant delimited-text reader.

#include "warehouse/intake/table_reader.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/error.h"
#include "platform/text.h"

namespace qb::warehouse::intake {
namespace {

// How far a quoted field may run over line breaks before it is taken for a
// stray quote: real multi-line cells (addresses, notes) are short.
constexpr std::size_t MAX_QUOTED_LINE_BREAKS = 8;
// Lines the delimiter is sniffed on.
constexpr std::size_t SNIFF_LINES = 40;

using Converter = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

// `bytes` through the ICU converter `name`; undecodable sequences become
// U+FFFD and are counted in `bad`.
std::string convert(std::string_view bytes, const char* name, std::size_t& bad) {
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(name, &status), ucnv_close);
  if (U_FAILURE(status)) throw failure("无法解码文本文件");
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                      &status);
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  if (U_FAILURE(status)) throw bad_input(std::string(NOT_TEXT_MESSAGE));
  bad = 0;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decoded.length(); ++i) {
    char16_t c = decoded.charAt(i);
    if (c == 0xFFFD || c == 0x1A) {
      ++bad;
    } else {
      kept.append(c);
    }
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// A NUL, or control characters above a small share, mean the bytes were not
// text in the encoding they were read in.
bool text_like(std::string_view s) {
  std::size_t controls = 0;
  for (unsigned char c : s) {
    if (c == 0) return false;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || c == 0x7F) {
      ++controls;
    }
  }
  return controls <= 2 || controls * 100 <= s.size();
}

std::string checked(std::string text) {
  if (!text_like(text)) throw bad_input(std::string(NOT_TEXT_MESSAGE));
  return text;
}

bool is_blank_row(const std::vector<Json>& row) {
  return std::all_of(row.begin(), row.end(), [](const Json& c) {
    return c.is_null() || text::trim(c.get_ref<const std::string&>()).empty();
  });
}

// "0,1" or "4,7uF": digits, one comma, digits, then letters or nothing.
bool decimal_comma_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits || i >= s.size() || s[i] != ',') return false;
  ++i;
  std::size_t frac = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == frac) return false;
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= '0' && c <= '9') || c == ',' || c == '.') return false;
  }
  return true;
}

class Splitter {
 public:
  Splitter(std::string_view text, char sep) : t_(text), sep_(sep) {}

  DelimitedTable run(std::size_t max_rows = SIZE_MAX) {
    DelimitedTable out;
    out.delimiter = sep_;
    while (pos_ < t_.size() && out.rows.size() < max_rows) {
      std::size_t first_line = line_;
      std::vector<Json> row;
      bool repaired = false;
      for (;;) {
        std::string field;
        bool end_of_row = read_field(field, repaired);
        if (sep_ == ';' && decimal_comma_number(field))
          std::replace(field.begin(), field.end(), ',', '.');
        row.push_back(field.empty() ? Json(nullptr) : Json(std::move(field)));
        if (end_of_row) break;
      }
      if (repaired) out.repaired_lines.push_back(first_line);
      out.rows.push_back(std::move(row));
      out.lines.push_back(first_line);
    }
    return out;
  }

 private:
  bool at_line_end(std::size_t i) const { return i >= t_.size() || t_[i] == '\n' || t_[i] == '\r'; }

  // Consumes a line break at pos_ (\r\n, \n or \r); true when there was one.
  bool take_line_break() {
    if (pos_ >= t_.size()) return false;
    if (t_[pos_] == '\r') {
      ++pos_;
      if (pos_ < t_.size() && t_[pos_] == '\n') ++pos_;
    } else if (t_[pos_] == '\n') {
      ++pos_;
    } else {
      return false;
    }
    ++line_;
    return true;
  }

  // Reads one field at pos_; true when it ended its row.
  bool read_field(std::string& field, bool& repaired) {
    if (pos_ < t_.size() && t_[pos_] == '"') {
      std::size_t start = pos_, start_line = line_;
      if (read_quoted(field)) return finish_field();
      // Not a quoted field after all: read it again with its quote as written.
      pos_ = start;
      line_ = start_line;
      field.clear();
      repaired = true;
    }
    while (pos_ < t_.size() && t_[pos_] != sep_ && !at_line_end(pos_)) field += t_[pos_++];
    return finish_field();
  }

  // After a field: the delimiter continues the row, a line break or the end
  // closes it.
  bool finish_field() {
    if (pos_ < t_.size() && t_[pos_] == sep_) {
      ++pos_;
      return false;
    }
    take_line_break();
    return true;
  }

  // A quoted field from its opening quote; false when it does not close
  // properly within MAX_QUOTED_LINE_BREAKS line breaks.
  bool read_quoted(std::string& field) {
    std::size_t breaks = 0;
    ++pos_;
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == '"') {
        if (pos_ + 1 < t_.size() && t_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        std::size_t after = pos_ + 1;
        // Blanks between the closing quote and the delimiter are tolerated.
        while (after < t_.size() && (t_[after] == ' ' || t_[after] == '\t') && t_[after] != sep_) {
          ++after;
        }
        if (after >= t_.size() || t_[after] == sep_ || at_line_end(after)) {
          pos_ = after;
          return true;
        }
        field += '"';  // a quote in the text, not the end of the field
        ++pos_;
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (++breaks > MAX_QUOTED_LINE_BREAKS) return false;
        std::size_t before = pos_;
        take_line_break();
        field.append(t_.substr(before, pos_ - before));
        continue;
      }
      field += c;
      ++pos_;
    }
    return false;
  }

  std::string_view t_;
  char sep_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

void measure(DelimitedTable& table) {
  std::map<std::size_t, std::size_t> widths;
  table.nonblank_rows = 0;
  for (const auto& row : table.rows) {
    if (is_blank_row(row)) continue;
    ++table.nonblank_rows;
    // Trailing empty cells (a spreadsheet's ragged right edge) do not count.
    std::size_t w = row.size();
    while (w > 1 && row[w - 1].is_null()) --w;
    ++widths[w];
  }
  table.width = 0;
  table.rows_at_width = 0;
  for (const auto& [w, n] : widths) {
    if (n > table.rows_at_width || (n == table.rows_at_width && w > table.width)) {
      table.width = w;
      table.rows_at_width = n;
    }
  }
}

}  // namespace

std::string decode_text(std::string_view bytes) {
  std::size_t bad = 0;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const char* name = bytes[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE";
    std::string out = convert(bytes.substr(2), name, bad);
    if (bad > 0) throw bad_input(std::string(NOT_TEXT_MESSAGE));
    return checked(std::move(out));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (text::valid_utf8(bytes)) return checked(std::string(bytes));
  // Chinese Windows programs write GBK (a subset of GB 18030). A few bytes it
  // leaves undefined are dropped; many mean the bytes are no text at all.
  std::string out = convert(bytes, "GB18030", bad);
  if (bad > 2 && bad * 50 > text::length(out)) throw bad_input(std::string(NOT_TEXT_MESSAGE));
  return checked(std::move(out));
}

char sniff_delimiter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  char best = ',';
  std::size_t best_rows = 0, best_width = 0;
  for (char sep : {'\t', ';', ','}) {
    DelimitedTable t = Splitter(text, sep).run(SNIFF_LINES);
    measure(t);
    if (t.width < 2) continue;
    if (t.rows_at_width > best_rows || (t.rows_at_width == best_rows && t.width > best_width)) {
      best = sep;
      best_rows = t.rows_at_width;
      best_width = t.width;
    }
  }
  return best;
}

DelimitedTable read_delimited(std::string_view text, char delimiter) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  DelimitedTable t = Splitter(text, delimiter).run();
  measure(t);
  return t;
}

DelimitedTable read_delimited(std::string_view text) {
  return read_delimited(text, sniff_delimiter(text));
}

bool looks_tabular(const DelimitedTable& table) {
  return table.nonblank_rows >= 2 && table.width >= 2 &&
         table.rows_at_width * 2 >= table.nonblank_rows;
}

}  // namespace qb::warehouse::intake
