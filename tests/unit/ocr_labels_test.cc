// Bag labels read offline, the marked text of several photos sent to the chat
// service 16 photos per call (against the stand-in service), and the
// distributor bar codes that win over the recognised text.

#include "warehouse/intake/ocr_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chat_double.h"
#include "support/intake_support.h"
#include "warehouse/intake/batch_parser.h"

namespace qb::warehouse::intake {
namespace {

using test::ChatDouble;

// The first two digits are the value and the third counts the zeros, in picofarads: 104 is 10 with
// four zeros, 100000 pF or 100nF, while 220 is 22 with none, so 22pF and not 220pF. The last four
// rows have too few digits, too many, a letter or nothing, and must give an empty string.
TEST(OcrLabelsTest, EiaCodesGiveTheirCapacitance) {
  const struct {
    const char* code;
    const char* value;
  } cases[] = {
      {"104", "100nF"}, {"105", "1uF"}, {"475", "4.7uF"}, {"220", "22pF"}, {"101", "100pF"},
      {"102", "1nF"},   {"10", ""},     {"1040", ""},     {"1a4", ""},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capacitor_eia_value(c.code), c.value) << c.code;
}

// The text of one photo and the fields it must yield. An empty cat_key stands for an item without
// a category, because expect_item turns an absent key into an empty string before comparing.
struct LabelCase {
  const char* what;
  std::string text;
  const char* name;
  const char* brand;
  const char* package;
  const char* qty;
  const char* spec;
  const char* cat_key;
  const char* subcat;
};

// The ASSERT guards the dereferences below. It returns from this helper only, so a label that
// gives no item fails its own case and the caller's loop still checks the remaining labels.
void expect_item(const std::optional<ParsedItem>& item, const LabelCase& c) {
  ASSERT_TRUE(item) << c.what;
  EXPECT_EQ(item->name, c.name) << c.what;
  EXPECT_EQ(item->brand, c.brand) << c.what;
  EXPECT_EQ(item->package, c.package) << c.what;
  EXPECT_EQ(item->qty, c.qty) << c.what;
  EXPECT_EQ(item->spec, c.spec) << c.what;
  EXPECT_EQ(item->cat_key.value_or(""), c.cat_key) << c.what;
  EXPECT_EQ(item->subcat, c.subcat) << c.what;
  EXPECT_EQ(item->source_image, "图1") << c.what;
  EXPECT_EQ(item->raw, "【图1】 " + c.text) << c.what;
}

// The value becomes the name, and what is left after brand, chip size and quantity goes into the
// spec. In the second case 100nF and 0.1uF are the same value, as is the 104 inside the maker
// part, so the label is not in doubt. The other cases cover a quantity word that lost its first
// letter (TY), a micro sign written as u, and a brand completed with its Chinese name.
TEST(OcrLabelsTest, StandardPassiveLabelsAreReadOffline) {
  const LabelCase cases[] = {
      {"resistor with brand, power and maker part",
       "UNI-ROYAL(厚声)\n贴片电阻 0603 10KΩ ±1% 0.1W\nQTY: 5000 PCS\n0603WAF1002T5E", "10KΩ",
       "UNI-ROYAL(厚声)", "0603", "5000", "±1% 0.1W 0603WAF1002T5E", "resistor", "贴片电阻"},
      {"capacitor value written twice, settled by the EIA code",
       "muRata 贴片电容(MLCC) 0402\n100nF 0.1uF 50V X7R\nFCC0402B104K500AT\n数量：10000", "100nF",
       "muRata(村田)", "0402", "10000", "50V X7R FCC0402B104K500AT", "capacitor", "贴片电容(MLCC)"},
      {"part number split by the recogniser is joined",
       "贴片电阻 0402 4.7KΩ ±1%\nRC0402FR 0747KL\nQTY: 10000", "4.7KΩ", "", "0402", "10000",
       "±1% RC0402FR0747KL", "resistor", "贴片电阻"},
      {"thick-film resistor", "贴片电阻 厚膜 0805 100Ω 0.125W\nQTY: 3000", "100Ω", "", "0805",
       "3000", "0.125W 厚膜电阻", "resistor", "贴片电阻"},
      {"power inductor", "功率电感 1210 10µH ±20%\n数量：2000 个", "10uH", "", "1210", "2000",
       "±20%", "inductor", "功率电感"},
      {"a chip size before F is no capacitance", "贴片电容 0603 22pF\n0603F\nTY: 4000", "22pF", "",
       "0603", "4000", "", "capacitor", "贴片电容(MLCC)"},
  };
  for (const LabelCase& c : cases) expect_item(fast_ocr_passive_item("图1", c.text), c);
}

// Here the model is the name, unlike a passive part, which is named by its value. The LDO is
// accepted because 低压差 is on the label; the same text without that word is refused in the doubt
// test below.
TEST(OcrLabelsTest, StandardSemiconductorLabelsAreReadOffline) {
  const LabelCase cases[] = {
      {"bidirectional TVS", "DOWO 东沃\nSMAJ15CA DO-214AC(SMA)\n双向 TVS 15V\nQTY: 1800",
       "SMAJ15CA", "DOWO(东沃)", "DO-214AC(SMA)", "1800", "15V 双向", "diode",
       "静电和浪涌保护(TVS / ESD)"},
      {"LDO named as such", "LN1134A332MR SOT-23-5 QTY:3000 低压差", "LN1134A332MR", "", "SOT-23-5",
       "3000", "线性稳压器", "power_mgmt", "线性稳压器(LDO)"},
      {"Zener", "YSUNK MM1Z5 SOD-123 QTY: 3000", "MM1Z5", "YSUNK", "SOD-123", "3000", "", "diode",
       "稳压二极管"},
  };
  for (const LabelCase& c : cases) expect_item(fast_ocr_semiconductor_item("图1", c.text), c);
}

// Both readers must decline each text, or a label refused by one could still be accepted by the
// other. The misread PESD has the letter O where its voltage needs a zero.
TEST(OcrLabelsTest, AnyDoubtLeavesTheLabelToTheService) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"LDO without a linear-regulator word", "LN1134A332MR SOT-23-5 QTY:3000"},
      {"no quantity word before the number", "贴片电阻 0603 10KΩ 5000PCS"},
      {"no chip size or listed package", "贴片电阻 10KΩ QTY: 5000"},
      {"both a resistor and a capacitor", "贴片电阻 贴片电容 0603 10KΩ QTY: 5000"},
      {"two resistances", "贴片电阻 0603 10KΩ 4.7KΩ QTY: 5000"},
      {"two capacitances the EIA code does not settle", "贴片电容 0402 100nF 1uF QTY: 100"},
      {"two semiconductor models", "SMAJ15CA ESD5V0D5 SOD-123 QTY: 100"},
      {"PESD with a misread voltage", "PESD5VOS1BA SOD-323 SOD-123 QTY: 100"},
      {"LDO model twice", "LN1134A332MR LN1134A182MR SOT-23-5 低压差 QTY: 3000"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fast_ocr_passive_item("图1", c.text)) << c.what;
    EXPECT_FALSE(fast_ocr_semiconductor_item("图1", c.text)) << c.what;
  }
}

