// BOM endpoints: matching, saving lists with their bindings, preparing a
// build against changed stock, withdrawing and undoing the whole build, the
// shortage download, and the refusals that must leave every file alone.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/api_support.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/journal/ledger.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace wh = warehouse;

// These tests drive the BOM routes through the request helpers of test::ApiTest and compare the
// JSON answers with the workbooks on disk. The two sides share data_dir(): put() and rows() reach
// the stock tables directly through ExcelStore, while the routes read and change the same files.
// Most tests start with saved_list(), because binding a line needs its stock row to exist first,
// and pass the id it returns to prepare(), the shortage route or a delete. ok() and refusal()
// check the status and unwrap the answer, so a test body reads as a series of expected results.
const std::string RES = "贴片电阻";
const std::string CAP = "贴片电容(MLCC)";

// Fills the nine table columns in heading order. Index 3 is the quantity, which rows(...)[n][3]
// reads back later, and the fixed brand and "1%" are what the saved snapshot is expected to show.
wh::Row item(const std::string& name, const std::string& package, const std::string& qty) {
  return wh::Row{name, "国巨", package, qty, "A1", "", "1%", "", ""};
}

// The quantity is text here, as in the answers. Brand and spec stay empty, so either value turning
// up in a result must have come from the stock row.
Json bom_item(const std::string& name, const std::string& cat, const std::string& qty,
              const std::string& package = "0603") {
  return Json{{"name", name}, {"brand", ""}, {"package", package},
              {"qty", qty},   {"spec", ""},  {"cat_key", cat}};
}

class BomApiTest : public test::ApiTest {
 protected:
  // Saves the given rows as the whole table, so a second put with fewer rows takes the others out.
  // The tests on moved and deleted rows depend on that.
  void put(const std::string& label, const std::vector<wh::Row>& rows) {
    wh::ExcelStore(data_dir()).save(label, wh::header_labels(), rows);
  }
  std::vector<wh::Row> rows(const std::string& label) {
    return wh::ExcelStore(data_dir()).load(label).rows;
  }
  // EXPECT does not stop the test: on a wrong status the body is printed and is still parsed and
  // returned.
  Json ok(const app::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }
  // An answer without an "error" key gives an empty string, so the caller's comparison with the
  // message fails instead of throwing.
  std::string refusal(const app::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return r.json_body().value("error", "");
  }
  // Maps each path to its bytes, so comparing two results catches files that were added, removed
  // or changed. An empty directory left behind would not show.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      if (e.is_regular_file()) out[e.path().string()] = test::slurp(e.path());
    }
    return out;
  }
  // Stock: three resistors and a capacitor; a list binding 10K (row 1) and
  // 100nF, and one unbound line.
  std::string saved_list() {
    put(RES, {item("1K", "0603", "100"), item("10K", "0603", "50"), item("4.7K", "0603", "5")});
    put(CAP, {item("100nF", "0603", "200")});
    // The capacitor binding is sent with blanks around its label and its row as the text "0".
    // Saving must accept both, and SavedListKeepsBindingsWithSnapshots checks that the label comes
    // back trimmed.
    Json answer =
        ok(post("/api/bom-lists", {{"name", "电源板"},
                                   {"source", "power.csv"},
                                   {"items",
                                    {{{"item", bom_item("10K", "resistor", "2")},
                                      {"selected", {{"subcat", RES}, {"row", 1}}}},
                                     {{"item", bom_item("0.1uF", "capacitor", "4")},
                                      {"selected", {{"subcat", " " + CAP + " "}, {"row", "0"}}}},
                                     {{"item", bom_item("TPS5430", "power_mgmt", "1", "SOP-8")},
                                      {"selected", Json::object()}}}}}));
    // If the id were missing, this would convert null to a string and throw, so no test goes on
    // with an empty id.
    return answer["item"]["id"];
  }
  // For preparations that must succeed; the refusal cases post to the route themselves because
  // ok() expects 200.
  Json prepare(const std::string& id, const Json& copies) {
    return ok(post("/api/bom-lists/" + id + "/prepare", {{"copies", copies}}));
  }
};

