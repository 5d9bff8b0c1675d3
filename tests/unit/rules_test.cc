#include "warehouse/batch_import/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "warehouse/excel_store.h"

namespace qb::warehouse::batch_import {
namespace {

// Expected items of the worked label lines: every field comes from reading the
// line by the rules, never from running the parser.
struct LineCase {
  const char* line;
  const char* name;
  const char* brand;
  const char* package;
  const char* qty;
  const char* spec;
  const char* cat_key;  // nullptr: no category
  const char* subcat;
  const char* raw;
};

void expect_item(const LineCase& c, const std::optional<ParsedItem>& got) {
  SCOPED_TRACE(c.line);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, c.name);
  EXPECT_EQ(got->brand, c.brand);
  EXPECT_EQ(got->package, c.package);
  EXPECT_EQ(got->qty, c.qty);
  EXPECT_EQ(got->spec, c.spec);
  if (c.cat_key == nullptr) {
    EXPECT_FALSE(got->cat_key.has_value());
  } else {
    EXPECT_EQ(got->cat_key.value_or("<null>"), c.cat_key);
  }
  EXPECT_EQ(got->subcat, c.subcat);
  if (c.raw != nullptr) {
    EXPECT_EQ(got->raw, c.raw);
  }
}

TEST(RuleParserTest, WorkedLabelLines) {
  const LineCase cases[] = {
      // A bare "10K" is no resistance (no Ω/ohm/R), so it is the longest token.
      {"100 0805 10K 1% 厚声 电阻", "10K", "厚声(UniOhm)", "0805", "100", "1%", "resistor",
       "贴片电阻", "0805 10K 1% 厚声 电阻"},
      {"① 200 0603 100nF 50V X7R 村田", "100nF", "村田(Murata)", "0603", "200", "50V X7R",
       "capacitor", "贴片电容(MLCC)", "0603 100nF 50V X7R 村田"},
      // "ST" is found inside the model; the category comes from the prefix table.
      {"10 STM32F103C8T6 LQFP48", "STM32F103C8T6", "意法半导体(ST)", "LQFP-48", "10", "", "mcu",
       "单片机(MCU / MPU / SOC)", "STM32F103C8T6 LQFP48"},
      // "2." is list numbering; without a leading quantity the default is 10.
      {"2.2uF 0603", "2uF", "", "0603", "10", "", "capacitor", "贴片电容(MLCC)", "2uF 0603"},
      {"压敏电阻 14D471K", "14D471K", "", "", "10", "", "protection", "压敏电阻", nullptr},
      {"发光二极管 0805 XL-2012UWC", "XL-2012UWC", "", "0805", "10", "", "opto", "发光二极管 / LED",
       nullptr},
      // "CH340" sits inside the longer token CH340C and not at the start, so the
      // prefix table misses it; the part number's shape files it.
      {"5 TSSOP-20 CH340C", "CH340C", "", "TSSOP-20", "5", "", "comm_ic", "USB转换芯片",
       "TSSOP-20 CH340C"},
      // "Pcs" is not one of the unit words, so it stays in the spec.
      {"12 Pcs 1N4148 SOD-123", "1N4148", "", "SOD-123", "12", "Pcs", "diode", "开关二极管",
       "Pcs 1N4148 SOD-123"},
  };
  for (const auto& c : cases) {
    RuleParser p;
    expect_item(c, p.parse_line(c.line));
    EXPECT_EQ(p.dropped_nc, 0);
  }
}

TEST(RuleParserTest, LinesThatGiveNothing) {
  struct Case {
    const char* line;
    int dropped;  // not-fitted lines count, the others do not
  };
  const Case cases[] = {
      {"", 0},
      {"  \t\u3000 ", 0},
      {"3.", 0},            // only numbering
      {"⑫ ", 0},            // only a circled number
      {"100 个", 0},        // no token with an ASCII letter
      {"10 电阻 贴片", 0},  // words but no name token
      {"Bill of Materials for Board", 0},  // words without a digit name no part
      {"Designator,Comment,Footprint,Quantity", 0},
      {"Page 1 of 2", 0},
      {"10 0603 NC", 1},
      {"不贴 R5", 1},
      {"C3 100nF DNP", 1},
      {"R7 10k n/c", 1},  // marks are caseless
      {"U2 空贴", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    EXPECT_FALSE(p.parse_line(c.line).has_value());
    EXPECT_EQ(p.dropped_nc, c.dropped);
  }
}

TEST(RuleParserTest, NotFittedMarkNeedsToStandAlone) {
  // NC inside a longer model or word is not a mark.
  for (const char* line : {"NCP1117 SOT-223", "SYNC1 模块", "DNPX2 测试"}) {
    SCOPED_TRACE(line);
    RuleParser p;
    EXPECT_TRUE(p.parse_line(line).has_value());
    EXPECT_EQ(p.dropped_nc, 0);
  }
}

TEST(RuleParserTest, QuantityForms) {
  struct Case {
    const char* line;
    const char* qty;
    const char* raw;
  };
  const Case cases[] = {
      {"0100 AMS1117-3.3", "100", "AMS1117-3.3"},  // whole numbers lose leading zeros
      // A decimal only survives behind list numbering ("2." alone would be numbering).
      {"1. 2.50 AMS1117", "2.50", "AMS1117"},  // fractions stay as written
      {"1) 12.0 AMS1117", "12", "AMS1117"},
      {"50个 AMS1117", "50", "AMS1117"},
      {"50 PCS AMS1117", "50", "AMS1117"},
      {"50pcs AMS1117", "50", "AMS1117"},
      {"3 盘 AMS1117", "3", "AMS1117"},
      {"１２ AMS1117", "12", "AMS1117"},         // full-width digits
      {"0603 AMS1117", "10", "0603 AMS1117"},    // a leading chip size is the package
      {"50Pcs AMS1117", "10", "50Pcs AMS1117"},  // "Pcs" is no unit word: no quantity
      {"AMS1117 50", "10", "AMS1117 50"},        // only at the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->qty, c.qty);
    EXPECT_EQ(item->raw, c.raw);
    // Where no quantity was read, the default is only a guess the page flags.
    EXPECT_EQ(item->qty_guessed, c.raw == std::string_view(c.line));
    EXPECT_EQ(to_json(*item).contains("qty_guessed"), item->qty_guessed);
  }
}

// Lines as users paste them: quantities after the item or behind a label,
// part numbers with dots and plus signs, coded values, OCR confusions, BOM
// rows. The expected fields are what the label says.
TEST(RuleParserTest, ReadsLinesAsUsersWriteThem) {
  struct Case {
    const char* line;
    const char* name;
    const char* qty;
    const char* package;
    const char* cat_key;  // nullptr: none
  };
  const Case cases[] = {
      {"0603 100nF 50V X7R 4000个", "100nF", "4000", "0603", "capacitor"},
      {"AMS1117-3.3 SOT-223 10000pcs", "AMS1117-3.3", "10000", "SOT-223", "power_mgmt"},
      {"QTY:5000 MAX485ESA+T SOP-8", "MAX485ESA+T", "5000", "SOP-8", "comm_ic"},
      {"数量:2000 SMBJ15A SMB", "SMBJ15A", "2000", "SMB(DO-214AA)", "transistor"},
      {"100 SMAJ5.0CA SMA", "SMAJ5.0CA", "100", "SMA(DO-214AC)", "transistor"},
      {"订购数量 20 DS3231SN#T&R SOIC-16", "DS3231SN#T&R", "20", "SOP-16", "clock"},
      {"贴片电容 0603 472 X7R 50V", "4.7nF", "10", "0603", "capacitor"},
      {"贴片电阻 0603 103 5%", "10kΩ", "10", "0603", "resistor"},
      {"0603 4K7 1% 5000个", "4.7kΩ", "5000", "0603", "resistor"},
      {"型 号:CH340G 封 装:SOP-l6 数 量:2OOO", "CH340G", "2000", "SOP-16", "comm_ic"},
      {"S0IC-8 LM358 2OOO个", "LM358", "2000", "SOP-8", "opamp"},
      {R"("C1,C2,C5","100nF","Capacitor_SMD:C_0603_1608Metric")", "100nF", "3", "0603",
       "capacitor"},
      // A kilo-ohm without its sign keeps the name as written.
      {R"("R1-R4","10k","Resistor_SMD:R_0402_1005Metric")", "10k", "4", "0402", "resistor"},
      {"1,100nF,\"C1,C2,C5,C6\",C0603,4,CC0603KRX7R9BB104,YAGEO", "100nF", "4", "0603",
       "capacitor"},
      {"ESP-12F WiFi模块 x2", "ESP-12F", "2", "", "iot_module"},
      {"1  296-1395-1-ND  SN74HC595DR  IC SHIFT REGISTER 8BIT SOIC16  10", "SN74HC595DR", "10",
       "SOP-16", "logic"},
      {"Crystal 16MHz 3225 20pF", "16MHz", "10", "3225", "oscillator"},
      {"0805 磁珠 600R@100MHz", "600Ω", "10", "0805", "emi"},
      {"ON Semiconductor MBRS140T3G Schottky SMB", "MBRS140T3G", "10", "SMB(DO-214AA)", "diode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->qty, c.qty);
    EXPECT_EQ(item->package, c.package);
    EXPECT_EQ(item->cat_key.value_or("<none>"), c.cat_key ? c.cat_key : "<none>");
  }
}

TEST(RuleParserTest, ValuesAndTheirCategories) {
  struct Case {
    const char* line;
    const char* name;
    const char* cat_key;
    const char* subcat;
  };
  const Case cases[] = {
      // Capacitor: electrolytic, tantalum, monolithic, CBB (any case), safety, else MLCC.
      {"100uF 25V 电解", "100uF", "capacitor", "贴片型铝电解电容"},
      {"10uF 钽 16V", "10uF", "capacitor", "钽电容"},
      {"104 独石 100nF", "100nF", "capacitor", "直插独石电容(MLCC)"},
      {"1uF cbb 400V", "1uF", "capacitor", "CBB电容"},
      {"100nF 安规 X2", "100nF", "capacitor", "安规电容"},
      {"22pF 0402", "22pF", "capacitor", "贴片电容(MLCC)"},
      {"C1 4.7µF 1206", "4.7uF", "capacitor", "贴片电容(MLCC)"},  // µ becomes u
      // Capacitance wins over a resistance on the same line.
      {"10Ω 100nF RC", "100nF", "capacitor", "贴片电容(MLCC)"},
      // Resistor: sense, trimmer, network, through-hole, else chip.
      {"10mΩ 采样 2512", "10mΩ", "resistor", "电流采样电阻 / 分流器"},
      {"10kΩ 可调 3296", "10kΩ", "resistor", "可调电阻 / 电位器"},
      {"10K ohm 排阻 8P4R", "10KΩ", "resistor", "排阻"},
      {"1M ohm 插件 1/4W", "1MΩ", "resistor", "插件电阻"},
      {"R1 4.7kR 0603", "4.7kΩ", "resistor", "贴片电阻"},
      {"10kΩ 1% 0402", "10kΩ", "resistor", "贴片电阻"},
      // Inductance wins only when there is no capacitance or resistance.
      {"10uH 色环", "10uH", "inductor", "色环 / 插件电感"},
      {"L1 4.7uH 一体 5A", "4.7uH", "inductor", "一体成型电感"},
      {"22uH 功率 CD54", "22uH", "inductor", "功率电感"},
      {"10mH 共模", "10mH", "inductor", "共模电感"},
      {"100nH 0603", "100nH", "inductor", "贴片电感"},
      {"10µH 1210", "10uH", "inductor", "贴片电感"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->cat_key.value_or("<null>"), c.cat_key);
    EXPECT_EQ(item->subcat, c.subcat);
  }
}

TEST(RuleParserTest, CategoryPriorityWithoutValue) {
  struct Case {
    const char* line;
    const char* cat_key;  // nullptr: none
    const char* subcat;
  };
  const Case cases[] = {
      // Keywords first: the first row in table order wins, not the first in the line.
      {"电阻 压敏电阻 14D471K", "protection", "压敏电阻"},
      {"电容 钽电容 TAJA106K", "capacitor", "钽电容"},
      // Keywords are caseless: "mosfet" in lower case is the MOSFET row.
      {"AO3400A mosfet SOT-23", "transistor", "场效应管(MOSFET)"},
      // A keyword beats a prefix: "LED" is in the keyword table.
      {"STM32 LED 板", "opto", "发光二极管 / LED"},
      // Prefix at the start of the line, any case.
      {"ams1117-3.3 SOT-223", "power_mgmt", "线性稳压器(LDO)"},
      // Prefix alone elsewhere in the line.
      {"U1 NE555 DIP-8", "clock", "555定时器 / 计时器"},
      // Prefix inside a longer token and not at the start: no match.
      {"XNE555P DIP-8", nullptr, ""},
      // A prefix at the start may run on into the model number.
      {"1N4007 SMA", "diode", "通用二极管"},
      {"Hello World2", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    if (c.cat_key == nullptr) {
      EXPECT_FALSE(item->cat_key.has_value());
    } else {
      EXPECT_EQ(item->cat_key.value_or("<null>"), c.cat_key);
    }
    EXPECT_EQ(item->subcat, c.subcat);
  }
}

TEST(RuleParserTest, PackagesFirstRowWins) {
  struct Case {
    const char* line;
    const char* package;
  };
  const Case cases[] = {
      {"C0603 AMS1117", "0603"},
      {"1608 10uH", "0603"},  // metric code maps to the imperial name
      {"SOT23-5 AMS1117", "SOT-23"},
      {"sop8 AMS1117", "SOP-8"},
      {"TSSOP-20 AMS1117", "TSSOP-20"},
      {"LQFP64 STM32", "LQFP-64"},
      {"DO-214AC SS14", "SMA(DO-214AC)"},
      {"TO252 AMS1117", "TO-252(DPAK)"},
      {"插件 AMS1117", "插件"},
      {"QFP44 AMS1117", "QFP-44"},
      // "0402" is the first row: it wins even when 0603 comes first in the line.
      {"AMS1117 0603 0402", "0402"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(std::string("X ") + c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->package, c.package);
  }
}

TEST(RuleParserTest, BrandFirstRowWins) {
  struct Case {
    const char* line;
    const char* brand;
  };
  const Case cases[] = {
      {"GRM188 MURATA 100nF", "村田(Murata)"},
      {"三星 CL10A106KP8NNNC", "三星(Samsung)"},
      // Rows are tried in table order: 国巨 (earlier row) beats TDK.
      {"TDK yageo RC0603", "国巨(Yageo)"},
      {"LM358 德州仪器", "德州仪器(TI)"},
      {"Microchip ATmega328", "微芯(Microchip)"},
      {"AMS1117 无", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->brand, c.brand);
  }
}

TEST(RuleParserTest, SpecCleanUp) {
  struct Case {
    const char* line;
    const char* spec;
  };
  const Case cases[] = {
      // Brand keyword removed in any case, package text and its standard name,
      // component keywords, then spaces collapsed and separators stripped.
      {"100nF / 50V / murata 0603 电容 ;", "50V"},
      {"AMS1117 - 3.3V, 1A LDO SOT223", "3.3V, 1A"},
      {"10uF：16V X5R 贴片", "16V X5R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->spec, c.spec);
  }
}

TEST(RuleParserTest, ParseTextSkipsMarkersAndRunsThePasses) {
  const char* text =
      "【图1】\n"
      "1. 20 0603 10uF/25V 电容\r\n"
      "\n"
      "2、 5 0603 NC\n"
      "【图2】 extra\n"
      "③ 3 SOT-23 AO3400\u2028"
      "不贴 R9\n"
      "   \n";
  RuleParser p;
  p.dropped_nc = 7;  // reset by parse_text
  auto items = p.parse_text(text);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "10uF");
  EXPECT_EQ(items[0].spec, "25V");
  EXPECT_EQ(items[0].qty, "20");
  EXPECT_EQ(items[1].name, "AO3400");
  EXPECT_EQ(items[1].qty, "3");
  EXPECT_EQ(p.dropped_nc, 2);

  auto [free_items, dropped] = parse_ai_free(text);
  EXPECT_EQ(free_items.size(), 2u);
  EXPECT_EQ(dropped, 2);
}

TEST(RuleParserTest, DesignatorNameIsReplacedByTheSpec) {
  // "C12" is the longest token and a designator; the part-reference pass
  // takes the spec instead.
  RuleParser p;
  auto items = p.parse_text("C12 贴片 X7R");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "X7R");
}

TEST(RuleParserTest, CapacitorNameCaseIsNormalisedByThePass) {
  RuleParser p;
  auto line = p.parse_line("100NF 0603");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->name, "100NF");
  auto items = p.parse_text("100NF 0603");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "100nF");
}

class RuleParserCommitTest : public test::TempDirTest {};

TEST_F(RuleParserCommitTest, HandsItemsToTheImportCommit) {
  RuleParser p;
  auto items = p.parse_text("100 0603 10kΩ 1% 厚声\n50 0603 10kΩ 1% 厚声");
  ASSERT_EQ(items.size(), 2u);
  Json result = p.commit(items, dir());
  // Both lines have the same four keys, so they end up as one row of 150.
  EXPECT_EQ(result["result"]["贴片电阻"], 2);
  ASSERT_EQ(result["details"].size(), 2u);
  EXPECT_EQ(result["details"][1]["quantity_after"], 150);
  auto table = ExcelStore(dir()).load("贴片电阻");
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0][0], "10kΩ");
  const Json& qty = table.rows[0][3];
  EXPECT_TRUE(qty == "150" || qty == 150) << qty;
}

}  // namespace
}  // namespace qb::warehouse::batch_import