// Images follow the order of their markers, not their numbers: 2, 10, 1. Text before the first
// marker, blank lines and the no-text note are dropped, lines are trimmed, and the space in "图 10"
// is removed. An image without text stays in the list with no lines.
TEST(OcrLabelsTest, MarkedTextKeepsImagesInMarkerOrder) {
  auto images = split_marked_text("前言\n【图2】\n A \n(无文字)\n\n【图 10】\n【图1】\nB\nC");
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[0].tag, "图2");
  EXPECT_EQ((*images)[0].lines, std::vector<std::string>{"A"});
  EXPECT_EQ((*images)[1].tag, "图10");
  EXPECT_TRUE((*images)[1].lines.empty());
  EXPECT_EQ((*images)[2].lines, (std::vector<std::string>{"B", "C"}));
  // A marker counts only on a line of its own. Without one the result is empty, not a list of zero
  // images.
  EXPECT_FALSE(split_marked_text("贴片电阻 10K\n【图1】 inline is no marker"));
}

class OcrGroupsTest : public ::testing::Test {
 protected:
  BatchParser parser() { return BatchParser("sk-test", chat_.root(), "m"); }
  ChatDouble chat_;
};

// The tags of the "【图N】" lines of a prompt's data part.
std::vector<std::string> prompt_tags(const std::string& prompt) {
  std::vector<std::string> tags;
  // The search starts at the data heading, so a marker quoted in the instructions before it is not
  // counted. If the heading is missing, find starts at npos and no tags are returned.
  size_t data = prompt.find("OCR 数据：");
  for (size_t at = prompt.find("【图", data); at != std::string::npos;
       at = prompt.find("【图", at + 1)) {
    size_t end = prompt.find("】", at);
    // The opening bracket takes three bytes in UTF-8, hence the 3 in both the start and the
    // length.
    tags.push_back(prompt.substr(at + 3, end - at - 3));
  }
  return tags;
}

