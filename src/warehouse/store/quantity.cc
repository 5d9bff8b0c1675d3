/*
 * Reads quantities from JSON cells and decides what may be stored. Text goes through split, which
 * folds digits to ASCII and cuts the text into sign, digits, fraction and exponent; the lenient
 * readers turn those parts into a double, while check and read_whole judge the parts themselves
 * and so can tell "1e3" from "1000". JSON numbers skip the grammar and are tested by type.
 * Refusals are returned as a kind with its message, and nothing here throws on purpose or keeps
 * state, so the functions can be called in any order.
 */
#include "warehouse/store/quantity.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/jsonl.h"
#include "platform/text.h"

namespace qb::warehouse::quantity {
namespace {

// Zero-based: the quantity is the fourth cell of a row.
constexpr size_t QTY_COLUMN = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes digits with single underscores between them into `out`; the count
// of digits read.
size_t take_digits(const std::string& s, size_t& i, std::string& out) {
  size_t n = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
      // An underscore is skipped only between two digits: "1_000" gives 1000, but in "1__0" or
      // "1_" reading stops at the underscore, and split then refuses the leftover text.
      ++n;
    } else if (s[i] == '_' && n > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

// A text split by the grammar: sign, integer digits, fraction digits and the
// exponent as written (ASCII, underscores gone).
struct Parts {
  bool negative = false;
  std::string int_digits;
  std::string frac_digits;
  bool has_point = false;
  std::string exponent;  // "" when none; else sign and digits
};

// Each part is taken in order from the left, and the whole text must be used up. "-1_2.50e+3"
// gives negative, "12", "50" and "+3"; "10个" already fails in fold_digits.
std::optional<Parts> split(std::string_view raw) {
  std::optional<std::string> ascii = fold_digits(text::trim(raw));
  if (!ascii || ascii->empty()) return std::nullopt;
  const std::string& s = *ascii;
  Parts p;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') p.negative = s[i++] == '-';
  take_digits(s, i, p.int_digits);
  if (i < s.size() && s[i] == '.') {
    p.has_point = true;
    ++i;
    take_digits(s, i, p.frac_digits);
  }
  // Either side of the point may be missing, so "5." and ".5" both pass, but "." or a lone sign
  // does not.
  if (p.int_digits.empty() && p.frac_digits.empty()) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    std::string exp;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp += s[i++];
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are not numbers.
    if (take_digits(s, i, exp) == 0) return std::nullopt;
    p.exponent = exp;
  }
  if (i != s.size()) return std::nullopt;
  return p;
}

double to_double(const Parts& p) {
  // from_chars gets a rebuilt text without the sign, which is applied at the end; ".5" becomes
  // "0.5".
  std::string clean = p.int_digits.empty() ? "0" : p.int_digits;
  if (!p.frac_digits.empty()) clean += "." + p.frac_digits;
  if (!p.exponent.empty()) clean += "e" + p.exponent;
  double value = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the exponent's sign decides.
    value =
        !p.exponent.empty() && p.exponent[0] == '-' ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return p.negative ? -value : value;
}

long long clamp_trunc(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  // Casting a double outside the range of long long is undefined, so values from 9.2e18 up, just
  // under 2^63, go straight to the limit.
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

std::string format_positive(double value) {
  char buf[400];
  std::to_chars_result r;
  // Whole values print without a point, so 12.0 gives "12" and 1e3 gives "1000". The largest
  // double has 309 digits, which the buffer holds.
  if (value == std::trunc(value)) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
  } else if (value >= 1e-4) {
    // Plain notation where a person expects it; a fractional double is < 2^53.
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  } else {
    // Below 1e-4 plain notation would be mostly zeros: 0.00005 becomes "5e-05", which the grammar
    // reads back.
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  }
  return std::string(buf, r.ptr);
}

std::string from_double(double value) {
  if (!std::isfinite(value) || value <= 0) return "0";
  return format_positive(value);
}

bool all_zeros(const std::string& digits) {
  return digits.find_first_not_of('0') == std::string::npos;
}

// Whole digits (no sign) against LIMIT; nullopt when above.
std::optional<long long> within_limit(const std::string& digits) {
  // Leading zeros do not count toward the length, so "0000000000000005" is 5. LIMIT itself has 13
  // digits; anything longer is above it, and the length test keeps from_chars from overflowing.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (digits.size() - first > 13) return std::nullopt;
  long long v = 0;
  std::from_chars(digits.data() + first, digits.data() + digits.size(), v);
  if (v > LIMIT) return std::nullopt;
  return v;
}

// Builds a refusal with its message; value stays unset, which is how callers recognise it.
Checked refused(Problem kind) {
  Checked out;
  out.kind = kind;
  switch (kind) {
    case Problem::kExponent:
      out.problem = "不能用科学计数法书写";
      break;
    case Problem::kFraction:
      out.problem = "必须是整数";
      break;
    case Problem::kNegative:
      out.problem = "不能小于 0";
      break;
    case Problem::kTooLarge:
      out.problem = "超过上限 " + std::to_string(LIMIT);
      break;
    default:
      out.problem = "不是数字";
      break;
  }
  return out;
}

Checked accepted(long long v) {
  Checked out;
  out.value = v;
  return out;
}

bool is_blank(const Json& value) {
  return value.is_null() ||
         (value.is_string() && text::trim(value.get_ref<const std::string&>()).empty());
}

}  // namespace

// The result is pure ASCII, so split can walk it byte by byte. "１２" becomes "12", while a
// full-width sign or point makes the whole text fail.
std::optional<std::string> fold_digits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return std::nullopt;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<double> decimal_from_text(std::string_view text) {
  std::optional<Parts> p = split(text);
  if (!p) return std::nullopt;
  return to_double(*p);
}

std::optional<double> read_decimal(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return decimal_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

long long parse_qty(const Json& value) {
  // Signed integers are returned exactly rather than through a double, which would round above
  // 2^53. Unsigned ones take the double path, where clamp_trunc caps values too large for long
  // long.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  std::optional<double> d = read_decimal(value);
  return d ? clamp_trunc(*d) : 0;
}

long long of_row(const std::vector<Json>& row) {
  return row.size() > QTY_COLUMN ? parse_qty(row[QTY_COLUMN]) : 0;
}

// Works on the digits rather than a double, so long integers stay exact. Any point or exponent in
// text is refused, even "12.0", whereas the JSON number 12.0 gives 12.
std::optional<long long> read_whole(const Json& value) {
  // is_number_integer is also true for unsigned values, so they must be caught first and capped
  // before the cast.
  if (value.is_number_unsigned()) {
    return static_cast<long long>(std::min<unsigned long long>(
        value.get<unsigned long long>(), std::numeric_limits<long long>::max()));
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return clamp_trunc(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::optional<Parts> p = split(value.get_ref<const std::string&>());
  if (!p || p->has_point || !p->exponent.empty() || p->int_digits.empty()) return std::nullopt;
  long long out = 0;
  auto res =
      std::from_chars(p->int_digits.data(), p->int_digits.data() + p->int_digits.size(), out);
  // The digits are read without their sign, so the sign picks the end to saturate at.
  if (res.ec == std::errc::result_out_of_range) {
    return p->negative ? std::numeric_limits<long long>::min()
                       : std::numeric_limits<long long>::max();
  }
  return p->negative ? -out : out;
}

// Every numeric type passes through from_double, so negatives, zero and non-finite values all end
// as "0", the mark for a row to leave out.
std::string sanitize_qty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return from_double(static_cast<double>(value.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return from_double(static_cast<double>(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return from_double(value.get<double>());
    case Json::value_t::string: {
      std::optional<double> d = decimal_from_text(value.get_ref<const std::string&>());
      return d ? from_double(*d) : "0";
    }
    default:  // null, booleans (true's text is no number), objects, arrays
      return "0";
  }
}

long long add(long long a, long long b) {
  long long sum = 0;
  // Overflow needs both of one sign, so `a` tells which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? -SUM_LIMIT : SUM_LIMIT;
  // A sum that fits long long can still lie past SUM_LIMIT, so it is held there as well.
  return std::clamp(sum, -SUM_LIMIT, SUM_LIMIT);
}

long long sub(long long a, long long b) {
  // The lowest long long has no positive counterpart, so negating it would overflow; SUM_LIMIT
  // takes its place.
  return add(a, b == std::numeric_limits<long long>::min() ? SUM_LIMIT : -b);
}

Checked check(const Json& value) {
  // Blank must be settled first: split also rejects blank text, and it would come back as not a
  // number instead of empty.
  if (is_blank(value)) {
    Checked out;
    out.empty = true;
    return out;
  }
  if (value.is_number_unsigned()) {
    unsigned long long v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(LIMIT)) return refused(Problem::kTooLarge);
    return accepted(static_cast<long long>(v));
  }
  if (value.is_number_integer()) {
    long long v = value.get<long long>();
    if (v < 0) return refused(Problem::kNegative);
    if (v > LIMIT) return refused(Problem::kTooLarge);
    return accepted(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // NaN compares false with everything, so it would slip past the range tests and be reported as
    // a fraction.
    if (std::isnan(d)) return refused(Problem::kNotNumber);
    // The order of tests picks the reason: the number -0.5 is negative, not a fraction, and
    // infinity is too large.
    if (d < 0) return refused(Problem::kNegative);
    if (d > static_cast<double>(LIMIT)) return refused(Problem::kTooLarge);
    if (d != std::trunc(d)) return refused(Problem::kFraction);
    return accepted(static_cast<long long>(d));
  }
  if (!value.is_string()) return refused(Problem::kNotNumber);
  std::optional<Parts> p = split(value.get_ref<const std::string&>());
  if (!p) return refused(Problem::kNotNumber);
  if (!p->exponent.empty()) return refused(Problem::kExponent);
  // For text the fraction is judged before the sign, so "-0.5" counts as a fraction here;
  // check_stored relies on the number itself to sort that out. "12.00" passes as 12.
  if (!all_zeros(p->frac_digits)) return refused(Problem::kFraction);
  // A minus sign before zeros only is harmless: "-0" is accepted as 0.
  if (p->negative && !all_zeros(p->int_digits)) return refused(Problem::kNegative);
  std::optional<long long> v = within_limit(p->int_digits);
  if (!v) return refused(Problem::kTooLarge);
  return accepted(*v);
}

CheckedStored check_stored(const Json& value) {
  CheckedStored out;
  Checked whole = check(value);
  if (whole.empty) {
    out.empty = true;
    return out;
  }
  if (whole.value) {
    if (*whole.value == 0)
      out.problem = "必须大于 0";
    else
      out.text = std::to_string(*whole.value);
    return out;
  }
  // Only the fraction refusal is reconsidered; "1e3" or "abc" keeps the reason check gave.
  if (whole.kind != Problem::kFraction) {
    out.problem = whole.problem;
    return out;
  }
  // A fraction: kept as stored when positive and within the limit.
  std::optional<double> d = read_decimal(value);
  // "2.5" is kept as "2.5"; "-2.5" ends as negative, and "1000000000000.5" as too large, because
  // check saw only the fraction.
  if (d && *d > 0 && *d <= static_cast<double>(LIMIT)) {
    out.text = sanitize_qty(value);
  } else {
    out.problem = refused(d && *d > 0 ? Problem::kTooLarge : Problem::kNegative).problem;
  }
  return out;
}

std::string refusal(std::string_view where, const Json& value, std::string_view problem) {
  // Numbers in their shortest round-trip form ("1e+23", not the 17 digits a
  // JSON dump may give).
  std::string shown = value.is_string() || value.is_number() ? jsonl::text_of(value) : dump_json(value);
  return std::string(where) + "的数量「" + text::take(shown, 40) + "」" + std::string(problem);
}

}  // namespace qb::warehouse::quantity
