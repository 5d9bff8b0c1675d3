#pragma once
// Stock quantities: the one grammar every reader and writer of a quantity
// uses. Two readings of one text grammar (optional sign, decimal digits in any
// Unicode script with single underscores between digits, optional ASCII
// fraction and exponent, surrounding white space trimmed):
// - cells already stored are read leniently, since workbooks written by older
//   versions or by hand may hold "2.5" or "1e3" (parse_qty, sanitize_qty);
// - a quantity about to be written must be a whole number from 0 to LIMIT,
//   written without exponent (check); beyond that the writer refuses with
//   the reason check gives, naming the row.
// Sums of quantities saturate at SUM_LIMIT, a number the page still shows
// digit for digit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::warehouse::quantity {

// The largest quantity a row may be given.
inline constexpr long long LIMIT = 1'000'000'000'000LL;
// Totals and sums stop here (2^53 - 1: exact as a JavaScript number).
inline constexpr long long SUM_LIMIT = 9'007'199'254'740'991LL;

// Unicode decimal digits mapped to ASCII, ASCII kept; nullopt when any other
// non-ASCII character (or invalid UTF-8) occurs.
std::optional<std::string> fold_digits(std::string_view text);

// Text read by the grammar as a double: nullopt for anything else ("abc", "",
// "10个", "1,000", "inf"). Out of range gives ±inf (huge) or 0 (tiny).
std::optional<double> decimal_from_text(std::string_view text);

// A JSON number as is, text by decimal_from_text; nullopt for other values.
std::optional<double> read_decimal(const Json& value);

// A stored cell's quantity: read_decimal cut toward zero; 0 when it is not a
// finite number. 7.9 -> 7, -2.5 -> -2, "1e3" -> 1000, "abc" -> 0.
long long parse_qty(const Json& value);

// The quantity of an item row (its cell at the quantity column; 0 without one).
long long of_row(const std::vector<Json>& row);

// A whole number: a JSON number cut toward zero, or text holding an integer
// (trimmed, optional sign, decimal digits of any script). nullopt otherwise
// ("2.5" text, null, non-finite numbers). Saturates at the limits of long long.
std::optional<long long> read_whole(const Json& value);

// The text a stored quantity cell is written as, or "0" meaning invalid (the
// store leaves such rows out): a positive finite number read leniently; a
// whole value gives its integer text ("12.0" -> "12"), another the shortest
// text that reads back as the same double ("2.5"). Null, "", 0, booleans,
// units ("10个"), separators ("1,000"), inf and nan give "0".
std::string sanitize_qty(const Json& value);

// a + b and a - b, held at ±SUM_LIMIT.
long long add(long long a, long long b);
long long sub(long long a, long long b);

enum class Problem { kNone, kNotNumber, kExponent, kFraction, kNegative, kTooLarge };

// The outcome of the rule for a quantity to be written.
struct Checked {
  std::optional<long long> value;  // set when the rule holds
  bool empty = false;              // null or blank text: the caller's default applies
  Problem kind = Problem::kNone;
  std::string problem;  // why not, in Chinese ("" when value or empty)
};

// The rule for a quantity to be written: a whole number from 0 to LIMIT.
// Accepts JSON integers, whole JSON floats (12.0), and text by the grammar
// whose fraction is all zeros ("12", "１２", "1_000", "12.0"). Refuses an
// exponent ("1e3"), a fraction ("2.5"), a sign below zero, more than LIMIT,
// and anything that is not a number.
Checked check(const Json& value);

// The rule for a cell of a workbook that is copied in (a data package): a
// stored cell may hold a fraction written by an older version, so a positive
// decimal up to LIMIT passes as its sanitize_qty text; every other refusal of
// check applies, and 0 counts as not positive. Empty stays empty.
struct CheckedStored {
  std::string text;  // the stored form, "" when empty or refused
  bool empty = false;
  std::string problem;
};
CheckedStored check_stored(const Json& value);

// The text of a refusal: "{where}的数量「{shown}」{problem}".
std::string refusal(std::string_view where, const Json& value, std::string_view problem);

}  // namespace qb::warehouse::quantity