// An answer with one item per image tag of the prompt, named after the tag.
ChatDouble::Reply echo_images(const ChatDouble::Recorded& r) {
  Json items = Json::array();
  for (const std::string& tag : prompt_tags(r.prompt)) {
    items.push_back({{"source_image", tag},
                     {"name", "IC-" + tag},
                     {"qty", "5"},
                     {"spec", "订单号: SO123 5V"},
                     {"cat", "电源管理"}});
  }
  return ChatDouble::content(dump_json(items), 10, 2);
}

TEST_F(OcrGroupsTest, StandardLabelsNeedNoCallAndTheRestGoSixteenPerCall) {
  chat_.script(echo_images);
  std::string text = "【图1】\n贴片电阻 0603 10KΩ\nQTY: 5000\n";
  for (int i = 2; i <= 21; ++i)
    text += "【图" + std::to_string(i) + "】\n未知芯片 X" + std::to_string(i) + "\n";
  BatchParser p = parser();
  std::vector<ParsedItem> items = p.parse_ocr_groups(text);

  auto calls = chat_.requests();
  ASSERT_EQ(calls.size(), 2u);  // 20 photos for the service: 16, then 4
  EXPECT_EQ(prompt_tags(calls[0].prompt).size(), 16u);
  // Image 1 was read offline, so the first call took images 2 to 17 and the second starts at 18.
  EXPECT_EQ(prompt_tags(calls[1].prompt),
            (std::vector<std::string>{"图18", "图19", "图20", "图21"}));
  ASSERT_EQ(items.size(), 21u);
  EXPECT_EQ(items[0].name, "10KΩ");
  EXPECT_EQ(items[1].name, "IC-图2");
  // The answer has no raw field, so this text comes from the photo's own lines.
  EXPECT_EQ(items[1].raw, "【图2】 未知芯片 X2");
  EXPECT_EQ(items[1].spec, "5V");  // order numbers are no spec
  EXPECT_EQ(items[20].source_image, "图21");
  // Each of the two answers reports 10 and 2, which adds up to 24.
  EXPECT_EQ(p.usage.total, 24);
}

// The order is by image number: comparing tags as text would put 图10 before 图2. The offline item
// for image 1 moves to the front although its marker is last, the space in the service's "图 10" is
// tolerated, and the item for image 9, which was not sent, is dropped.
TEST_F(OcrGroupsTest, ItemsComeBackInImageOrder) {
  chat_.script([](const ChatDouble::Recorded&) {
    return ChatDouble::content(
        R"([{"source_image":"图 10","name":"b"},{"source_image":"图2","name":"a"},
      {"source_image":"图9","name":"invented"}])");
  });
  BatchParser p = parser();
  auto items =
      p.parse_ocr_groups("【图2】\n甲\n【图10】\n乙\n【图1】\n贴片电容 0402 1uF 数量 100\n");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].source_image, "图1");
  EXPECT_EQ(items[1].source_image, "图2");
  EXPECT_EQ(items[2].source_image, "图10");
}

// One missing image fails the parse instead of returning a shorter list. The second answer also
// shows that an array wrapped in an items object is accepted, and that the missing tags are listed
// in text order, 图10 before 图2.
TEST_F(OcrGroupsTest, AnImageTheServiceLeavesOutFailsTheWholeParse) {
  const struct {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"([{"source_image":"图1","name":"a"},{"source_image":"图3","name":"c"}])",
       "AI 未覆盖图片：图2"},
      {R"({"items":[{"source_image":"图1","name":"a"},{"source_image":"图3","name":"c"}]})",
       "AI 未覆盖图片：图10、图2"},
  };
  for (const auto& c : cases) {
    chat_.script([&](const ChatDouble::Recorded&) { return ChatDouble::content(c.answer); });
    std::string text = "【图1】\na\n【图2】\nb\n【图3】\nc\n";
    // The fourth photo is added only for the case whose message names it.
    if (std::string(c.error).find("图10") != std::string::npos) text += "【图10】\nd\n";
    BatchParser p = parser();
    EXPECT_EQ(test::error_of([&] { p.parse_ocr_groups(text); }), c.error);
  }
}