TEST_F(BomApiTest, MatchAnswersCandidatesPerItem) {
  put(RES, {item("10k", "0603", "50"), item("4K7", "0805", "5")});
  // The spellings differ on purpose: "10K" against stock "10k", and "4.7k" against "4K7". The
  // third line has nothing like it in stock.
  Json answer = ok(post("/api/withdraw/match",
                        {{"items",
                          {bom_item("10K", "resistor", "2"), bom_item("4.7k", "resistor", "1"),
                           bom_item("排针", "", "1")}}}));
  EXPECT_EQ(answer["total"], 3);
  EXPECT_EQ(answer["matched"], 2);
  // Value and package are judged apart: 4.7k is found, but the line asks for the default 0603 and
  // the stock is 0805, so the candidate stays and carries a note.
  EXPECT_EQ(answer["results"][1]["candidates"][0]["pkg_note"], "封装不同: BOM 0603 / 库存 0805");
  // A line without a match still returns its item unchanged, in its own place in the results.
  EXPECT_EQ(answer["results"][2]["item"], bom_item("排针", "", "1"));

  // A changed table is seen by the next match (the cache follows the files).
  put(RES, {item("10k", "0603", "50"), item("4K7", "0603", "5")});
  answer = ok(post("/api/withdraw/match", {{"items", {bom_item("4.7k", "resistor", "1")}}}));
  EXPECT_EQ(answer["results"][0]["candidates"][0]["match_type"], "exact");
}

TEST_F(BomApiTest, MatchRefusesEmptyAndOversizedBoms) {
  EXPECT_EQ(refusal(post("/api/withdraw/match", Json::object()), 400), "无数据");
  EXPECT_EQ(refusal(post("/api/withdraw/match", {{"items", Json::array()}}), 400), "无数据");
  // No body is given here at all, and the answer must be the same as for an empty object.
  EXPECT_EQ(refusal(call(request("POST", "/api/withdraw/match")), 400), "无数据");
  Json many = Json::array();
  // The message quotes the full 10000 beside the cap of 2000, so the list may not be cut at the
  // cap before it is counted.
  for (int i = 0; i < 10000; ++i) many.push_back(bom_item("R" + std::to_string(i), "", "1"));
  EXPECT_EQ(refusal(post("/api/withdraw/match", {{"items", many}}), 400),
            "BOM 最多 2000 行，当前 10000 行");
}

TEST_F(BomApiTest, SavedListKeepsBindingsWithSnapshots) {
  std::string id = saved_list();
  Json list = ok(get("/api/bom-lists/" + id))["item"];
  EXPECT_EQ(list["name"], "电源板");
  EXPECT_EQ(list["source"], "power.csv");
  // The snapshot comes from stock row 1 and not from the BOM line: the line has no brand or spec
  // and asks for 2, while the snapshot holds 国巨, 1% and 50. Preparing a build later has to find
  // the part again after rows have moved.
  EXPECT_EQ(list["items"][0]["selected"], (Json{{"subcat", RES},
                                                {"row", 1},
                                                {"snapshot",
                                                 {{"name", "10K"},
                                                  {"brand", "国巨"},
                                                  {"package", "0603"},
                                                  {"qty", "50"},
                                                  {"spec", "1%"}}}}));
  EXPECT_EQ(list["items"][1]["selected"]["subcat"], CAP);
  EXPECT_EQ(list["items"][2]["selected"], Json::object());
  Json summaries = ok(get("/api/bom-lists"))["items"];
  ASSERT_EQ(summaries.size(), 1u);
  // The count covers all three lines, the unbound one included.
  EXPECT_EQ(summaries[0]["count"], 3);
}

