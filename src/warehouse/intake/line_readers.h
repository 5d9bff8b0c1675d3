#pragma once
// Readers for the pieces of one intake line, shared by the rule parser, the
// spreadsheet intake and the label heuristics of the photo intake: OCR
// repair, quantity, designator count, engineering value, package, part
// number, maker and the category a part number's shape gives.
//
// Each reader returns what it found with the byte span it covers in the text
// it was given, so that a caller can take the piece out before reading the
// next one. Pure functions over UTF-8 text; the tables are immutable, so any
// number of threads may call them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::warehouse::intake {

// Byte offsets [begin, end) into the text a reader was given.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The line with compatibility forms folded (NFKC): full-width letters, digits
// and punctuation ("０６０３", "ＱＴＹ：", "（") read as their ASCII forms, the
// ideographic space as a space, the ohm sign as Ω. Circled numbers (① to ⑳)
// stay, since they number list entries rather than being digits of the line.
std::string fold_compatible(std::string_view line);

// Undoes the usual OCR confusions (O/o read for 0, l/I for 1, S for 5, B for
// 8) inside tokens that are otherwise numbers, quantities or packages
// ("2OOO", "1OnF", "O6O3", "SOP-l6", "S0IC-8" for SOIC-8) and between digits
// of a part number whose repaired form has a known shape ("STM32F1O3C8T6",
// see category_by_shape), reads "PC5" after a number as PCS, and closes the
// spaces inside labels ("型 号:" becomes "型号:"). Words and part numbers of
// unknown shape are never changed. Only for text that came from OCR: typed
// text keeps its letters ("Molex", "Fiducial1x3").
std::string repair_ocr(std::string_view line);

// A quantity as a whole number in ASCII digits ("4000"), and its span.
struct QuantityReading {
  std::string qty;
  TextSpan span;
};

// A quantity written with its unit or label anywhere in `line`: a number
// followed by 个, 只, 片, 颗, 盘 (a reel count, kept as written), 包, pcs, PCS
// or ea; "x10", "×10"; or a label before it: "Qty 10", "QTY:5000",
// "Quantity: 25", "数量:2000", "订购数量 4000", "(Q)3000". A bare number is
// never a quantity here (the rule parser reads the leading one itself).
// Thousands separators ("3,000") are dropped. nullopt when there is none.
std::optional<QuantityReading> find_quantity(std::string_view line);

// The number of references in a designator list: "C1,C2,C5" and "C1, C2, C5"
// are 3, "R1-R4" is 4, "R12-R15" is 4, "U1" is 1. 0 when `field` is not a
// designator list (all references share their letters, as BOMs write them).
int designator_count(std::string_view field);

enum class PassiveKind { kCapacitor, kResistor, kInductor };

// A value and the name the rule parser gives it: number, unit prefix and
// symbol ("4.7nF", "10kΩ", "2.2uH").
struct ValueReading {
  PassiveKind kind;
  std::string name;
  TextSpan span;
};

// What the rest of the line says about the part, for codes that mean
// different things on different parts.
enum class ValueHint { kNone, kCapacitor, kResistor, kInductor };

// The hint of a line: capacitor words and dielectrics ("电容", "X7R", "C0G",
// "capacitor", "CAP"), resistor words ("电阻", "RES", "resistor"), inductor
// words ("电感", "inductor"); with no word, a tolerance of 1 % or finer says
// resistor; kNone when there are none or several kinds.
ValueHint value_hint(std::string_view line);

// A value written in a shorter form than number-unit-symbol, standing as a
// token of its own:
//   RKM codes: "4K7" = 4.7 kΩ, "0R1" = 0.1 Ω, "1M2" = 1.2 MΩ, "4R7" = 4.7 Ω,
//     "R010" = 10 mΩ, "4n7" = 4.7 nF, "2u2" = 2.2 µF (µH with an inductor
//     hint);
//   capacitance without F: "100n", "10u", "22p" (inductance with that hint);
//   resistance in 欧: "220欧", "4.7k欧";
//   a kilo- or mega-ohm without Ω: "10K", "4.7K" (named as written: "10K");
//   three-digit EIA codes, only with a hint: "472" is 4.7 nF or 4.7 kΩ,
//     "104K" (tolerance letter J, K or M) 100 nF, "100" on an inductor 10 µH;
//   "4R7" with an inductor hint is 4.7 µH.
// nullopt when there is none.
std::optional<ValueReading> find_coded_value(std::string_view line, ValueHint hint);

// The value of a passive part in `line`, named by its number, the unit prefix
// as written and the symbol ("100nF", "4.7kΩ", "10uH"; µ becomes u in
// capacitances and inductances): the first capacitance, else resistance
// (Ω, ohm or R after the number), else inductance that is not part of a part
// number, else a coded form (find_coded_value with `designator` when it is
// not kNone, else the line's hint). An inductance before a resistance wins
// (an inductor's DC resistance follows its value). A value right before "@" is
// a test condition of another part ("26.5mΩ@10V"), unless `bead` says the line
// is a ferrite bead ("600Ω@100MHz"). A resistance after a DCR, ESR or RDS(on)
// label, and any resistance on a connector's line ("CONN SMA 50 OHM", an
// impedance), is no value. `designator` is what a BOM reference says ("L1":
// kInductor, so "4R7" is 4.7 µH).
std::optional<ValueReading> find_value(std::string_view line, bool bead = false,
                                       ValueHint designator = ValueHint::kNone);