TEST_F(OcrGroupsTest, TextWithoutMarkersIsParsedAsPlainText) {
  chat_.script([](const ChatDouble::Recorded& r) {
    return ChatDouble::content(ChatDouble::echo_items(r.prompt));
  });
  BatchParser p = parser();
  auto items = p.parse_ocr_groups("10k 0603\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].source_image);
  EXPECT_EQ(ChatDouble::batch_lines(chat_.requests().at(0).prompt).size(), 1u);
}

TEST(BagCodeTest, DistributorQrAndEciaDataMatrixAreRead) {
  const struct {
    const char* what;
    // The literals are split where a hex digit follows an escape: \x1d directly before 1P would be
    // read as one longer escape.
    std::string code;
    const char* maker_part;
    const char* qty;
    const char* part;
  } cases[] = {
      {"distributor QR", "{pbn:PICK1,on:SO1,pc:C4410,pm:1206W4F1001T5E,qty:2000,mc:,cc:1}",
       "1206W4F1001T5E", "2000", "C4410"},
      {"ECIA Data Matrix",
       "[)>\x1e"
       "06\x1dPC1525\x1d"
       "1PCC0805JRNPO9BN220\x1dQ4000\x1d"
       "1TLOT\x1e\x04",
       "CC0805JRNPO9BN220", "4000", "C1525"},
  };
  for (const auto& c : cases) {
    auto bag = read_bag_code(c.code);
    ASSERT_TRUE(bag) << c.what;
    EXPECT_EQ(bag->maker_part, c.maker_part) << c.what;
    EXPECT_EQ(bag->qty, c.qty) << c.what;
    EXPECT_EQ(bag->part, c.part) << c.what;
  }
  EXPECT_FALSE(read_bag_code("https://example.com/p/123"));
  // Braces alone are not enough: this text has neither a maker part nor a quantity.
  EXPECT_FALSE(read_bag_code("{on:SO1,mc:}"));
}

TEST(BagCodeTest, CodeWinsOverTheTextOfItsImage) {
  auto resistor =
      fast_ocr_passive_item("图1", "贴片电阻 1206 1KΩ ±1% 0.25W\nQTY: 200\n1206W4F100XT5E");
  auto tvs = fast_ocr_semiconductor_item("图2", "ESD5V0D5 SOD-882 QTY: 1000");
  ASSERT_TRUE(resistor && tvs);
  std::vector<ParsedItem> items = {*resistor, *tvs};
  // The items are changed in place. For image 1 the coded maker part replaces the misread one in
  // the spec, and the name stays the resistance; for image 2 it replaces the name, after the
  // unreadable first code is passed over. Image 3 has no item yet, so one is appended.
  apply_bag_codes(items, {{"图1", {"{pc:C4410,pm:1206W4F1001T5E,qty:2000}"}},
                          {"图2", {"not a bag code", "{pm:ESD5V0D5-TP,qty:10000}"}},
                          {"图3",
                           {"[)>\x1e"
                            "06\x1d"
                            "1PLN1134A182MR\x1dQ3000\x1e\x04"}}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "1KΩ");
  EXPECT_EQ(items[0].spec, "±1% 0.25W 1206W4F1001T5E");
  EXPECT_EQ(items[0].qty, "2000");
  // from_code lists the fields the code supplied, so it differs by kind of part: spec for the
  // resistor, name for the TVS.
  EXPECT_EQ(items[0].from_code, (std::vector<std::string>{"spec", "qty"}));
  EXPECT_EQ(items[1].name, "ESD5V0D5-TP");
  EXPECT_EQ(items[1].qty, "10000");
  EXPECT_EQ(items[1].from_code, (std::vector<std::string>{"name", "qty"}));
  // A photo whose text gave nothing still yields the coded part.
  EXPECT_EQ(items[2].source_image, "图3");
  EXPECT_EQ(items[2].name, "LN1134A182MR");
  EXPECT_EQ(items[2].qty, "3000");
  EXPECT_FALSE(items[2].cat_key);
}

}  // namespace
}  // namespace qb::warehouse::intake
