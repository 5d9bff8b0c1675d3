#pragma once
// Reading the value of a passive component (capacitance, resistance,
// inductance) and comparing packages, as BOM lines and stock rows write them.
// One reader for every module that needs a component's value.
//
// Values are kept as whole numbers of a fine unit (femtofarads, milliohms,
// picohenries), so 0.1 Ω and 0 Ω or 4.7 pF and 5 pF stay apart while equal
// values in other units compare equal (100nF = 0.1uF, 10K = 10k).
//
// Pure functions; safe from any number of threads.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qb::warehouse {

enum class ValueKind { kCapacitance, kResistance, kInductance };

struct ComponentValue {
  ValueKind kind;
  long long amount;  // fF, mΩ or pH
  auto operator<=>(const ComponentValue&) const = default;
};

// The category keys whose items have a value.
inline constexpr std::string_view VALUE_CATS[] = {"capacitor", "resistor", "inductor"};

// The value kind of a category key; nullopt outside VALUE_CATS.
std::optional<ValueKind> value_kind_of(std::string_view cat_key);

// The first value of `kind` in `text`, or nullopt when there is none (or it is
// too large to hold). Letters match in either case; the micro signs µ and μ
// count as u.
//   Capacitance: a number, optional blanks, an optional u/n/p/m, then F
//     ("100nF", "0.1µF"; a bare F counts as pF), or the letter in place of the
//     decimal point ("4n7" = 4.7 nF, "2u2" = 2.2 µF).
//   Resistance: the first number with an optional k/K (kilo), M (mega) or m
//     (milli) and an optional Ω/ohm/R after it ("10K", "4.7k", "50mΩ"), or the
//     letter R/K/M/m in place of the decimal point ("4K7" = 4.7 kΩ, "0R1" =
//     0.1 Ω, "1M2" = 1.2 MΩ). A bare package size (0402, 0603, 0805, 1206,
//     1210, 2512 and the like) is passed over when another number follows:
//     "0603 10K" is 10 kΩ.
//   Inductance: a number, optional blanks, an optional m/u/n, then H ("10uH";
//     a bare H counts as nH), or "2u2" / "4n7" as for capacitance.
// Amounts are rounded to the nearest whole fine unit, halves to even.
std::optional<ComponentValue> read_value(ValueKind kind, std::string_view text);

// read_value with the kind of `cat_key`; nullopt for empty text or a key
// outside VALUE_CATS.
std::optional<ComponentValue> norm_value(std::string_view cat_key, std::string_view text);

// `text` lower-cased with every character other than a-z and 0-9 removed
// ("SMD-3X3" -> "smd3x3", "0603贴片" -> "0603"). Used for packages and for
// model names alike.
std::string alnum_key(std::string_view text);

// The package as compared: alnum_key.
inline std::string norm_pkg(std::string_view text) { return alnum_key(text); }

// Two packages match when their keys are equal and not empty, or both have at
// least 3 characters and one contains the other (C0603 / 0603, SOT-23 /
// SOT-23-5).
bool pkg_match(std::string_view a, std::string_view b);
// The same on keys already made by norm_pkg.
bool pkg_keys_match(std::string_view a, std::string_view b);

}  // namespace qb::warehouse
