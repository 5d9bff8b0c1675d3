// Bag and reel labels read offline into one item per photo, from label
// layouts as distributors and makers print them: the labelled fields in
// Chinese and English, the data identifiers of reel labels, tracking fields
// that never name a part, unlabelled lines, and the bag code that wins.

#include "warehouse/intake/label_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qb::warehouse::intake {
namespace {

// One row of the table below. The rows are filled by position, so the order of these members
// matters. The strings are what the parsed item must hold, not what the label prints. An empty
// brand or package means the field must come out empty, and an empty cat_key also stands for an
// item with no category at all.
struct LabelCase {
  const char* what;
  std::vector<std::string> lines;
  const char* name;
  const char* brand;
  const char* package;
  const char* qty;
  const char* cat_key;
  std::map<std::string, std::string> from;  // the sources checked, field by field
};

// Builds recognised text for one photo: the marker line, then each line with a newline in front,
// so {"a", "b"} becomes "【图1】\na\nb" with no newline at the end. With no lines only the marker
// remains, which is how a photo without text is given to the parser.
std::string marked(const std::vector<std::string>& lines) {
  std::string text = "【图1】";
  for (const std::string& l : lines) text += "\n" + l;
  return text;
}

// Runs each label through the whole offline path with no bag codes, then checks both the item and
// where its fields were read from. The expected values are the normalised ones: 意法半导体 becomes
// 意法半导体(ST), SOIC-8 becomes SOP-8, and a capacitor is named by its value, 0.1uF, although the
// label prints a part number.
TEST(LabelReaderTest, OnePhotoGivesOneItemFromItsPrintedFields) {
  // The sources that appear here are "label" for a value behind a printed label, "lines" for one
  // found on an unlabelled line and "rules" for the fixed heuristics. In the row with the order
  // number and date code no quantity is printed, so its "10" is the default, and the row lists a
  // source for the name alone.
  const LabelCase cases[] = {
      {"LCSC bag label in Chinese: a standard resistor, read by the fixed heuristics",
       {"立创商城 LCSC", "商品编号: C25804", "品牌: UNI-ROYAL(厚声)", "型号: 0603WAF1002T5E",
        "封装: 0603", "数量: 100", "商品名称: 贴片电阻 10KΩ ±1% 100mW", "订单号: SO2408261555"},
       "10KΩ",
       "UNI-ROYAL(厚声)",
       "0603",
       "100",
       "resistor",
       {{"name", "rules"}, {"qty", "rules"}}},
      {"LCSC bag label in English, a microcontroller",
       {"LCSC Part #: C8734", "Mfr. Part #: STM32F103C8T6", "Manufacturer: 意法半导体",
        "Package: LQFP-48", "Qty: 10", "Order No.: SO2408261555"},
       "STM32F103C8T6",
       "意法半导体(ST)",
       "LQFP-48",
       "10",
       "mcu",
       {{"name", "label"}, {"brand", "label"}, {"package", "label"}, {"qty", "label"}}},
      {"reel label with data identifiers, its maker printed alone",
       {"muRata", "(1P) GRM188R71H104KA93D", "(Q) 4000", "(1T) 2408A1234", "(9D) 2432",
        "DESC: CAP CER 0.1UF 50V X7R 0603"},
       "0.1uF",
       "muRata(村田)",
       "0603",
       "4000",
       "capacitor",
       {{"name", "label"}, {"brand", "lines"}, {"qty", "label"}}},
      {"English reel label: MFR is the maker, SPST no brand, the lot no name",
       {"P/N: HF46F-5-HS1", "DESC: RELAY SPST 5V", "MFR: HONGFA", "QTY: 50", "LOT: 2411"},
       "HF46F-5-HS1",
       "宏发(Hongfa)",
       "",
       "50",
       "relay",
       {{"name", "label"}, {"brand", "label"}, {"qty", "label"}, {"cat_key", "label"}}},
      {"Chinese 型号/封装/数量 label with batch and date",
       {"型号: AMS1117-3.3", "封装: SOT-223", "数量: 2000", "批次: 2412", "日期: 2024-12-01"},
       "AMS1117-3.3",
       "",
       "SOT-223",
       "2000",
       "power_mgmt",
       {{"name", "label"}, {"package", "label"}}},
      {"fields on one line, full-width colons",
       {"型号：TPS54331DR 封装：SOIC-8 数量：2500", "品牌：Texas Instruments"},
       "TPS54331DR",
       "德州仪器(TI)",
       "SOP-8",
       "2500",
       "power_mgmt",
       {{"qty", "label"}}},
      {"a label whose value the recogniser put on the next line",
       {"型号:", "SS34", "品牌:", "MDD", "QTY 3000"},
       "SS34",
       "辰达(MDD)",
       "",
       "3000",
       "diode",
       {{"name", "label"}, {"brand", "label"}, {"qty", "label"}}},
      {"order number and date code beside a description: never the name",
       {"订单号: SO2408261555", "D/C 2412", "商品名称: 贴片电容 100nF 50V X7R 0402"},
       "100nF",
       "",
       "0402",
       "10",
       "capacitor",
       {{"name", "label"}}},
      {"unlabelled lines through the line readers",
       {"ESP32-WROOM-32E", "乐鑫 Espressif", "10PCS"},
       "ESP32-WROOM-32E",
       "乐鑫(Espressif)",
       "",
       "10",
       "iot_module",
       {{"name", "lines"}, {"brand", "lines"}, {"qty", "lines"}}},
      // As photos of such labels are recognised: a colon read as a semicolon,
      // the Q of QTY lost at the label's edge, a gap read inside a part
      // number, a maker's name with one letter misread.
      {"a colon read as a semicolon",
       {"型号: TP4056", "封装: ESOP-8", "数量;500", "批次: 2402"},
       "TP4056",
       "",
       "ESOP-8",
       "500",
       "power_mgmt",
       {{"qty", "label"}}},
      {"QTY without its Q",
       {"Part No.: BAT54C", "Manufacturer: Nexperia", "Package: SOT-23", "TY: 3000",
        "Lot No.: 2419ABC"},
       "BAT54C",
       "安世(Nexperia)",
       "SOT-23",
       "3000",
       "diode",
       {{"name", "label"}, {"qty", "label"}}},
      {"a space read between two digits of the part number",
       {"型号: ME621 1C33M5G-N", "封装: SOT-23-5", "数量: 3000", "日期: 2024-03-11"},
       "ME6211C33M5G-N",
       "",
       "SOT-23-5",
       "3000",
       "power_mgmt",
       {{"name", "label"}}},
      {"a maker misread by a letter",
       {"Part No.: TLV1117LV33DCYR", "MFR: Texas Instr¥ments", "Package: SOT-223", "QTY: 2500",
        "Date Code: 2420"},
       "TLV1117LV33DCYR",
       "德州仪器(TI)",
       "SOT-223",
       "2500",
       "power_mgmt",
       {{"brand", "label"}}},
      // Inductances printed in capitals, on an English reel label and on a
      // Chinese bag label the fixed heuristics read.
      {"an English reel label's inductance",
       {"P/N: SRR1260-100M", "MFR: Bourns", "DESC: FIXED IND 10UH 5.6A SMD", "QTY: 500",
        "LOT: 2422"},
       "10uH",
       "伯恩斯(Bourns)",
       "",
       "500",
       "inductor",
       {{"name", "label"}, {"brand", "label"}}},
      {"a Chinese bag label's inductance",
       {"品牌: 顺络", "型号: SDCL2012C1R0MTDF", "封装: 0805", "数量: 4000",
        "参数: 贴片电感 1UH ±20%"},
       "1uH",
       "顺络(Sunlord)",
       "0805",
       "4000",
       "inductor",
       {{"brand", "label"}}},
      {"a labelled package with more pins than the usual one keeps them",
       {"Part No.: LM2596S-5.0", "MFR: Texas Instruments", "Package: TO-263-5", "QTY: 50",
        "LOT: 2411"},
       "LM2596S-5.0",
       "德州仪器(TI)",
       "TO-263-5",
       "50",
       "power_mgmt",
       {{"package", "label"}}},
      {"a package before the part number is no name",
       {"SOD-123FL B5819WS", "QTY: 3000"},
       "B5819WS",
       "",
       "SOD-123FL",
       "3000",
       "diode",
       {{"name", "lines"}, {"package", "lines"}}},
  };
  for (const LabelCase& c : cases) {
    OfflineParse parsed = parse_ocr_offline(marked(c.lines), {});
    // Must be an ASSERT, because items[0] is read next. A failure here ends the whole test, so the
    // rows after the failing one are not run.
    ASSERT_EQ(parsed.items.size(), 1u) << c.what;
    const ParsedItem& item = parsed.items[0];
    EXPECT_EQ(item.name, c.name) << c.what;
    EXPECT_EQ(item.brand, c.brand) << c.what;
    EXPECT_EQ(item.package, c.package) << c.what;
    EXPECT_EQ(item.qty, c.qty) << c.what;
    // cat_key is optional; a missing one is compared as an empty string, so a failure shows a
    // readable difference.
    EXPECT_EQ(item.cat_key.value_or(""), c.cat_key) << c.what;
    EXPECT_EQ(item.source_image, "图1") << c.what;
    // Indexing with [] gives an empty entry when the photo has no sources, so the lookup below
    // fails with the case's name in the message. That is also why parsed is not const.
    const FieldSources& sources = parsed.read_from["图1"];
    // Only the fields a row lists are checked. A field read from another source, or from none,
    // passes unnoticed unless it is added to the row.
    for (const auto& [field, from] : c.from) {
      auto it = sources.find(field);
      // Stops before the iterator is dereferenced when the field has no recorded source.
      ASSERT_NE(it, sources.end()) << c.what << ": " << field;
      EXPECT_EQ(it->second, from) << c.what << ": " << field;
    }
    // A photo that gave an item must not be listed as unread as well.
    EXPECT_TRUE(parsed.unread.empty()) << c.what;
  }
}

// With no quantity on the label the item still gets one, 10, but it is flagged as guessed and has
// no entry among the sources. Those two marks are what tells the default from a printed 10.
TEST(LabelReaderTest, ADefaultQuantityIsMarkedForChecking) {
  FieldSources sources;
  auto item = read_label_offline("图2", {"P/N: LM358DR", "MFR: Texas Instruments"}, &sources);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->qty, "10");
  EXPECT_TRUE(item->qty_guessed);
  // count() is used because the entry must be absent; at(), as used for the name below, would
  // throw here.
  EXPECT_EQ(sources.count("qty"), 0u);
  EXPECT_EQ(sources.at("name"), "label");
  // The raw text is the photo marker, one space, then the lines joined by newlines with none at
  // the end.
  EXPECT_EQ(item->raw, "【图2】 P/N: LM358DR\nMFR: Texas Instruments");
}