TEST_F(BomApiTest, BadListRequestsChangeNothing) {
  std::string id = saved_list();
  // Taken after saved_list(), so the saved list and both stock tables are part of what must stay
  // the same.
  auto before = files();
  auto save = [&](const Json& body) { return post("/api/bom-lists", body); };
  // In a braced Json, a list of name and value pairs becomes an object. The outermost braces make
  // this an array holding one such object.
  Json one = {{{"item", bom_item("10K", "resistor", "1")}, {"selected", Json::object()}}};
  EXPECT_EQ(refusal(save({{"name", "x"}}), 400), "BOM 清单至少需要一条物料");
  EXPECT_EQ(refusal(save({{"name", "x"},
                          {"items",
                           {{{"item", bom_item("1", "", "1")},
                             {"selected", {{"subcat", "没有这个"}, {"row", 0}}}}}}}),
                    400),
            "未知仓库子分类: 没有这个");
  // Rows are sent counting from 0 but named to the user counting from 1, so row 5 of a three-row
  // table is reported as 第 6 行.
  EXPECT_EQ(refusal(save({{"name", "x"},
                          {"items",
                           {{{"item", bom_item("1", "", "1")},
                             {"selected", {{"subcat", RES}, {"row", 5}}}}}}}),
                    400),
            "仓库物料行无效: 贴片电阻 第 6 行");
  // Two different refusals: this name has characters but none that may be kept, while the blank
  // name below counts as empty.
  EXPECT_EQ(refusal(save({{"name", "<>|"}, {"items", one}}), 400),
            "BOM 清单名称不能只包含特殊字符");
  EXPECT_EQ(refusal(save({{"name", "  "}, {"items", one}}), 400), "BOM 清单名称不能为空");
  // Ids are 32 lower-case hex digits; any other could not be opened or deleted
  // by address afterwards.
  for (const char* bad :
       {"../../x", "x", "ABCDEF0123456789ABCDEF0123456789", "0123456789abcdef0123456789abcde/"}) {
    // The last id is 31 hex digits and a slash, 32 characters in all, so a check of the length
    // alone would let it through. The list name is new, which rules out the duplicate-name refusal
    // as the cause.
    EXPECT_EQ(refusal(save({{"id", bad}, {"name", "另一块"}, {"items", one}}), 400),
              "BOM 清单编号无效")
        << bad;
  }
  EXPECT_EQ(refusal(save({{"name", "电源板"}, {"items", one}}), 400),
            "已存在同名的 BOM 清单: 电源板");
  for (const Json& copies : {Json(0), Json(-1), Json(1.5), Json("abc")}) {
    EXPECT_EQ(refusal(post("/api/bom-lists/" + id + "/prepare", {{"copies", copies}}), 400),
              "套数必须是大于等于 1 的整数");
  }
  // With encoded slashes the answer is the list's own "does not exist"; the plain ../ in the next
  // request gets the general 未找到 instead.
  EXPECT_EQ(refusal(post("/api/bom-lists/..%2F..%2Fx/prepare", {{"copies", 1}}), 404),
            "BOM 清单不存在");
  EXPECT_EQ(refusal(get("/api/bom-lists/../" + id), 404), "未找到");
  EXPECT_EQ(files(), before);
}

// Names as long as the page allows, in characters that take several bytes,
// are saved, listed, opened and deleted like any other.
TEST_F(BomApiTest, LongMultiByteNamesAreSavedAndReachable) {
  // In UTF-8 the names take 78 x 3 = 234 and 60 x 4 = 240 bytes, far more than their character
  // counts.
  std::string chinese, emoji;
  for (int i = 0; i < 78; ++i) chinese += "板";
  for (int i = 0; i < 60; ++i) emoji += "\U0001F50C";
  Json one = {{{"item", bom_item("10K", "resistor", "1")}, {"selected", Json::object()}}};
  for (const std::string& name : {chinese, emoji}) {
    Json saved = ok(post("/api/bom-lists", {{"name", name}, {"items", one}}))["item"];
    std::string id = saved["id"];
    EXPECT_EQ(ok(get("/api/bom-lists/" + id))["item"]["name"], name);
    ok(call(request("DELETE", "/api/bom-lists/" + id)));
  }
  EXPECT_TRUE(ok(get("/api/bom-lists"))["items"].empty());
}

TEST_F(BomApiTest, DeleteTwiceAnswersNotFound) {
  std::string id = saved_list();
  ok(call(request("DELETE", "/api/bom-lists/" + id)));
  EXPECT_EQ(refusal(call(request("DELETE", "/api/bom-lists/" + id)), 404), "BOM 清单不存在");
  EXPECT_EQ(refusal(get("/api/bom-lists/" + id), 404), "BOM 清单不存在");
}

