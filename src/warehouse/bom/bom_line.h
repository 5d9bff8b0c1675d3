#pragma once
// What one BOM line is before it is matched: the kind of part (from its
// designators, else the category the intake gave, else its footprint, else
// its description), the designators themselves, and what it can be ordered
// by (maker part number, maker, supplier numbers). The matcher offers a line
// only stock of its kind; the BOM page shows the designators, saved lists keep
// them and the shortage export carries them.
//
// Items may carry these as members of their own (`designators`, `mpn`,
// `manufacturer`, `supplier_numbers`); otherwise they are read from the
// item's raw line, name and spec as the intake left them.
//
// Pure functions; safe from any number of threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/component_value.h"

namespace qb::warehouse {

enum class PartKind {
  kUnknown,
  kResistor,
  kCapacitor,
  kInductor,
  kFerriteBead,
  kDiode,
  kLed,
  kTransistor,
  kChip,
  kConnector,
  kCrystal,
  kSwitch,
  kFuse,
  kRelay,
  kTestPoint,
  kSounder,
  kTransformer,
  kBattery,
};

// Where the kind of a line was read.
enum class KindSource { kNone, kDesignator, kCategory, kFootprint, kDescription };

struct BomLine {
  PartKind kind = PartKind::kUnknown;
  KindSource kind_source = KindSource::kNone;
  std::string designators;  // as written ("R1,R2,R5", "R1-R4"); "" when none
  std::string mpn;          // maker part number; "" when the line has none
  std::string maker;
  std::vector<std::string> supplier_numbers;  // "LCSC C25804", "Digi-Key 490-4789-1-ND"
  // A crystal line that asks for an oscillator (a powered can) rather than a
  // bare crystal: its text says oscillator, OSC, 有源 or a TCXO/VCXO/OCXO.
  bool active_oscillator = false;
  // A resistor or capacitor line that asks for an array (RN designators,
  // "排阻", "network", "array"): only arrays stand in for it, and an array
  // never stands in for a single part.
  bool network = false;
};

// The kind a reference designator's letters name, case ignored: R, RN, RV,
// VR (resistors); C, EC, CE, CP (capacitors); L; FB; D, ZD, VD, TVS; LED, DS;
// Q, VT; U, IC; J, P, CN, JP, CON; X, Y, XT, XTAL, OSC; SW, S, KEY; F, FU; K,
// RL, RLY; TP; BZ, LS, SP; T, TR; BT, BAT. Anything else: kUnknown. `ref` is
// one designator ("R12") or its letters ("R").
PartKind kind_of_designator(std::string_view ref);

// The kind of parts a category of the taxonomy files; kUnknown for a key of
// no single kind (modules, tools, ...) or no key.
PartKind kind_of_category(std::string_view cat_key);

// The kind of value a line of this kind is matched by: resistance,
// capacitance, inductance, frequency, and for ferrite beads their impedance
// (as a resistance: "120R", "600Ω@100MHz"); nullopt for parts matched by
// their part number.
std::optional<ValueKind> value_kind_of_part(PartKind kind);

// The kind of value the rows of a subcategory hold: that of its category
// (capacitor, resistor, inductor, oscillator), except ferrite beads ("磁珠"),
// whose value is their impedance; nullopt for the others.
std::optional<ValueKind> value_kind_of_stock(std::string_view label, std::string_view owner);

// True when the rows of subcategory `label` may be offered for `line`: a bare
// crystal line only the passive crystal and resonator subcategories ("无源"
// in the label), an oscillator line only the others; a resistor or capacitor
// array line only "排阻" / "排容", a single resistor or capacitor never
// those; every row for lines of other kinds.
bool line_takes_subcat(const BomLine& line, std::string_view label);

// True when stock filed under category `cat_key` may be offered for a line
// of `kind`: a resistor line only resistors, a chip line any chip or
// semiconductor but never a passive, a connector or a switch. kUnknown
// takes every category.
bool kind_takes_category(PartKind kind, std::string_view cat_key);

// Stable key ("resistor", "capacitor", ..., "" for kUnknown) and Chinese
// label ("电阻", ...) of a kind.
std::string_view kind_key(PartKind kind);
std::string_view kind_label(PartKind kind);

// Reads the line of a parsed item (see the header comment); a non-object
// gives an empty line.
BomLine read_bom_line(const Json& item);

// {kind, kind_label, kind_source ("designator", "category", "footprint",
// "description" or ""), designators, mpn, maker, supplier_numbers [text]}.
Json bom_line_json(const BomLine& line);

}  // namespace qb::warehouse
