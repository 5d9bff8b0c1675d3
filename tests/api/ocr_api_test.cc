// The photo endpoints: recognition of one photo and of a batch, the tidy-up
// of recognised text (rules, then the stand-in chat service), and the parse
// of the marked text of several photos into items with their bag codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/api_support.h"
#include "support/chat_double.h"
#include "support/png_header.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::ChatDouble;

const char* WRONG_TYPE = "仅支持 png/jpg/webp/bmp 图片";
const char* BAD_WORKERS = "线程数必须是 0~8 的整数";

std::string label(const char* id) {
  return test::slurp(fs::path(QB_TEST_FIXTURES) / "labels" / (std::string(id) + ".jpg"));
}
// What the photo of the same id should yield: "code" is the text of its bag code and "item" holds
// the fields expected after parsing. Photo and JSON have to be changed together.
Json rendered(const char* id) {
  return Json::parse(
      test::slurp(fs::path(QB_TEST_FIXTURES) / "labels" / (std::string(id) + ".json")));
}

class OcrApiTest : public test::ApiTest {
 protected:
  // Points the AI settings at the chat double. A test that has not called this runs without a
  // configured service, and several tests check that state first, so the place of the call
  // matters. A failing ASSERT leaves only this helper, not the test.
  void configure_double() {
    app::Response r = post("/api/settings", Json{{"ai",
                                                  {{"provider", "online"},
                                                   {"base_url", chat_.root()},
                                                   {"api_key", "sk-ocr-test"},
                                                   {"model", "m"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The parts go straight into the request's files, keyed by field name, and no multipart body is
  // encoded; the header only states the type. A batch sends several parts under the one name
  // "files", so all of them have to survive the emplace in their order.
  app::Response upload(const std::string& path, const std::vector<app::UploadedFile>& parts) {
    app::Request req = request("POST", path);
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    for (const app::UploadedFile& part : parts) req.files.emplace(part.name, part);
    return call(std::move(req));
  }
  // The declared type is the same for every file, so a refusal can rest only on the field, the
  // name or the content.
  static app::UploadedFile file(const std::string& field, const std::string& name,
                                const std::string& content) {
    return {field, name, "application/octet-stream", content};
  }
  // The worker count travels as a part without a file name, next to the photos.
  static app::UploadedFile workers(const std::string& value) {
    return {"workers", "", "text/plain", value};
  }

  ChatDouble chat_;
};

TEST_F(OcrApiTest, OnePhotoAnswersItsLinesAndCodes) {
  app::Response r = upload("/api/ocr", {file("file", "BAG.JPG", label("r4"))});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  EXPECT_EQ(answer["ok"], true);
  ASSERT_FALSE(answer["lines"].empty());
  std::string joined;
  for (const Json& line : answer["lines"]) {
    // The text is the lines joined by single line breaks, with none after the last.
    joined += (joined.empty() ? "" : "\n") + line.get<std::string>();
  }
  EXPECT_EQ(answer["text"], joined);
  EXPECT_EQ(answer["codes"], Json::array({rendered("r4")["code"]}));
}

// Every one of these is the upload's fault: a refusal (400) that says what is
// wrong, never a failure of ours (500).
TEST_F(OcrApiTest, UploadsThatCannotBeRecognisedAreRefusedClearly) {
  // A sound picture is used for the cases that are wrong in field or name only, so that their
  // refusal cannot come from the content.
  std::string jpg = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.jpg");
  std::string png = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.png");
  // A 7×5 GIF as GIF89a writes it: header, logical screen, two-colour table.
  const std::string gif =
      std::string("GIF89a\x07\0\x05\0\x80\0\0", 13) + std::string("\0\0\0\xff\xff\xff", 6) + ";";
  const std::string not_image = "文件内容不是可识别的 png/jpg/webp/bmp 图片，或图片已损坏";
  // The messages tell the stages apart. 100000×100000 is 10000 million pixels against a limit of
  // 60, and the picture is refused by the size it declares. The closing chunk of a PNG takes 12
  // bytes, so cutting 20 reaches into the chunk before it: the file is still known as a PNG but
  // cannot be decoded. The last case is padded to 40 MB plus one byte, just over the limit.
  const struct {
    const char* what;
    std::vector<app::UploadedFile> parts;
    int status;
    std::string error;
  } cases[] = {
      {"no file part", {file("photo", "a.png", jpg)}, 400, "未收到图片"},
      {"GIF by name", {file("file", "a.gif", jpg)}, 400, WRONG_TYPE},
      {"no name", {file("file", "", jpg)}, 400, WRONG_TYPE},
      {"zero bytes", {file("file", "a.png", "")}, 400, "图片文件为空"},
      {"text named .png", {file("file", "a.png", "not a picture")}, 400, not_image},
      {"a GIF named .png", {file("file", "a.png", gif)}, 400, not_image},
      {"100000×100000 declared",
       {file("file", "a.png", test::png_header(100000, 100000))},
       400,
       "图片尺寸过大（100000×100000），请缩小到 60 百万像素以内"},
      {"PNG cut off in its pixel data",
       {file("file", "a.png", png.substr(0, png.size() - 20))},
       400,
       "图片无法解码，文件可能已损坏或不完整"},
      {"over 40 MB",
       {file("file", "a.jpg", jpg + std::string((40u << 20) + 1 - jpg.size(), '\0'))},
       400,
       "图片文件过大（超过 40 MB）"},
  };
  for (const auto& c : cases) {
    app::Response r = upload("/api/ocr", c.parts);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.what;
  }
}

TEST_F(OcrApiTest, BatchKeepsUploadOrderAndReportsItsWorkers) {
  app::Response r = upload(
      "/api/ocr/batch", {file("files", "1.jpg", label("r1")), file("files", "2.jpeg", label("c3")),
                         file("files", "3.JPG", label("r4")), workers("0")});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  unsigned cores = std::thread::hardware_concurrency();
  // The automatic count is half the cores, held between 1 and 8: 6 cores give 3, one core gives 1
  // instead of 0, 32 give 8. hardware_concurrency may return 0 when it cannot tell, which is taken
  // as 2 cores.
  int automatic = std::min(8, std::max(1, static_cast<int>(cores == 0 ? 2 : cores) / 2));
  EXPECT_EQ(answer["workers_auto"], automatic);
  EXPECT_EQ(answer["workers_requested"], 0);
  // More workers than photos are not started, so three photos cap the count at 3.
  EXPECT_EQ(answer["workers"], std::min(3, automatic));
  ASSERT_EQ(answer["groups"].size(), 3u);
  // One entry per photo, in upload order: a photo without a code keeps an empty array, so that
  // positions match those of groups.
  EXPECT_EQ(answer["codes"], Json::array({Json::array(), Json::array({rendered("c3")["code"]}),
                                          Json::array({rendered("r4")["code"]})}));
  // Each group holds its own photo's text: the quantity line of each label.
  const char* qty[] = {"QTY: 5000 PCS", "QTY: 4000 PCS", "QTY: 2000 PCS"};
  // Collects the groups' lines one after the other, because the flat lines member must equal
  // exactly that sequence.
  Json all = Json::array();
  for (size_t i = 0; i < 3; ++i) {
    bool found = false;
    for (const Json& line : answer["groups"][i]) {
      found |= line == qty[i];
      all.push_back(line);
    }
    EXPECT_TRUE(found) << i << ": " << answer["groups"][i].dump();
  }
  EXPECT_EQ(answer["lines"], all);
}

TEST_F(OcrApiTest, BatchRefusesBadRequestsBeforeRecognisingAnything) {
  std::string jpg = label("r1");
  std::vector<app::UploadedFile> many;
  // The content "x" is no picture, so the expected message about the number of files also shows
  // that the count is checked before the content.
  for (int i = 0; i < 200; ++i) many.push_back(file("files", std::to_string(i) + ".png", "x"));
  // One bad part refuses the whole batch, with no partial result. Faults in a picture's content
  // name it by its position, counted from 1, and its file name; a wrong type and a bad worker
  // count get the general messages.
  const struct {
    const char* what;
    std::vector<app::UploadedFile> parts;
    int status;
    std::string error;
  } cases[] = {
      {"no files part", {file("file", "a.jpg", jpg)}, 400, "未收到图片"},
      {"a GIF among photos",
       {file("files", "a.jpg", jpg), file("files", "b.gif", jpg), file("files", "c.jpg", jpg)},
       400,
       WRONG_TYPE},
      {"nine workers", {file("files", "a.jpg", jpg), workers("9")}, 400, BAD_WORKERS},
      {"negative workers", {file("files", "a.jpg", jpg), workers("-1")}, 400, BAD_WORKERS},
      {"workers not a number", {file("files", "a.jpg", jpg), workers("two")}, 400, BAD_WORKERS},
      {"200 files", many, 400, "一次最多识别 32 张图片，请分批上传"},
      {"one bad image fails the batch, named",
       {file("files", "a.jpg", jpg), file("files", "b.png", "not a picture"), workers("2")},
       400,
       "第 2 张图片（b.png）：文件内容不是可识别的 png/jpg/webp/bmp 图片，或图片已损坏"},
      {"one huge declared image fails the batch, named",
       {file("files", "a.jpg", jpg), file("files", "c.png", test::png_header(100000, 100000))},
       400,
       "第 2 张图片（c.png）：图片尺寸过大（100000×100000），请缩小到 60 百万像素以内"},
  };
  for (const auto& c : cases) {
    app::Response r = upload("/api/ocr/batch", c.parts);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.what;
  }
  // An empty workers field counts as 0; the service still works.
  app::Response r = upload("/api/ocr/batch", {file("files", "a.jpg", jpg), workers("")});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["workers_requested"], 0);
}

TEST_F(OcrApiTest, FormatUsesTheRulesWhenEveryGroupParses) {
  app::Response r =
      post("/api/ocr/format",
           Json{{"text", "【图1】\n10uF 0603 贴片电容 50V\n【图2】\n10k 0402 贴片电阻\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  EXPECT_EQ(answer["source"], "rules");
  std::string text = answer["text"];
  // One line break for two groups: each group becomes a line and nothing follows the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(OcrApiTest, FormatSendsTheWholeTextToTheServiceWhenAGroupFails) {
  // The first group fits the rules and the second does not. There is no mixing of the two ways: a
  // single failing group sends the entire text, first group included, to the service, as the check
  // of the prompt's end shows.
  const std::string text = "【图1】\n10uF 0603 贴片电容 50V\n【图2】\n看不懂的东西";
  app::Response r = post("/api/ocr/format", Json{{"text", text}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(), (Json{{"error", "未配置 AI 接口，无法自动整理"}}));

  configure_double();
  // The reply is padded with blanks and a line break, which must be gone from the answered text.
  chat_.script([](const ChatDouble::Recorded&) { return ChatDouble::content("  1000 10uF \n"); });
  r = post("/api/ocr/format", Json{{"text", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (Json{{"ok", true}, {"text", "1000 10uF"}, {"source", "ai"}}));
  ASSERT_EQ(chat_.requests().size(), 1u);
  const ChatDouble::Recorded sent = chat_.requests()[0];
  EXPECT_TRUE(sent.prompt.ends_with("识别到的文字:\n" + text)) << sent.prompt;
  EXPECT_EQ(sent.body["temperature"], 0.1);
  EXPECT_EQ(sent.body["max_tokens"], 2048);

  // A new script replaces the previous one. A failing service is answered with 500 and its own
  // status and text, whereas missing settings above were a 400 that the user can mend.
  chat_.script([](const ChatDouble::Recorded&) { return ChatDouble::Reply{502, "bad gateway"}; });
  r = post("/api/ocr/format", Json{{"text", text}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body()["error"], "整理失败: AI 接口返回 HTTP 502: bad gateway");

  for (const Json& body : {Json{{"text", "  "}}, Json::object(), Json{{"text", nullptr}}}) {
    r = post("/api/ocr/format", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body(), (Json{{"error", "没有可整理的文本"}}));
  }
  EXPECT_EQ(call(request("POST", "/api/ocr/format", "null")).status, 400);
}

TEST_F(OcrApiTest, ParseTextReadsStandardLabelsAndLetsBagCodesWin) {
  // No AI is configured yet, and still the error is about the text: a blank text is refused before
  // the settings are looked at.
  app::Response r = post("/api/ocr/parse_text", Json{{"text", " "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(), (Json{{"error", "没有可解析的 OCR 文本"}}));
  EXPECT_EQ(call(request("POST", "/api/ocr/parse_text", "text=1")).status, 400);
  const std::string text =
      "【图1】\nUNI-ROYAL(厚声)\n贴片电阻 0603 10KΩ ±1% 0.1W\nQTY: 5000 PCS\n0603WAF1002T5E\n"
      "【图2】\nESD5V0D5 SOD-882\n单向 ESD 5V\nQTY: 1000\n";
  // The AI settings are required even when no photo needs the service.
  r = post("/api/ocr/parse_text", Json{{"text", text}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(), (Json{{"error", "未配置 AI 接口，请到「设置 → AI」填写 API Key"}}));

  configure_double();
  // The codes are keyed by the photo's tag in the text. For 图2 the label reads ESD5V0D5 and 1000,
  // while the code says ESD5V0D5-TP in pm and 10000 in qty. The code wins, and from_code lists the
  // fields it supplied; the first item has no code and therefore no such member.
  r = post(
      "/api/ocr/parse_text",
      Json{{"text", text}, {"codes", {{"图2", {"{pbn:P1,pc:C90001,pm:ESD5V0D5-TP,qty:10000}"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  EXPECT_TRUE(chat_.requests().empty());
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0]["name"], "10KΩ");
  EXPECT_EQ(answer["items"][0]["qty"], "5000");
  EXPECT_FALSE(answer["items"][0].contains("from_code"));
  EXPECT_EQ(answer["items"][1]["name"], "ESD5V0D5-TP");
  EXPECT_EQ(answer["items"][1]["qty"], "10000");
  EXPECT_EQ(answer["items"][1]["from_code"], Json::array({"name", "qty"}));
  EXPECT_EQ(answer["usage"]["total"], 0);
}

TEST_F(OcrApiTest, ParseTextFailureAnswersTheServicesMessage) {
  configure_double();
  // The service answers for 图1 only although the text marks two photos. A photo left out fails the
  // request by name instead of silently losing its items.
  chat_.script([](const ChatDouble::Recorded&) {
    return ChatDouble::content(R"([{"source_image":"图1","name":"x"}])");
  });
  app::Response r = post("/api/ocr/parse_text", Json{{"text", "【图1】\n甲\n【图2】\n乙"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body(), (Json{{"error", "AI 未覆盖图片：图2"}}));
}

// Every file below `dir` with its size (nothing while it does not exist):
// what a refusal must leave as it was.
std::map<std::string, uintmax_t> listing(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are entered with size 0, so an empty folder left behind by a refusal would show up
    // too.
    out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

TEST_F(OcrApiTest, ParseOfflineRefusesTextlessRequestsAndChangesNothing) {
  const auto before = listing(app_dir());
  // Bodies are plain strings so that broken JSON can be sent as it is. Codes without a text member
  // are refused as well, although the codes could name an item.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"blank text", R"({"text": "  \n "})"},
      {"no text member", R"({"codes": {"图1": ["{pm:X1,qty:5}"]}})"},
      {"text not text", R"({"text": 42})"},
      {"JSON null", "null"},
      {"not JSON", "text=【图1】"},
      {"empty body", ""},
  };
  for (const auto& c : cases) {
    app::Response r = call(request("POST", "/api/ocr/parse_offline", c.body));
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.json_body(), (Json{{"error", "没有可解析的 OCR 文本"}})) << c.what;
  }
  EXPECT_EQ(listing(app_dir()), before);
}

TEST_F(OcrApiTest, ParseOfflineNeedsNoAiAndNeverCallsIt) {
  const std::string text =
      "【图1】\nP/N: HF46F-5-HS1\nDESC: RELAY SPST 5V\nMFR: HONGFA\nQTY: 50\nLOT: 2411\n"
      "【图2】\n型号: AMS1117-3.3\n封装: SOT-223\n数量: 2000\n订单号: SO2408261555\n";
  // The round without AI has to come first, since the settings stay once made. The second round
  // gives the final check its weight: with a service at hand it still must not be asked.
  for (bool with_ai : {false, true}) {
    if (with_ai) configure_double();
    app::Response r = post("/api/ocr/parse_offline", Json{{"text", text}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = r.json_body();
    EXPECT_EQ(answer["ok"], true);
    ASSERT_EQ(answer["items"].size(), 2u) << r.body;
    EXPECT_EQ(answer["items"][0]["name"], "HF46F-5-HS1");
    // The label's HONGFA is turned into the brand's standard spelling; the name above is kept as
    // printed.
    EXPECT_EQ(answer["items"][0]["brand"], "宏发(Hongfa)");
    EXPECT_EQ(answer["items"][0]["cat_key"], "relay");
    EXPECT_EQ(answer["items"][0]["read_from"]["name"], "label");
    EXPECT_EQ(answer["items"][1]["name"], "AMS1117-3.3");
    EXPECT_EQ(answer["items"][1]["qty"], "2000");
    EXPECT_EQ(answer["items"][1]["source_image"], "图2");
    EXPECT_EQ(answer["unread"], Json::array());
    EXPECT_EQ(answer["dropped_nc"], 0);
    EXPECT_EQ(answer["usage"]["total"], 0);
  }
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(OcrApiTest, ParseOfflineShowsPhotosWithNothingReadable) {
  // The first photo holds only the mark for no text, the second only misread scraps. Neither may
  // become an item with a guessed name; both are listed in unread by their tags, while the third
  // is parsed as usual.
  app::Response r =
      post("/api/ocr/parse_offline", Json{{"text",
                                           "【图1】\n(无文字)\n【图2】\nPood 4-09-13\not t:30(\n"
                                           "【图3】\n贴片电感 0603 2.2uH\nQTY: 4000"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  ASSERT_EQ(answer["items"].size(), 1u) << r.body;
  EXPECT_EQ(answer["items"][0]["source_image"], "图3");
  EXPECT_EQ(answer["unread"], Json::array({"图1", "图2"}));
}

TEST_F(OcrApiTest, ParseOfflineTakesTheItemFromTheBagCode) {
  // The photo has no readable text, but the marked text is still sent, because the endpoint
  // refuses a request without it. The code alone gives the item, so 图1 does not count as unread.
  app::Response r = post("/api/ocr/parse_offline",
                         Json{{"text", "【图1】\n(无文字)"},
                              {"codes",
                               {{"图1",
                                 {"{pbn:PICK2412,on:SO2412150002,pc:C90001,pm:ESD5V0D5-TP,"
                                  "qty:10000,mc:,cc:1}"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json_body();
  ASSERT_EQ(answer["items"].size(), 1u) << r.body;
  EXPECT_EQ(answer["items"][0]["name"], "ESD5V0D5-TP");
  EXPECT_EQ(answer["items"][0]["qty"], "10000");
  EXPECT_EQ(answer["items"][0]["from_code"], Json::array({"name", "qty"}));
  // An exact comparison: name and qty are the only fields with a recorded source, and both come
  // from the code.
  EXPECT_EQ(answer["items"][0]["read_from"], (Json{{"name", "code"}, {"qty", "code"}}));
  EXPECT_EQ(answer["unread"], Json::array());
}

// From photo to item with no AI: the photos as recognised, their lines and
// codes sent back as the page sends them.
TEST_F(OcrApiTest, LabelPhotosGiveTheirItemsOffline) {
  std::string text;
  Json codes = Json::object();
  const char* ids[] = {"r1", "r4", "c3"};
  for (size_t i = 0; i < std::size(ids); ++i) {
    app::Response r =
        upload("/api/ocr", {file("file", std::string(ids[i]) + ".jpg", label(ids[i]))});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string tag = "图" + std::to_string(i + 1);
    text += "【" + tag + "】\n" + r.json_body()["text"].get<std::string>() + "\n";
    // The tag ties a photo's codes to its text. Photos without codes, such as r1, get no entry at
    // all instead of an empty one.
    if (!r.json_body()["codes"].empty()) codes[tag] = r.json_body()["codes"];
  }
  app::Response r = post("/api/ocr/parse_offline", Json{{"text", text}, {"codes", codes}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json items = r.json_body()["items"];
  ASSERT_EQ(items.size(), std::size(ids)) << r.body;
  for (size_t i = 0; i < std::size(ids); ++i) {
    Json want = rendered(ids[i])["item"];
    // Only these five fields are compared with the fixture; other members of an item may differ
    // without failing here. Items must come in the order of the photos, since they are matched by
    // position.
    for (const char* key : {"name", "brand", "package", "qty", "cat_key"}) {
      EXPECT_EQ(items[i][key], want[key]) << ids[i] << " " << key;
    }
  }
}

}  // namespace
}  // namespace qb
