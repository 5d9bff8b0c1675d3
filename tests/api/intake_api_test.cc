// Intake endpoints: rule parsing of text, text files and spreadsheets, and the
// import commit with its ledger record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/xlsx.h"
#include "support/api_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/column_mappings.h"
#include "warehouse/intake/table_reader.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/unclassified.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace wh = warehouse;

// These tests follow parts from raw input to stock: the parse route turns text, text files or
// workbooks into items, and the commit route merges items into the tables and the ledger. upload()
// and commit() send the requests, and data_files() shows what reached the data directory. Parsing
// is expected to store nothing except a column mapping the user chose, and a refused commit
// nothing at all, so most refusal tests end by comparing file lists. The stores are opened
// directly to prepare stock and to read the results.
const fs::path FIXTURES = fs::path(QB_TEST_FIXTURES) / "intake";
const std::string MLCC = "贴片电容(MLCC)";

class IntakeApiTest : public test::ApiTest {
 protected:
  // The uploaded part is placed in req.files directly and no multipart body is encoded; the header
  // only marks the kind of request. The file name matters, since its extension takes part in
  // choosing the reader.
  app::Response upload(const std::string& filename, const std::string& content,
                       const std::string& part = "file") {
    app::Request req = request("POST", "/api/import_parse_rules");
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.files.emplace(part, app::UploadedFile{part, filename, "application/octet-stream", content});
    return call(std::move(req));
  }
  app::Response commit(const Json& items) {
    return post("/api/import_commit", Json{{"items", items}});
  }
  // Every file below the data directory, for "nothing was written".
  std::vector<std::string> data_files() const {
    // Gives relative names, sorted because directory iteration has no fixed order. A missing
    // directory counts as no files, where the iterator would throw. Only names are compared, so a
    // test that must notice changed contents has to read the table as well.
    std::vector<std::string> out;
    if (!fs::exists(data_dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), data_dir()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ------------------------------------------------------------ parse rules

TEST_F(IntakeApiTest, ParseRulesRefusesEmptyInput) {
  struct Case {
    const char* why;
    app::Response response;
    const char* error;
  };
  const Case cases[] = {
      {"blank text", post("/api/import_parse_rules", Json{{"text", " \n\u3000"}}), "内容为空"},
      {"no text", post("/api/import_parse_rules", Json::object()), "内容为空"},
      {"text not a string", post("/api/import_parse_rules", Json{{"text", 5}}), "内容为空"},
      {"body not JSON", call(request("POST", "/api/import_parse_rules", "{oops")),
       "请求内容不是有效的 JSON"},
      {"empty text file", upload("list.txt", ""), "文件内容为空"},
      {"blank text file", upload("list.txt", " \r\n\t"), "文件内容为空"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.status, 400) << c.why;
    // Compares the whole object, so an additional key in the answer fails as well.
    EXPECT_EQ(c.response.json_body(), (Json{{"error", c.error}})) << c.why;
  }
}

// A line of megabytes once ran the patterns out of their match limit (500);
// it is the input's fault, and the answer names the line.
TEST_F(IntakeApiTest, ParseRulesRefusesOverlongLinesNamingThem) {
  const std::string huge(4u << 20, '1');  // 4,194,304 characters
  const std::string text = "100 贴片电容 10uF 0603\n" + huge + "\n5 STM32F103C8T6 LQFP-48";
  auto too_long = [](const std::string& chars) {
    return "第 2 行过长（" + chars + " 个字符，一行最多 10000 个字符），请检查内容是否为元器件清单";
  };
  struct Case {
    const char* why;
    app::Response response;
    std::string error;
  };
  const Case cases[] = {
      {"pasted", post("/api/import_parse_rules", Json{{"text", text}}), too_long("4194304")},
      {"text file", upload("list.txt", text), too_long("4194304")},
      {"csv file", upload("list.csv", "Comment,Quantity\r\n" + huge + ",1\r\n"),
       too_long("4194306")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.status, 400) << c.why;
    EXPECT_EQ(c.response.json_body(), (Json{{"error", c.error}})) << c.why;
  }
  // Characters count, not bytes: 4,000 Chinese characters (12,000 bytes) are a
  // line within the cap.
  std::string wide;
  for (int i = 0; i < 4'000; ++i) wide += "电";
  EXPECT_EQ(post("/api/import_parse_rules", Json{{"text", wide}}).status, 200);
  // This also covers the accepted text just above: a successful parse writes no file either.
  EXPECT_TRUE(data_files().empty());
}

TEST_F(IntakeApiTest, ParseRulesReadsTextAndTextFilesAlike) {
  const std::string text = "100 贴片电容 10uF 0603\n5 STM32F103C8T6 LQFP-48\nR5 10k DNP";
  // The answer to the typed text is the reference that each file upload below must equal in full.
  app::Response typed = post("/api/import_parse_rules", Json{{"text", text}});
  ASSERT_EQ(typed.status, 200) << typed.body;
  Json answer = typed.json_body();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["mode"], "rules");
  // Three lines go in: two become items and the DNP one is only counted.
  EXPECT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["dropped_nc"], 1);  // the DNP line

  // The same lines as a file: UTF-8, UTF-8 with a byte-order mark, and GBK
  // (贴片电容 is CC F9 C6 AC B5 E7 C8 DD there) with bytes GBK does not
  // define (0x80, 0xFF), which are dropped.
  const std::string gbk =
      "100 \xCC\xF9\xC6\xAC\xB5\xE7\xC8\xDD 10uF\x80 0603\xFF\n"
      "5 STM32F103C8T6 LQFP-48\nR5 10k DNP";
  // Full equality also shows that the byte-order mark leaves no trace in the first line. The name
  // ends in upper-case .TXT, so the extension has to be recognised in either case.
  for (const std::string& content : {text, "\xEF\xBB\xBF" + text, gbk}) {
    app::Response r = upload("清单.TXT", content);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body(), answer);
  }
}

// Lines that give no item come back with the reason, so the page can show
// them; nothing is written.
TEST_F(IntakeApiTest, ParseRulesListsTheLinesThatGaveNoItem) {
  const std::string text =
      "序号 型号 封装 数量\n100 0603 10kΩ 1%\nLED 0805 红色 发光二极管 200个\nR9 10k DNP\n合计 100";
  const std::vector<std::string> files_before = data_files();
  app::Response r = post("/api/import_parse_rules", Json{{"text", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  EXPECT_EQ(answer["items"].size(), 1u);
  // Five lines give one item and four entries here, in input order and with their original text.
  // The LED line has a package and a quantity, but nothing that could name the part.
  EXPECT_EQ(answer["dropped_lines"],
            (Json::parse(R"([{"line": "序号 型号 封装 数量", "reason": "表头或合计行"},
                             {"line": "LED 0805 红色 发光二极管 200个", "reason": "没有型号或数值"},
                             {"line": "R9 10k DNP", "reason": "标记为不贴装"},
                             {"line": "合计 100", "reason": "表头或合计行"}])")));
  EXPECT_EQ(data_files(), files_before);

  // Every line gave an item: an empty list, not a missing key.
  Json all = post("/api/import_parse_rules", Json{{"text", "100 0603 10kΩ 1%"}}).json_body();
  EXPECT_EQ(all["dropped_lines"], Json::array());
}

TEST_F(IntakeApiTest, ParseRulesReadsSpreadsheetsWithoutAi) {
  for (const char* name : {"parts.xlsx", "PARTS.XLS"}) {
    std::string lower = name;
    // The fixture files have lower-case names while the upload keeps the upper-case one. The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    app::Response r = upload(name, test::slurp(FIXTURES / lower));
    ASSERT_EQ(r.status, 200) << name << ": " << r.body;
    Json answer = r.json_body();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["mode"], "rules");
    EXPECT_EQ(answer["dropped_nc"], 1) << name;
    ASSERT_EQ(answer["items"].size(), 3u) << name;
    EXPECT_EQ(answer["items"][0]["name"], "10uF");
    EXPECT_EQ(answer["items"][0]["cat_key"], "capacitor");
    EXPECT_EQ(answer["items"][0]["subcat"], MLCC);
    EXPECT_FALSE(answer.contains("preview"));
  }
}

// A damaged upload is the sender's fault (400).
TEST_F(IntakeApiTest, ParseRulesRefusesDamagedWorkbooks) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view error;
  };
  // The two .xls cases differ in their first bytes: content with a zip signature gets a message of
  // its own. The blank after \x04 ends the hex escape, which would otherwise take in the "d" as
  // another digit.
  const Case cases[] = {
      {"parts.xlsx", "not a workbook", wh::intake::XLSX_INCOMPLETE_MESSAGE},
      {"parts.xls", "not a workbook", wh::intake::XLS_UNREADABLE_MESSAGE},
      {"parts.xls", "PK\x03\x04 damaged", wh::intake::XLS_NOT_EXCEL_MESSAGE},
  };
  for (const Case& c : cases) {
    app::Response r = upload(c.name, c.content);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.name;
  }
}

// A sheet whose columns nobody recognised is no failure of ours: without an
// AI service it is answered 400 with what the mapping step shows; the mapping
// the user chose reads it and is remembered for the next file of that layout.
TEST_F(IntakeApiTest, UnknownLayoutsGoToTheMappingStepAndAreRemembered) {
  // The workbook is kept in dir(), so that it neither shows up in data_files() nor depends on the
  // data directory, which is removed for each round.
  fs::path book = dir() / "odd.xlsx";
  xlsx::SheetSpec sheet;
  sheet.title = "库存";
  // 20 and 5 are numbers in the sheet but text in the CSV; the mapping step must show both files
  // alike, as "20" and "5".
  sheet.rows = {{"甲", "乙", "丙"}, {"SS34", 20, "A1"}, {"AMS1117-3.3", 5, "B2"}};
  xlsx::write_workbook(book, {sheet});
  const std::string csv = "甲,乙,丙\r\nSS34,20,A1\r\nAMS1117-3.3,5,B2\r\n";
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"odd.xlsx", test::slurp(book)}, {"odd.csv", csv}}) {
    SCOPED_TRACE(name);
    // Both files have the same headings. Without this, the mapping remembered from the workbook
    // would let the CSV be read at once, and its first upload would not be refused.
    fs::remove_all(data_dir());
    app::Response first = upload(name, content);
    ASSERT_EQ(first.status, 400) << first.body;
    Json step = first.json_body();
    EXPECT_EQ(step["error"], std::string(wh::intake::UNKNOWN_LAYOUT_MESSAGE));
    EXPECT_EQ(step["needs_mapping"], true);
    EXPECT_EQ(step["columns"], Json({"甲", "乙", "丙"}));
    EXPECT_EQ(step["rows"], Json({{"SS34", "20", "A1"}, {"AMS1117-3.3", "5", "B2"}}));
    // Asking for a mapping must not store anything yet.
    EXPECT_EQ(data_files(), std::vector<std::string>{});

    // Sends the same file again with the user's choice in a second part: a JSON list with one role
    // per column, in column order.
    app::Request req = request("POST", "/api/import_parse_rules");
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.files.emplace("file", app::UploadedFile{"file", name, "application/octet-stream", content});
    req.files.emplace(
        "mapping", app::UploadedFile{"mapping", "", "text/plain", R"(["mpn", "qty", "location"])"});
    app::Response mapped = call(std::move(req));
    ASSERT_EQ(mapped.status, 200) << mapped.body;
    Json items = mapped.json_body()["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["name"], "SS34");
    EXPECT_EQ(items[0]["qty"], "20");
    EXPECT_EQ(items[0]["location"], "A1");
    EXPECT_EQ(items[1]["name"], "AMS1117-3.3");

    // The next file of that layout reads at once, with the same items.
    app::Response again = upload(name, content);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json_body()["items"], items);
    // The mapping is the only thing kept. The parsed items go back to the caller and enter the
    // stock only through a commit.
    EXPECT_EQ(data_files(), std::vector<std::string>{"column_mappings.json"});
  }
}

