#include "warehouse/intake/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::intake {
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
      // "ST" inside the model is no brand (a Latin alias must stand as a
      // word); the category comes from the prefix table.
      {"10 STM32F103C8T6 LQFP48", "STM32F103C8T6", "", "LQFP-48", "10", "", "mcu",
       "单片机(MCU / MPU / SOC)", "STM32F103C8T6 LQFP48"},
      // A decimal value is no list numbering: numbering needs white space
      // after its point. Without a leading quantity the default is 10.
      {"2.2uF 0603", "2.2uF", "", "0603", "10", "", "capacitor", "贴片电容(MLCC)", "2.2uF 0603"},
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
      {"3.", 0},                           // only numbering
      {"⑫ ", 0},                           // only a circled number
      {"100 个", 0},                       // no token with an ASCII letter
      {"10 电阻 贴片", 0},                 // words but no name token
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
      {"1608 10uH", "0603"},            // metric code maps to the imperial name
      {"SOT23-5 AMS1117", "SOT-23-5"},  // five pins: another package than SOT-23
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

// Lines as people outside the project write them. Expected fields are what the
// part is: the value printed on it, the count the line gives, its package.
struct ReadCase {
  const char* line;
  const char* name;
  const char* qty;      // nullptr: not checked
  const char* package;  // nullptr: not checked
  const char* cat_key;  // nullptr: not checked; "" none
};

void expect_read(const ReadCase& c, bool ocr = false) {
  SCOPED_TRACE(c.line);
  RuleParser p;
  p.ocr = ocr;
  auto items = p.parse_text(c.line);
  ASSERT_EQ(items.size(), 1u);
  const ParsedItem& item = items[0];
  EXPECT_EQ(item.name, c.name);
  if (c.qty != nullptr) {
    EXPECT_EQ(item.qty, c.qty);
  }
  if (c.package != nullptr) {
    EXPECT_EQ(item.package, c.package);
  }
  if (c.cat_key != nullptr) {
    EXPECT_EQ(item.cat_key.value_or(""), c.cat_key);
  }
}

