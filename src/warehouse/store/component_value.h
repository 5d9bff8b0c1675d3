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
#include <vector>

namespace qb::warehouse {

enum class ValueKind { kCapacitance, kResistance, kInductance, kFrequency };

struct ComponentValue {
  ValueKind kind;
  long long amount;  // fF, mΩ, pH or Hz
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

// The values one typed word names: a number with a unit or multiplier as
// people write them ("10kΩ", "4k7", "0R1", "1M", "0.1uF", "100nF", "10uH",
// "2u2"), read by read_value. A word names no value unless it starts with a
// digit and everything in it besides digits and points is such a unit: a
// bare number ("0603", "100") is as often a package or a count, and "16V" or
// "1%" are other parameters. A word can name two kinds ("2u2", "4n7": a
// capacitor or an inductor); then both values are answered, capacitance
// first, then resistance, then inductance.
std::vector<ComponentValue> values_named_by(std::string_view word);

// The value of a part already known to be of `kind` (from its designator or
// its category), as schematic tools and stock rows write it. Stricter than
// read_value about where a value stands, looser about its unit:
//   - a value is a token of its own: digits inside a part number never count
//     ("LTST-S220", "XC2C64A", "GRM188R71H104KA93D" hold no value), nor a
//     tolerance ("1%"), a size ("8*12") or a bare package size ("0603");
//   - the unit may be left out after its letter: "100n", "47p", "22u" on a
//     capacitor, "22u" on an inductor, "8M" and "32.768k" on a crystal;
//   - letter-for-point forms: "4u7", "2n2", "8p2", "4K7", "0R1", and "4R7"
//     on an inductor (4.7 µH, as inductor makers write it);
//   - a bare number is ohms on a resistor ("100", "4.7") and picofarads on a
//     capacitor ("22", "100", "4700"), except that three digits ending in 1
//     to 6 are the capacitor code printed on parts ("104" = 100 nF,
//     "472" = 4.7 nF). Inductors and crystals need their letter.
// Forms with the full unit are taken before forms without it, wherever they
// stand ("0603 100nF 50V" and "50V 100n" both give 100 nF). Frequencies are in
// hertz (k, M, G; "MHz" in any case).
std::optional<ComponentValue> read_part_value(ValueKind kind, std::string_view text);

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
// least 3 characters and one contains the other where no digits run on past
// it (C0603 / 0603; but SOT-23 / SOT-23-5 are different packages).
bool pkg_match(std::string_view a, std::string_view b);
// The same on keys already made by norm_pkg.
bool pkg_keys_match(std::string_view a, std::string_view b);

}  // namespace qb::warehouse
