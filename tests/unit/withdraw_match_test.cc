// Component values, package comparison and the BOM-to-stock matcher over a
// small stock built in memory.

#include "warehouse/bom/withdraw_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "warehouse/bom/bom_line.h"
#include "warehouse/store/component_value.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse {
namespace {

using K = ValueKind;

struct ValueCase {
  const char* cat_key;
  const char* text;
  std::optional<long long> amount;  // fF, mΩ or pH; nullopt: no value
};

// Each amount is the written value in the fine unit: 1 pF = 1,000 fF,
// 1 Ω = 1,000 mΩ, 1 nH = 1,000 pH.
const ValueCase VALUE_CASES[] = {
    {"capacitor", "10uF", 10'000'000'000},
    {"capacitor", "100nF", 100'000'000},
    {"capacitor", "0.1µF", 100'000'000},  // micro sign U+00B5
    {"capacitor", "0.1μF", 100'000'000},  // Greek mu U+03BC
    {"capacitor", "22pF", 22'000},
    {"capacitor", "1UF 25V", 1'000'000'000},
    {"capacitor", "4.7pF", 4'700},
    {"capacitor", "5pF", 5'000},
    {"capacitor", "4n7", 4'700'000},
    {"capacitor", "2u2 X7R", 2'200'000'000},
    {"capacitor", "0603 4n7", 4'700'000},
    {"capacitor", "10 F", 10'000},  // a bare F counts as picofarads
    {"capacitor", "100 50V X7R", std::nullopt},
    {"resistor", "10K", 10'000'000},
    {"resistor", "10k 1% 0603", 10'000'000},
    {"resistor", "100Ω", 100'000},
    {"resistor", "1M", 1'000'000'000},
    {"resistor", "4.7k", 4'700'000},
    {"resistor", "50mΩ", 50},
    {"resistor", "4K7", 4'700'000},
    {"resistor", "0R1", 100},
    {"resistor", "0R", 0},
    {"resistor", "1M2", 1'200'000'000},
    {"resistor", "2R2", 2'200},
    {"resistor", "0603 10K", 10'000'000},
    {"resistor", "1206 4K7 5%", 4'700'000},
    {"resistor", "1206", 1'206'000},  // nothing follows: the number is the value
    {"resistor", "100R", 100'000},
    {"resistor", "贴片电阻", std::nullopt},
    {"inductor", "10uH", 10'000'000},
    {"inductor", "22nH", 22'000},
    {"inductor", "1mH", 1'000'000'000},
    {"inductor", "2u2", 2'200'000},
    {"inductor", "4n7H", 4'700},
    {"diode", "10uF", std::nullopt},
    {"", "10K", std::nullopt},
    {"resistor", "", std::nullopt},
    {"resistor", "１０K", 10'000'000},  // full-width digits
};

TEST(ComponentValueTest, ReadsValuesInFineUnits) {
  for (const ValueCase& c : VALUE_CASES) {
    std::optional<ComponentValue> v = norm_value(c.cat_key, c.text);
    ASSERT_EQ(v.has_value(), c.amount.has_value()) << c.cat_key << " " << c.text;
    if (v) {
      EXPECT_EQ(v->amount, *c.amount) << c.cat_key << " " << c.text;
    }
  }
}

TEST(ComponentValueTest, EqualValuesInOtherUnitsCompareEqualAndCloseOnesDoNot) {
  EXPECT_EQ(norm_value("capacitor", "100nF"), norm_value("capacitor", "0.1uF"));
  EXPECT_EQ(norm_value("resistor", "10K"), norm_value("resistor", "10k"));
  EXPECT_EQ(norm_value("resistor", "4K7"), norm_value("resistor", "4.7kΩ"));
  EXPECT_NE(norm_value("resistor", "0.1Ω"), norm_value("resistor", "0Ω"));
  EXPECT_NE(norm_value("capacitor", "4.7pF"), norm_value("capacitor", "5pF"));
  // Below the fine unit, halves go to the even neighbour.
  EXPECT_EQ(read_value(K::kCapacitance, "0.0025pF")->amount, 2);
  EXPECT_EQ(read_value(K::kCapacitance, "0.0035pF")->amount, 4);
  // Too large to hold is no value rather than a wrong one.
  EXPECT_FALSE(read_value(K::kResistance, "99999999999999999999M").has_value());
}

// Search words as people type them: a value needs its unit or multiplier;
// a bare number, a voltage or a tolerance names none.
TEST(ComponentValueTest, WordsNameValuesOnlyWithAUnit) {
  const ComponentValue r4k7{K::kResistance, 4'700'000};
  const ComponentValue r10k{K::kResistance, 10'000'000};
  const ComponentValue c100n{K::kCapacitance, 100'000'000};
  struct Case {
    const char* word;
    std::vector<ComponentValue> values;
  } cases[] = {
      {"4k7", {r4k7}},
      {"4K7", {r4k7}},
      {"4.7k", {r4k7}},
      {"4.7kΩ", {r4k7}},
      {"10kΩ", {r10k}},
      {"10K", {r10k}},
      {"10k欧", {r10k}},
      {"1M", {{K::kResistance, 1'000'000'000}}},
      {"50mΩ", {{K::kResistance, 50}}},
      {"0R1", {{K::kResistance, 100}}},
      {"100R", {{K::kResistance, 100'000}}},
      {"0.1uF", {c100n}},
      {"0.1µF", {c100n}},
      {"100nF", {c100n}},
      {"22pF", {{K::kCapacitance, 22'000}}},
      {"10uH", {{K::kInductance, 10'000'000}}},
      {"2u2", {{K::kCapacitance, 2'200'000'000}, {K::kInductance, 2'200'000}}},
      {"4n7", {{K::kCapacitance, 4'700'000}, {K::kInductance, 4'700}}},
      {"0603", {}},
      {"100", {}},
      {"16V", {}},
      {"1%", {}},
      {"X7R", {}},
      {"RC0603FR-0710KL", {}},
      {"贴片电阻", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values_named_by(c.word), c.values) << c.word;
  }
}

TEST(ComponentValueTest, PackagesMatchByKeyOrContainment) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"C0603", "0603", true},       {"SOT-23", "SOT-23-5", false},
      {"SOT-23-6", "SOT-23", false}, {"SC-70-5", "SC-70", false},
      {"SOT-23-5", "SOT23-5", true}, {"R0603", "0603", true},
      {"0603", "0805", false},       {"", "", false},
      {"0603", "", false},           {"SMD-3X3", "smd3x3", true},
      {"0603贴片", "0603", true},    {"R1", "R10", false},
      {"贴片", "贴片", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pkg_match(c.a, c.b), c.match) << c.a << " / " << c.b;
  EXPECT_EQ(norm_pkg("SMD-3X3"), "smd3x3");
}

// Stock in taxonomy order: a capacitor, resistor and MCU subcategory.
const std::string CAP = "贴片电容(MLCC)";
const std::string RES = "贴片电阻";
const std::string MCU = "单片机(MCU / MPU / SOC)";

Row row(const std::string& name, const std::string& package, const std::string& spec = "",
        Json qty = "10") {
  return Row{name, "Brand", package, qty, "A1", "", spec, "", ""};
}

class MatcherTest : public ::testing::Test {
 protected:
  RowsByLabel stock = {
      {CAP,
       {row("0.1uF 50V X7R", "C0603"), row("0.1uF", "0805"), row("100", "0603"), row("22pF", "")}},
      {RES,
       {row("10k 1% 0603", "0603"), row("100", "0603"), row("4.7kΩ", "0603"), row("0.1Ω", "1206"),
        row("0Ω", "1206")}},
      {MCU,
       {row("STM32F103C8T6", "LQFP-48"), row("STM32F103CBT6", "LQFP-48"),
        row("STM32F103C8T6TR", "LQFP-48"), row("STM32F103C8T6", "QFN-48")}},
  };

  Json match(const Json& item) {
    Json results = match_items(Json::array({item}), *build_match_index(stock));
    EXPECT_EQ(results[0]["item"], item);
    return results[0]["candidates"];
  }
  // "subcat#row type note" per candidate, in answer order.
  std::vector<std::string> brief(const Json& candidates) {
    std::vector<std::string> out;
    for (const Json& c : candidates) {
      std::string s = c["subcat"].get<std::string>() + "#" + std::to_string(c["row"].get<int>()) +
                      " " + c["match_type"].get<std::string>();
      if (!c["pkg_note"].get<std::string>().empty()) s += " " + c["pkg_note"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(MatcherTest, CapacitorMatchesByValueAndPackage) {
  Json c = match({{"cat_key", "capacitor"}, {"name", "100nF"}, {"package", "0603"}});
  EXPECT_EQ(brief(c), (std::vector<std::string>{
                          CAP + "#0 exact", CAP + "#1 similar 封装不同: BOM 0603 / 库存 0805"}));
  EXPECT_EQ(c[0], (Json{{"subcat", CAP},
                        {"row", 0},
                        {"name", "0.1uF 50V X7R"},
                        {"brand", "Brand"},
                        {"package", "C0603"},
                        {"qty", "10"},
                        {"spec", ""},
                        {"match_type", "exact"},
                        {"pkg_note", ""},
                        {"reason", "值相同，封装相同"},
                        {"warnings", Json::array()}}));
}

TEST_F(MatcherTest, ValueMatchStaysInItsCategoryAndEmptyPackageCellEndsTheNote) {
  // The resistor row named 100 never answers a capacitor, nor the capacitor
  // row named 100 (no F: no value) a resistor.
  EXPECT_EQ(brief(match({{"cat_key", "resistor"}, {"name", "100Ω"}, {"package", "0603"}})),
            (std::vector<std::string>{RES + "#1 exact"}));
  EXPECT_EQ(brief(match({{"cat_key", "capacitor"}, {"name", "22pF"}, {"package", "0402"}})),
            (std::vector<std::string>{CAP + "#3 similar 封装不同: BOM 0402 / 库存 "}));
}

TEST_F(MatcherTest, ResistorValuesInRkmAndFineUnits) {
  EXPECT_EQ(brief(match({{"cat_key", "resistor"}, {"name", "10K"}, {"package", "0603"}})),
            (std::vector<std::string>{RES + "#0 exact"}));
  EXPECT_EQ(brief(match({{"cat_key", "resistor"}, {"name", "4K7"}, {"package", "0603"}})),
            (std::vector<std::string>{RES + "#2 exact"}));
  EXPECT_EQ(brief(match({{"cat_key", "resistor"}, {"name", "0603 10K"}, {"package", "0603"}})),
            (std::vector<std::string>{RES + "#0 exact"}));
  // 0.1 Ω and 0 Ω are different parts.
  EXPECT_EQ(brief(match({{"cat_key", "resistor"}, {"name", "0R1"}, {"package", "1206"}})),
            (std::vector<std::string>{RES + "#3 exact"}));
}

TEST_F(MatcherTest, ChipsMatchByName) {
  // CBT6 has twice the flash of C8T6: another part, not offered. C8T6TR is
  // the same part on tape and reel.
  Json c = match({{"cat_key", "mcu"}, {"name", "STM32F103C8T6"}, {"package", "LQFP48"}});
  EXPECT_EQ(brief(c), (std::vector<std::string>{
                          MCU + "#0 exact",
                          MCU + "#2 similar 型号不同: BOM STM32F103C8T6 / 库存 STM32F103C8T6TR",
                          MCU + "#3 similar 封装不同: BOM LQFP48 / 库存 QFN-48",
                      }));
  // A packing variant with another package carries both notes.
  EXPECT_EQ(
      brief(match({{"name", "STM32F103C8T6TR"}, {"package", "QFN-48"}})),
      (std::vector<std::string>{
          MCU + "#0 similar 型号不同: BOM STM32F103C8T6TR / 库存 STM32F103C8T6; 封装不同: BOM "
                "QFN-48 / 库存 LQFP-48",
          MCU + "#2 similar 封装不同: BOM QFN-48 / 库存 LQFP-48",
          MCU + "#3 similar 型号不同: BOM STM32F103C8T6TR / 库存 STM32F103C8T6",
      }));
}

TEST_F(MatcherTest, ItemsWithoutValueOrNameAndOddItems) {
  // Only Chinese: no normalised name, no value category.
  EXPECT_TRUE(match({{"cat_key", "connector"}, {"name", "排针"}}).empty());
  // A value category whose value cannot be read falls back to the name.
  EXPECT_EQ(brief(match({{"cat_key", "capacitor"}, {"name", "22pF"}, {"package", ""}})).size(), 1u);
  // ... but only among the rows of its own kind: an inductor line is never
  // offered a microcontroller, whatever its name.
  EXPECT_TRUE(
      match({{"cat_key", "inductor"}, {"name", "STM32F103CBT6"}, {"package", "LQFP-48"}}).empty());
  EXPECT_TRUE(match(Json("not an object")).empty());
  Json results = match_items(Json::array({Json{{"name", "0.1uF"}}, 5, Json{{"name", "zzz"}}}),
                             *build_match_index(stock));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["item"], 5);
  // Its unit makes 0.1uF a capacitor: rows 0.1uF and 0.1uF 50V X7R, by value.
  EXPECT_EQ(results[0]["candidates"].size(), 2u);
}

// --- values as schematic tools write them ---------------------------------

struct PartValueCase {
  K kind;
  const char* text;
  std::optional<long long> amount;  // fF, mΩ, pH or Hz; nullopt: no value
};

// Amounts worked out by hand: 1 pF = 1,000 fF, 1 nF = 10^6 fF, 1 µF = 10^9
// fF; 1 Ω = 1,000 mΩ; 1 µH = 10^6 pH.
const PartValueCase PART_VALUE_CASES[] = {
    {K::kCapacitance, "100n", 100'000'000},
    {K::kCapacitance, "47p", 47'000},
    {K::kCapacitance, "47u", 47'000'000'000},
    {K::kCapacitance, "10n", 10'000'000},
    {K::kCapacitance, "47n", 47'000'000},
    {K::kCapacitance, "100u", 100'000'000'000},
    {K::kCapacitance, "4u7", 4'700'000'000},
    {K::kCapacitance, "2n2", 2'200'000},
    {K::kCapacitance, "8p2", 8'200},
    {K::kCapacitance, "0u1", 100'000'000},
    {K::kCapacitance, "104", 100'000'000},  // 10 x 10^4 pF
    {K::kCapacitance, "472", 4'700'000},    // 47 x 10^2 pF
    {K::kCapacitance, "100", 100'000},      // no code digit: 100 pF as written
    {K::kCapacitance, "22", 22'000},
    {K::kCapacitance, "4700", 4'700'000},
    {K::kCapacitance, "0603 100nF 50V", 100'000'000},
    {K::kCapacitance, "50V 100n", 100'000'000},  // the value, not the voltage
    {K::kCapacitance, "0603 104", 100'000'000},  // the size is passed over
    {K::kCapacitance, "100µ 25V", 100'000'000'000},
    {K::kCapacitance, "0.1", std::nullopt},  // 0.1 µF or 0.1 pF: no guess
    {K::kCapacitance, "0603", std::nullopt},
    {K::kCapacitance, "8*12 25V", std::nullopt},
    {K::kCapacitance, "GRM188R71H104KA93D", std::nullopt},
    {K::kCapacitance, "CL10B104KB8NNNC", std::nullopt},
    {K::kResistance, "4K7", 4'700'000},
    {K::kResistance, "4k7", 4'700'000},
    {K::kResistance, "100", 100'000},
    {K::kResistance, "4.7", 4'700},
    {K::kResistance, "0R", 0},
    {K::kResistance, "0R1", 100},
    {K::kResistance, "10k 1%", 10'000'000},
    {K::kResistance, "1M", 1'000'000'000},
    {K::kResistance, "2.2kΩ", 2'200'000},
    {K::kResistance, "0603WAF1002T5E 10kΩ", 10'000'000},
    {K::kResistance, "1206", std::nullopt},  // a size alone is no value
    {K::kResistance, "1%", std::nullopt},
    {K::kResistance, "1/10W", std::nullopt},
    {K::kResistance, "LTST-S220", std::nullopt},
    {K::kResistance, "XC2C64A", std::nullopt},
    {K::kResistance, "RC0603FR-0710KL", std::nullopt},
    {K::kInductance, "22u", 22'000'000},
    {K::kInductance, "4R7", 4'700'000},  // 4.7 µH as inductor makers write it
    {K::kInductance, "100n", 100'000},
    {K::kInductance, "10uH", 10'000'000},
    {K::kInductance, "10", std::nullopt},
    {K::kFrequency, "32.768kHz", 32'768},
    {K::kFrequency, "32.768K", 32'768},
    {K::kFrequency, "8MHz", 8'000'000},
    {K::kFrequency, "12M", 12'000'000},
    {K::kFrequency, "16.000 MHz 20pF", 16'000'000},
    {K::kFrequency, "HC-49S", std::nullopt},
    {K::kFrequency, "3225", std::nullopt},
};

TEST(ComponentValueTest, ReadsPartValuesAsSchematicToolsWriteThem) {
  for (const PartValueCase& c : PART_VALUE_CASES) {
    std::optional<ComponentValue> v = read_part_value(c.kind, c.text);
    ASSERT_EQ(v.has_value(), c.amount.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(v->amount, *c.amount) << c.text;
      EXPECT_EQ(v->kind, c.kind) << c.text;
    }
  }
}

// --- what a line is --------------------------------------------------------

TEST(BomLineTest, DesignatorPrefixesNameTheKind) {
  struct Case {
    const char* ref;
    const char* kind;
  } cases[] = {
      {"R1", "resistor"},   {"RN3", "resistor"},     {"C12", "capacitor"}, {"EC1", "capacitor"},
      {"L2", "inductor"},   {"FB1", "ferrite_bead"}, {"D4", "diode"},      {"LED2", "led"},
      {"Q1", "transistor"}, {"U7", "chip"},          {"IC3", "chip"},      {"J1", "connector"},
      {"P2", "connector"},  {"CN1", "connector"},    {"X1", "crystal"},    {"Y1", "crystal"},
      {"SW2", "switch"},    {"F1", "fuse"},          {"K1", "relay"},      {"TP5", "test_point"},
      {"BZ1", "sounder"},   {"r5", "resistor"},      {"MH1", ""},          {"ZZ9", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kind_key(kind_of_designator(c.ref)), c.kind) << c.ref;
    // The same through a line whose raw text starts with the designator.
    Json item = {{"name", "x"}, {"raw", std::string(c.ref) + " x"}};
    EXPECT_EQ(bom_line_json(read_bom_line(item))["kind"], c.kind) << c.ref;
  }
}

TEST(BomLineTest, KindFromDesignatorsThenCategoryFootprintDescription) {
  struct Case {
    Json item;
    const char* kind;
    const char* source;
  } cases[] = {
      // The designator wins over a category the intake got wrong.
      {{{"name", "LTST-S220"}, {"cat_key", "resistor"}, {"raw", "LED1 LTST-S220 0603"}},
       "led",
       "designator"},
      {{{"name", "4K7"}, {"cat_key", "resistor"}}, "resistor", "category"},
      {{{"name", "100n"}, {"package", "C0402"}}, "capacitor", "footprint"},
      {{{"name", "100n"}, {"raw", "100n Capacitor_SMD:C_0402_1005Metric 2"}},
       "capacitor",
       "footprint"},
      {{{"name", "32.768kHz"}, {"spec", "12.5pF"}}, "crystal", "description"},
      {{{"name", "10uF"}}, "capacitor", "description"},
      {{{"name", "10kΩ"}}, "resistor", "description"},
      {{{"name", "BLM18PG121SN1D"}, {"spec", "ferrite bead 120Ω"}}, "ferrite_bead", "description"},
      {{{"name", "47p"}}, "", ""},
      {{{"name", "LM358"}}, "", ""},
  };
  for (const Case& c : cases) {
    Json line = bom_line_json(read_bom_line(c.item));
    EXPECT_EQ(line["kind"], c.kind) << c.item.dump();
    EXPECT_EQ(line["kind_source"], c.source) << c.item.dump();
  }
}

TEST(BomLineTest, KeepsDesignatorsAndWhatTheLineIsOrderedBy) {
  struct Case {
    Json item;
    const char* designators;
    const char* mpn;
    const char* maker;
    std::vector<std::string> suppliers;
  } cases[] = {
      {{{"name", "4K7"}, {"raw", "R1,R2,R5 4K7 Resistor_SMD:R_0603_1608Metric 3"}},
       "R1,R2,R5",
       "",
       "",
       {}},
      {{{"name", "100n"}, {"raw", "C1-C4 100n 0402"}}, "C1-C4", "", "", {}},
      // Package codes and supplier numbers are not designators.
      {{{"name", "100nF"},
        {"brand", "Murata"},
        {"spec", "GRM155R71C104KA88D"},
        {"raw", "C3, C7 100nF C0402 GRM155R71C104KA88D C1525"}},
       "C3, C7",
       "GRM155R71C104KA88D",
       "Murata",
       {"LCSC C1525"}},
      {{{"name", "STM32F103C8T6"}, {"raw", "U1 STM32F103C8T6 LQFP48 497-6063-ND"}},
       "U1",
       "STM32F103C8T6",
       "",
       {"Digi-Key 497-6063-ND"}},
      // A value with its voltage is no maker part number.
      {{{"name", "0.1UF/50V"}, {"spec", "0.1UF/50V X7R"}, {"raw", "C9 0.1UF/50V X7R"}},
       "C9",
       "",
       "",
       {}},
      // What the item carries itself comes first.
      {{{"name", "TPS5430"},
        {"designators", {"U2", "U3"}},
        {"manufacturer", "TI"},
        {"brand", "德州仪器"},
        {"supplier_numbers", "LCSC C9864, Mouser 595-TPS5430DDAR"},
        {"raw", "U9 TPS5430"}},
       "U2,U3",
       "TPS5430",
       "TI",
       {"LCSC C9864", "Mouser 595-TPS5430DDAR"}},
      {{{"name", "2 0603 100nF 50V X7R"}, {"raw", "2 0603 100nF 50V X7R"}}, "", "", "", {}},
  };
  for (const Case& c : cases) {
    BomLine line = read_bom_line(c.item);
    EXPECT_EQ(line.designators, c.designators) << c.item.dump();
    EXPECT_EQ(line.mpn, c.mpn) << c.item.dump();
    EXPECT_EQ(line.maker, c.maker) << c.item.dump();
    EXPECT_EQ(line.supplier_numbers, c.suppliers) << c.item.dump();
  }
}

// --- the faults of a real board against a stock of common parts ------------

const std::string ALU = "直插铝电解电容";
const std::string IND = "功率电感";
const std::string MOS = "场效应管(MOSFET)";
const std::string LED = "发光二极管 / LED";
const std::string XTAL = "无源晶振";
const std::string PLD = "可编程逻辑器件(CPLD / F...)";

class BoardTest : public MatcherTest {
 protected:
  void SetUp() override {
    RowsByLabel board = {
        {CAP,
         {row("100nF", "0402", "50V X7R ±10%"), row("100nF", "0402", "6.3V X5R"),
          row("47pF", "0402", "50V C0G"), row("4.7uF", "0603", "10V X5R"),
          row("10nF", "0402", "50V X7R"), row("1nF", "0402"), row("2.2nF", "0402"),
          row("22uF", "0805", "10V X5R"), row("8.2pF", "0402"), row("100pF", "0402")}},
        {ALU, {row("100uF", "6.3x7.7", "25V"), row("47uF 16V", "5x11")}},
        {RES,
         {row("47Ω", "0402"), row("100Ω", "0402"), row("220Ω", "0603"), row("6.8kΩ", "0402"),
          row("10kΩ", "0402", "±1%"), row("10kΩ", "0402", "±5%"), row("2Ω", "0402"),
          row("64", "0402")}},
        {MCU, {row("STM32F103C8T6", "LQFP-48")}},
        {PLD, {row("EPM240T100C5N", "TQFP-100")}},
        {MOS, {row("BSS138", "SOT-23"), row("AO3401", "SOT-23")}},
        {IND, {row("22uH", "CD54")}},
        {LED, {row("LTST-C190KRKT", "0603")}},
        {XTAL, {row("32.768kHz", "3215", "12.5pF"), row("8MHz", "HC-49S")}},
    };
    stock.swap(board);
  }
};

struct LineCase {
  Json item;
  std::vector<std::string> expected;  // brief() of the candidates
};

Json line(const char* raw, const char* name, const char* package, const char* cat = nullptr) {
  Json item = {{"name", name}, {"package", package}, {"raw", raw}};
  if (cat) item["cat_key"] = cat;
  return item;
}

TEST_F(BoardTest, ValuesWithoutUnitLettersFindTheirRows) {
  const LineCase cases[] = {
      // Without a voltage both 100 nF rows fit; with 50V the 6.3V one is a
      // substitute.
      {line("C1 100n C_0402", "100n", "0402"), {CAP + "#0 exact", CAP + "#1 exact"}},
      {line("C1 100n 50V", "100n 50V", "0402"),
       {CAP + "#0 exact", CAP + "#1 similar 耐压不足: BOM 50V / 库存 6.3V"}},
      {line("C2 47p", "47p", "0402"), {CAP + "#2 exact"}},  // never the 47 Ω resistor
      {line("C3 47u", "47u", "5x11"), {ALU + "#1 exact"}},  // not 4.7 µF
      {line("C4 10n", "10n", "0402"), {CAP + "#4 exact"}},  // not 1 nF
      {line("C5 100u", "100u", "6.3x7.7"), {ALU + "#0 exact"}},
      {line("C6 4u7", "4u7", "0603"), {CAP + "#3 exact"}},
      {line("C7 2n2", "2n2", "0402"), {CAP + "#6 exact"}},
      {line("C8 8p2", "8p2", "0402"), {CAP + "#8 exact"}},
      {line("C9 104", "104", "0402"), {CAP + "#0 exact", CAP + "#1 exact"}},
      {line("C10 100", "100", "0402"), {CAP + "#9 exact"}},  // 100 pF, not 100 Ω
      {line("R1 100", "100", "0402"), {RES + "#1 exact"}},
      {line("C11 22u", "22u", "0805"), {CAP + "#7 exact"}},
      {line("L1 22u", "22u", "CD54"), {IND + "#0 exact"}},
      {line("R2 10k 1%", "10k 1%", "0402"),
       {RES + "#4 exact", RES + "#5 similar 精度不足: BOM 1% / 库存 ±5%"}},
      {line("Y1 32.768kHz", "32.768kHz", "3215"), {XTAL + "#0 exact"}},
      {line("Y2 8M", "8M", "HC-49S"), {XTAL + "#1 exact"}},
  };
  for (const LineCase& c : cases) EXPECT_EQ(brief(match(c.item)), c.expected) << c.item.dump();
}

TEST_F(BoardTest, NeverOfferedAcrossKinds) {
  const LineCase cases[] = {
      // Part numbers with digits against resistors and capacitors of those
      // digits.
      {line("U1 XC2C64A VQFP-44", "XC2C64A", "VQFP-44"), {}},
      {line("U1 XC2C64A", "XC2C64A", "VQFP-44", "resistor"), {}},
      {line("LED1 LTST-S220", "LTST-S220", "0603", "resistor"), {}},
      {line("LTST-S220", "LTST-S220", "0603", "resistor"), {}},
      {line("C1 GRM188R71H104KA93D", "GRM188R71H104KA93D", "0603"), {}},
      // P-channel against N-channel, and another polarity of the same family.
      {line("Q1 BSS84", "BSS84", "SOT-23"), {}},
      {line("Q2 AO3400", "AO3400", "SOT-23"), {}},
      // Crystals against resistors, whatever the intake called them.
      {line("Y1 32.768kHz", "32.768kHz", "3215", "resistor"), {XTAL + "#0 exact"}},
      {line("X1 6.8M", "6.8M", "HC-49S"), {}},
      // A bare value with nothing to say what it is.
      {line("47p", "47p", "0402"), {}},
      {line("100", "100", "0402"), {}},
      // The same number is another part on another kind of line.
      {line("R9 47", "47", "0402"), {RES + "#0 exact"}},
      {line("C12 47", "47", "0402"), {CAP + "#2 exact"}},  // 47 pF
  };
  for (const LineCase& c : cases) EXPECT_EQ(brief(match(c.item)), c.expected) << c.item.dump();
}

TEST_F(BoardTest, EachCandidateSaysWhyItIsOffered) {
  Json c = match(line("C1 100n 50V", "100n 50V", "0603"));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["reason"], "值相同");
  EXPECT_EQ(c[0]["pkg_note"], "封装不同: BOM 0603 / 库存 0402");
  EXPECT_EQ(c[1]["pkg_note"], "耐压不足: BOM 50V / 库存 6.3V; 封装不同: BOM 0603 / 库存 0402");
  // The BOM asks for 50V; a row that says nothing is offered with a warning.
  Json warned = match(line("C2 2n2 50V", "2n2 50V", "0402"));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["match_type"], "exact");
  EXPECT_EQ(warned[0]["warnings"], Json::array({"库存未注明耐压，BOM 要求 50V"}));
  Json by_name = match(line("U1 STM32F103C8T6", "STM32F103C8T6", "LQFP-48"));
  EXPECT_EQ(by_name[0]["reason"], "型号相同，封装相同");

  Json results = match_items(Json::array({line("R1,R2 4K7 R_0603", "4K7", "0603")}),
                             *build_match_index(stock));
  EXPECT_EQ(results[0]["line"]["designators"], "R1,R2");
  EXPECT_EQ(results[0]["line"]["kind"], "resistor");
  EXPECT_EQ(results[0]["line"]["kind_label"], "电阻");
}

TEST_F(BoardTest, ArraysAndOscillatorsOnlyForTheLinesThatAskForThem) {
  const std::string ARRAY = "排阻";
  const std::string ACTIVE = "有源晶振";
  RowsByLabel rows = {{RES, {row("10kΩ", "0603")}},
                      {ARRAY, {row("10kΩ", "0603x4")}},
                      {ACTIVE, {row("24MHz", "3225", "3.3V")}},
                      {XTAL, {row("24MHz", "3225", "12pF")}}};
  stock.swap(rows);
  const LineCase cases[] = {
      {line("R1 10k", "10k", "0603"), {RES + "#0 exact"}},
      {line("RN1 10k", "10k", "0603x4"), {ARRAY + "#0 exact"}},
      {line("Y1 24MHz Crystal_SMD_3225", "24MHz", "3225"), {XTAL + "#0 exact"}},
      {line("X1 24MHz Oscillator_SMD_3225", "24MHz", "3225"), {ACTIVE + "#0 exact"}},
  };
  for (const LineCase& c : cases) EXPECT_EQ(brief(match(c.item)), c.expected) << c.item.dump();
}

TEST_F(BoardTest, PackingTailsAreTheSamePartOtherSuffixesAreNot) {
  RowsByLabel reels = {
      {MOS, {row("BSS138TR", "SOT-23"), row("BSS138W", "SOT-323"), row("BSS138", "SOT-23")}}};
  stock.swap(reels);
  EXPECT_EQ(brief(match(line("Q1 BSS138", "BSS138", "SOT-23"))),
            (std::vector<std::string>{MOS + "#2 exact",
                                      MOS + "#0 similar 型号不同: BOM BSS138 / 库存 BSS138TR"}));
}

}  // namespace
}  // namespace qb::warehouse
