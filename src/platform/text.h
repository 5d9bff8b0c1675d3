#pragma once
// Unicode-aware text helpers: trimming treats every Unicode white-space
// character as white space; lower-casing follows Unicode full case mapping.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::text {

bool is_space(char32_t c);
std::string trim(std::string_view s);
std::string lower(std::string_view s);
// Number of Unicode code points (invalid bytes count one each).
size_t length(std::string_view s);
// First `n` code points of `s`.
std::string take(std::string_view s, size_t n);
// Unicode decimal digits (full-width ones too) as ASCII digits; everything
// else, invalid bytes included, kept as it is.
std::string ascii_digits(std::string_view s);
// The lines of `text`, cut at "\r\n", "\r", "\n", "\v", "\f", the file,
// group and record separators 0x1C-0x1E, U+0085, U+2028 and U+2029. A break
// at the very end starts no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// ASCII letters changed case, every other byte kept, so byte offsets stay put
// (for file suffixes, part numbers and other ASCII-only comparisons).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Text of a whole number: trimmed, an optional sign, then decimal digits of
// any script with single underscores between them ("1_000", "１２"). nullopt
// for anything else and for values beyond long long.
std::optional<long long> whole_number(std::string_view s);

}  // namespace qb::text