TEST_F(BomApiTest, PrepareMultipliesAndFindsMovedRows) {
  std::string id = saved_list();
  // Three boards turn the 2 and 4 per board into "6" and "12", still as text.
  Json prepared = prepare(id, 3);
  EXPECT_EQ(prepared["copies"], 3);
  EXPECT_EQ(prepared["name"], "电源板");
  EXPECT_EQ(prepared["results"][0]["item"]["qty"], "6");
  EXPECT_EQ(prepared["results"][0]["candidates"][0]["row"], 1);
  EXPECT_EQ(prepared["results"][1]["item"]["qty"], "12");
  EXPECT_TRUE(prepared["results"][2]["candidates"].empty());
  EXPECT_EQ(prepared["results"][0]["saved_selected"]["row"], 1);

  // The row above the bound one is gone and the stock is lower: found again
  // at its new place with the current quantity.
  put(RES, {item("10K", "0603", "3"), item("4.7K", "0603", "5")});
  Json c = prepare(id, 1)["results"][0]["candidates"];
  ASSERT_EQ(c.size(), 1u);
  // The part is found by its content and not by the saved index: row 1 now holds 4.7K, and
  // offering that would withdraw the wrong part.
  EXPECT_EQ(c[0]["row"], 0);
  EXPECT_EQ(c[0]["qty"], "3");
  EXPECT_EQ(c[0]["match_type"], "exact");

  // Renamed or deleted: no candidate.
  put(RES, {item("10K 1%", "0603", "3"), item("4.7K", "0603", "5")});
  // Row 0 still resembles the bound part, but its name no longer equals the one in the snapshot,
  // so it is not offered.
  EXPECT_TRUE(prepare(id, 1)["results"][0]["candidates"].empty());
  put(RES, {item("4.7K", "0603", "5")});
  EXPECT_TRUE(prepare(id, 1)["results"][0]["candidates"].empty());
}

TEST_F(BomApiTest, WholeBuildWithdrawsInOneRecordAndUndoes) {
  std::string id = saved_list();
  Json prepared = prepare(id, 3);
  Json groups = Json::object();
  // Builds the withdraw request out of the prepared answer: rows grouped under their subcategory,
  // each with the multiplied quantity. The unbound TPS5430 has no candidate and is passed over. A
  // new key in groups starts as null and becomes an array at its first push_back.
  for (const Json& r : prepared["results"]) {
    if (r["candidates"].empty()) continue;
    const Json& c = r["candidates"][0];
    groups[c["subcat"].get<std::string>()].push_back(
        {{"row", c["row"]}, {"qty", r["item"]["qty"]}});
  }
  Json taken = ok(post("/api/withdraw/batch", {{"groups", groups}}));
  // 2 x 3 resistors and 4 x 3 capacitors make 18, which leaves 50 - 6 = 44 and 200 - 12 = 188.
  EXPECT_EQ(taken["taken"], 18);
  EXPECT_EQ(rows(RES)[1][3], "44");
  EXPECT_EQ(rows(CAP)[0][3], "188");
  std::vector<Json> records = wh::ledger::load(data_dir());
  // Two tables changed but only one record may exist, since the single undo below has to bring
  // both back.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["reason"], "BOM 清单取出");

  ok(post("/api/ledger/undo", {{"undo_id", taken["undo_id"]}}));
  EXPECT_EQ(rows(RES)[1][3], "50");
  EXPECT_EQ(rows(CAP)[0][3], "200");
}

TEST_F(BomApiTest, ShortageDownloadsListWhatToBuy) {
  std::string id = saved_list();
  app::Response csv = get("/api/bom-lists/" + id + "/shortage?copies=30");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
  // 10K: 60 needed, 50 in stock; 0.1uF: 120 of 200 is enough; TPS5430 unbound.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF"
            "Quantity,Designator,Manufacturer Part Number,Manufacturer,Supplier Part "
            "Number,Package,Description\r\n"
            "10,,10K,,,0603,\r\n"
            "30,,TPS5430,,,SOP-8,\r\n");
  ASSERT_EQ(csv.headers.size(), 1u);
  EXPECT_NE(csv.headers[0].second.find(".csv"), std::string::npos);

  app::Response book = get("/api/bom-lists/" + id + "/shortage?copies=30&format=xlsx");
  ASSERT_EQ(book.status, 200);
  // An xlsx workbook is a zip archive, and those begin with "PK".
  EXPECT_EQ(book.body.substr(0, 2), "PK");
  EXPECT_EQ(refusal(get("/api/bom-lists/" + id + "/shortage?copies=0"), 400),
            "套数必须是大于等于 1 的整数");
  EXPECT_EQ(refusal(get("/api/bom-lists/" + id + "/shortage?format=pdf"), 400), "不支持的导出格式");
}

