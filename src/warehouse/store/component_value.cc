#include "warehouse/store/component_value.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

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
    case ValueKind::kFrequency:
      switch (lower_ascii(c)) {
        case 'k':
          return 3;
        case 'm':  // nobody means millihertz on a crystal
          return 6;
        case 'g':
          return 9;
        default:
          return 0;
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

// Where a value of a known kind may stand, best form first.
enum class Form { kUnit, kLetterForPoint, kLetter, kBare };
struct PartPattern {
  Form form;
  re::Regex regex;
};

// A value starts where no letter, digit or point is right before it, and
// ends where no letter or digit follows: digits inside part numbers are not
// values.
#define QB_VALUE_START R"((?<![A-Za-z0-9.]))"
#define QB_VALUE_END R"((?![A-Za-z0-9]))"
// A bare number also stands apart from tolerances, sizes and fractions.
#define QB_BARE R"((?<![A-Za-z0-9.±*×/\-])(\d+(?:\.\d+)?)(?![A-Za-z0-9.%*×/]))"

std::vector<PartPattern> part_patterns(ValueKind kind) {
  std::vector<PartPattern> p;
  auto add = [&](Form form, const std::string& pattern) {
    p.push_back(PartPattern{form, re::Regex(pattern, re::kIgnoreCase)});
  };
  switch (kind) {
    case ValueKind::kCapacitance:
      add(Form::kUnit, QB_VALUE_START R"((\d+(?:\.\d+)?)\s*([munp])?F)" QB_VALUE_END);
      add(Form::kLetterForPoint, QB_VALUE_START R"((\d+)([unp])(\d+)F?)" QB_VALUE_END);
      add(Form::kLetter, QB_VALUE_START R"((\d+(?:\.\d+)?)([unp]))" QB_VALUE_END);
      add(Form::kBare, QB_BARE);
      break;
    case ValueKind::kResistance:
      add(Form::kLetterForPoint, QB_VALUE_START R"((\d+)([RKM])(\d+)(?:Ω|ohms?)?)" QB_VALUE_END);
      add(Form::kUnit, QB_VALUE_START R"((\d+(?:\.\d+)?)\s*([mkM])?\s*(?:Ω|ohms?|R))" QB_VALUE_END);
      add(Form::kLetter, QB_VALUE_START R"((\d+(?:\.\d+)?)([mkM]))" QB_VALUE_END);
      add(Form::kBare, QB_BARE);
      break;
    case ValueKind::kInductance:
      add(Form::kUnit, QB_VALUE_START R"((\d+(?:\.\d+)?)\s*([mun])?H)" QB_VALUE_END);
      add(Form::kLetterForPoint, QB_VALUE_START R"((\d+)([unR])(\d+)H?)" QB_VALUE_END);
      add(Form::kLetter, QB_VALUE_START R"((\d+(?:\.\d+)?)([un]))" QB_VALUE_END);
      break;
    case ValueKind::kFrequency:
      add(Form::kUnit, QB_VALUE_START R"((\d+(?:\.\d+)?)\s*([kmg])?Hz)" QB_VALUE_END);
      add(Form::kLetter, QB_VALUE_START R"((\d+(?:\.\d+)?)([kmg]))" QB_VALUE_END);
      break;
  }
  return p;
}
#undef QB_VALUE_START
#undef QB_VALUE_END
#undef QB_BARE

const std::vector<PartPattern>& part_patterns_of(ValueKind kind) {
  static const std::array<std::vector<PartPattern>, 4> all = {
      part_patterns(ValueKind::kCapacitance), part_patterns(ValueKind::kResistance),
      part_patterns(ValueKind::kInductance), part_patterns(ValueKind::kFrequency)};
  return all[static_cast<size_t>(kind)];
}

bool is_package_size(std::string_view digits) {
  return std::find(PACKAGE_SIZES.begin(), PACKAGE_SIZES.end(), digits) != PACKAGE_SIZES.end();
}

// The capacitor code: two digits and a power of ten, in picofarads.
std::optional<ComponentValue> capacitor_code(const std::string& digits) {
  if (digits.size() != 3 || digits[0] == '0' || digits[2] < '1' || digits[2] > '6') {
    return std::nullopt;
  }
  std::optional<long long> amount =
      scaled(digits.substr(0, 2), "", FEMTO_PER_PICO + (digits[2] - '0'));
  if (!amount) return std::nullopt;
  return ComponentValue{ValueKind::kCapacitance, *amount};
}

std::optional<ComponentValue> part_value_of(ValueKind kind, Form form, const re::Match& m) {
  auto split = [](const std::string& number) {
    size_t dot = number.find('.');
    return std::pair<std::string, std::string>{
        number.substr(0, dot), dot == std::string::npos ? "" : number.substr(dot + 1)};
  };
  std::optional<long long> amount;
  switch (form) {
    case Form::kLetterForPoint: {
      std::string letter = m.group(2);
      // R stands for the point alone, except on inductors, where makers
      // write microhenries so ("4R7" = 4.7 µH).
      std::string_view unit = letter;
      if (letter == "R" || letter == "r") unit = kind == ValueKind::kInductance ? "u" : "";
      amount = scaled(text::ascii_digits(m.group(1)), text::ascii_digits(m.group(3)),
                      exponent_of(kind, unit));
      break;
    }
    case Form::kUnit:
    case Form::kLetter: {
      auto [whole, frac] = split(text::ascii_digits(m.group(1)));
      amount = scaled(whole, frac, exponent_of(kind, m.group(2)));
      break;
    }
    case Form::kBare: {
      std::string number = text::ascii_digits(m.group(1));
      auto [whole, frac] = split(number);
      if (kind == ValueKind::kCapacitance) {
        // "0.1" alone was microfarads on older drawings and picofarads on
        // others: no value rather than a guess.
        if (!frac.empty()) return std::nullopt;
        if (auto code = capacitor_code(number)) return code;
      }
      amount = scaled(whole, frac, exponent_of(kind, ""));
      break;
    }
  }
  if (!amount) return std::nullopt;
  return ComponentValue{kind, *amount};
}

}  // namespace