// True when the value-like text at [begin, end) is part of a longer part
// number ("12F" in "ESP-12F" or "12F675"), so is no value.
bool inside_part_number(std::string_view line, size_t begin, size_t end);

// A frequency standing as a token ("8MHz", "32.768KHz", "16.000MHz"),
// named with its unit written as kHz or MHz; nullopt when none.
std::optional<ValueReading> find_frequency(std::string_view line);

// True when the line is about a crystal or oscillator ("晶振", "Crystal",
// "XTAL", "HC-49", a frequency and a crystal can size).
bool crystal_context(std::string_view line);

// A package found in a line: its canonical spelling and the text it covers.
struct PackageReading {
  std::string name;
  TextSpan span;
};

// The package of `line` from the package table: every common spelling of a
// package maps to one canonical one ("C0603", "R0603", "0603(1608)",
// "C_0603_1608Metric" give "0603"; "SOIC-8", "SO-8", "SOP8", "8SOIC" give
// "SOP-8"; "SOT23", "SOT-23-3" give "SOT-23"; "DO-214AC (SMA)" gives
// "SMA(DO-214AC)"; "QFN-32 (5x5)" gives "QFN-32"). The first row of the table
// found in the line wins; a spelling inside a longer part number ("SMA" in
// "SMAJ5.0CA", "0603" in "0603WAF1002T5E") is passed over. With
// `crystal` set, crystal sizes (3225, 2520, 5032, 3215) keep their own name
// instead of the chip size they share digits with; with `electrolytic` set,
// can sizes ("6.3*7.7", "Φ8×10") read as "6.3x7.7mm", "8x10mm". Pin counts
// keep packages apart: "SOT-23-5", "SOT-23-6", "SC-70-5", "TSOT-23-6" stay
// whole ("SOT-23-3" is "SOT-23").
std::optional<PackageReading> find_package(std::string_view line, bool crystal = false,
                                           bool electrolytic = false);

// What the rest of a line says about its part, for sizes that name different
// packages on different parts.
struct PackageContext {
  bool crystal = false;       // crystal can sizes (3225, 2520, ...)
  bool electrolytic = false;  // can sizes ("6.3*7.7" reads as "6.3x7.7mm")
  bool tantalum = false;      // case letters and sizes: "A/3216", "Case B (3528-21)",
                              // "7343" read as "A(3216)", "B(3528)", "D(7343)"
  bool led = false;           // LED sizes 2020, 3030, 5050
};
std::optional<PackageReading> find_package(std::string_view line, PackageContext context);

// Every canonical package name of the table, for the round-trip test: each
// one read back through find_package gives itself.
const std::vector<std::string>& canonical_packages();

// A maker's part number standing in `line`, kept whole with the ".", "+",
// "#", "&", "/" and "," that part numbers carry ("AMS1117-3.3",
// "MAX485ESA+T", "DS3231SN#T&R", "74HC595D,118", "LM1117IMPX-3.3/NOPB"). A
// labelled one ("型号:", "P/N:", "MPN:", "Mfr. No:", "(1P)") wins; otherwise
// the longest token with both a letter and a digit, passing over distributor
// stock numbers (LCSC "C14663", Mouser "595-…", Digi-Key "…-ND") when another
// token is there. nullopt when no token has a letter and a digit.
std::optional<std::string> find_part_number(std::string_view line);

// The category key and taxonomy subcategory label that a part number's shape
// gives ("LM358…" an op-amp, "AMS1117…" an LDO, "SMAJ…" a TVS diode,
// "CH340…" a USB bridge), or nullopt for shapes the table does not know.
struct ShapeCategory {
  std::string_view cat_key;
  std::string_view subcat;
};
std::optional<ShapeCategory> category_by_shape(std::string_view part_number);

// The maker named in `line`, as the brand column writes it ("德州仪器(TI)"),
// by its English or Chinese name or a common abbreviation as distributor lines
// write them ("Texas Instruments", "TI(德州仪器)", "onsemi(安森美)"); a maker
// after a label ("品牌:", "Manufacturer:") that the table does not know stays
// as written. nullopt when there is none.
std::optional<std::string> find_maker(std::string_view line);

// The known maker a printed maker name is a misreading of: the one whose
// Latin name (five letters or more) is most like the whole of `printed`, at
// a similarity ratio of 0.85 or more, caseless ("Texas Instr¥ments"). For a
// labelled maker the table does not know; nullopt when none is that close.
std::optional<std::string> find_maker_misread(std::string_view printed);

}  // namespace qb::warehouse::intake
