/*
 * Table-driven checks of the functions that read a single line of a parts list: OCR repair, width
 * folding, and finders for package, value, quantity, part number, maker and category. Most tests
 * walk a local table and call a free function directly, so nothing passes from one test to the
 * next. Where a finder may come up empty, a nullptr in the expected column asks for no result. The
 * row's input is streamed into the message because the loop's own line would not say which row
 * failed. Two tests tie the readers to outside data: canonical package names must read back
 * unchanged, and shape categories must exist in the taxonomy.
 */
#include "warehouse/intake/line_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "warehouse/store/config.h"

namespace qb::warehouse::intake {
namespace {

// Repair depends on what a token looks like, not on the character alone, and it runs both ways:
// "S0IC-8" turns a zero into a letter while "TO-22O" turns a letter into a zero. The last rows are
// the other half of the rule: OK, ON and IO keep their letters, and the S of SS34 and the B of
// CL10B104KB8NNNC stay although digits stand beside them. A looser rule would pass the upper rows
// and break these.
TEST(LineReadersTest, OcrRepairTouchesNumbersPackagesAndPartNumbersOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2OOO", "2000"},
      {"1OO 0603 1OnF 5OV", "100 0603 10nF 50V"},
      {"O6O3 lOK l%", "0603 10K 1%"},
      {"1OOOOpcs", "10000pcs"},
      {"B5O个", "850个"},  // B and S read as digits only before a unit or after a label
      {"QTY:SOOO", "QTY:5000"},
      {"SOP-l6 S0IC-8 LQFP-4B TO-22O", "SOP-16 SOIC-8 LQFP-48 TO-220"},
      {"STM32F1O3C8T6", "STM32F103C8T6"},
      {"AO34OOA", "AO3400A"},  // the O of the AO prefix is a letter
      {"AT24CO2 TJAlO5O", "AT24C02 TJA1050"},
      {"W25Q64JVSSlQ", "W25Q64JVSSIQ"},  // a lower-case l among capitals is an I
      {"SMAJ5.OCA", "SMAJ5.0CA"},
      {"型 号:CH340G 封 装:SOP-8 数 量:1OOO", "型号:CH340G 封装:SOP-8 数量:1000"},
      // Words and real part numbers stay as they are.
      {"OK ON IO SOT-23 SS34 LM2596S-5.0 PESD5V0S1BL CL10B104KB8NNNC",
       "OK ON IO SOT-23 SS34 LM2596S-5.0 PESD5V0S1BL CL10B104KB8NNNC"},
      {"Bill of Materials for Board", "Bill of Materials for Board"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(repair_ocr(c.in), c.out) << c.in;
}

// Repairs that would make a part number of no known shape are left out; a
// count's "PC5" is PCS.
TEST(LineReadersTest, OcrRepairLeavesUnknownPartNumbers) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The third row needs two repairs that must not spill over: the O's of the count become zeros,
  // the unit after it becomes PCS, and NE555DR between the line start and the count keeps its 5s.
  const Case cases[] = {
      {"Fiducial1x3", "Fiducial1x3"},
      {"Molex1.25mm", "Molex1.25mm"},
      {"NE555DR 25OO PC5", "NE555DR 2500 PCS"},
      {"PC5 NE555", "PC5 NE555"},  // no count before it
  };
  for (const auto& c : cases) EXPECT_EQ(repair_ocr(c.in), c.out) << c.in;
}

// Full NFKC folding would turn ① into a plain 1 and put one more number on the line, next to the
// real 200. The first row also shows that the ideographic space becomes an ordinary one, so later
// readers can split on it.
TEST(LineReadersTest, CompatibleFormsFoldButCircledNumbersStay) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ＱＴＹ：３０００　ＳＳ１４", "QTY:3000 SS14"},
      {"贴片电阻（０６０３）", "贴片电阻(0603)"},
      {"10kΩ", "10kΩ"},  // the ohm sign is the letter omega
      {"① 200 0603", "① 200 0603"},
      {"plain ASCII 0603", "plain ASCII 0603"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_compatible(c.in), c.out) << c.in;
}

TEST(LineReadersTest, PackagesByWhatThePartIs) {
  struct Case {
    const char* line;
    PackageContext context;
    const char* name;  // nullptr: none
  };
  // The flags are positional: the third is set for tantalum here and the fourth for LED below.
  // Reordering the fields of PackageContext would still compile and would quietly change what
  // these rows test.
  const PackageContext tantalum{false, false, true, false};
  const PackageContext led{false, false, false, true};
  const Case cases[] = {
      {"A/3216", tantalum, "A(3216)"}, {"Case A (3216-18)", tantalum, "A(3216)"},
      {"B/3528", tantalum, "B(3528)"}, {"C/6032", tantalum, "C(6032)"},
      {"D/7343", tantalum, "D(7343)"}, {"7343-31", tantalum, "D(7343)"},
      {"3216", tantalum, "A(3216)"},   {"3216", {}, "1206"},   // a chip size elsewhere
      {"2020", led, "2020"},           {"2020", {}, nullptr},  // a year or a count elsewhere
  };
  for (const auto& c : cases) {
    auto p = find_package(c.line, c.context);
    // The null check has to come first, since comparing a string with a null char pointer is
    // undefined.
    if (c.name == nullptr) {
      EXPECT_FALSE(p) << c.line << " gave " << (p ? p->name : "");
    } else {
      // This must stay an ASSERT because the next line dereferences the result. It leaves the
      // whole test on failure, so the rows after a missing result are not run.
      ASSERT_TRUE(p) << c.line;
      EXPECT_EQ(p->name, c.name) << c.line;
    }
  }
}

// A resistance beside an inductor's value or after "Rds(on)=" describes the part and is not its
// value, and the 50OHM of a connector is its impedance. The last three rows show the designator's
// hint choosing the unit: "4R7" is 4.7uH for an inductor and 4.7Ω with no hint, and "100" for an
// inductor is the code 10 x 10^0 = 10uH.
TEST(LineReadersTest, ValueIsNotAnotherPartsParameter) {
  struct Case {
    const char* line;
    const char* name;  // nullptr: no value
    ValueHint designator;
  };
  const Case cases[] = {
      {"1.0uH 2.6A DCR=35mR", "1.0uH", ValueHint::kNone},
      {"47UH 2.2A 86 MOHM", "47UH", ValueHint::kNone},
      {"10uH DCR: 0.12Ω", "10uH", ValueHint::kNone},
      {"CONN SMA JACK 50OHM", nullptr, ValueHint::kNone},
      {"AO3400A Rds(on)=26.5mΩ", nullptr, ValueHint::kNone},
      {"10Ω 0603", "10Ω", ValueHint::kNone},
      {"4R7 1210", "4.7uH", ValueHint::kInductor},
      {"4R7 1210", "4.7Ω", ValueHint::kNone},
      {"100 1210", "10uH", ValueHint::kInductor},
  };
  for (const auto& c : cases) {
    auto v = find_value(c.line, false, c.designator);
    if (c.name == nullptr) {
      EXPECT_FALSE(v) << c.line << " gave " << (v ? v->name : "");
    } else {
      ASSERT_TRUE(v) << c.line;
      EXPECT_EQ(v->name, c.name) << c.line;
    }
  }
}

// A number counts as a quantity only through a unit word, a label or a multiplication sign. In "1K
// 0603 2K pcs" the 2K next to the unit gives 2000 and the 1K is left as a value. A per-pack count
// is multiplied by the packs: "4K/盘 ×2盘" is 4000 x 2 = 8000. In "275V X2" the X2 is a safety
// class, unlike the "x20" that follows a package.
TEST(LineReadersTest, QuantityNeedsItsUnitOrLabel) {
  struct Case {
    const char* line;
    // The quantity is compared as text, so its form matters too: "3,000" must lose its comma and
    // "2.5K" must come out as "2500" with no decimal part.
    const char* qty;  // nullptr: none
  };
  const Case cases[] = {
      {"0402 100nF 50V X7R 4000个", "4000"},
      {"1N4148WS SOD-323 3000只", "3000"},
      {"贴片电容 10000pcs", "10000"},
      {"AO3401A SOT23 3000PCS", "3000"},
      {"TLV9062IDR 10 ea", "10"},
      {"电感 2盘", "2"},
      {"AMS1117-5.0 SOT-223 x20", "20"},
      {"ESP32-C3FH4 QFN-32 ×5", "5"},
      {"LM1117 Qty 10", "10"},
      {"PKG:SMA QTY:5000", "5000"},
      {"Q'TY: 3,000 PCS P/N: RC0603FR-071KL", "3000"},
      {"数量:2000 规格:0603", "2000"},
      {"订购数量 4000", "4000"},
      {"(1P)TLV70033DDCR (Q)3000", "3000"},
      {"【数量】200", "200"},
      {"1K 0603 2K pcs", "2000"},
      {"0402 2.5K个", "2500"},
      {"100nF 1万个", "10000"},
      {"4K/盘 ×2盘", "8000"},
      {"3000pcs/reel x 2 reels", "6000"},
      {"Quantity: 25", "25"},
      // A label beats a unit elsewhere in the line.
      {"10pcs/bag QTY:500", "500"},
      // Values, voltages, tolerances, sizes and packages are no quantity.
      {"0603 10K 1% 50V", nullptr},
      {"6.3x7.7 100uF", nullptr},
      {"4x4mm 10uH", nullptr},
      {"X7R 104K 275V X2", nullptr},
      {"AMS1117 50", nullptr},
      {"50Pcs AMS1117", nullptr},  // only pcs and PCS are unit words
  };
  for (const auto& c : cases) {
    auto q = find_quantity(c.line);
    if (c.qty == nullptr) {
      EXPECT_FALSE(q) << c.line << " gave " << (q ? q->qty : "");
    } else {
      ASSERT_TRUE(q) << c.line;
      EXPECT_EQ(q->qty, c.qty) << c.line;
    }
  }
}

// Zero means that the field is not a designator list, which lets a caller tell the two apart
// without a separate flag. Ranges include both ends, so R12-R15 is 15 - 12 + 1 = 4, and a range
// that runs backwards gives 0 instead of a negative count. C14663 has the form of a single
// designator but is refused as a stock number.
TEST(LineReadersTest, DesignatorCount) {
  struct Case {
    const char* field;
    int count;
  };
  const Case cases[] = {
      {"C1,C2,C5", 3},
      {"C1, C2, C3, C4, C5", 5},
      {"R1-R4", 4},
      {"R12-R15", 4},
      {"D10-D13", 4},
      {"U1", 1},
      {"R20,R21,R22", 3},
      {"C4;C8", 2},
      {"LED1", 1},
      // Not designator lists: mixed letters, distributor numbers, words, values.
      {"C1,R2", 0},
      {"C14663", 0},
      {"100nF", 0},
      {"Capacitor", 0},
      {"", 0},
      {"R4-R1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(designator_count(c.field), c.count) << c.field;
}

// The letter stands where the decimal point would be: 4K7 is 4.7k and R010 is 0.010Ω, named 10mΩ.
// Three-digit codes are two digits and a power of ten, in pF or Ω: 472 is 47 x 10^2 = 4700, so
// 4.7nF on a capacitor line and 4.7kΩ on a resistor line. With no kind on the line, guessing would
// be wrong half the time, so "0603 472" gives none.
TEST(LineReadersTest, CodedValuesInContext) {
  struct Case {
    const char* line;
    const char* name;  // nullptr: no value
    // Rows without a value still fill this column, but it is not compared for them.
    PassiveKind kind;
  };
  const Case cases[] = {
      {"0603 4K7 1%", "4.7kΩ", PassiveKind::kResistor},
      {"1206 0R1 采样", "0.1Ω", PassiveKind::kResistor},
      {"0402 1M2", "1.2MΩ", PassiveKind::kResistor},
      {"0603 4R7", "4.7Ω", PassiveKind::kResistor},
      {"2512 R010", "10mΩ", PassiveKind::kResistor},
      {"0603 4n7 X7R", "4.7nF", PassiveKind::kCapacitor},
      {"0805 2u2", "2.2uF", PassiveKind::kCapacitor},
      {"电感 2u2", "2.2uH", PassiveKind::kInductor},
      {"C1 100n C0603", "100nF", PassiveKind::kCapacitor},
      {"插件电阻 220欧", "220Ω", PassiveKind::kResistor},
      {"0603 10K 1%", "10K", PassiveKind::kResistor},  // named as written
      // EIA codes need the part's kind from the line.
      {"贴片电容 0603 472 X7R", "4.7nF", PassiveKind::kCapacitor},
      {"0603 104 X7R", "100nF", PassiveKind::kCapacitor},
      {"安规电容 104K 275V", "100nF", PassiveKind::kCapacitor},
      {"瓷片电容 103 1KV", "10nF", PassiveKind::kCapacitor},
      {"0603 472 电阻", "4.7kΩ", PassiveKind::kResistor},
      {"贴片电阻 103 5%", "10kΩ", PassiveKind::kResistor},
      {"0603 472", nullptr, PassiveKind::kResistor},
      {"1N4148 SOD-123", nullptr, PassiveKind::kResistor},
      {"2N7002 SOT-23", nullptr, PassiveKind::kResistor},
  };
  for (const auto& c : cases) {
    // The hint is taken from the same line, so this runs value_hint and find_coded_value together,
    // and a failing row may come from either one.
    auto v = find_coded_value(c.line, value_hint(c.line));
    if (c.name == nullptr) {
      EXPECT_FALSE(v) << c.line << " gave " << (v ? v->name : "");
    } else {
      ASSERT_TRUE(v) << c.line;
      EXPECT_EQ(v->name, c.name) << c.line;
      EXPECT_EQ(v->kind, c.kind) << c.line;
    }
  }
}

// A value is part of a part number when the text around it carries on the same token, on either
// side: "ESP-" stands before 12F in one row and "675" follows it in another. A hyphen alone does
// not decide it, since "10uF-25V" is a value followed by its voltage rating.
TEST(LineReadersTest, ValueInsideAPartNumberIsNone) {
  struct Case {
    const char* line;
    const char* value;
    bool inside;
  };
  const Case cases[] = {
      {"ESP-12F WiFi", "12F", true},  {"PIC12F675", "12F", true},
      {"12F675", "12F", true},        {"1206 MF-MSMF050", "1206 MF", true},
      {"100nF 0603", "100nF", false}, {"10uF-25V", "10uF", false},
  };
  for (const auto& c : cases) {
    std::string_view line = c.line;
    // Each row's value must occur literally in its line, or find gives npos and the range is
    // meaningless. The range is in bytes with the end exclusive: for "PIC12F675" and "12F" it is 3
    // to 6.
    size_t b = line.find(c.value);
    EXPECT_EQ(inside_part_number(line, b, b + std::string_view(c.value).size()), c.inside)
        << c.line;
  }
}

// Different spellings of one package must meet in one name, or the same part would be stored under
// several. Body sizes are dropped when a pin count names the package, as "DFN2x2-6L" gives DFN-6,
// but on a crystal line the size is the name: L3.2 and W2.5 give 3225. Sizes embedded in a longer
// token, such as the 0603 of CC0603KRX7R9BB104, do not count.
TEST(LineReadersTest, PackageSpellingsMapToOneName) {
  struct Case {
    const char* line;
    const char* name;  // nullptr: none
    // The defaults let rows leave out the flags. The order of the members matters, because the
    // electrolytic rows must spell out false for crystal first.
    bool crystal = false;
    bool electrolytic = false;
  };
  const Case cases[] = {
      {"C0603", "0603"},
      {"R0805", "0805"},
      {"0603(1608)", "0603"},
      {"Capacitor_SMD:C_0603_1608Metric", "0603"},
      {"SOT-23-3", "SOT-23"},
      {"SOT23", "SOT-23"},
      {"SOT23-5", "SOT-23-5"},  // pin counts make other packages
      {"SOT-23-6", "SOT-23-6"},
      {"TSOT-23-6", "TSOT-23-6"},
      {"SC-70-5", "SC-70-5"},
      {"SC70-6", "SC-70-6"},
      {"VSSOP-10", "VSSOP-10"},
      {"TSOP-44", "TSOP-44"},
      {"LGA-14", "LGA-14"},
      {"SOD-923", "SOD-923"},
      {"LL-34", "LL-34"},
      {"MB10F MBF", "MBF"},
      {"DFN-6", "DFN-6"},
      {"DFN2x2-6L", "DFN-6"},
      {"QFN3x3-16", "QFN-16"},
      {"C1812", "1812"},
      {"R2010", "2010"},
      {"0630", "0630"},
      {"SOIC-8-EP", "ESOP-8"},
      {"SC-70", "SC-70"},
      {"SOIC-8", "SOP-8"},
      {"SO-8", "SOP-8"},
      {"SOP-8", "SOP-8"},
      {"sop8", "SOP-8"},
      {"8SOIC", "SOP-8"},
      {"IC OSC SGL TIMER 100KHZ 8-DIP", "DIP-8"},  // Digi-Key: pin count first
      {"IC OPAMP GP 2 CIRCUIT 8-VSSOP", "VSSOP-8"},
      {"IC CURRENT MONITOR 10-MSOP", "MSOP-10"},
      {"SOIC-16W_7.5x10.3mm", "SOP-16"},
      {"TSSOP-20", "TSSOP-20"},
      {"HTSSOP-16", "HTSSOP-16"},
      {"ESOP-8", "ESOP-8"},
      {"QFN-32 (5x5)", "QFN-32"},
      {"LQFN-56(7x7)", "QFN-56"},
      {"UFQFPN-48", "QFN-48"},
      {"48LQFP", "LQFP-48"},
      {"TQFP-32", "TQFP-32"},
      {"DO-214AC (SMA)", "SMA(DO-214AC)"},
      {"SMAJ5.0CA SMA", "SMA(DO-214AC)"},
      {"3528-21 (B case)", "B(3528)"},
      {"TO-263-5_TabPin3", "TO-263(D2PAK)"},
      {"DO-41", "DO-41"},
      {"HC-49S", "HC-49S"},
      // A spelling inside a part number is none.
      {"SMAJ5.0CA", nullptr},
      {"0603WAF1002T5E", nullptr},
      {"CC0603KRX7R9BB104", nullptr},
      {"KT-0603R", nullptr},
      // Crystal sizes on crystal lines, can sizes on electrolytic lines.
      {"12MHz 3225", "1210"},
      {"12MHz 3225", "3225", true},
      {"OSC-SMD_4P-L3.2-W2.5-BL", "3225", true},
      {"100uF 6.3*7.7", nullptr},
      {"100uF 6.3*7.7", "6.3x7.7mm", false, true},
      {"470uF Φ8×10", "8x10mm", false, true},
  };
  for (const auto& c : cases) {
    auto p = find_package(c.line, c.crystal, c.electrolytic);
    if (c.name == nullptr) {
      EXPECT_FALSE(p) << c.line << " gave " << (p ? p->name : "");
    } else {
      ASSERT_TRUE(p) << c.line;
      EXPECT_EQ(p->name, c.name) << c.line;
    }
  }
}

// Every canonical name reads back as itself, so a stored package is stable
// when it passes through the intake again.
TEST(LineReadersTest, CanonicalPackagesRoundTrip) {
  for (const std::string& name : canonical_packages()) {
    // No context is passed, so a canonical name that needs a crystal or electrolytic flag to be
    // read as itself would fail here.
    auto p = find_package(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->name, name);
  }
}

// Several tokens on a line can look like part numbers, and the rows fix which one wins.
// "595-TPS63020DSJR" is the longer token, yet the one after "Mfr. No:" is taken. A comma is kept
// inside "74HC595D,118" although commas also separate fields in other rows, and brackets are kept
// for "(LF)(SN)" but cut when they hold a package.
TEST(LineReadersTest, PartNumbersKeptWhole) {
  struct Case {
    const char* line;
    const char* part;  // nullptr: none
  };
  const Case cases[] = {
      {"50 SOT-223 AMS1117-3.3 LDO", "AMS1117-3.3"},
      {"MAX485ESA+T SOP-8 RS485", "MAX485ESA+T"},
      {"DS3231SN#T&R SOIC-16", "DS3231SN#T&R"},
      {"SMAJ5.0CA TVS", "SMAJ5.0CA"},
      {"TPS5430DDAR SO-8", "TPS5430DDAR"},
      {"LM358DR2G 运放", "LM358DR2G"},
      {"74HC595D,118 SOP-16", "74HC595D,118"},
      {"LM1117IMPX-3.3/NOPB SOT-223", "LM1117IMPX-3.3/NOPB"},
      {"NRF24L01+ 无线模块", "NRF24L01+"},
      {"XH2.54-4P 针座", "XH2.54-4P"},
      // A labelled part number wins over a longer token.
      {"Mouser No: 595-TPS63020DSJR, Mfr. No: TPS63020DSJR, Buck", "TPS63020DSJR"},
      {"商品编号:C1525 型号:CL05B104KO5NNNC 封装:0402", "CL05B104KO5NNNC"},
      {"(1P) PART NO: SN65HVD230DR (Q) QTY: 2500", "SN65HVD230DR"},
      // Distributor stock numbers give way to the maker's number.
      {"1  296-1395-1-ND  SN74HC595DR  IC SHIFT REGISTER", "SN74HC595DR"},
      {"C5446 2N7002 长电 SOT-23", "2N7002"},
      // Order numbers, LCSC numbers and labelled lot codes are never parts.
      {"SO2408261555 AMS1117-3.3", "AMS1117-3.3"},
      {"C117051", nullptr},
      {"TPS5430DDAR LOT:HF2301A1B2C3", "TPS5430DDAR"},
      // Maker suffixes stay.
      {"B2B-XH-A(LF)(SN) JST", "B2B-XH-A(LF)(SN)"},
      {"FH12-24S-0.5SH(55)", "FH12-24S-0.5SH(55)"},
      {"TJA1042T/3 SO-8", "TJA1042T/3"},
      {"74HC04D,653", "74HC04D,653"},
      {"EL357N(C)(TA)-G", "EL357N(C)(TA)-G"},
      {"LM358(SOP8)", "LM358"},  // a package in brackets is no suffix
      // "/" needs a part-number head; words without digits are no part number.
      {"RES 1/10W", nullptr},
      {"Bill of Materials", nullptr},
  };
  for (const auto& c : cases) {
    auto p = find_part_number(c.line);
    if (c.part == nullptr) {
      EXPECT_FALSE(p) << c.line << " gave " << p.value_or("");
    } else {
      // Using value_or turns a missing result into an ordinary mismatch, so no ASSERT is needed
      // and the later rows still run.
      EXPECT_EQ(p.value_or("<none>"), c.part) << c.line;
    }
  }
}

// A shared prefix is not enough to choose a category: ESP32-WROOM-32E is a module while
// ESP32-C3FH4 is a bare chip. XNE555P stays unknown because the NE555 inside it does not start the
// part. Surge protection parts such as SMBJ15A are expected under the "transistor" key.
TEST(LineReadersTest, ShapesGiveTaxonomyCategories) {
  struct Case {
    const char* part;
    const char* cat_key;  // nullptr: unknown shape
  };
  const Case cases[] = {
      {"LM358DR2G", "opamp"},
      {"TLV9062IDR", "opamp"},
      {"AMS1117-3.3", "power_mgmt"},
      {"XC6206P332MR", "power_mgmt"},
      {"STM32G030C8T6", "mcu"},
      {"ATmega328P-AU", "mcu"},
      {"CH340C", "comm_ic"},
      {"SP3485EN-L/TR", "comm_ic"},
      {"SMBJ15A", "transistor"},
      {"PESD5V0S1BL", "transistor"},
      {"ESP32-WROOM-32E", "iot_module"},
      {"ESP32-C3FH4", "mcu"},
      {"XNE555P", nullptr},
      {"HELLO1", nullptr},
  };
  for (const auto& c : cases) {
    auto s = category_by_shape(c.part);
    if (c.cat_key == nullptr) {
      EXPECT_FALSE(s) << c.part;
    } else {
      ASSERT_TRUE(s) << c.part;
      EXPECT_EQ(s->cat_key, c.cat_key) << c.part;
    }
  }
}

// Every shape target must be a subcategory its category lists, or the commit
// would refuse the items.
TEST(LineReadersTest, ShapeTargetsAreTaxonomyLabels) {
  // Many samples are bare family prefixes such as W25Q or AT24C, so a shape has to match without
  // the rest of the number. The list is written by hand: a new shape is checked here only after a
  // sample of it is added.
  for (const char* part :
       {"ESP-12F", "HC-05",  "NRF24L01", "STM32",   "NRF52",   "AMS1117",   "TL431",
        "TP4056",  "MP1584", "DRV8833",  "LM358",   "LM393",   "INA128",    "INA219",
        "MAX485",  "MAX232", "TJA1050",  "MCP2515", "CH340",   "W5500",     "W25Q",
        "AT24C",   "NE555",  "DS3231",   "SMAJ",    "S8050",   "2N7002",    "ULN2003",
        "1N4148",  "1N4007", "SS34",     "BZT52",   "KBP307",  "74HC595",   "74HC00",
        "TXS0108", "PC817",  "DHT11",    "DS18B20", "ADS1115", "MF-MSMF050"}) {
    auto s = category_by_shape(part);
    ASSERT_TRUE(s) << part;
    auto labels = subcats(s->cat_key);
    // The labels are compared as exact text, so a changed bracket or space in either table fails
    // here.
    EXPECT_NE(std::find(labels.begin(), labels.end(), s->subcat), labels.end())
        << part << ": " << s->cat_key << " / " << s->subcat;
  }
}

// Known makers come out under one combined name whichever spelling the line uses. An unknown name
// is accepted because the 品牌 label marks it as a maker, and STM32F103C8T6 alone gives none, so the
// maker is not inferred from the part number. The comma in "BC847B,215" belongs to the part, and
// the empty field after MDD must not disturb the reading.
TEST(LineReadersTest, Makers) {
  struct Case {
    const char* line;
    const char* maker;  // nullptr: none
  };
  const Case cases[] = {
      {"TPS54331DR, Texas Instruments, SOIC-8", "德州仪器(TI)"},
      {"LM358DR2G 品牌:onsemi(安森美)", "安森美(onsemi)"},
      {"BC847B,215 Nexperia SOT-23", "安世(Nexperia)"},
      {"SS14,MDD(辰达半导体),,SMA", "辰达(MDD)"},
      {"Mfr. No: DMG2305UX-7, Diodes Incorporated", "美台(Diodes)"},
      {"型号:XYZ123 品牌:无名厂 封装:SOP-8", "无名厂"},  // unknown makers stay as written
      {"STM32F103C8T6 LQFP-48", nullptr},
  };
  for (const auto& c : cases) {
    auto m = find_maker(c.line);
    if (c.maker == nullptr) {
      EXPECT_FALSE(m) << c.line << " gave " << m.value_or("");
    } else {
      EXPECT_EQ(m.value_or("<none>"), c.maker) << c.line;
    }
  }
}

}  // namespace
}  // namespace qb::warehouse::intake
