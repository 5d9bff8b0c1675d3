// Package endpoints: the upload refusals and their messages, export into the
// default and a chosen folder, import with its backup, and the backup list.

#include <gtest/gtest.h>

#include "app/service.h"
#include "platform/xlsx.h"
#include "support/api_support.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace wh = warehouse;

class PackagesApiTest : public test::ApiTest {
 protected:
  app::Response upload(const std::string& filename, std::string content,
                       const std::string& query = "") {
    app::Request req = request("POST", "/api/data/import" + query);
    req.files.emplace("file", app::UploadedFile{"file", filename, "application/zip", std::move(content)});
    return call(std::move(req));
  }
};

TEST_F(PackagesApiTest, UploadRefusals) {
  // A package may be larger than a JSON body: the route's cap is the upload one.
  app::Request head = request("POST", "/api/data/import");
  head.headers.emplace("Content-Length", std::to_string(app::JSON_BODY_MAX + 1));
  app::Response r = call(std::move(head));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(), (Json{{"error", "未收到数据包文件"}}));

  r = upload("data.rar", test::zip_bytes({{"manifest.json", "{}"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(), (Json{{"error", "仅支持 .zip 数据包"}}));

  r = upload("DATA.ZIP", "not a zip at all");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"],
            "导入失败：文件不是有效的 ZIP 数据包，可能已损坏或扩展名不正确。请重新导出数据包后再导入。");

  r = upload("evil.zip", test::zip_bytes({{"manifest.json", "{}"}, {"a/../../x.xlsx", "x"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"], "导入失败：数据包包含非法路径: a/../../x.xlsx");
  EXPECT_FALSE(fs::exists(app_dir() / "backups"));
}

TEST_F(PackagesApiTest, ExportImportAndBackups) {
  wh::ExcelStore(data_dir()).save("贴片电阻", wh::header_labels(),
                                  {wh::Row{"10k", "B", "0603", "5", "", "", "", "", ""}});
  app::Response r = post("/api/data/export", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Json exported = r.json_body();
  EXPECT_EQ(exported["ok"], true);
  EXPECT_EQ(exported["items"], 1);
  EXPECT_EQ(fs::path(exported["path"].get<std::string>()).parent_path(), data_dir() / "exports");

  // A body that is no JSON counts as empty; a relative folder is refused.
  EXPECT_EQ(call(request("POST", "/api/data/export", "{oops")).status, 200);
  r = post("/api/data/export", Json{{"out_dir", "relative"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"].get<std::string>().rfind("导出失败: ", 0), 0u);
  r = post("/api/data/export", Json{{"out_dir", (dir() / "out").string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(r.json_body()["path"].get<std::string>()));

  EXPECT_EQ(get("/api/data/backups").json_body(),
            (Json{{"root", (app_dir() / "backups").string()},
                  {"backups", Json::array()},
                  {"total_size", 0},
                  {"kept", 10}}));
  // The package is this installation's own: asked first, nothing changes.
  const std::string package = test::slurp(exported["path"].get<std::string>());
  r = upload("pkg.zip", package);
  ASSERT_EQ(r.status, 409) << r.body;
  Json asked = r.json_body();
  EXPECT_EQ(asked["needs_choice"], true);
  EXPECT_EQ(asked["own"], true);
  EXPECT_EQ(asked["error"].get<std::string>().rfind("这个数据包导出自本机（", 0), 0u) << asked;
  EXPECT_FALSE(fs::exists(app_dir() / "backups"));
  EXPECT_EQ(wh::ExcelStore(data_dir()).load("贴片电阻").rows[0][3], "5");
  EXPECT_EQ(upload("pkg.zip", package, "?mode=both").status, 400);

  r = upload("pkg.zip", package, "?mode=merge");
  ASSERT_EQ(r.status, 200) << r.body;
  Json result = r.json_body();
  EXPECT_EQ(result["detail"], (Json{{"贴片电阻", 0}}));  // merged into the same row
  EXPECT_EQ(result["tables"],
            (Json::array({{{"label", "贴片电阻"}, {"added", 0}, {"merged", 1}, {"replaced", 0}}})));
  Json backups = get("/api/data/backups").json_body()["backups"];
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["path"], result["backup"]);
  EXPECT_EQ(wh::ExcelStore(data_dir()).load("贴片电阻").rows[0][3], "10");

  // A restore puts the table back as exported, after its own backup.
  r = upload("pkg.zip", package, "?mode=restore");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["mode"], "restore");
  EXPECT_EQ(wh::ExcelStore(data_dir()).load("贴片电阻").rows[0][3], "5");
  EXPECT_EQ(get("/api/data/backups").json_body()["backups"].size(), 2u);
}

// The reported package: one row of -100000 merged into the 0Ω row of 1550 and
// the row was gone, answered 200. Refused, naming the workbook and the row.
TEST_F(PackagesApiTest, APackageThatWouldLowerAQuantityIsRefused) {
  const std::string R = "贴片电阻";
  wh::ExcelStore(data_dir())
      .save(R, wh::header_labels(),
            {wh::Row{"0Ω", "厚声(UniOhm)", "0603", "1550", "", R, "0Ω ±1% 1/10W", "", ""}});
  std::vector<std::string> headers = wh::header_labels();
  xlsx::SheetSpec sheet;
  sheet.title = R;
  sheet.rows = {wh::Row(headers.begin(), headers.end()),
                wh::Row{"0Ω", "厚声(UniOhm)", "0603", -100000, "", "", "0Ω ±1% 1/10W"}};
  xlsx::write_workbook(dir() / "pkg.xlsx", {sheet});
  std::string workbook = test::slurp(dir() / "pkg.xlsx");
  app::Response r = upload(
      "pkg.zip", test::zip_bytes({{"manifest.json", "{}"}, {"电阻/贴片电阻.xlsx", workbook}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["error"],
            "导入失败：数据包中「电阻/贴片电阻.xlsx」第 1 个数据行的数量「-100000」不能小于 "
            "0，未做任何修改");
  EXPECT_EQ(wh::ExcelStore(data_dir()).load(R).rows[0][3], "1550");
  EXPECT_FALSE(fs::exists(app_dir() / "backups"));
}

}  // namespace
}  // namespace qb
