// The brand library: the two merge rules, the order of brands and variants,
// the detail's rows, the cache and the two workbooks.

#include "warehouse/views/brands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xlsx.h"
#include "support/test_support.h"
#include "warehouse/views/brands_internal.h"
#include "warehouse/store/config.h"

namespace qb::warehouse::brands {
namespace {

// One stock row in the store's column order: name, brand, package, quantity, location, then cells
// left empty. With the default quantity of 1, the pieces of a brand equal its number of rows, so
// tests can state both from one figure.
Row item(const std::string& name, const std::string& brand, Json qty = "1") {
  return Row{name, brand, "0603", qty, "A1", "", "", "", ""};
}

// Names run from prefix0 upwards. Groups that share the default prefix repeat each other's names,
// which matters where samples are checked; pass another prefix to keep them apart.
std::vector<Row> rows_of(const std::string& brand, int n, const std::string& prefix = "M") {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back(item(prefix + std::to_string(i), brand));
  return rows;
}

// Keeps the order of the groups. Tests rely on it, since row numbers and the alias order in the
// detail follow the order in the sheet.
std::vector<Row> concat(std::vector<std::vector<Row>> parts) {
  std::vector<Row> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class BrandsTest : public test::TempDirTest {
 protected:
  // The store gets its own subfolder, so a workbook that a test writes directly into dir() is not
  // picked up as stock.
  BrandsTest() : store_(dir() / "data") {}
  // Replaces the whole sheet of a subcategory; a second call for the same label does not add to
  // the first.
  void put(const std::string& label, const std::vector<Row>& rows) {
    store_.save(label, header_labels(), rows);
  }
  // Finds a brand by its main spelling only. A spelling merged into another brand gives null,
  // which tests use to prove that a merge took place.
  Json entry(const std::string& brand) {
    Json data = aggregate(store_);
    for (const Json& b : data["brands"]) {
      if (b["brand"] == brand) return b;
    }
    return nullptr;
  }
  ExcelStore store_;
};

// The key keeps Latin letters in lower case and drops blanks, punctuation and Chinese, so a purely
// Chinese name has an empty key and can join a brand only through a comment or name rule. The
// comment is the text in parentheses if it contains Chinese; its inner blanks stay.
TEST(BrandKeys, NormalisedKeyAndChineseComment) {
  struct Case {
    const char* variant;
    const char* key;
    const char* comment;
  };
  const Case cases[] = {
      {"FOJAN", "fojan", ""},
      {"FOJAN(富捷)", "fojan", "富捷"},
      {"FOJAN富捷", "fojan", ""},
      {"FOJAN（富捷)", "fojan", "富捷"},  // full-width and ASCII mixed
      {"TI (Texas)", "titexas", ""},      // Latin only inside
      {"HXY MOSFET(华轩阳 电子)", "hxymosfet", "华轩阳 电子"},
      {"A(x)(国 巨)", "ax", "国 巨"},  // the first pair with a CJK ideograph
      {"富捷", "", ""},
      {"R+O(宏嘉诚)", "ro", "宏嘉诚"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_rules::norm_key(c.variant), c.key) << c.variant;
    EXPECT_EQ(key_rules::zh_comment(c.variant), c.comment) << c.variant;
  }
}

TEST_F(BrandsTest, VariantsMergeByKeyAndChineseComment) {
  put("贴片电阻",
      concat({rows_of("FOJAN", 6), rows_of("富捷", 2, "Z"), rows_of("FOJAN(富捷)", 3, "C")}));
  Json data = aggregate(store_);
  ASSERT_EQ(data["brands"].size(), 1u);
  Json b = data["brands"][0];
  // The two Latin spellings share a key, and the Chinese one is folded into the spelling that
  // carries it as a comment. That makes 6 rows against 3 + 2 = 5, so the plain spelling leads.
  EXPECT_EQ(b["brand"], "FOJAN");
  EXPECT_EQ(b["aliases"], Json::array({"FOJAN(富捷)"}));  // the folded 富捷 is no alias here
  EXPECT_EQ(b["count"], 11);
  EXPECT_EQ(b["total_qty"], 11);
  EXPECT_EQ(b["owners"], Json::array({"电阻"}));
  EXPECT_EQ(b["business"], "电阻(按库存归集)");  // "FOJAN" itself has no profile

  // The query is trimmed before the lookup. Unlike the aggregate, the detail also names the folded
  // Chinese spelling among the aliases.
  Json d = detail(store_, " FOJAN ");
  EXPECT_EQ(d["items"].size(), 11u);
  // In row order 富捷 comes before FOJAN(富捷).
  EXPECT_EQ(d["aliases"], Json::array({"富捷", "FOJAN(富捷)"}));
  EXPECT_EQ(d["items"][6]["brand"], "富捷");
  // The six rows of the first spelling take 0 to 5, so the first Chinese row is number 6.
  EXPECT_EQ(d["items"][6]["row"], 6);
  // A folded spelling opens the same merged group as the main one.
  EXPECT_EQ(detail(store_, "富捷")["items"].size(), 11u);
}

// The other common way to write it: the Chinese name first, the Latin one in
// parentheses. The page says spellings are merged, so "国巨" must join it.
TEST(BrandKeys, ChineseNameBeforeLatinParentheses) {
  // The rule applies only if the part outside is purely Chinese, the parentheses close the text
  // and there is Latin inside. Outer blanks are trimmed and full-width parentheses count as well;
  // otherwise the result is empty.
  struct Case {
    const char* variant;
    const char* name;
  };
  const Case cases[] = {
      {"国巨(Yageo)", "国巨"},  {" 国巨 （YAGEO） ", "国巨"},
      {"村田(Murata)", "村田"}, {"国巨", ""},  // no parentheses
      {"YAGEO(国巨)", ""},                     // the Latin name outside: the comment rule's case
      {"国巨(宏达)", ""},                      // nothing Latin inside
      {"国巨2(Yageo)", ""},                    // a digit outside
      {"国巨(Yageo) 电阻", ""},                // something after the parentheses
      {"(Yageo)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(key_rules::zh_name(c.variant), c.name) << c.variant;
}

TEST_F(BrandsTest, ChineseVariantJoinsTheVariantNamingItBeforeParentheses) {
  put("贴片电阻", concat({rows_of("国巨(Yageo)", 3), rows_of("国巨", 2, "G"),
                          rows_of("YAGEO", 1, "Y"), rows_of("风华", 1, "F")}));
  Json data = aggregate(store_);
  // Three spellings become one brand: the Latin one shares the key taken from inside the
  // parentheses, and the Chinese one equals the name before them. That gives 3 + 2 + 1 = 6 rows,
  // while the unrelated fourth spelling stays a brand of its own.
  ASSERT_EQ(data["brands"].size(), 2u);
  Json b = entry("国巨(Yageo)");
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b["aliases"], Json::array({"YAGEO"}));
  EXPECT_EQ(b["count"], 6);
  EXPECT_EQ(detail(store_, "国巨")["items"].size(), 6u);
  EXPECT_EQ(entry("国巨"), nullptr);
}

TEST_F(BrandsTest, CommentVariantWinsATieAfterFolding) {
  // Folding the 2 Chinese rows into the commented spelling gives 3 + 2 = 5, level with the plain
  // one. The commented spelling then wins, and as the main variant it also decides which profile
  // text is shown.
  put("贴片电阻", concat({rows_of("FOJAN", 5), rows_of("FOJAN(富捷)", 3), rows_of("富捷", 2)}));
  Json data = aggregate(store_);
  ASSERT_EQ(data["brands"].size(), 1u);
  EXPECT_EQ(data["brands"][0]["brand"], "FOJAN(富捷)");
  EXPECT_EQ(data["brands"][0]["aliases"], Json::array({"FOJAN"}));
  EXPECT_EQ(data["brands"][0]["business"], "贴片电阻、电流采样电阻/分流器、排阻、贴片电容(MLCC)");
}

TEST_F(BrandsTest, UnnamedChineseBrandFullWidthMainAndEmptyBrands) {
  put("贴片电阻",
      concat({rows_of("风华", 2), rows_of("YAGEO（国巨）", 2), rows_of("", 3), rows_of("  ", 1)}));
  Json data = aggregate(store_);
  ASSERT_EQ(data["brands"].size(), 2u);
  EXPECT_EQ(entry("风华")["aliases"], Json::array());
  // Profile keys use ASCII parentheses.
  EXPECT_EQ(entry("YAGEO（国巨）")["business"], "电阻(按库存归集)");
  // Empty and blank brands, 3 + 1 rows, are counted under no_brand only. The item and piece totals
  // cover just the 2 + 2 rows that have a brand.
  EXPECT_EQ(data["stats"],
            (Json{{"brand_count", 2}, {"item_count", 4}, {"total_qty", 4}, {"no_brand", 4}}));
}

TEST_F(BrandsTest, QuantitiesTruncateAndBrandsSortByPiecesThenRows) {
  // Fractions are cut off, not rounded: 12.9 counts as 12. A then ties with B at 7 + 5 and C at 6
  // + 6.
  put("贴片电阻", {item("R1", "A", "12.9"), item("R2", "B", "7"), item("R3", "B", "5"),
                   item("R4", "C", "6"), item("R5", "C", "6")});
  // Written by hand: the store would drop a quantity of letters.
  xlsx::SheetSpec sheet;
  sheet.title = "x";
  std::vector<std::string> headers = header_labels();
  // The letters count as 0 pieces but still as a row, so A has 12 pieces in 2 rows across two
  // workbooks. D has the same 12 pieces in a single row and therefore comes last.
  sheet.rows = {Row(headers.begin(), headers.end()), item("Q", "A", "abc"), item("Q2", "D", "12")};
  xlsx::write_workbook(store_.subcat_path("排阻"), {sheet});
  Json brands = aggregate(store_)["brands"];
  std::vector<std::string> order;
  for (const Json& b : brands) order.push_back(b["brand"]);
  // B and C have 12 pieces in 2 rows, A 12 in 2 rows, D 12 in 1: ties keep group order.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(brands[0]["total_qty"], 12);
  EXPECT_EQ(brands[0]["count"], 2);
  EXPECT_EQ(brands[0]["subcats"], Json::array({"贴片电阻", "排阻"}));
}

TEST_F(BrandsTest, TalliesAndSamplesAreCapped) {
  // Nine subcategories in eight categories, the later ones with more rows.
  const std::vector<std::string> labels = {
      "贴片电阻", "贴片电容(MLCC)",   "稳压二极管",
      "贴片电感", "无源晶振",         "单片机(MCU / MPU / SOC)",
      "逻辑门",   "场效应管(MOSFET)", "压力传感器"};
  for (size_t i = 0; i < labels.size(); ++i) {
    // A label without an owner would lower the number of categories, and the limit on owners might
    // then not be reached.
    ASSERT_TRUE(primary_owner(labels[i])) << labels[i];
    // The label's index in the prefix makes all 45 names distinct, so the sample limit is really
    // exercised.
    put(labels[i], rows_of("X", static_cast<int>(i) + 1, "P" + std::to_string(i) + "-"));
  }
  Json b = entry("X");
  ASSERT_FALSE(b.is_null());
  // Eight categories are cut to 6, nine subcategories to 8 and the names to 8. Since the cut comes
  // after sorting, the largest groups remain.
  EXPECT_EQ(b["owners"].size(), 6u);
  EXPECT_EQ(b["owners"][0], "传感器");
  EXPECT_EQ(b["subcats"].size(), 8u);
  EXPECT_EQ(b["samples"].size(), 8u);
  // Most rows first: the last label written has the most.
  EXPECT_EQ(b["subcats"][0], labels.back());
}

TEST_F(BrandsTest, DetailCellsAndUnknownBrands) {
  put("贴片电阻", {Row{"R1", "KOA", "0603", "5", "", "贴片电阻", "1k", "", ""},
                   Row{"R2", "Other", "0805", "3", "B", "贴片电阻", "2k", "", ""},
                   Row{"  R3 ", "KOA", nullptr, "2", "C", "贴片电阻", 0, "http://d", "n"}});
  Json d = detail(store_, "KOA");
  ASSERT_EQ(d["items"].size(), 2u);
  // R3 is the third row put in, with another brand's row before it: here row is 1 while table_row
  // is 2, so the two are not interchangeable. Null and a numeric 0 come back as empty text, and
  // the name keeps its blanks.
  EXPECT_EQ(d["items"][1], (Json{{"subcat", "贴片电阻"},
                                 {"owner", "电阻"},
                                 {"row", 1},
                                 {"name", "  R3 "},
                                 {"brand", "KOA"},
                                 {"package", ""},
                                 {"qty", "2"},
                                 {"location", "C"},
                                 {"spec", ""},
                                 {"datasheet", "http://d"},
                                 {"note", "n"},
                                 {"table_row", 2}}));
  // The lookup compares spellings exactly, case included, although the merge key ignores case. An
  // unknown or blank brand gives an empty result of the same shape, not an error.
  EXPECT_EQ(detail(store_, "koa"), (Json{{"items", Json::array()}, {"aliases", Json::array()}}));
  EXPECT_EQ(detail(store_, " "), (Json{{"items", Json::array()}, {"aliases", Json::array()}}));
}

TEST_F(BrandsTest, CacheAnswersUntilAWorkbookChanges) {
  put("贴片电阻", rows_of("KOA", 2));
  EXPECT_EQ(cache_info(store_.data_dir())["cached"], false);
  // The first aggregate fills the cache. The unchanged scanned_at after the second one shows that
  // it was answered without a new scan.
  EXPECT_EQ(entry("KOA")["count"], 2);
  Json first = cache_info(store_.data_dir());
  ASSERT_EQ(first["cached"], true);
  EXPECT_EQ(entry("KOA")["count"], 2);
  EXPECT_EQ(cache_info(store_.data_dir())["scanned_at"], first["scanned_at"]);
  put("贴片电阻", rows_of("KOA", 3));
  // A changed workbook is noticed by the next aggregate without a call to invalidate; that call is
  // for dropping the cached result outright.
  EXPECT_EQ(entry("KOA")["count"], 3);
  invalidate(store_.data_dir());
  EXPECT_EQ(cache_info(store_.data_dir())["cached"], false);
}

TEST_F(BrandsTest, CatalogueKeepsTheUsersBusinessTextForAnUnchangedMainVariant) {
  put("贴片电阻", concat({rows_of("KOA", 2), rows_of("FOJAN", 3), rows_of("FOJAN(富捷)", 2)}));
  fs::path path = build_catalog(store_);
  EXPECT_EQ(path, store_.data_dir() / "品牌库.xlsx");
  xlsx::SheetData sheet = xlsx::read_sheet(path);
  ASSERT_EQ(sheet.rows.size(), 3u);
  EXPECT_EQ(sheet.title, "品牌库");
  EXPECT_EQ(sheet.rows[0][1], "业务");
  // Brands stand in the order of the aggregate: 3 + 2 = 5 pieces come before 2. Column 1 holds the
  // business text and column 4 the aliases.
  EXPECT_EQ(sheet.rows[1][0], "FOJAN");
  EXPECT_EQ(sheet.rows[1][4], "FOJAN(富捷)");
  EXPECT_EQ(sheet.rows[2][1], "贴片电阻、合金/采样电阻");  // KOA's profile

  // The user writes business notes for both brands.
  sheet.rows[1][1] = "用户写的富捷";
  sheet.rows[2][1] = "用户写的KOA";
  xlsx::SheetSpec edited;
  edited.title = "品牌库";
  edited.rows = sheet.rows;
  xlsx::write_workbook(path, {edited});

  // FOJAN(富捷) now has more rows and becomes the main variant: its note is lost.
  put("贴片电阻", concat({rows_of("KOA", 2), rows_of("FOJAN", 3), rows_of("FOJAN(富捷)", 4)}));
  // Rebuilding reads the old catalogue first and carries notes over by main spelling. With 4 rows
  // against 3 the main spelling changes, so no old note matches and the profile text is used; the
  // other brand keeps its note.
  build_catalog(store_);
  sheet = xlsx::read_sheet(path);
  ASSERT_EQ(sheet.rows.size(), 3u);
  EXPECT_EQ(sheet.rows[1][0], "FOJAN(富捷)");
  EXPECT_EQ(sheet.rows[1][1], "贴片电阻、电流采样电阻/分流器、排阻、贴片电容(MLCC)");
  EXPECT_EQ(sheet.rows[2][1], "用户写的KOA");

  // An unreadable old catalogue is overwritten.
  test::spit(path, "not a workbook");
  EXPECT_NO_THROW(build_catalog(store_));
  // The notes in the damaged file cannot be read, so the profile text returns.
  EXPECT_EQ(xlsx::read_sheet(path).rows[2][1], "贴片电阻、合金/采样电阻");
}

TEST_F(BrandsTest, SummaryWorkbookHasOneRowPerBrand) {
  put("贴片电阻", concat({rows_of("KOA", 2), rows_of("FOJAN", 3), rows_of("FOJAN(富捷)", 1)}));
  // The export hands back the bytes of the workbook rather than a path, so the test stores them in
  // a file before it can read the sheet.
  std::string bytes = export_xlsx(store_);
  fs::path path = dir() / "summary.xlsx";
  test::spit(path, bytes);
  xlsx::SheetData sheet = xlsx::read_sheet(path);
  EXPECT_EQ(sheet.title, "品牌汇总");
  ASSERT_EQ(sheet.rows.size(), 3u);
  EXPECT_EQ(sheet.rows[0], (Row{"品牌", "别名", "种类数(条目)", "总数量(件)", "覆盖一级分类",
                                "覆盖子分类", "型号示例"}));
  // The merged brand has 3 + 1 = 4 rows, but both spellings contain an M0, and a name is listed
  // only once among the samples.
  EXPECT_EQ(sheet.rows[1], (Row{"FOJAN", "FOJAN(富捷)", 4, 4, "电阻", "贴片电阻", "M0 / M1 / M2"}));
}

}  // namespace
}  // namespace qb::warehouse::brands