// Lines that name no part give no item, through either entry point. The single-label reader
// returns nothing, while the text parser records the photo as unread, so the photo is still
// accounted for.
TEST(LabelReaderTest, PhotosWithoutAPartAreListedUnread) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
  } cases[] = {
      {"tracking fields only", {"LOT: 2412", "D/C: 2432", "订单号: SO2408261555"}},
      {"what a blurred label gives", {"Pood 4-09-13", "ot t:30("}},
      {"a distributor number alone", {"商品编号: C25804"}},
      {"no text at all", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_label_offline("图1", c.lines)) << c.what;
    // The same lines again, now as marked text. For the row without lines this is a marker with
    // nothing after it, which must still count as a photo.
    OfflineParse parsed = parse_ocr_offline(marked(c.lines), {});
    EXPECT_TRUE(parsed.items.empty()) << c.what;
    // The unread list holds the photo's name without the marker's brackets.
    EXPECT_EQ(parsed.unread, std::vector<std::string>{"图1"}) << c.what;
  }
}

// Checks how one line is split into labelled fields and leftover text, before any of it is
// interpreted as a part. "MFR P/N: BSS138 MFR: onsemi" must give two fields: the longer label has
// to win at the start of the line, or BSS138 would be taken for the maker.
TEST(LabelReaderTest, LabelsAreFoundWhereLabelsStand) {
  // fields and values run in parallel: values[i] is the text expected behind the label fields[i],
  // so both lists need the same length in every row.
  const struct {
    const char* what;
    std::string line;
    std::vector<LabelField> fields;
    std::vector<std::string> values;
    std::vector<std::string> unlabelled;
  } cases[] = {
      {"a word inside a description is no label",
       "DESC: TVS DIODE 5V Case SMA Date code below",
       {LabelField::kDescription},
       {"TVS DIODE 5V Case SMA Date code below"},
       {}},
      {"text before the first label stays text",
       "立创商城 编号: C2040",
       {LabelField::kSupplierPart},
       {"C2040"},
       {"立创商城"}},
      {"a brand header is no distributor number", "LCSC 立创商城", {}, {}, {"LCSC 立创商城"}},
      {"MFR P/N is the part, MFR the maker",
       "MFR P/N: BSS138 MFR: onsemi",
       {LabelField::kModel, LabelField::kMaker},
       {"BSS138", "onsemi"},
       {}},
      {"Date Code and D/C are tracking",
       "Date Code: 2432 D/C: 2433",
       {LabelField::kTracking, LabelField::kTracking},
       {"2432", "2433"},
       {}},
      {"a package name that starts like a label is no label",
       "SOT-23 SOD-123",
       {},
       {},
       {"SOT-23 SOD-123"}},
  };
  for (const auto& c : cases) {
    PrintedFields f = read_label_fields({c.line});
    // The loop below indexes the parsed fields by the expected count, so a difference in size has
    // to stop the test first.
    ASSERT_EQ(f.fields.size(), c.fields.size()) << c.what;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(f.fields[i].field, c.fields[i]) << c.what << " " << i;
      EXPECT_EQ(f.fields[i].value, c.values[i]) << c.what << " " << i;
    }
    // Compared as a whole list: a line that starts with a label must leave nothing behind, not
    // even an empty string.
    EXPECT_EQ(f.unlabelled, c.unlabelled) << c.what;
  }
}