TEST_F(IntakeApiTest, MappingsThatCannotBeReadAreRefused) {
  const std::string csv = "甲,乙\nSS34,20\nAMS1117-3.3,5\n";
  struct Case {
    const char* why;
    Json mapping;
    std::string_view error;
  } cases[] = {
      {"unknown role", Json({"mpn", "weight"}), "列映射无效"},
      {"not a list", Json("mpn"), "列映射无效"},
      {"no column names the part", Json({"qty", "location"}),
       wh::intake::MAPPING_WITHOUT_NAME_MESSAGE},
  };
  for (const Case& c : cases) {
    // Pasted text carries its mapping as a JSON value in the body, where an upload sends it in a
    // part of its own.
    app::Response r = post("/api/import_parse_rules", Json{{"text", csv}, {"mapping", c.mapping}});
    EXPECT_EQ(r.status, 400) << c.why;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.why;
  }
  // A refused mapping must not be remembered, or it would be applied to the next file with these
  // headings.
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

// Bytes that are no text never become rows to write: a picture or an archive
// sent as a text file is refused, whatever its name.
TEST_F(IntakeApiTest, FilesThatAreNoTextAreRefused) {
  const std::string picture = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.png");
  // The archive holds a note that would read as a good parts line; the file must still be refused
  // by its own bytes.
  const std::string zip = test::zip_bytes({{"notes.txt", "电阻 10k 5个"}});
  // Each of the two contents is sent under each name, so neither a text extension nor a missing
  // one may change the answer.
  for (const char* name : {"bag.png", "list.txt", "bom.csv", "noname"}) {
    for (const std::string* content : {&picture, &zip}) {
      app::Response r = upload(name, *content);
      EXPECT_EQ(r.status, 400) << name;
      EXPECT_EQ(r.json_body(), (Json{{"error", std::string(wh::intake::NOT_TEXT_MESSAGE)}}))
          << name;
    }
  }
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

// A BOM read by its columns: R1,220,0603 is 220Ω with quantity 1, not 220
// parts; every line is accounted for in the report.
TEST_F(IntakeApiTest, CsvFilesAndPastedCellsAreReadByTheirColumns) {
  const std::string csv =
      "Reference,Value,Footprint,Qty,DNP\n"
      "R1,220,Resistor_SMD:R_0603_1608Metric,1,\n"
      "\n"
      "R2,10k,Resistor_SMD:R_0603_1608Metric,1,DNP\n"
      "U1,NE555,Package_DIP:DIP-8_W7.62mm,1,\n";
  const std::string pasted = "型号\t封装\t数量\nAMS1117-3.3\tSOT-223\t5\nSS34\tSMA\t20\n";
  app::Response file = upload("bom.csv", csv);
  ASSERT_EQ(file.status, 200) << file.body;
  Json answer = file.json_body();
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0]["name"], "220Ω");
  EXPECT_EQ(answer["items"][0]["qty"], "1");
  EXPECT_EQ(answer["items"][0]["package"], "0603");
  EXPECT_EQ(answer["items"][1]["name"], "NE555");
  EXPECT_EQ(answer["dropped_nc"], 1);
  const Json& report = answer["report"];
  // The four rows below the heading add up: two items, one blank line and one not fitted.
  EXPECT_EQ(report["rows"], 4);
  EXPECT_EQ(report["items"], 2);
  EXPECT_EQ(report["blank"], 1);
  EXPECT_EQ(report["not_fitted"], 1);
  ASSERT_EQ(report["skipped"].size(), 1u);
  EXPECT_EQ(report["skipped"][0]["line"], 4);
  EXPECT_EQ(report["skipped"][0]["reason"], "不贴装");
  // One role for each column, in the order of the file's headings.
  EXPECT_EQ(answer["layout"]["roles"], Json({"designators", "value", "package", "qty", "dnp"}));

  app::Response typed = post("/api/import_parse_rules", Json{{"text", pasted}});
  ASSERT_EQ(typed.status, 200) << typed.body;
  Json items = typed.json_body()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "AMS1117-3.3");
  EXPECT_EQ(items[0]["qty"], "5");
  EXPECT_EQ(items[1]["name"], "SS34");
  // A package is stored in its full spelling, so the pasted "SMA" comes back changed while the
  // names stay as typed.
  EXPECT_EQ(items[1]["package"], "SMA(DO-214AC)");
  EXPECT_EQ(items[1]["qty"], "20");
}

