/*
 * Checks the cleanup between parsed items and stored rows: quantities, names that are mere
 * designators, items marked as not fitted, capacitor names, OCR specs, merging and category
 * matching. fix_part_ref_name and normalize_capacitor change the vector they are given, while
 * drop_nc_items and merge_rows return a new one and leave their input as it was. Text is measured
 * in code points, since names and labels mix Chinese and ASCII. The scores worked out for
 * similarity_ratio also explain the expected matches of the category tests near the end.
 */
#include "warehouse/intake/normalize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::warehouse::intake {
namespace {

// Fields that are not passed keep the defaults of ParsedItem, so tests set package, qty or cat_key
// afterwards.
ParsedItem item(std::string name, std::string spec = "", std::string raw = "") {
  ParsedItem it;
  it.name = std::move(name);
  it.spec = std::move(spec);
  it.raw = std::move(raw);
  return it;
}

TEST(NormalizeTest, NormalizeQuantity) {
  struct Case {
    // Json rather than text because the type changes the result: the number 0 counts as no
    // quantity and gives the default "10", while the text "0" is kept as "0". A negative number
    // also falls back to the default instead of losing its sign.
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {"1,000 pcs", "1000"},
      {"2.50", "2.5"},
      {"约 300 个", "300"},
      {"-5", "10"},
      {"个", "10"},
      {nullptr, "10"},
      {0, "10"},
      {"", "10"},
      {"0", "0"},
      {false, "10"},
      {12, "12"},
      {2.5, "2.5"},
      {"１２", "12"},  // full-width digits are digits
      {"  7.0 ", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_quantity(c.value), c.want) << c.value.dump();
  // The second argument replaces the default of "10" when no number is found.
  EXPECT_EQ(normalize_quantity("x", "1"), "1");
}

// A name that is only a designator is replaced by the spec, or by the raw text if the spec is
// empty or a designator itself. If all three are designators, as in the U3 row, the name stays.
// STM32 also is letters and digits but must not be taken for one.
TEST(NormalizeTest, FixPartRefName) {
  struct Case {
    ParsedItem in;
    const char* want;
  };
  const Case cases[] = {
      {item("C12", "100nF 50V"), "100nF 50V"},
      {item("r5", "R6", "R5 10k 0603"), "R5 10k 0603"},
      {item("U3", "U4", "U3"), "U3"},
      {item("LED1", "red 0805"), "red 0805"},
      {item("LED", "red 0805"), "LED"},  // a prefix without digits is a real name
      {item("STM32", "x"), "STM32"},
      // Raw text is cut to 40 code points, not bytes.
      {item("R1", "", std::string(45, 'a')), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {item("R1", "",
            "电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电"
            "阻电阻电阻电阻电阻"),
       "电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电阻电"
       "阻电阻电阻"},
  };
  for (const auto& c : cases) {
    std::vector<ParsedItem> items{c.in};
    fix_part_ref_name(items);
    EXPECT_EQ(items[0].name, c.want) << c.in.name;
    EXPECT_EQ(items[0].spec, c.in.spec);  // the spec is never moved
  }
}

TEST(NormalizeTest, DropNcItemsKeepsOrderOfTheRest) {
  // The marker may stand in the name, the spec or the raw text, in either case and beside brackets
  // or a slash. SYNC and NCP1117 contain the letters NC inside a longer word and must survive.
  std::vector<ParsedItem> items = {
      item("A", "100nF/NC"),    item("B", "(DNP)"),  item("SYNC"),   item("NCP1117"),
      item("C", "", "R3 不贴"), item("D", "空贴）"), item("E", "nc")};
  auto kept = drop_nc_items(items);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "SYNC");
  EXPECT_EQ(kept[1].name, "NCP1117");
  EXPECT_EQ(items.size(), 7u);
}

// The name keeps the capacitance alone and the rest moves in front of the spec: "10µF @ 50V (X7R)"
// with spec " 0805 " gives "50V X7R 0805". In the first row the 25V is not added, because the spec
// already has it in lower case. A capacitor subcategory is enough when the category is unset, and
// a resistor is left alone even if its name looks like a capacitance.
TEST(NormalizeTest, NormalizeCapacitor) {
  struct Case {
    const char* name;
    const char* spec;
    std::optional<std::string> cat;
    const char* subcat;
    const char* want_name;
    const char* want_spec;
  };
  const Case cases[] = {
      {"10uF 25V", "25v x5r", "capacitor", "", "10uF", "25v x5r"},
      {"CL10A106KP8NNNC 10uF", "", "capacitor", "", "10uF", "CL10A106KP8NNNC"},
      {"10uf", "", "capacitor", "", "10uf", ""},
      {"4.7UF/16V", "", "capacitor", "", "4.7uF", "16V"},
      {"100NF", "", std::nullopt, "贴片电容(MLCC)", "100nF", ""},
      {"10µF @ 50V (X7R)", " 0805 ", "capacitor", "", "10uF", "50V X7R 0805"},
      {"10 uF", "", "capacitor", "", "10 uF", ""},
      {"4.7UF/16V", "", "resistor", "贴片电阻", "4.7UF/16V", ""},
      {"CAP", "", "capacitor", "", "CAP", ""},
  };
  for (const auto& c : cases) {
    ParsedItem it = item(c.name, c.spec);
    it.cat_key = c.cat;
    it.subcat = c.subcat;
    std::vector<ParsedItem> items{it};
    normalize_capacitor(items);
    EXPECT_EQ(items[0].name, c.want_name) << c.name;
    EXPECT_EQ(items[0].spec, c.want_spec) << c.name;
  }
}

// A labelled order or lot number goes together with its label, then runs of separators become one
// space and the ends are trimmed.
TEST(NormalizeTest, CleanOcrSpec) {
  struct Case {
    Json in;
    const char* want;
  };
  const Case cases[] = {
      {"订单号: 12345 100nF/50V", "100nF 50V"},
      {"-LOT 22A; X5R-", "X5R"},
      {"，10uF；16V|", "10uF 16V"},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_ocr_spec(c.in), c.want) << c.in.dump();
}

// Cells by index, as the merge tests use them: 0 name, 1 brand, 2 package, 3 quantity, 5
// subcategory, 6 spec, 8 note. Going through Json lets a row hold a null cell.
Row row(std::vector<Json> cells) { return Row(cells.begin(), cells.end()); }

// The first two rows agree in name, brand, package and spec once spaces are trimmed, so they merge
// into 5 + 3 = 8 although cell 4 and the note differ.
TEST(NormalizeTest, MergeRowsByFourKeys) {
  std::vector<Row> old_rows = {
      row({"10k", "YAGEO", "0603", "5", "A1", "贴片电阻", "1%", "", "A"}),
      row({" 10k", "YAGEO", "0603 ", "3.0", "B2", "贴片电阻", "1%", "", "B"}),
      row({"1k", "", "0402", "abc", "", "贴片电阻", nullptr, "", ""}),
      row({"short", "", ""}),
  };
  ParsedItem same_as_null_spec = item("1k", "");
  same_as_null_spec.package = "0402";
  same_as_null_spec.qty = "4";
  ParsedItem fresh = item("2k", "5%");
  fresh.qty = "2";
  // This item meets an old row of only three cells. The row grows just far enough to hold the
  // quantity at index 3 and is not padded to full width.
  ParsedItem into_short = item("short");
  into_short.qty = "6";

  auto merged = merge_rows(old_rows, {same_as_null_spec, fresh, into_short}, "贴片电阻");
  ASSERT_EQ(merged.size(), 4u);
  // First-seen cells win, quantities add, notes join.
  EXPECT_EQ(merged[0], row({"10k", "YAGEO", "0603", "8", "A1", "贴片电阻", "1%", "", "A / B"}));
  // 'abc' counts 0; the null spec equals the empty spec.
  EXPECT_EQ(merged[1], row({"1k", "", "0402", "4", "", "贴片电阻", nullptr, "", ""}));
  EXPECT_EQ(merged[2], row({"short", "", "", "6"}));
  EXPECT_EQ(merged[3], row({"2k", "", "", "2", "", "贴片电阻", "5%", "", ""}));
  EXPECT_EQ(old_rows[0][3], "5");  // inputs are not changed
}

TEST(NormalizeTest, MergeRowsNoteRules) {
  std::vector<Row> old_rows = {
      row({"x", "", "", "1", "", "s", "", "", ""}),
      row({"x", "", "", "2.9", "", "s", "", "", "n1"}),
      row({"x", "", "", "-1.5", "", "s", "", "", "n2"}),
  };
  // Fractions are cut toward zero. Rounding down would count -1.5 as -2 and give 1 instead of 2.
  auto merged = merge_rows(old_rows, {}, "s");
  ASSERT_EQ(merged.size(), 1u);
  // 1 + trunc(2.9) + trunc(-1.5) = 1 + 2 - 1
  EXPECT_EQ(merged[0][3], "2");
  // The empty note of the first row must not leave a separator at the front.
  EXPECT_EQ(merged[0][8], "n1 / n2");
}

TEST(NormalizeTest, CategoryTreeText) {
  std::string one = category_tree_text(std::vector<std::string>{"capacitor"});
  EXPECT_EQ(one.rfind("电容: 贴片电容(MLCC), ", 0), 0u) << one;
  EXPECT_EQ(one.find('\n'), std::string::npos);
  std::string all = category_tree_text();
  // There is one category per line and no newline at the end, so 35 newlines mean 36 categories.
  // Adding a category changes this number.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 35);
  EXPECT_EQ(all.rfind(one + "\n电阻: 贴片电阻, ", 0), 0u);
  EXPECT_NE(all.back(), '\n');
}

TEST(NormalizeTest, OcrCandidateCategories) {
  using V = std::vector<std::string>;
  // These categories fill up a result after the ones found by hints, without repeating any, and
  // stand alone when nothing matches.
  const V fallback = {"capacitor", "resistor", "inductor", "diode", "transistor", "power_mgmt"};
  EXPECT_EQ(ocr_candidate_categories("贴片电容(MLCC) 0603 100nF"), V{"capacitor"});
  EXPECT_EQ(ocr_candidate_categories(""), fallback);
  EXPECT_EQ(ocr_candidate_categories("灯led"),
            fallback);  // no word boundary after 灯
  // Two exclusive hints: counting decides (resistor 2, capacitor 1).
  EXPECT_EQ(ocr_candidate_categories("贴片电阻 贴片电阻 贴片电容（MLCC）"),
            (V{"resistor", "capacitor", "inductor", "diode", "transistor", "power_mgmt"}));
  // opto counts 红外 and led, diode only led.
  EXPECT_EQ(ocr_candidate_categories("红外 LED"),
            (V{"opto", "diode", "capacitor", "resistor", "inductor", "transistor", "power_mgmt"}));
  // The limit applies after the ranking and filling, so the best hints are kept.
  EXPECT_EQ(ocr_candidate_categories("红外 LED", 3), (V{"opto", "diode", "capacitor"}));
}

// The ratio is twice the matched code points over the total of both lengths. For "ab" and "ba" one
// letter matches and nothing is left on the same side of it in both, so it is 2*1/4 = 0.5.
TEST(NormalizeTest, SimilarityRatio) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  // Worked by hand from the block-matching definition.
  const Case cases[] = {
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"abcd", "bcde", 0.75},        // "bcd": 2*3/8
      {"abcxyz", "abc123xyz", 0.8},  // "abc" then "xyz" on the right: 2*6/15
      {" abcd", "abcd abcd", 10.0 / 14.0},
      {"a电", "a", 2.0 / 3.0},  // counts code points, not bytes (bytes would give 2/5)
      {"ab", "ba", 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.want) << c.a;
}

// Case is ignored, but the list's own spelling is returned. "ax" and "ay" both score 0.5 against
// "ab", and the earlier one wins.
TEST(NormalizeTest, MatchSubcat) {
  using V = std::vector<std::string>;
  EXPECT_EQ(match_subcat("smd", V{"X", "SMD"}), "SMD");
  EXPECT_EQ(match_subcat("ab", V{"cd"}), "");
  EXPECT_EQ(match_subcat("ab", V{"ba"}), "ba");  // exactly 0.5 is enough
  EXPECT_EQ(match_subcat("ab", V{"ax", "ay"}), "ax");
  EXPECT_EQ(match_subcat("", V{}), "");
}

// 电阻器 still finds 电阻, at 2*2/5 = 0.8. An empty subcategory is passed through, but an unknown
// category gives no result even when the subcategory is a valid label.
TEST(NormalizeTest, MatchCatSubcat) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(match_cat_subcat("电容", "贴片电容(MLCC)"), (P{"capacitor", "贴片电容(MLCC)"}));
  EXPECT_EQ(match_cat_subcat("电容", ""), (P{"capacitor", ""}));
  EXPECT_EQ(match_cat_subcat("电阻器", "贴片电阻"), (P{"resistor", "贴片电阻"}));
  EXPECT_EQ(match_cat_subcat("zzzz", "贴片电阻"), std::nullopt);
}

// A numeric quantity becomes text and a missing one becomes "10". On the way out an unset category
// is written as null, while an unset source_image is left out altogether.
TEST(NormalizeTest, ParsedItemJsonDefaults) {
  ParsedItem it = parsed_item_from_json(Json{{"name", "10k"}, {"qty", 5}, {"cat_key", nullptr}});
  EXPECT_EQ(it.name, "10k");
  EXPECT_EQ(it.qty, "5");
  EXPECT_EQ(it.brand, "");
  EXPECT_FALSE(it.cat_key);
  EXPECT_EQ(parsed_item_from_json(Json::object()).qty, "10");
  Json back = to_json(it);
  EXPECT_TRUE(back["cat_key"].is_null());
  EXPECT_FALSE(back.contains("source_image"));
}

}  // namespace
}  // namespace qb::warehouse::intake
