// Component values, package comparison and the BOM-to-stock matcher over a
// small stock built in memory.

#include "warehouse/withdraw_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "warehouse/component_value.h"
#include "warehouse/excel_store.h"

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

TEST(ComponentValueTest, PackagesMatchByKeyOrContainment) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"C0603", "0603", true},    {"SOT-23", "SOT-23-5", true},
      {"0603", "0805", false},    {"", "", false},
      {"0603", "", false},        {"SMD-3X3", "smd3x3", true},
      {"0603贴片", "0603", true}, {"R1", "R10", false},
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
                        {"pkg_note", ""}}));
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
  Json c = match({{"cat_key", "mcu"}, {"name", "STM32F103C8T6"}, {"package", "LQFP48"}});
  EXPECT_EQ(brief(c), (std::vector<std::string>{
                          MCU + "#0 exact",
                          MCU + "#1 similar 型号不同: BOM STM32F103C8T6 / 库存 STM32F103CBT6",
                          MCU + "#2 similar 型号不同: BOM STM32F103C8T6 / 库存 STM32F103C8T6TR",
                          MCU + "#3 similar 封装不同: BOM LQFP48 / 库存 QFN-48",
                      }));
  // A near-miss name with another package carries both notes.
  EXPECT_EQ(brief(match({{"name", "STM32F103CBT6"}, {"package", "QFN-48"}}))[0],
            MCU +
                "#0 similar 型号不同: BOM STM32F103CBT6 / 库存 STM32F103C8T6; 封装不同: BOM "
                "QFN-48 / 库存 LQFP-48");
}

TEST_F(MatcherTest, ItemsWithoutValueOrNameAndOddItems) {
  // Only Chinese: no normalised name, no value category.
  EXPECT_TRUE(match({{"cat_key", "connector"}, {"name", "排针"}}).empty());
  // A value category whose value cannot be read falls back to the name.
  EXPECT_EQ(brief(match({{"cat_key", "capacitor"}, {"name", "22pF"}, {"package", ""}})).size(), 1u);
  EXPECT_EQ(
      brief(match({{"cat_key", "inductor"}, {"name", "STM32F103CBT6"}, {"package", "LQFP-48"}}))[0],
      MCU + "#1 exact");
  EXPECT_TRUE(match(Json("not an object")).empty());
  Json results = match_items(Json::array({Json{{"name", "0.1uF"}}, 5, Json{{"name", "zzz"}}}),
                             *build_match_index(stock));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["item"], 5);
  EXPECT_EQ(results[0]["candidates"].size(), 2u);  // by name: rows 0.1uF and 0.1uF 50V X7R
}

}  // namespace
}  // namespace qb::warehouse