// Three photos cover a code beside readable text, a code beside useless text, and no code at all.
// Fields the code carries replace the printed ones, and fields it lacks are still taken from the
// text.
TEST(LabelReaderTest, TheBagCodeWinsAndSaysSo) {
  const std::string text =
      "【图1】\nESD5V0D5 SOD-882\n单向 ESD 5V\nQTY: 1000\n"
      "【图2】\n(无文字)\n"
      "【图3】\nLOT: 2412\n";
  // Codes are keyed by photo name, without brackets. The second code is split into several
  // literals because a hex escape takes in all hex digits after it: "\x1e" followed directly by
  // 06, or "\x1d" by 1P, would be read as one longer escape.
  std::map<std::string, std::vector<std::string>> codes = {
      {"图1", {"{pbn:P1,on:SO2412150002,pc:C90001,pm:ESD5V0D5-TP,qty:10000,mc:,cc:1}"}},
      {"图2",
       {"[)>\x1e"
        "06\x1dPC1525\x1d"
        "1PCC0805JRNPO9BN220\x1dQ4000\x1e\x04"}},
      // A code for a photo the text does not have makes no item.
      {"图9", {"{pbn:P1,pc:C1,pm:X1,qty:5}"}},
  };
  OfflineParse parsed = parse_ocr_offline(text, codes);
  // Photos 1 and 2 give the items. Photo 3 has only a lot number, and the code for photo 9 has no
  // photo to belong to.
  ASSERT_EQ(parsed.items.size(), 2u);
  const ParsedItem& esd = parsed.items[0];
  EXPECT_EQ(esd.source_image, "图1");
  EXPECT_EQ(esd.name, "ESD5V0D5-TP");
  // The text prints 1000 and the code says 10000, so this value shows which of the two won.
  EXPECT_EQ(esd.qty, "10000");
  // The code has no package, so this comes from the printed line, and its source below is "rules",
  // not "code".
  EXPECT_EQ(esd.package, "SOD-882");
  EXPECT_EQ(parsed.read_from.at("图1").at("name"), "code");
  EXPECT_EQ(parsed.read_from.at("图1").at("qty"), "code");
  EXPECT_EQ(parsed.read_from.at("图1").at("package"), "rules");
  // This photo's text holds nothing usable, so its item rests on the code alone: the 1P element
  // gives the name and the Q element the quantity.
  const ParsedItem& coded = parsed.items[1];
  EXPECT_EQ(coded.source_image, "图2");
  EXPECT_EQ(coded.name, "CC0805JRNPO9BN220");
  EXPECT_EQ(coded.qty, "4000");
  EXPECT_EQ(parsed.read_from.at("图2").at("name"), "code");
  // A photo without an item leaves no sources behind; it shows up only in the unread list.
  EXPECT_FALSE(parsed.read_from.count("图3"));
  EXPECT_EQ(parsed.unread, std::vector<std::string>{"图3"});
}

// Text with no marker line is taken as a single photo and given the name 图1, so its item can be
// traced to a photo like any other.
TEST(LabelReaderTest, TextWithoutMarkersIsOnePhoto) {
  OfflineParse parsed = parse_ocr_offline("P/N: HF46F-5-HS1\nQTY: 50\n", {});
  ASSERT_EQ(parsed.items.size(), 1u);
  EXPECT_EQ(parsed.items[0].source_image, "图1");
  EXPECT_EQ(parsed.items[0].name, "HF46F-5-HS1");
  EXPECT_EQ(parsed.items[0].qty, "50");
}

}  // namespace
}  // namespace qb::warehouse::intake