std::optional<ComponentValue> read_part_value(ValueKind kind, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string plain = without_micro_signs(text);
  for (const PartPattern& p : part_patterns_of(kind)) {
    for (size_t pos = 0; pos <= plain.size();) {
      std::optional<re::Match> m = p.regex.search(plain, pos);
      if (!m) break;
      pos = std::max(m->end(), m->start() + 1);
      if (p.form == Form::kBare && is_package_size(text::ascii_digits(m->group(1)))) continue;
      return part_value_of(kind, p.form, *m);
    }
  }
  return std::nullopt;
}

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

namespace {

// What a value word holds besides its digits and points, per kind, lower-cased
// (the micro sign already read as u). Resistance keeps its own case for the
// reader: "1M" is mega, "1m" milli.
constexpr std::string_view CAP_UNITS[] = {"f", "uf", "nf", "pf", "mf", "u", "n", "p"};
constexpr std::string_view RES_UNITS[] = {"k",   "m",   "r",    "Ω",     "kΩ",
                                          "mΩ",  "ohm", "kohm", "mohm",  "欧",
                                          "k欧", "m欧", "欧姆", "k欧姆", "m欧姆"};
constexpr std::string_view IND_UNITS[] = {"h", "uh", "nh", "mh", "u", "n"};

template <size_t N>
bool one_of(const std::string_view (&units)[N], std::string_view unit) {
  return std::find(std::begin(units), std::end(units), unit) != std::end(units);
}

}  // namespace

std::vector<ComponentValue> values_named_by(std::string_view word) {
  std::string plain = without_micro_signs(text::trim(word));
  std::vector<ComponentValue> out;
  if (plain.empty() || plain[0] < '0' || plain[0] > '9') return out;
  std::string unit;
  for (char c : plain) {
    if ((c < '0' || c > '9') && c != '.') unit += lower_ascii(c);
  }
  if (unit.empty()) return out;
  auto add = [&](ValueKind kind) {
    if (auto v = read_value(kind, plain)) out.push_back(*v);
  };
  if (one_of(CAP_UNITS, unit)) add(ValueKind::kCapacitance);
  if (one_of(RES_UNITS, unit)) add(ValueKind::kResistance);
  if (one_of(IND_UNITS, unit)) add(ValueKind::kInductance);
  return out;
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
  if (a.size() < 3 || b.size() < 3) return false;
  if (a.size() > b.size()) std::swap(a, b);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t pos = b.find(a); pos != std::string_view::npos; pos = b.find(a, pos + 1)) {
    // A number that runs on is another package: "sot23" is not "sot235".
    size_t end = pos + a.size();
    if (digit(a.back()) && end < b.size() && digit(b[end])) continue;
    if (digit(a.front()) && pos > 0 && digit(b[pos - 1])) continue;
    return true;
  }
  return false;
}

bool pkg_match(std::string_view a, std::string_view b) {
  return pkg_keys_match(norm_pkg(a), norm_pkg(b));
}

}  // namespace qb::warehouse
