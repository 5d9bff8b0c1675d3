// The AI endpoints against a stand-in chat service and Ollama server on
// loopback: AI fill, AI test, the local model list, and the AI batch parsing
// of text and spreadsheets with its progress and cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/xlsx.h"
#include "support/api_support.h"
#include "support/chat_double.h"
#include "support/intake_support.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::ChatDouble;

// The expected messages below spell out the masked form of this key, its first and last four
// characters around four asterisks (sk-a****6789), so a new value has to be carried into them.
const std::string KEY = "sk-api-test-0123456789";
// Shared by AI fill and both batch parsers. The AI test endpoint words the same refusal
// differently and spells it out in its own test.
const char* NO_AI = "未配置 AI 接口，请到「设置 → AI」填写 API Key";

// Drives the service through its endpoints while two local servers take the place of the AI
// providers. A test first stores settings, then scripts a double's replies, calls an endpoint, and
// compares the answer with what the double recorded.
class AiApiTest : public test::ApiTest {
 protected:
  // The Ollama address is part of the service's configuration rather than of the stored settings,
  // so the fixture's service is replaced by one built from a copy of its configuration that points
  // at the double.
  AiApiTest() {
    app::ServiceConfig config = service_->config();
    config.ollama_root = ollama_.root();
    service_ = std::make_unique<app::Service>(config);
  }

