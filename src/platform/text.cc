/*
 * Trims, measures, cuts, converts and parses UTF-8 text held in byte strings. The code point
 * helpers walk the bytes with ICU's U8_NEXT, which moves the index past what it read and sets a
 * negative code point for ill-formed input, so each loop advances and can tell bad bytes apart.
 * The functions share no state; whole_number builds on trim, and lower hands pure ASCII to
 * ascii_lower.
 */
#include "platform/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace qb::text {

bool is_space(char32_t c) {
  // u_isspace misses the file, group, record and unit separators
  // (U+001C..U+001F) and NEXT LINE (U+0085), which end words in pasted text.
  return u_isspace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F) || c == 0x85;
}

// Moves start and end inwards one code point at a time, committing a step only once the character
// proved to be white space; an ill-formed byte stops the scan and is kept. For U+3000 (three
// bytes), "ab" and a space, start becomes 3 and end 5, giving "ab". Text of white space alone
// gives an empty string.
std::string trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string lower(std::string_view s) {
  // Most of an inventory's text is ASCII, where the full case mapping is just
  // A-Z to a-z; ICU's round trip through UTF-16 is kept for the rest.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(s);
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language, such as the Turkish rule
  // for I. The byte length may change: U+0130 takes two bytes, its lower case three.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

size_t length(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  size_t n = 0;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    ++n;
  }
  return n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Stops only between code points, so no character is cut in half; an `n` beyond the end returns
// all of `s`.
std::string take(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  for (size_t k = 0; k < n && i < len; ++k) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
  }
  return std::string(s.substr(0, static_cast<size_t>(i)));
}

std::string ascii_digits(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    // Remembers where this character began, so that anything but a digit can be copied byte for
    // byte. Full-width digits shrink from three bytes to one, so offsets into `s` do not fit the
    // result.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    int32_t d = c >= 0 ? u_charDigitValue(c) : -1;
    if (c >= 0 && d >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + d);
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// The returned views point into `text`, whose buffer must outlive them. For "a\r\nb\n" the cuts
// give "a" and "b"; start then equals the size, so no empty line follows. Two breaks in a row do
// give an empty line between them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  // Ends the current line at `end` and resumes at `next`, moving start and i together so that the
  // bytes of the break belong to no line.
  auto cut = [&](size_t end, size_t next) {
    lines.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
      cut(i, i + 1);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, i + 2);
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      cut(i, i + 3);
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::optional<long long> whole_number(std::string_view raw) {
  std::string s = trim(raw);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  bool negative = false;
  if (i < len && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  long long value = 0;
  bool any = false;
  bool after_underscore = false;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // An underscore needs a digit on both sides: "_1" and "1__0" fail here, "1_" at the check
    // after the loop.
    if (c == '_') {
      if (!any || after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    int32_t d = c >= 0 && u_isdigit(c) ? u_charDigitValue(c) : -1;
    if (d < 0 || d > 9) return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 so
    // far, a next digit 7 gives exactly the maximum and passes, while 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (value > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
    any = true;
    after_underscore = false;
  }
  if (!any || after_underscore) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace qb::text
