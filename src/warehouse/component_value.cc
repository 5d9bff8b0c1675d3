#include "warehouse/component_value.h"

#include <algorithm>
#include <array>

#include "platform/regex.h"
#include "platform/text.h"

namespace qb::warehouse {
namespace {

// Powers of ten from a written unit to the fine unit.
constexpr int FEMTO_PER_PICO = 3;
constexpr int MILLI_PER_UNIT = 3;
constexpr int PICO_PER_NANO = 3;

// Sizes that name a chip package (inch and metric codes), not a value.
constexpr std::array<std::string_view, 17> PACKAGE_SIZES = {
    "01005", "0201", "0402", "0603", "0805", "1008", "1206", "1210", "1812",
    "2010",  "2512", "1005", "1608", "2012", "3216", "3225", "6332"};

// Each pattern tries the letter-for-point form first at a position, so "4K7"
// is read whole before the plain form could stop at "4K".
const re::Regex& cap_pattern() {
  static const re::Regex r(
      R"((?<![A-Za-z0-9.])(\d+)([unp])(\d+)F?(?![A-Za-z0-9])|(\d+(?:\.\d+)?)\s*([unpm])?F)",
      re::kIgnoreCase);
  return r;
}

const re::Regex& res_pattern() {
  static const re::Regex r(R"((\d+)([RKM])(\d+)|(\d+(?:\.\d+)?)\s*([mk])?\s*(Ω|ohm|R)?)",
                           re::kIgnoreCase);
  return r;
}

const re::Regex& ind_pattern() {
  static const re::Regex r(
      R"((?<![A-Za-z0-9.])(\d+)([un])(\d+)H?(?![A-Za-z0-9])|(\d+(?:\.\d+)?)\s*([mun])?H)",
      re::kIgnoreCase);
  return r;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Fine units per written unit, as a power of ten. Capacitance and inductance
// letters count in either case; resistance keeps M (mega) apart from m (milli).
int exponent_of(ValueKind kind, std::string_view letter) {
  char c = letter.empty() ? '\0' : letter[0];
  switch (kind) {
    case ValueKind::kCapacitance:
      switch (lower_ascii(c)) {
        case 'u':
          return 9;
        case 'n':
          return 6;
        case 'm':
          return 12;
        default:
          return FEMTO_PER_PICO;  // p, or a bare F
      }
    case ValueKind::kResistance:
      switch (c) {
        case 'k':
        case 'K':
          return 6;
        case 'M':
          return 9;
        case 'm':
          return 0;
        default:
          return MILLI_PER_UNIT;  // R, Ω, ohm or nothing
      }
    case ValueKind::kInductance:
      switch (lower_ascii(c)) {
        case 'm':
          return 9;
        case 'u':
          return 6;
        default:
          return PICO_PER_NANO;  // n, or a bare H
      }
  }
  return 0;
}

// whole.frac times 10^exponent as a whole number, rounded half to even, by
// exact decimal arithmetic; nullopt beyond 18 digits.
std::optional<long long> scaled(std::string whole, std::string frac, int exponent) {
  std::string digits = whole + frac;
  int shift = exponent - static_cast<int>(frac.size());
  std::string kept = digits;
  bool round_up = false;
  if (shift >= 0) {
    kept.append(static_cast<size_t>(shift), '0');
  } else {
    size_t drop = std::min(static_cast<size_t>(-shift), digits.size());
    kept = digits.substr(0, digits.size() - drop);
    std::string dropped = digits.substr(digits.size() - drop);
    if (!dropped.empty()) {
      bool more = dropped.find_first_not_of('0', 1) != std::string::npos;
      if (dropped[0] > '5' || (dropped[0] == '5' && more)) {
        round_up = true;
      } else if (dropped[0] == '5') {
        round_up = !kept.empty() && (kept.back() - '0') % 2 == 1;
      }
    }
  }
  size_t nz = kept.find_first_not_of('0');
  kept = nz == std::string::npos ? "" : kept.substr(nz);
  if (kept.size() > 18) return std::nullopt;
  long long n = kept.empty() ? 0 : std::stoll(kept);
  return round_up ? n + 1 : n;
}

std::optional<ComponentValue> value_of(ValueKind kind, const re::Match& m) {
  std::optional<long long> amount;
  if (m.matched(1)) {  // letter in place of the point
    std::string letter = m.group(2);
    amount = scaled(text::ascii_digits(m.group(1)), text::ascii_digits(m.group(3)),
                    exponent_of(kind, letter == "R" || letter == "r" ? "" : letter));
  } else {
    std::string number = text::ascii_digits(m.group(4));
    size_t dot = number.find('.');
    std::string whole = number.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    amount = scaled(whole, frac, exponent_of(kind, m.group(5)));
  }
  if (!amount) return std::nullopt;
  return ComponentValue{kind, *amount};
}

bool is_bare_package_size(const re::Match& m) {
  if (m.matched(1) || m.matched(5) || m.matched(6)) return false;
  std::string number = text::ascii_digits(m.group(4));
  return std::find(PACKAGE_SIZES.begin(), PACKAGE_SIZES.end(), number) != PACKAGE_SIZES.end();
}

std::string without_micro_signs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // U+00B5 (C2 B5) and U+03BC (CE BC)
    if (i + 1 < text.size() && ((text[i] == '\xC2' && text[i + 1] == '\xB5') ||
                                (text[i] == '\xCE' && text[i + 1] == '\xBC'))) {
      out += 'u';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<ValueKind> value_kind_of(std::string_view cat_key) {
  if (cat_key == "capacitor") return ValueKind::kCapacitance;
  if (cat_key == "resistor") return ValueKind::kResistance;
  if (cat_key == "inductor") return ValueKind::kInductance;
  return std::nullopt;
}

std::optional<ComponentValue> read_value(ValueKind kind, std::string_view text) {
  if (kind == ValueKind::kResistance) {
    const re::Regex& pattern = res_pattern();
    std::optional<re::Match> m = pattern.search(text);
    if (!m) return std::nullopt;
    // Everything after the number is optional, so the pattern fits at the
    // first number; a package size there gives way to a value after it.
    while (is_bare_package_size(*m)) {
      std::optional<re::Match> next = pattern.search(text, m->end());
      if (!next) break;
      m = std::move(next);
    }
    return value_of(kind, *m);
  }
  std::string plain = without_micro_signs(text);
  const re::Regex& pattern = kind == ValueKind::kCapacitance ? cap_pattern() : ind_pattern();
  std::optional<re::Match> m = pattern.search(plain);
  if (!m) return std::nullopt;
  return value_of(kind, *m);
}

std::optional<ComponentValue> norm_value(std::string_view cat_key, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<ValueKind> kind = value_kind_of(cat_key);
  if (!kind) return std::nullopt;
  return read_value(*kind, text);
}

std::string alnum_key(std::string_view text) {
  std::string lowered = text::lower(text);
  std::string out;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool pkg_keys_match(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return a.size() >= 3 && b.size() >= 3 &&
         (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos);
}

bool pkg_match(std::string_view a, std::string_view b) {
  return pkg_keys_match(norm_pkg(a), norm_pkg(b));
}

}  // namespace qb::warehouse