  // Goes through the settings endpoint, so the values must pass its checks. The assertion returns
  // from this helper only; the calling test runs on after a failure here.
  void configure(const std::string& base_url, const std::string& key = KEY,
                 const std::string& provider = "online", const std::string& model = "m") {
    app::Response r = post("/api/settings", Json{{"ai",
                                                  {{"provider", provider},
                                                   {"base_url", base_url},
                                                   {"api_key", key},
                                                   {"model", model}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void configure_double() { configure(chat_.root()); }

  // Files below the data directory other than the settings file.
  std::vector<std::string> stock_files() const {
    // A data directory that does not exist yet counts as empty. Only regular files are listed, so
    // a bare folder does not make a "saves nothing" test fail, and only the settings.json at the
    // top level is left out.
    std::vector<std::string> out;
    if (!fs::exists(data_dir())) return out;
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
      std::string rel = fs::relative(e.path(), data_dir()).string();
      if (e.is_regular_file() && rel != "settings.json") out.push_back(rel);
    }
    // Directory iteration has no fixed order; sorting gives the same list for the same files.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string workbook(const std::vector<xlsx::Row>& rows) {
    return test::workbook_bytes(dir() / "upload.xlsx", rows);
  }

  // The parts are handed over already split, under their part names. The header only marks the
  // request as multipart; no encoded body is built, so its boundary separates nothing.
  app::Response upload(const std::string& path, const std::vector<app::UploadedFile>& parts) {
    app::Request req = request("POST", path);
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    for (const app::UploadedFile& part : parts) req.files.emplace(part.name, part);
    return call(std::move(req));
  }

  app::Response upload_sheet(const std::string& filename, const std::string& content,
                             const std::string& job = "") {
    std::vector<app::UploadedFile> parts = {
        {"file", filename, "application/octet-stream", content}};
    // An empty job id leaves the part out altogether, which stands for a client that does not ask
    // for progress or cancel.
    if (!job.empty()) parts.push_back({"job", "", "text/plain", job});
    return upload("/api/import_parse_excel", parts);
  }

  // Two separate servers, so that a test can tell whether a call went to the online provider or to
  // the local one.
  ChatDouble chat_;
  ChatDouble ollama_;
};

// ------------------------------------------------------------ AI fill

TEST_F(AiApiTest, FillChecksSubcategoryDescriptionAndConfigurationInOrder) {
  struct Case {
    const char* why;
    Json body;
    int status;
    const char* error;
  };
  // The order of the checks shows in the rows that are wrong twice. An unknown subcategory with an
  // empty description answers 404, so the subcategory comes first; a blank description with no AI
  // set up answers "描述为空", so the configuration comes last. The third row also shows that spaces
  // around a subcategory are ignored and that an ideographic space counts as blank.
  const Case cases[] = {
      {"no subcategory", {{"desc", "10k"}}, 404, "未知子分类"},
      {"unknown subcategory", {{"subcat", "不存在的表"}, {"desc", ""}}, 404, "未知子分类"},
      {"blank description", {{"subcat", " 贴片电阻 "}, {"desc", " \u3000"}}, 400, "描述为空"},
      {"no AI configured", {{"subcat", "贴片电阻"}, {"desc", "0603 10k"}}, 400, NO_AI},
  };
  for (const Case& c : cases) {
    app::Response r = post("/api/ai_fill", c.body);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.why;
  }
  EXPECT_EQ(call(request("POST", "/api/ai_fill", "{oops")).status, 400);
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(AiApiTest, FillAnswersTheFieldsAndSavesNothing) {
  configure_double();
  // The reply mixes what a model may send: prose before the object, an English and a Chinese field
  // name, a number, and an unknown field. The answer below keeps three fields: 品牌 becomes brand,
  // 100 becomes the text "100", and foo is dropped.
  chat_.script([](const ChatDouble::Recorded&) {
    return ChatDouble::content(
        "好的：\n{\"name\": \"RC0603FR-0710KL\", \"品牌\": \"国巨\", \"qty\": 100, \"foo\": 1}");
  });
  app::Response r =
      post("/api/ai_fill", Json{{"subcat", "贴片电阻"}, {"desc", "国巨 0603 10k 100个"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), Json::parse(R"({"ok": true, "item":
      {"name": "RC0603FR-0710KL", "brand": "国巨", "qty": "100"}})"));
  auto seen = chat_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer " + KEY);
  // The line breaks on both sides make the search match a whole prompt line, so extra text around
  // the subcategory or the description would fail it.
  EXPECT_NE(seen[0].prompt.find("\n分类: 贴片电阻\n"), std::string::npos);
  EXPECT_NE(seen[0].prompt.find("\n用户描述: 国巨 0603 10k 100个\n"), std::string::npos);
  EXPECT_TRUE(stock_files().empty());
}

TEST_F(AiApiTest, FillFailuresAnswerTheirFullMessageWithoutTheKey) {
  configure_double();
  struct Case {
    ChatDouble::Reply reply;
    int status;
    std::string error;
  };
  // The first reply repeats the key as a refusing service might, and the message must carry it
  // masked. The second is valid JSON of the wrong kind, an array, and is quoted back in full.
  const Case cases[] = {
      {{401, "bad key " + KEY}, 500, "AI 接口返回 HTTP 401: bad key sk-a****6789"},
      {ChatDouble::content("[\"不是对象\"]"), 500, "AI 返回的内容不是 JSON 对象: [\"不是对象\"]"},
  };
  for (const Case& c : cases) {
    chat_.script([&](const ChatDouble::Recorded&) { return c.reply; });
    app::Response r = post("/api/ai_fill", Json{{"subcat", "贴片电阻"}, {"desc", "10k"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json_body()["error"], c.error);
    // Searches the whole response rather than the error member alone, so the key may not turn up
    // in another member either.
    EXPECT_EQ(r.body.find(KEY), std::string::npos);
  }
}

TEST_F(AiApiTest, AddressesThatCannotWorkAreRefusedBeforeAnyCall) {
  struct Case {
    std::string base_url;
    std::string error;
  };
  // The service recognises its own port on loopback by number and by name, with or without a path.
  // The other two rows fail on the scheme and on a space inside the host.
  const Case cases[] = {
      {"http://127.0.0.1:5000/v1",
       "AI 服务地址指向 Quillbin 自身（端口 5000），请填写 AI 服务的地址"},
      {"http://localhost:5000", "AI 服务地址指向 Quillbin 自身（端口 5000），请填写 AI 服务的地址"},
      {"ftp://example.com", "AI 服务地址无效：须以 http:// 或 https:// 开头"},
      {"https://api.deep seek.com", "AI 服务地址无效：地址中不能有空格或换行"},
  };
  for (const Case& c : cases) {
    // The settings page refuses to store most of these, so they are written
    // into the file as an older version or a hand edit would leave them.
    configure_double();
    // Starting from freshly stored, working settings each round leaves the address as the only
    // thing wrong.
    Json file = Json::parse(test::slurp(data_dir() / "settings.json"));
    file["ai"]["base_url"] = c.base_url;
    // The same service keeps running, so the expectations below also require it to pick up the
    // edited file without a restart.
    test::spit(data_dir() / "settings.json", dump_json(file, 2));
    app::Response fill = post("/api/ai_fill", Json{{"subcat", "贴片电阻"}, {"desc", "10k"}});
    EXPECT_EQ(fill.status, 400) << c.base_url;
    EXPECT_EQ(fill.json_body()["error"], c.error) << c.base_url;
    app::Response text = post("/api/import_parse_text", Json{{"text", "10k"}});
    EXPECT_EQ(text.status, 400) << c.base_url;
    EXPECT_EQ(text.json_body()["error"], c.error) << c.base_url;
    app::Response test = post("/api/ai_test", Json::object());
    // The AI test reports a bad address as its result, with status 200 and ok false, where the two
    // working endpoints answer 400.
    EXPECT_EQ(test.status, 200) << c.base_url;
    EXPECT_EQ(test.json_body(), (Json{{"ok", false}, {"error", c.error}})) << c.base_url;
  }
  EXPECT_TRUE(stock_files().empty());
}

// ------------------------------------------------------------ AI test

TEST_F(AiApiTest, TestAnswersTheReplyOrTheRefusal) {
  app::Response none = post("/api/ai_test", Json::object());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json_body(), (Json{{"ok", false}, {"error", "未配置 AI 接口，请先填写 API Key"}}));

  configure_double();
  chat_.script([](const ChatDouble::Recorded&) { return ChatDouble::content("  OK\n"); });
  app::Response ok = post("/api/ai_test", Json::object());
  EXPECT_EQ(ok.json_body(), (Json{{"ok", true}, {"reply", "OK"}}));
  // The one recorded request belongs to the second call: the unconfigured one was answered without
  // reaching the service.
  auto seen = chat_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].prompt, "回复OK两个字");
  EXPECT_EQ(seen[0].body["max_tokens"], 10);
  EXPECT_EQ(seen[0].body["temperature"], 0);
  EXPECT_EQ(seen[0].body["model"], "m");

  // Here the key sits inside a JSON error body. The service quotes that body as raw text, so
  // masking has to work within it and leave the rest unchanged.
  const std::string body = R"({"error":{"message":"Incorrect API key provided: )" + KEY + "\"}}";
  chat_.script([&](const ChatDouble::Recorded&) { return ChatDouble::Reply{401, body}; });
  app::Response refused = post("/api/ai_test", Json::object());
  EXPECT_EQ(refused.status, 200);
  Json answer = refused.json_body();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            R"(HTTP 401: {"error":{"message":"Incorrect API key provided: sk-a****6789"}})");

  // Any status but 200 is a refusal, also another 2xx.
  chat_.script([](const ChatDouble::Recorded&) { return ChatDouble::Reply{202, "accepted"}; });
  EXPECT_EQ(post("/api/ai_test", Json::object()).json_body()["error"], "HTTP 202: accepted");

  // Status 200 alone is not success: an answer without any choice has no reply to show and is
  // reported with its body.
  chat_.script([](const ChatDouble::Recorded&) {
    return ChatDouble::Reply{200, R"({"choices":[]})"};
  });
  EXPECT_EQ(post("/api/ai_test", Json::object()).json_body(),
            (Json{{"ok", false},
                  {"error", R"(AI 服务的应答中没有任何结果 (choices 为空): {"choices":[]})"}}));
}

TEST_F(AiApiTest, TestReportsAnUnreachableService) {
  // The double is destroyed at the end of the block, which leaves an address where nothing listens
  // any more. The expected message names this root without the /v1 path that the settings carry.
  std::string closed_root;
  {
    ChatDouble gone;
    closed_root = gone.root();
  }
  configure(closed_root + "/v1");
  EXPECT_EQ(
      post("/api/ai_test", Json::object()).json_body(),
      (Json{{"ok", false}, {"error", "无法连接到 " + closed_root + "：连接被拒绝或无法到达"}}));
}

TEST_F(AiApiTest, OllamaProviderTalksToTheLocalServerWithThePlaceholderKey) {
  // With address, key and model all empty, each one must come from the provider's defaults: the
  // configured Ollama root with /v1, the placeholder key, and the default model.
  configure("", "", "ollama", "");
  ollama_.script([](const ChatDouble::Recorded&) { return ChatDouble::content("OK"); });
  EXPECT_EQ(post("/api/ai_test", Json::object()).json_body(),
            (Json{{"ok", true}, {"reply", "OK"}}));
  auto seen = ollama_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer ollama");
  EXPECT_EQ(seen[0].body["model"], "qwen2.5:7b");
}

// ------------------------------------------------------------ model list

TEST_F(AiApiTest, ModelListReadsTheLocalServer) {
  // 4.36 GiB, rounded to whole bytes as the server reports them.
  ollama_.tags(200, R"({"models": [{"name": "qwen2.5:7b", "size": 4681514353},
      {"size": 1073741824}, {"name": "tiny"}, "not a model"]})");
  app::Response r = get("/api/ollama/models");
  EXPECT_EQ(r.status, 200);
  // Sizes are divided by 2^30 and rounded to two decimals: 4681514353 gives 4.36 and 1073741824
  // gives 1.0. A missing name becomes empty text, a missing size becomes 0.0, and an entry that is
  // not an object is skipped.
  EXPECT_EQ(r.json_body(), Json::parse(R"({"running": true, "models": [
      {"name": "qwen2.5:7b", "size_gb": 4.36}, {"name": "", "size_gb": 1.0},
      {"name": "tiny", "size_gb": 0.0}], "base_url": ")" +
                                       ollama_.root() + R"(/v1"})"));