// A list line's count times the boards used to saturate at the limit of
// long long and reach the withdraw as that: past the quantity limit the
// preparation is refused, naming the line.
TEST_F(BomApiTest, CopiesThatWouldPassTheQuantityLimitAreRefused) {
  put(RES, {item("10K", "0603", "50")});
  Json answer = ok(post("/api/bom-lists", {{"name", "大板"},
                                           {"items",
                                            {{{"item", bom_item("10K", "resistor", "100000000")},
                                              {"selected", {{"subcat", RES}, {"row", 0}}}}}}}));
  std::string id = answer["item"]["id"];
  // 100000000 x 10000 is exactly the limit and must still pass; one more board gives 1000100000000
  // and is refused. The shortage download has to apply the same limit.
  EXPECT_EQ(prepare(id, 10000)["results"][0]["item"]["qty"], "1000000000000");
  EXPECT_EQ(refusal(post("/api/bom-lists/" + id + "/prepare", {{"copies", 10001}}), 400),
            "「10K」每套 100000000 件，10001 套共需超过上限 1000000000000 件");
  EXPECT_EQ(refusal(get("/api/bom-lists/" + id + "/shortage?copies=10001"), 400),
            "「10K」每套 100000000 件，10001 套共需超过上限 1000000000000 件");
}

TEST_F(BomApiTest, EdaCsvExportLoadsByItsColumns) {
  // As KiCad writes it: quoted fields, designator lists, a footprint column.
  const std::string csv =
      "\xEF\xBB\xBF\"Reference\",\"Value\",\"Footprint\",\"Qty\"\r\n"
      "\"R1,R2,R5\",\"4K7\",\"Resistor_SMD:R_0603_1608Metric\",\"3\"\r\n"
      "\"C1 C2\",\"100nF\",\"Capacitor_SMD:C_0402_1005Metric\",\"2\"\r\n"
      "\"U1\",\"STM32F103C8T6\",\"Package_QFP:LQFP-48_7x7mm_P0.5mm\",\"1\"\r\n"
      "\"Y1\",\"8MHz\",\"Crystal:Crystal_SMD_3225-4Pin_3.2x2.5mm\",\"1\"\r\n";
  app::Request req = request("POST", "/api/import_parse_rules");
  req.files.emplace("file", app::UploadedFile{"file", "board.csv", "text/csv", csv});
  Json items = ok(call(std::move(req)))["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["name"], "4.7kΩ");  // a passive is named by its value
  EXPECT_EQ(items[0]["qty"], "3");
  EXPECT_EQ(items[0]["cat_key"], "resistor");  // from the designators
  EXPECT_EQ(items[0]["package"], "0603");      // the footprint in its canonical spelling
  EXPECT_EQ(items[1]["cat_key"], "capacitor");
  EXPECT_EQ(items[2]["cat_key"], "mcu");
  // A crystal's 3.2 x 2.5 mm can, not the chip size 1210 it shares digits with.
  EXPECT_EQ(items[3]["package"], "3225");

  // The stock row uses the name and package the parser produced, and the parsed items go to the
  // match route unchanged, so this checks that one route's output suits the other.
  put(RES, {item("4.7kΩ", "0603", "50")});
  Json answer = ok(post("/api/withdraw/match", {{"items", items}}));
  EXPECT_EQ(answer["results"][0]["candidates"][0]["match_type"], "exact");
  // The designators come back as the file wrote them, with commas in one line and a space in the
  // other.
  EXPECT_EQ(answer["results"][0]["line"]["designators"], "R1,R2,R5");
  EXPECT_EQ(answer["results"][1]["line"]["designators"], "C1 C2");
}

}  // namespace
}  // namespace qb