TEST_F(IntakeApiTest, ParseRulesRefusesSheetsOverTheImportCap) {
  xlsx::SheetSpec sheet;
  sheet.title = "表";
  sheet.rows.push_back({"型号", "数量"});
  // The heading counts too: with it the sheet has IMPORT_MAX_ROWS + 1 rows, just one over the cap.
  for (size_t i = 0; i < wh::intake::IMPORT_MAX_ROWS; ++i)
    sheet.rows.push_back({"R" + std::to_string(i), 1});
  fs::path book = dir() / "big.xlsx";
  xlsx::write_workbook(book, {sheet});
  app::Response r = upload("big.xlsx", test::slurp(book));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(),
            (Json{{"error", "表格超过 " + std::to_string(wh::intake::IMPORT_MAX_ROWS) +
                                " 行，请拆分后导入"}}));
}

// Uploads that are not what the route takes are the client's fault: each is
// refused with 400 and its reason, never answered as a failure of ours, and
// writes nothing.
TEST_F(IntakeApiTest, BadUploadsAreRefusedNotFailures) {
  // A configured AI service that is never reached: every case is refused first.
  ASSERT_EQ(post("/api/settings", Json{{"ai",
                                        {{"provider", "online"},
                                         {"api_key", "sk-test"},
                                         {"base_url", "http://127.0.0.1:9/v1"},
                                         {"model", "m"}}}})
                .status,
            200);
  // Read after the settings request, so that whatever that request stored belongs to the starting
  // state.
  const std::vector<std::string> files_before = data_files();
  const std::string picture = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.png");
  const std::string zip_of_text = test::zip_bytes({{"notes.txt", "电阻 10k 5个"}});
  // Unlike upload(), this can reach either parse route and send a raw body with no parts, which is
  // how a multipart request that yielded no file looks to the handler.
  auto send = [&](const char* path, const std::string& body, std::vector<app::UploadedFile> parts) {
    app::Request req = request("POST", path, body);
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    for (auto& p : parts) req.files.emplace(p.name, std::move(p));
    return call(std::move(req));
  };
  auto part = [](const char* name, const char* filename, const std::string& content) {
    return app::UploadedFile{name, filename, "application/octet-stream", content};
  };
  // The requests are sent while the array is initialised, so the file check after the loop covers
  // all of them together.
  const struct {
    const char* why;
    app::Response response;
  } cases[] = {
      {"rules: multipart body without parts", send("/api/import_parse_rules", "--x\r\nbroken", {})},
      {"rules: file under another part name",
       send("/api/import_parse_rules", "", {part("upload", "parts.xlsx", picture)})},
      {"rules: picture named .xlsx",
       send("/api/import_parse_rules", "", {part("file", "parts.xlsx", picture)})},
      {"rules: zip without a workbook named .xlsx",
       send("/api/import_parse_rules", "", {part("file", "parts.xlsx", zip_of_text)})},
      {"rules: picture named .xls",
       send("/api/import_parse_rules", "", {part("file", "parts.xls", picture)})},
      {"excel: multipart body without parts", send("/api/import_parse_excel", "--x\r\n", {})},
      {"excel: picture", send("/api/import_parse_excel", "", {part("file", "bag.png", picture)})},
      {"excel: empty workbook file",
       send("/api/import_parse_excel", "", {part("file", "parts.xlsx", "")})},
      {"excel: picture named .xlsx",
       send("/api/import_parse_excel", "", {part("file", "parts.xlsx", picture)})},
      {"excel: zip without a workbook",
       send("/api/import_parse_excel", "", {part("file", "parts.xlsx", zip_of_text)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, 400) << c.why << ": " << c.response.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value. The check below
    // then fails with the name of the case instead of ending the test.
    Json answer = Json::parse(c.response.body, nullptr, false);
    // The order of the conditions matters: the text is only fetched once the key is known to exist
    // and to hold a string.
    EXPECT_TRUE(answer.contains("error") && answer["error"].is_string() &&
                !answer["error"].get<std::string>().empty())
        << c.why;
  }
  EXPECT_EQ(data_files(), files_before) << "a refused upload wrote a file";
}

// ----------------------------------------------------------------- commit

TEST_F(IntakeApiTest, CommitRefusesMissingItemsAndUnknownSubcategories) {
  struct Case {
    const char* why;
    std::string body;
    const char* error;
  };
  // The unknown label follows a good group and an unclassified item, so the labels have to be
  // checked before the first write. That body uses the raw-string delimiter j because the label
  // ends in a bracket and a quote, which would close a plain raw string early.
  const Case cases[] = {
      {"no items", "{}", "没有可写入的数据"},
      {"empty list", R"({"items": []})", "没有可写入的数据"},
      {"not a list", R"({"items": "10uF"})", "没有可写入的数据"},
      {"null body", "null", "没有可写入的数据"},
      {"not JSON", "{items", "请求内容不是有效的 JSON"},
      {"unknown label after a good group",
       R"j({"items": [{"name": "10uF", "cat_key": "capacitor", "subcat": "贴片电容(MLCC)"},
                      {"name": "?", "cat_key": null},
                      {"name": "X", "cat_key": "capacitor", "subcat": "电容器"}]})j",
       "子分类不存在: 电容器"},
      {"category without label", R"({"items": [{"name": "X", "cat_key": "capacitor"}]})",
       "子分类不存在: "},
      {"an item that is no object", R"({"items": [{"name": "X"}, "Y"]})", "items 应为条目列表"},
  };
  for (const Case& c : cases) {
    app::Response r = call(request("POST", "/api/import_commit", c.body));
    // The body is sent as raw text, since post() takes a Json value and could not carry the
    // malformed one.
    EXPECT_EQ(r.status, 400) << c.why;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.why;
  }
  // Holds for the good group as well: a commit is written as a whole or not at all.
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