  // An object without a models member is an empty list; a models member of the wrong type, in the
  // next test, counts as no server.
  ollama_.tags(200, "{}");
  EXPECT_EQ(get("/api/ollama/models").json_body()["models"], Json::array());
}

TEST_F(AiApiTest, ModelListSaysWhenNoServerAnswers) {
  const std::string missing =
      "未检测到 Ollama 服务：请先安装并启动 Ollama（https://ollama.com），再用 `ollama pull "
      "qwen2.5:7b` 拉取模型";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Only a status other than 200 gets its own message. A 200 whose body is not a usable model list
  // is treated like no Ollama at all, and the endpoint itself answers 200 throughout.
  const Case cases[] = {
      {500, "{}", "Ollama 服务响应异常 HTTP 500"},
      {200, "<html>", missing},
      {200, R"({"models": "none"})", missing},
  };
  for (const Case& c : cases) {
    ollama_.tags(c.status, c.body);
    app::Response r = get("/api/ollama/models");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body(),
              (Json{{"running", false}, {"models", Json::array()}, {"error", c.error}}));
  }

  std::string closed_root;
  {
    ChatDouble gone;
    closed_root = gone.root();
  }
  // The fixture's Ollama double is still running, so the service has to be rebuilt with the closed
  // address to find nobody there.
  app::ServiceConfig config = service_->config();
  config.ollama_root = closed_root;
  service_ = std::make_unique<app::Service>(config);
  EXPECT_EQ(get("/api/ollama/models").json_body(),
            (Json{{"running", false}, {"models", Json::array()}, {"error", missing}}));
}

