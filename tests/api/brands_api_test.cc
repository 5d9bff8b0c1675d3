// Brand endpoints: the aggregate and detail answers, the refusal of a blank
// brand, the summary download and the catalogue file.

#include <gtest/gtest.h>

#include "platform/xlsx.h"
#include "support/api_support.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace wh = warehouse;

// Checks the brand routes against one small resistor table that SetUp saves before each test: two
// KOA rows and one row without a brand. The first test reads the JSON answers, and the second
// follows the two exports, one returned as a download and one written into data_dir(). The
// catalogue part runs in order, since the file must have been built and removed before a folder
// can take its place.
class BrandsApiTest : public test::ApiTest {
 protected:
  void SetUp() override {
    wh::ExcelStore(data_dir())
        .save("贴片电阻", wh::header_labels(),
              {wh::Row{"R1", "KOA", "0603", "5", "A", "", "", "", ""},
               wh::Row{"R2", "KOA", "0805", "7", "B", "", "", "", ""},
               wh::Row{"R3", "", "0805", "1", "B", "", "", "", ""}});
  }
};

TEST_F(BrandsApiTest, AggregateAndDetail) {
  app::Response r = get("/api/brands");
  ASSERT_EQ(r.status, 200) << r.body;
  Json data = r.json_body();
  ASSERT_EQ(data["brands"].size(), 1u);
  // 5 + 7 from the two KOA rows; the row without a brand adds to no brand's total and is counted
  // under no_brand instead.
  EXPECT_EQ(data["brands"][0]["total_qty"], 12);
  EXPECT_EQ(data["stats"]["no_brand"], 1);

  r = get("/api/brands/detail?brand=KOA");
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = r.json_body();
  EXPECT_EQ(d["brand"], "KOA");
  EXPECT_EQ(d["count"], 2);
  // Row positions count from 0, so R2 in the second row is 1.
  EXPECT_EQ(d["items"][1]["table_row"], 1);

  // An unknown brand is a valid question with an empty answer, while a missing or blank one is
  // refused with 400.
  r = get("/api/brands/detail?brand=Nobody");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (Json{{"brand", "Nobody"},
                                 {"count", 0},
                                 {"items", Json::array()},
                                 {"aliases", Json::array()}}));
  for (const char* path : {"/api/brands/detail", "/api/brands/detail?brand="}) {
    r = get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json_body(), (Json{{"error", "缺少品牌名"}})) << path;
  }
}

TEST_F(BrandsApiTest, SummaryDownloadAndCatalogue) {
  app::Response r = get("/api/brands/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  ASSERT_EQ(r.headers.size(), 1u);
  // "quillbin_品牌汇总_" percent-encoded, then the local time stamp.
  const std::string prefix =
      "attachment; filename*=UTF-8''quillbin_%E5%93%81%E7%89%8C%E6%B1%87%E6%80%BB_";
  const std::string& disposition = r.headers[0].second;
  // rfind with position 0 tests for a prefix. It has to be an ASSERT because the substr below
  // throws when the text is shorter than the prefix.
  ASSERT_EQ(disposition.rfind(prefix, 0), 0u) << disposition;
  EXPECT_TRUE(test::has_shape(disposition.substr(prefix.size()), "########_######.xlsx"))
      << disposition;
  test::spit(dir() / "s.xlsx", r.body);
  EXPECT_EQ(xlsx::read_sheet(dir() / "s.xlsx").rows.size(), 2u);

  r = post("/api/brands/catalog", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path path = r.json_body()["path"].get<std::string>();
  EXPECT_EQ(path, data_dir() / "品牌库.xlsx");
  EXPECT_TRUE(fs::exists(path));

  // A folder in the way of the catalogue file makes the rebuild fail.
  fs::remove(path);
  // The inner folder keeps the directory from being empty, so a plain remove or a rename over it
  // cannot clear the way.
  fs::create_directories(path / "x");
  r = post("/api/brands/catalog", Json::object());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body()["error"].get<std::string>().rfind("生成失败: ", 0), 0u) << r.body;
}

}  // namespace
}  // namespace qb