TEST_F(IntakeApiTest, CommitRefusesQuantitiesThatAreNotPositiveWholeNumbers) {
  const std::string RES = "贴片电阻";
  // Existing stock of 100, which an accepted bad quantity would change.
  wh::ExcelStore(data_dir())
      .save(RES, wh::header_labels(), {{"10k", "", "0603", "100", "", RES, "", "", ""}});
  std::vector<std::string> before = data_files();
  struct Case {
    const char* qty;
    Json cat_key;
  };
  // A negative quantity used to merge into the row and take it below zero,
  // so the store dropped the whole row.
  const Case cases[] = {{"-200", "resistor"}, {"0", "resistor"}, {"2.5", "resistor"},
                        {"十", "resistor"},   {"", "resistor"},  {"-5", nullptr},
                        {"0.5", nullptr}};
  for (const Case& c : cases) {
    Json item = {{"name", "10k"}, {"package", "0603"}, {"qty", c.qty}, {"cat_key", c.cat_key}};
    // The subcategory is sent only with a category, which leaves the quantity as the one thing
    // wrong with the item.
    if (!c.cat_key.is_null()) item["subcat"] = RES;
    // A valid item comes first, so a check made item by item while writing would leave it behind
    // in the unclassified table.
    app::Response r =
        commit(Json::array({{{"name", "1k"}, {"qty", "5"}, {"cat_key", nullptr}}, item}));
    EXPECT_EQ(r.status, 400) << c.qty;
    EXPECT_EQ(r.json_body()["error"], std::string("「10k」的数量必须是正整数: ") + c.qty) << c.qty;
  }
  EXPECT_EQ(data_files(), before);
  // data_files() compares names only and would miss a changed quantity, so the row itself is read
  // back.
  auto rows = wh::ExcelStore(data_dir()).load(RES).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "100");

  // Whole numbers in other spellings are fine.
  app::Response ok = commit(Json::array({{{"name", "10k"},
                                          {"package", "0603"},
                                          {"qty", " 20.0 "},
                                          {"cat_key", "resistor"},
                                          {"subcat", RES}}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(wh::ExcelStore(data_dir()).load(RES).rows[0][3], "120");
}

// qty "1e30" wrote 2000000000127670052330785472512 (and the ledger
// 9223372036854775807): exponent forms and counts above the limit are refused,
// naming the item, before anything is written.
TEST_F(IntakeApiTest, CommitRefusesExponentsAndCountsAboveTheLimit) {
  const std::string RES = "贴片电阻";
  struct Case {
    Json qty;
    std::string error;
  };
  // "1E3" would be a modest 1000 but is refused for its form. 1000000000001 is one above the
  // limit, and the last value does not fit in 64 bits, so the limit has to hold for digits that no
  // integer type here can take in.
  const Case cases[] = {
      {"1e30", "「10k」的数量「1e30」不能用科学计数法书写"},
      {"1E3", "「10k」的数量「1E3」不能用科学计数法书写"},
      {"1000000000001", "「10k」的数量「1000000000001」超过上限 1000000000000"},
      {"99999999999999999999999", "「10k」的数量「99999999999999999999999」超过上限 1000000000000"},
  };
  for (const Case& c : cases) {
    app::Response r = commit(
        Json::array({{{"name", "10k"}, {"qty", c.qty}, {"cat_key", "resistor"}, {"subcat", RES}}}));
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.json_body()["error"], c.error);
  }
  EXPECT_EQ(data_files(), std::vector<std::string>{});
  // The limit itself is still accepted. Nothing was stored before, so this commit also has to
  // create the table.
  app::Response ok = commit(Json::array(
      {{{"name", "10k"}, {"qty", "1000000000000"}, {"cat_key", "resistor"}, {"subcat", RES}}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(wh::ExcelStore(data_dir()).load(RES).rows[0][3], "1000000000000");
  // The ledger must hold the same number as the table; the LL suffix keeps the expected value in
  // 64 bits.
  EXPECT_EQ(wh::ledger::load(data_dir())[0]["total_delta"], 1000000000000LL);
}

TEST_F(IntakeApiTest, CommitWritesTablesUnclassifiedItemsAndOneLedgerRecord) {
  // The stocked row matches the two 10uF items in name, brand and package, so both are added to it
  // instead of forming new rows.
  wh::ExcelStore(data_dir())
      .save(MLCC, wh::header_labels(), {{"10uF", "三星", "0603", "200", "A1", MLCC, "", "", ""}});
  // The two equal items are kept apart by an unclassified one, so they have to be gathered by
  // subcategory before they are merged.
  app::Response r = commit(Json::array({
      {{"name", "10uF"},
       {"brand", "三星"},
       {"package", "0603"},
       {"qty", "100"},
       {"cat_key", "capacitor"},
       {"subcat", MLCC}},
      {{"name", "神秘零件"}, {"qty", nullptr}, {"cat_key", nullptr}, {"raw", "神秘零件 x"}},
      {{"name", "10uF"},
       {"brand", "三星"},
       {"package", "0603"},
       {"qty", "50"},
       {"cat_key", "capacitor"},
       {"subcat", MLCC}},
      {{"name", "无数量"}},
  }));
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  EXPECT_EQ(answer["ok"], true);
  // Counts the items sent and not the rows written: both 10uF items count although they end in one
  // row, and 2 + 2 gives the total of 4.
  EXPECT_EQ(answer["result"], (Json{{MLCC, 2}, {"未分类", 2}}));
  EXPECT_EQ(answer["total"], 4);
  ASSERT_TRUE(answer["record_id"].is_string());
  EXPECT_TRUE(test::has_shape(answer["record_id"], "ledger-%%%%%%%%%%%%")) << answer["record_id"];

  // 200 + 100 + 50 in one row.
  auto rows = wh::ExcelStore(data_dir()).load(MLCC).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "350");
  // Unclassified rows as sent: a null quantity stays empty, a missing one is
  // 10; the raw text is the last column.
  auto uncat = wh::unclassified::load(data_dir()).rows;
  ASSERT_EQ(uncat.size(), 2u);
  EXPECT_EQ(uncat[0][0], "神秘零件");
  // The null is kept as it is, so that an unknown quantity can be told from a counted 0.
  EXPECT_TRUE(uncat[0][3].is_null());
  EXPECT_EQ(uncat[0][9], "神秘零件 x");
  EXPECT_EQ(uncat[1][3], "10");

  auto records = wh::ledger::load(data_dir());
  ASSERT_EQ(records.size(), 1u);
  const Json& rec = records[0];
  EXPECT_EQ(rec["record_id"], answer["record_id"]);
  EXPECT_EQ(rec["action"], "录入");
  EXPECT_EQ(rec["reason"], "批量录入");
  EXPECT_EQ(rec["source"], "import");
  EXPECT_EQ(rec["undo_id"], "");
  EXPECT_EQ(rec["operator"], "");
  // The null quantity adds 0 and the missing one its default of 10, which makes 160.
  EXPECT_EQ(rec["total_delta"], 100 + 50 + 0 + 10);
  auto line = [](const std::string& subcat, const char* name, int delta, int before, int after) {
    return Json{{"subcat", subcat},
                {"name", name},
                {"delta", delta},
                {"quantity_before", before},
                {"quantity_after", after}};
  };
  // The entries are ordered by group and not as sent. Within the table each one starts where the
  // last ended, 200 to 300 and then 300 to 350, so the steps can be followed one by one.
  EXPECT_EQ(
      rec["details"],
      Json::array({line(MLCC, "10uF", 100, 200, 300), line(MLCC, "10uF", 50, 300, 350),
                   line("未分类", "神秘零件", 0, 0, 0), line("未分类", "无数量", 10, 0, 10)}));
  // Only the subcategory group leaves an activity entry.
  EXPECT_EQ(wh::activity::load(data_dir()).size(), 1u);
}

TEST_F(IntakeApiTest, CommitFailureWhileWritingIs500WithTheCauseCut) {
  // A workbook a spreadsheet program left damaged cannot be merged into.
  fs::path book = wh::ExcelStore(data_dir()).subcat_path(MLCC);
  // Nothing has been saved yet in this test, so the table's folder has to be made before the
  // damaged file can be put there.
  fs::create_directories(book.parent_path());
  test::spit(book, "damaged");
  app::Response r = commit(
      Json::array({{{"name", "10uF"}, {"qty", "5"}, {"cat_key", "capacitor"}, {"subcat", MLCC}}}));
  // The request itself is valid and the fault lies in the stored file, hence 500 where the
  // refusals above give 400.
  EXPECT_EQ(r.status, 500);
  std::string error = r.json_body().value("error", "");
  EXPECT_FALSE(error.empty());
  // The cause is passed on to the user, but only up to 300, however long the underlying error is.
  EXPECT_LE(text::length(error), 300u);
  // The unreadable workbook must stay as it was: replacing it with a fresh table would lose
  // whatever could still be recovered from it.
  EXPECT_EQ(test::slurp(book), "damaged");
  // A failed commit leaves no record, since the ledger would otherwise list stock that never
  // arrived.
  EXPECT_TRUE(wh::ledger::load(data_dir()).empty());
}

}  // namespace
}  // namespace qb