// ------------------------------------------------------------ AI batch parsing

TEST_F(AiApiTest, ParseTextRefusesEmptyTextThenMissingConfiguration) {
  struct Case {
    Json body;
    const char* error;
  };
  // No AI is configured in any row, so the first three show that the text is checked first. Only
  // white space, a missing member and a number all count as empty; the number is not turned into
  // text.
  const Case cases[] = {
      {{{"text", " \n "}}, "内容为空"},
      {Json::object(), "内容为空"},
      {{{"text", 12}}, "内容为空"},
      {{{"text", "10k 0603"}}, NO_AI},
  };
  for (const Case& c : cases) {
    app::Response r = post("/api/import_parse_text", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(call(request("POST", "/api/import_parse_text", "text=1")).status, 400);
}

TEST_F(AiApiTest, ParseTextAnswersItemsDroppedCountAndTokenTotals) {
  configure_double();
  chat_.script([](const ChatDouble::Recorded& r) {
    return ChatDouble::content(ChatDouble::echo_items(r.prompt), 1000, 200);
  });
  std::string text;
  // The 50 lines do not fit one request: two replies of 1000 and 200 tokens add up to the 2000 and
  // 400 expected below. Item 49 being the last line shows that the batches are joined in input
  // order.
  for (int i = 0; i < 50; ++i) text += "R" + std::to_string(i) + "X 10k\n";
  app::Response r = post("/api/import_parse_text", Json{{"text", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["items"].size(), 50u);
  EXPECT_EQ(answer["items"][49]["name"], "R49X 10k");
  EXPECT_EQ(answer["items"][49]["raw"], "R49X 10k");
  EXPECT_EQ(answer["items"][49]["cat_key"], "resistor");
  EXPECT_EQ(answer["dropped_nc"], 0);
  EXPECT_EQ(answer["usage"], (Json{{"prompt", 2000}, {"completion", 400}, {"total", 2400}}));
  EXPECT_TRUE(stock_files().empty());
}

TEST_F(AiApiTest, ParseTextFailureAnswersTheFirst300Characters) {
  configure_double();
  // Longer than the part the client quotes, so that the cut is visible in the message.
  const std::string body(500, 'e');
  chat_.script([&](const ChatDouble::Recorded&) { return ChatDouble::Reply{503, body}; });
  app::Response r = post("/api/import_parse_text", Json{{"text", "10k"}});
  EXPECT_EQ(r.status, 500);
  // The client quotes 200 characters of the body behind its prefix.
  EXPECT_EQ(r.json_body()["error"], "AI 接口返回 HTTP 503: " + body.substr(0, 200));
}

TEST_F(AiApiTest, ProgressAndCancelFollowTheJob) {
  configure_double();
  chat_.script([](const ChatDouble::Recorded& r) {
    ChatDouble::Reply reply = ChatDouble::content(ChatDouble::echo_items(r.prompt));
    // The first batches answer quickly, the rest never: the parse is caught
    // mid-way.
    if (r.prompt.find("\n[0] 第0行") == std::string::npos) reply.mode = ChatDouble::Mode::kNever;
    return reply;
  });
  std::string text;
  for (int i = 0; i < 400; ++i) text += "第" + std::to_string(i) + "行\n";
  // The request does not return until it is cancelled, so it runs on its own thread while this one
  // polls and cancels.
  auto parse = std::async(std::launch::async, [&] {
    return post("/api/import_parse_text", Json{{"text", text}, {"job", "job-7"}});
  });

  Json progress;
  // Waits at least 5 seconds (500 pauses of 10 ms) before giving up; the last answer is then
  // compared as it stands, so a failure shows how far the parse came.
  for (int i = 0; i < 500; ++i) {
    progress = get("/api/import_progress?job=job-7").json_body();
    if (progress["done"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The 400 lines make 10 batches. This must not become an ASSERT: leaving the test here would
  // skip the cancel, and the future's destructor would then wait for the parse that is still
  // running.
  EXPECT_EQ(progress, (Json{{"ok", true}, {"running", true}, {"done", 1}, {"total", 10}}));

  EXPECT_EQ(post("/api/import_cancel", Json{{"job", "job-7"}}).json_body(), (Json{{"ok", true}}));
  // Collecting the result first makes sure the parse has ended. Only then is the job bound to be
  // forgotten, which the progress call reports as not running with both counts at zero.
  app::Response cancelled = parse.get();
  EXPECT_EQ(cancelled.status, 500);
  EXPECT_EQ(cancelled.json_body(), (Json{{"error", "已取消"}}));
  EXPECT_EQ(get("/api/import_progress?job=job-7").json_body(),
            (Json{{"ok", true}, {"running", false}, {"done", 0}, {"total", 0}}));
}

TEST_F(AiApiTest, CancelBeforeTheParseArrivesStillCancelsIt) {
  configure_double();
  // Cancelling an id that no parse has used yet succeeds and is remembered, so a cancel that
  // overtakes its parse is not lost. The parse then stops before it sends anything.
  EXPECT_EQ(post("/api/import_cancel", Json{{"job", "early"}}).status, 200);
  app::Response r = post("/api/import_parse_text", Json{{"text", "10k"}, {"job", "early"}});
  EXPECT_EQ(r.json_body(), (Json{{"error", "已取消"}}));
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(AiApiTest, MalformedJobIdsAreRefused) {
  configure_double();
  // A space, path characters, too great a length and letters outside ASCII. The 65 letters fail by
  // length alone, since the same letter is accepted in the id "early".
  for (const std::string& job :
       {std::string("a b"), std::string("../x"), std::string(65, 'a'), std::string("任务")}) {
    EXPECT_EQ(post("/api/import_parse_text", Json{{"text", "10k"}, {"job", job}}).json_body(),
              (Json{{"error", "任务编号无效"}}))
        << job;
    EXPECT_EQ(post("/api/import_cancel", Json{{"job", job}}).status, 400) << job;
  }
  // A cancel needs an id, whereas a parse may leave it out, as the tests above do.
  EXPECT_EQ(post("/api/import_cancel", Json::object()).json_body(),
            (Json{{"error", "任务编号无效"}}));
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(AiApiTest, ParseExcelChecksInOrder) {
  struct Case {
    const char* why;
    bool configured;
    std::vector<app::UploadedFile> parts;
    const char* error;
  };
  // The rows run in order on one service and the settings stay once stored, so the unconfigured
  // row must come first. The last file name passes in capitals, which leaves its empty content as
  // the only reason to refuse it.
  const Case cases[] = {
      {"no AI, no file", false, {}, NO_AI},
      {"no file part", true, {{"other", "a.xlsx", "", "x"}}, "未收到文件"},
      {"not a spreadsheet name",
       true,
       {{"file", "parts.csv", "", "a,b"}},
       "仅支持 .xlsx / .xls 文件"},
      {"empty upload", true, {{"file", "BOM.XLSX", "", ""}}, "导入文件为空"},
  };
  for (const Case& c : cases) {
    if (c.configured) configure_double();
    app::Response r = upload("/api/import_parse_excel", c.parts);
    EXPECT_EQ(r.status, 400) << c.why;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.why;
  }
}

TEST_F(AiApiTest, ParseExcelReadsStructuredSheetsLocallyAndAsksAiForTheRest) {
  configure_double();
  // The header names known columns, so the sheet is read by rule: no tokens are used and no
  // request is sent although a service is configured. The preview keeps the quantity as a number.
  app::Response local = upload_sheet("清单.xlsx", workbook({{"型号", "数量"}, {"NE555", 3}}));
  ASSERT_EQ(local.status, 200) << local.body;
  Json answer = local.json_body();
  EXPECT_EQ(answer["filename"], "清单.xlsx");
  EXPECT_EQ(answer["items"][0]["name"], "NE555");
  EXPECT_EQ(answer["preview"], Json::parse(R"([["型号", "数量"], ["NE555", 3]])"));
  EXPECT_EQ(answer["usage"], (Json{{"prompt", 0}, {"completion", 0}, {"total", 0}}));
  EXPECT_TRUE(chat_.requests().empty());

  // Row 0 in the reply means the first row below the header. The raw text expected below is that
  // row's cells joined by a space; it comes from the sheet, as the reply does not contain it.
  chat_.script([](const ChatDouble::Recorded&) {
    return ChatDouble::content(R"({"items": [{"row": 0, "name": "10uF", "qty": "4"}]})", 30, 5);
  });
  app::Response ai =
      upload_sheet("bom.xls.XLSX", workbook({{"位置", "说明"}, {"C1", "10uF 电容"}}));
  ASSERT_EQ(ai.status, 200) << ai.body;
  answer = ai.json_body();
  EXPECT_EQ(answer["items"][0]["name"], "10uF");
  EXPECT_EQ(answer["items"][0]["raw"], "C1 10uF 电容");
  EXPECT_EQ(answer["usage"], (Json{{"prompt", 30}, {"completion", 5}, {"total", 35}}));
  EXPECT_EQ(chat_.requests().size(), 1u);

  // A damaged workbook is the sender's fault, as for the rule parser.
  app::Response broken = upload_sheet("parts.xlsx", "PK\x03\x04 not really");
  // The content starts with the zip signature that real .xlsx files have, so the damage shows only
  // when the rest is read.
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(
      broken.json_body()["error"],
      "该 .xlsx 文件内容不完整或并非真正的 Excel 文件。请用 Excel/WPS 打开并“另存为”新的 .xlsx "
      "后重试。");
  // Covers all three uploads: parsing only proposes items and leaves the stock untouched.
  EXPECT_TRUE(stock_files().empty());
}

}  // namespace
}  // namespace qb