TEST(RuleParserTest, DecimalValuesKeepTheirIntegerPart) {
  const ReadCase cases[] = {
      {"2.2µF 0402", "2.2uF", "10", "0402", "capacitor"},
      {"0.1uF 0603", "0.1uF", "10", "0603", "capacitor"},
      {"4.7K 0603 x 5,000 pcs", "4.7K", "5000", "0603", "resistor"},
      {"5.1kΩ,\"R7,R8\",0603", "5.1kΩ", "2", "0603", "resistor"},
      {"4,7µF 0805", "4.7uF", "10", "0805", "capacitor"},  // a decimal comma
      // In a comma-separated row the comma after a line number separates.
      {"10,1uF,C14,C0603,1,CL10A105KB8NNNC", "1uF", "1", "0603", "capacitor"},
      {"12,1kΩ,R5,R0402,1,0402WGF1001TCE", "1kΩ", "1", "0402", "resistor"},
      {"32.768KHz 晶振 3215", "32.768kHz", "10", "3215", "oscillator"},
      // Numbering with white space after it, or in brackets, still goes.
      {"1. 100nF 0603", "100nF", "10", "0603", "capacitor"},
      {"2、 AMS1117-3.3 SOT-223", "AMS1117-3.3", "10", "SOT-223", "power_mgmt"},
      {"3) 10uF 0805", "10uF", "10", "0805", "capacitor"},
      {"(4) 22pF 0402", "22pF", "10", "0402", "capacitor"},
      {"1. 2.50 AMS1117", "AMS1117", "2.50", nullptr, nullptr},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(RuleParserTest, PinCountsKeepPackagesApart) {
  const ReadCase cases[] = {
      {"TLV70033DDCR SOT-23-5", "TLV70033DDCR", nullptr, "SOT-23-5", nullptr},
      {"SY8089AAAC SOT23-5 3000个", "SY8089AAAC", "3000", "SOT-23-5", nullptr},
      {"USBLC6-2SC6 SOT-23-6", "USBLC6-2SC6", nullptr, "SOT-23-6", nullptr},
      {"SN74LVC1G08DCKR SC-70-5", "SN74LVC1G08DCKR", nullptr, "SC-70-5", nullptr},
      {"MP2359DJ-LF-Z TSOT-23-6", "MP2359DJ-LF-Z", nullptr, "TSOT-23-6", nullptr},
      {"MMBT3904 SOT-23-3", "MMBT3904", nullptr, "SOT-23", nullptr},
  };
  for (const auto& c : cases) expect_read(c);
}

// Brand aliases are words: the text around them is neither a brand nor cut.
TEST(RuleParserTest, BrandsAreWordsAndNeverCutOtherWords) {
  struct Case {
    const char* line;
    const char* brand;
    const char* spec;
  };
  const Case cases[] = {
      {"Resistor 10K 0603 1%", "", "Resistor 1%"},
      {"Electrolytic 100uF 25V", "", "Electrolytic 25V"},
      {"TEXAS INSTRUMENTS LM358DR SOIC-8", "德州仪器(TI)", "TEXAS INSTRUMENTS"},
      {"SS-12D00G3 SPST 拨动开关", "", "SPST 拨动"},  // 开关 is a component word
      {"LM358DR TI SOP-8", "德州仪器(TI)", ""},
      {"LD1117S33TR ST SOT-223", "意法半导体(ST)", ""},
      {"TI(德州仪器) TPS5430DDAR", "德州仪器(TI)", "(德州仪器)"},
      // A brand run on into a part number is none: FH12 is Hirose's, not 风华's.
      {"FH12-24S-0.5SH(55) FPC", "", "FPC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->brand, c.brand);
    EXPECT_EQ(item->spec, c.spec);
  }
}

// Letters read for digits are repaired only in text that came from OCR, and
// there only where the result reads as a number, package, quantity or a part
// number of a known shape.
TEST(RuleParserTest, OcrRepairsOnlyOcrText) {
  struct Case {
    const char* line;
    bool ocr;
    const char* name;
    const char* qty;
    const char* package;
  };
  const Case cases[] = {
      {"Molex1.25mm 4P 连接器", false, "Molex1.25mm", "10", ""},
      {"Fiducial1x3 1mm", false, "Fiducial1x3", "10", ""},
      {"Fiducial1x3 1mm", true, "Fiducial1x3", "10", ""},  // no known shape
      {"STM32F1O3C8T6 LQFP-48", false, "STM32F1O3C8T6", "10", "LQFP-48"},
      {"STM32F1O3C8T6 LQFP-48", true, "STM32F103C8T6", "10", "LQFP-48"},
      {"NE555DR S0IC-8 TI 25OO PC5", true, "NE555DR", "2500", "SOP-8"},
      {"型号:CH340G 封装:SOP-l6 数量:2OOO", true, "CH340G", "2000", "SOP-16"},
      {"型 号:CH340G 封 装:SOP-l6 数 量:2OOO", true, "CH340G", "2000", "SOP-16"},
      {"S0IC-8 LM358 2OOO个", true, "LM358", "2000", "SOP-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.ocr ? " (OCR)" : " (typed)"));
    RuleParser p;
    p.ocr = c.ocr;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->qty, c.qty);
    EXPECT_EQ(item->package, c.package);
  }
}

TEST(RuleParserTest, FullWidthLinesAreFoldedFirst) {
  const ReadCase cases[] = {
      {"贴片电阻　０６０３　１０Ｋ　１％　５０００个", "10K", "5000", "0603", "resistor"},
      {"ＱＴＹ：３０００　ＳＳ１４　ＳＭＡ", "SS14", "3000", "SMA(DO-214AC)", "diode"},
      {"１００ｎＦ　０４０２　５０Ｖ（Ｘ７Ｒ）", "100nF", "10", "0402", "capacitor"},
      // Circled numbers still number the list rather than count.
      {"③ 200 0603 100nF", "100nF", "200", "0603", "capacitor"},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(RuleParserTest, ValuesComeFromTheRightNumber) {
  const ReadCase cases[] = {
      // An inductor's DC resistance is no value.
      {"1.0uH ±20% 2.6A DCR=35mR 一体成型电感", "1.0uH", nullptr, nullptr, "inductor"},
      {"FIXED IND 47UH 2.2A 86 MOHM SMD", "47UH", nullptr, nullptr, "inductor"},
      // A connector's impedance is no resistor.
      {"CONSMA003.062 CONN SMA JACK STR 50OHM PCB", "CONSMA003.062", nullptr, nullptr, "connector"},
      // A bead or crystal with a part number is named by it.
      {"BLM18PG600SN1D 600Ω@100MHz 0603 磁珠", "BLM18PG600SN1D", nullptr, "0603", "emi"},
      {"X322512MSB4SI 12MHz 3225 20pF 晶振", "X322512MSB4SI", nullptr, "3225", "oscillator"},
      // Without one, the value still names it.
      {"0805 磁珠 600R@100MHz", "600Ω", nullptr, "0805", "emi"},
      // An FB reference makes the impedance a bead's; the footprint's metric
      // size is no part number.
      {"\"FB1\",\"600R@100MHz\",\"Inductor_SMD:L_0603_1608Metric\",\"1\"", "600Ω", "1", "0603",
       "emi"},
      {"Crystal 16MHz 3225 20pF", "16MHz", nullptr, "3225", "oscillator"},
      // A three-digit code first is the value when the line says the kind.
      {"104 0603 50V X7R", "100nF", "10", "0603", "capacitor"},
      {"472 0402 X7R", "4.7nF", "10", "0402", "capacitor"},
      {"103 0603 1% 5000", "10kΩ", "5000", "0603", "resistor"},
      // An L reference makes an RKM code microhenries.
      {"L1 4R7 1210", "4.7uH", nullptr, "1210", "inductor"},
  };
  for (const auto& c : cases) expect_read(c);

  // A connector's impedance alone names nothing.
  RuleParser p;
  auto item = p.parse_line("CONN SMA JACK STR 50OHM PCB");
  EXPECT_FALSE(item && item->cat_key == "resistor") << (item ? item->name : "");
}

TEST(RuleParserTest, QuantitiesAsPeopleWriteThem) {
  const ReadCase cases[] = {
      {"1K 0603 2K pcs", "1K", "2000", "0603", "resistor"},
      {"CL10B104KB8NNNC 0603 4K/盘 ×2盘", "CL10B104KB8NNNC", "8000", "0603", nullptr},
      {"C1,C2,C5 100nF 0603 3", "100nF", "3", "0603", "capacitor"},
      {"R1,R2,R3,R4 10K 0402", "10K", "4", "0402", "resistor"},
      {"0.1uF 0603 1万个", "0.1uF", "10000", "0603", "capacitor"},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(RuleParserTest, OrderNumbersAndLotCodesAreNeverNames) {
  const ReadCase cases[] = {
      {"SO2408261555 C6186 AMS1117-3.3 SOT-223", "AMS1117-3.3", nullptr, "SOT-223", "power_mgmt"},
      {"TPS5430DDAR SOIC-8 LOT:HF2301A1B2C3", "TPS5430DDAR", nullptr, "SOP-8", nullptr},
      {"批号:2341AB56789 SS34 SMA", "SS34", nullptr, "SMA(DO-214AC)", "diode"},
      // Maker suffixes stay on the part number.
      {"B2B-XH-A(LF)(SN) JST 连接器", "B2B-XH-A(LF)(SN)", nullptr, nullptr, "connector"},
      {"FH12-24S-0.5SH(55) FPC连接器", "FH12-24S-0.5SH(55)", nullptr, nullptr, "connector"},
      {"TJA1042T/3 SO-8 NXP", "TJA1042T/3", nullptr, "SOP-8", "comm_ic"},
      {"74HC04D,653 SOIC-14", "74HC04D,653", nullptr, "SOP-14", "logic"},
      {"EL357N(C)(TA)-G SOP-4 光耦", "EL357N(C)(TA)-G", nullptr, "SOP-4", "optocoupler"},
      // A package's spelling inside the part number does not cut it.
      {"\"LED-0603-RED\",\"Red LED\",\"D2, D3\",\"0603\",\"LED\",\"2\"", "LED-0603-RED", "2",
       "0603", "opto"},
  };
  for (const auto& c : cases) expect_read(c);

  // A distributor's number alone names no part.
  for (const char* line : {"C117051 10", "SO2408261555"}) {
    RuleParser p;
    EXPECT_FALSE(p.parse_line(line).has_value()) << line;
  }
}

TEST(RuleParserTest, PackagesPeopleWrite) {
  const ReadCase cases[] = {
      {"LM2903DGKR VSSOP-8", "LM2903DGKR", nullptr, "VSSOP-8", "opamp"},
      {"INA226AIDGSR VSSOP-10", "INA226AIDGSR", nullptr, "VSSOP-10", nullptr},
      {"IS62WV51216BLL-55TLI TSOP-44", "IS62WV51216BLL-55TLI", nullptr, "TSOP-44", nullptr},
      {"BMP280 LGA-8", "BMP280", nullptr, "LGA-8", nullptr},
      {"LSM6DS3TR-C LGA-14", "LSM6DS3TR-C", nullptr, "LGA-14", nullptr},
      {"ESD9B5.0ST5G SOD-923", "ESD9B5.0ST5G", nullptr, "SOD-923", nullptr},
      {"LL4148 LL-34", "LL4148", nullptr, "LL-34", nullptr},
      {"MB10F MBF 整流桥", "MB10F", nullptr, "MBF", "diode"},
      {"AON7403 P-MOSFET DFN3x3-8", "AON7403", nullptr, "DFN-8", "transistor"},
      {"1uF 1812 1KV X7R", "1uF", nullptr, "1812", "capacitor"},
      {"0.1Ω 2010 1% 采样电阻", "0.1Ω", nullptr, "2010", "resistor"},
      {"WS2812B LED 5050", "WS2812B", nullptr, "5050", "opto"},
      {"LM301B 3030 LED 白光", "LM301B", nullptr, "3030", "opto"},
      {"10uF 16V 钽电容 A/3216", "10uF", nullptr, "A(3216)", "capacitor"},
      {"TAJB106K016RNJ 10uF 16V 3528", "10uF", nullptr, "B(3528)", "capacitor"},
      {"100uF 10V 钽电容 C/6032", "100uF", nullptr, "C(6032)", "capacitor"},
      {"220uF 10V 钽电容 7343", "220uF", nullptr, "D(7343)", "capacitor"},
      {"47uF 6.3V Tantalum Case A (3216-18)", "47uF", nullptr, "A(3216)", "capacitor"},
      {"4.7uH 0630 一体成型电感", "4.7uH", nullptr, "0630", "inductor"},
      {"10uH 4030 功率电感", "10uH", nullptr, "4030", "inductor"},
      {"22uH CD54 功率电感", "22uH", nullptr, "CD54", "inductor"},
      {"100uF 16V 铝电解电容 6.3*7.7", "100uF", nullptr, "6.3x7.7mm", "capacitor"},
      {"TP4056 SOIC-8-EP", "TP4056", nullptr, "ESOP-8", nullptr},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(RuleParserTest, CategoriesFromPlainWords) {
  struct Case {
    const char* line;
    const char* cat_key;
    const char* subcat;
  };
  const Case cases[] = {
      {"HF46F-5-HS1 Relay 5V", "relay", "功率继电器"},
      {"TS-1187A-B-A-B Tactile Switch 5.1x5.1mm", "switch", "轻触开关"},
      {"BMP280 Pressure Sensor LGA-8", "sensor", "传感器模块"},
      {"IS62WV51216BLL-55TLI SRAM TSOP-44", "memory", "静态随机存取存储器(SRA...)"},
      {"IS25LP064A-JBLE 存储芯片 SOIC-8", "memory", "NOR FLASH"},
      {"H11L1M Optocoupler DIP-6", "optocoupler", "晶体管输出光耦"},
      {"光电耦合器 TLP521-1 DIP-4", "optocoupler", "晶体管输出光耦"},
      {"FH12-24S-0.5SH(55) FPC连接器", "connector", "FFC / FPC连接器"},
      {"AFC01-S24FCA-00 FFC/FPC Connector 0.5mm", "connector", "FFC / FPC连接器"},
      {"0ZCJ0050FF2E Resettable Fuse 1206", "protection", "自恢复保险丝"},
      {"SMD1812P050TF PTC 1812", "protection", "自恢复保险丝"},
      // Abbreviations are words: "CONN" is not in a maker's "Connectivity".
      {"TS-1187A-B-A-B XKB Connectivity Tactile Switch", "switch", "轻触开关"},
      {"DF40C-30DS-0.4V CONN 30POS", "connector", "线对板针座"},
      // A screw terminal block is a connector, a crimp terminal is not.
      {"KF301-2P 接线端子 5.08mm", "connector", "螺钉式接线端子"},
      {"DG301-5.0-02P Terminal Block 5.0mm", "connector", "螺钉式接线端子"},
      // A Bluetooth SoC is a radio chip, a Bluetooth module a module.
      {"NRF52832-QFAA-R QFN-48 Bluetooth SoC", "rf", "无线收发芯片"},
      {"CC2640R2FRGZR 蓝牙SoC QFN-48", "rf", "无线收发芯片"},
      {"HC-05 Bluetooth Module", "iot_module", "蓝牙模块"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RuleParser p;
    auto item = p.parse_line(c.line);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->cat_key.value_or("<none>"), c.cat_key);
    EXPECT_EQ(item->subcat, c.subcat);
  }
}

// Every line that gives no item is listed with why, in text order; image
// markers and blank lines are not lines of the list.
TEST(RuleParserTest, LinesWithoutAnItemAreListedWithTheirReason) {
  const char* text =
      "Designator,Comment,Footprint,Quantity\n"
      "R1 10k 0603\n"
      "【图1】\n"
      "\n"
      "  LED 0805 红色 发光二极管 200个  \n"
      "C3 100nF DNP\n"
      "合计: 1200\n"
      "序号 型号 封装 数量\n";
  RuleParser p;
  auto items = p.parse_text(text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "10k");
  struct Want {
    const char* line;
    std::string_view reason;
  };
  const Want want[] = {
      {"Designator,Comment,Footprint,Quantity", DROP_HEADER_OR_TOTAL},
      {"LED 0805 红色 发光二极管 200个", DROP_NO_NAME},
      {"C3 100nF DNP", DROP_NOT_FITTED},
      {"合计: 1200", DROP_HEADER_OR_TOTAL},
      {"序号 型号 封装 数量", DROP_HEADER_OR_TOTAL},
  };
  ASSERT_EQ(p.dropped_lines.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(p.dropped_lines[i].line, want[i].line) << i;
    EXPECT_EQ(p.dropped_lines[i].reason, want[i].reason) << i;
  }
  EXPECT_EQ(p.dropped_nc, 1);
  // A second text starts a fresh list.
  p.parse_text("AMS1117-3.3 SOT-223");
  EXPECT_TRUE(p.dropped_lines.empty());
}

}  // namespace
}  // namespace qb::warehouse::intake
