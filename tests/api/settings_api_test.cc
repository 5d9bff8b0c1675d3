// Settings endpoints: clamping, the AI key rule, the sync cross-check and
// background uploads.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/api_support.h"
#include "support/png_header.h"
#include "warehouse/store/settings.h"

namespace qb {
namespace fs = std::filesystem;
namespace {

using test::slurp;

class SettingsApiTest : public test::ApiTest {
 protected:
  Json saved(const Json& body) {
    app::Response r = post("/api/settings", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }
  fs::path settings_file() const { return data_dir() / "settings.json"; }
};

TEST_F(SettingsApiTest, ValuesAreCheckedAndClamped) {
  struct Case {
    const char* key;
    Json sent;
    Json stored;  // null: the key is ignored, the default stays
  };
  const Case cases[] = {
      {"font_size", 200, 130},           {"font_size", "abc", nullptr},
      {"font_size", " 85 ", 85},         {"font_size", "85.0", nullptr},
      {"font_size", true, 80},           {"bg_opacity", -5, 0},
      {"bg_brightness", "+150", 150},    {"card_opacity", "１２０", 120},
      {"dark_strength", 80.9, 80},       {"dark_strength", -0.5, 0},
      {"bg_fill", "tile", nullptr},      {"bg_fill", " contain ", "contain"},
      {"bg_fill", "", "cover"},          {"font_family", "comic", nullptr},
      {"font_family", "mono", "mono"},   {"sync_provider", "GIT", "git"},
      {"sync_provider", "svn", "gitee"}, {"theme", "dark", "dark"},
      {"theme", "neon", nullptr},        {"theme", nullptr, "light-blue"},
      {"data_dir", nullptr, ""},
      {"backups_kept", 3, 3},
      {"backups_kept", 0, 1},
      {"backups_kept", 1000, 100},
      {"backups_kept", "many", nullptr},
  };
  for (const Case& c : cases) {
    fs::remove(settings_file());
    Json answer = saved(Json{{c.key, c.sent}});
    Json want = c.stored.is_null() ? warehouse::default_settings()[c.key] : c.stored;
    EXPECT_EQ(answer[c.key], want) << c.key << " = " << c.sent.dump();
  }
}

// Every request reads the settings file, so one oversized value slowed all of
// them; and a value of the wrong type used to fail with 500.
TEST_F(SettingsApiTest, WrongTypesAndOversizedValuesAreRefusedNamingTheKey) {
  saved(Json{{"theme", "green"}});
  const std::string before = slurp(settings_file());
  const std::string huge(5000, 'x');
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"[1, 2]", "设置内容应为 JSON 对象"},
      {"\"dark\"", "设置内容应为 JSON 对象"},
      {R"({"theme": 7})", "设置项 theme 的值应为文本"},
      {R"({"data_dir": 12})", "设置项 data_dir 的值应为文本"},
      {R"({"background": {"a": 1}})", "设置项 background 的值应为文本"},
      {R"({"bg_fill": ["cover"]})", "设置项 bg_fill 的值应为文本"},
      {R"({"sync_provider": false})", "设置项 sync_provider 的值应为文本"},
      {R"({"ai": "deepseek"})", "设置项 ai 应为对象"},
      {R"({"ai": {"model": 3}})", "设置项 ai.model 的值应为文本"},
      {R"({"gitee_sync": {"branch": []}})", "设置项 gitee_sync.branch 的值应为文本"},
      {R"({"theme": ")" + huge + R"("})", "设置项 theme 过长（最多 256 个字符）"},
      {R"({"data_dir": ")" + huge + R"("})", "设置项 data_dir 过长（最多 4096 个字符）"},
      {R"({"git_sync": {"username": ")" + huge + R"("}})",
       "设置项 git_sync.username 过长（最多 256 个字符）"},
  };
  for (const Case& c : cases) {
    app::Response r = call(request("POST", "/api/settings", c.body));
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.body.substr(0, 60);
  }
  EXPECT_EQ(slurp(settings_file()), before);
}

TEST_F(SettingsApiTest, OnlySentKeysChangeAndTheAnswerShowsEverything) {
  saved(Json{{"font_size", 110}});
  Json answer = saved(Json{{"theme", "orange"}});
  EXPECT_EQ(answer["theme"], "orange");
  EXPECT_EQ(answer["font_size"], 110);
  EXPECT_EQ(answer["resolved_data_dir"], fs::absolute(data_dir()).string());
  EXPECT_TRUE(answer.contains("gitee_sync"));
  EXPECT_EQ(get("/api/settings").json_body(), answer);
  // An empty body and a null body change nothing.
  EXPECT_EQ(call(request("POST", "/api/settings", "null")).json_body(), answer);
}

TEST_F(SettingsApiTest, EmptyKeyFieldMeansUnchangedExceptForOllama) {
  Json a = saved(Json{{"ai", {{"provider", "online"}, {"api_key", "sk-0123456789"}}}});
  EXPECT_TRUE(a["ai"]["configured"]);
  EXPECT_EQ(a["ai"]["api_key_masked"], "sk-0****6789");
  EXPECT_EQ(a.dump().find("sk-0123456789"), std::string::npos);
  a = saved(Json{{"ai", {{"provider", "online"}, {"api_key", ""}, {"model", "m2"}}}});
  EXPECT_TRUE(a["ai"]["configured"]);
  EXPECT_EQ(a["ai"]["model"], "m2");
  a = saved(Json{{"ai", {{"provider", "ollama"}, {"api_key", ""}}}});
  EXPECT_FALSE(a["ai"]["configured"]);
  EXPECT_TRUE(creds_->entries.empty());
}

TEST_F(SettingsApiTest, SecretSaveWithoutCredentialStoreIsRefused) {
  saved(Json{{"theme", "dark"}});
  std::string before = slurp(settings_file());
  creds_->reachable = false;
  app::Response r = post("/api/settings", Json{{"ai", {{"api_key", "sk-zzzzzzzzzz"}}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json_body()["error"].get<std::string>().find("凭据"), std::string::npos);
  // The plain settings are written before the secret is asked for; the key
  // itself is nowhere in the file and no secret was stored.
  std::string after = slurp(settings_file());
  EXPECT_EQ(after.find("sk-zzzzzzzzzz"), std::string::npos);
  EXPECT_EQ(Json::parse(after)["theme"], Json::parse(before)["theme"]);
  EXPECT_TRUE(creds_->entries.empty());
  EXPECT_EQ(get("/api/settings").status, 200);
}

// A setting that cannot work is refused on its field, before anything of the
// request is saved: the page would otherwise report "设置已保存" and then fail
// on every page (a data path that is a file) or on every AI call.
TEST_F(SettingsApiTest, UnworkableSettingsAreRefusedOnTheirFieldAndChangeNothing) {
  saved(Json{{"theme", "dark"}});
  const std::string before = slurp(settings_file());
  const fs::path file = dir() / "notes.txt";
  test::spit(file, "not a folder");
  struct Case {
    Json body;
    const char* field;
    std::string message;
  };
  const Case cases[] = {
      {Json{{"data_dir", file.string()}}, "data_dir",
       "「" + file.string() + "」是一个文件，不能用作数据目录"},
      {Json{{"data_dir", (file / "库存").string()}}, "data_dir",
       "路径中的「" + file.string() + "」是一个文件，无法在其中创建数据目录"},
      {Json{{"ai", {{"base_url", "api.deepseek.com"}}}}, "ai.base_url",
       "AI 服务地址无效：须以 http:// 或 https:// 开头"},
      {Json{{"ai", {{"base_url", "https://"}}}}, "ai.base_url",
       "AI 服务地址无效：缺少主机名或端口不正确"},
      {Json{{"ai", {{"base_url", "http://:8080/v1"}}}}, "ai.base_url",
       "AI 服务地址无效：缺少主机名或端口不正确"},
      {Json{{"ai", {{"base_url", "https://api.deep seek.com"}}}}, "ai.base_url",
       "AI 服务地址无效：地址中不能有空格或换行"},
  };
  for (const Case& c : cases) {
    Json body = c.body;
    body["theme"] = "green";  // saved with a workable request, never with this one
    app::Response r = post("/api/settings", body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json_body(), (Json{{"ok", false}, {"message", c.message}, {"field", c.field}}))
        << c.body;
    EXPECT_EQ(slurp(settings_file()), before) << c.body;
  }
  EXPECT_EQ(get("/api/settings").json_body()["resolved_data_dir"],
            fs::absolute(data_dir()).string());
}

TEST_F(SettingsApiTest, WorkableDataPathsAndAddressesAreSaved) {
  const fs::path fresh = dir() / "新库存" / "2026";
  struct Case {
    Json body;
    const char* key;
  };
  const Case cases[] = {
      {Json{{"data_dir", fresh.string()}}, "data_dir"},  // created on first use
      {Json{{"data_dir", dir().string()}}, "data_dir"},
      {Json{{"data_dir", ""}}, "data_dir"},
      {Json{{"ai", {{"base_url", "http://127.0.0.1:11434/v1"}}}}, "ai"},
      {Json{{"ai", {{"base_url", "HTTPS://api.deepseek.com"}}}}, "ai"},
      {Json{{"ai", {{"provider", "ollama"}, {"base_url", ""}}}}, "ai"},
  };
  for (const Case& c : cases) {
    app::Response r = post("/api/settings", c.body);
    EXPECT_EQ(r.status, 200) << c.body << r.body;
  }
  EXPECT_FALSE(fs::exists(fresh)) << "checking a path creates nothing";
}

// The key store may wait on a password prompt in another window, or fail:
// the address and model the user typed are saved all the same, and the
// answer says which part was not.
TEST_F(SettingsApiTest, PlainSettingsAreSavedEvenWhenTheSecretIsNot) {
  creds_->reachable = false;
  app::Response r = post("/api/settings", Json{{"ai",
                                                {{"provider", "online"},
                                                 {"base_url", "https://llm.example.com/v1"},
                                                 {"api_key", "sk-not-stored-123"},
                                                 {"model", "m9"}}}});
  EXPECT_EQ(r.status, 500);
  std::string error = r.json_body()["error"];
  EXPECT_NE(error.find("其他设置已保存"), std::string::npos) << error;
  EXPECT_NE(error.find("密钥未保存"), std::string::npos) << error;
  Json shown = get("/api/settings").json_body();
  EXPECT_EQ(shown["ai"]["base_url"], "https://llm.example.com/v1");
  EXPECT_EQ(shown["ai"]["model"], "m9");
  EXPECT_FALSE(shown["ai"]["configured"]);
  EXPECT_EQ(slurp(settings_file()).find("sk-not-stored-123"), std::string::npos);
}

TEST_F(SettingsApiTest, SyncRemoteMustMatchItsHostingService) {
  const std::string github = "https://github.com/alice/parts.git";
  app::Response r = post(
      "/api/settings", Json{{"sync_provider", "gitee"}, {"gitee_sync", {{"remote_url", github}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["ok"], false);
  EXPECT_EQ(r.json_body()["message"], "Gitee 配置不能填写 GitHub 仓库地址，请检查远端地址");
  EXPECT_FALSE(fs::exists(settings_file()));

  r = post("/api/settings", Json{{"sync_provider", "git"},
                                 {"git_sync", {{"remote_url", "https://gitee.com/a/b.git"}}}});
  EXPECT_EQ(r.json_body()["message"], "GitHub 配置不能填写 Gitee 仓库地址，请检查远端地址");

  // The user name in the address does not decide; the host does.
  saved(Json{{"sync_provider", "gitee"},
             {"gitee_sync", {{"remote_url", "https://github.com:tok@gitee.com/a/b.git"}}}});
  // A GitHub remote in git_sync while gitee is active is saved unchecked.
  Json a = saved(Json{{"git_sync", {{"remote_url", github}, {"branch", "   "}}}});
  EXPECT_EQ(a["git_sync"]["remote_url"], github);
  EXPECT_EQ(a["git_sync"]["branch"], "main");
  EXPECT_EQ(a["git_sync"]["events_dir"], "events");
  // Short SSH form has no host part and passes.
  saved(Json{{"gitee_sync", {{"remote_url", "git@github.com:a/b.git"}}}});
}

TEST_F(SettingsApiTest, MaskedTokenSentBackKeepsTheStoredOne) {
  saved(Json{
      {"sync_provider", "git"},
      {"git_sync", {{"remote_url", "https://al:tok-1@github.com/a/b.git"}, {"enabled", "false"}}}});
  Json shown = get("/api/settings").json_body()["git_sync"];
  EXPECT_EQ(shown["remote_url"], "https://al:****@github.com/a/b.git");
  EXPECT_TRUE(shown["enabled"]);  // any non-empty text counts as on
  saved(Json{{"git_sync", {{"remote_url", shown["remote_url"]}, {"enabled", 0}}}});
  Json s = warehouse::load_settings(app_dir(), creds_.get());
  EXPECT_EQ(s["git_sync"]["remote_url"], "https://al:tok-1@github.com/a/b.git");
  EXPECT_EQ(s["git_sync"]["enabled"], false);
}

std::string picture() { return slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.png"); }

TEST_F(SettingsApiTest, BackgroundUpload) {
  auto upload = [&](const char* field, const char* filename, const std::string& content) {
    app::Request r = request("POST", "/api/settings/background");
    r.files.emplace(field, app::UploadedFile{field, filename, "image/png", content});
    return call(r);
  };
  app::Response r = upload("file", "Photo.PNG", picture());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string rel = r.json_body()["background"];
  EXPECT_EQ(rel.rfind("backgrounds/bg_", 0), 0u);
  EXPECT_EQ(rel.substr(rel.size() - 4), ".png");
  EXPECT_EQ(slurp(data_dir() / rel), picture());
  EXPECT_EQ(get("/data/" + rel).status, 200);

  const struct {
    const char* field;
    const char* filename;
    std::string content;
    const char* error;
  } refused[] = {
      {"file", "anim.gif", picture(), "仅支持 png/jpg/webp/bmp 图片"},
      {"other", "a.png", picture(), "未收到文件"},
      {"file", "notes.png", "名称,数量\n100nF,10\n", "文件内容不是有效的 png/jpg/webp/bmp 图片"},
      {"file", "cut.png", picture().substr(0, 20), "文件内容不是有效的 png/jpg/webp/bmp 图片"},
      // A few bytes that declare a picture no browser could hold.
      {"file", "huge.png", test::png_header(100000, 100000),
       "图片尺寸过大（100000×100000），请缩小到 60 百万像素以内"},
  };
  for (const auto& c : refused) {
    r = upload(c.field, c.filename, c.content);
    EXPECT_EQ(r.status, 400) << c.filename;
    EXPECT_EQ(r.json_body()["error"], c.error) << c.filename;
  }
  EXPECT_EQ(
      std::distance(fs::directory_iterator(data_dir() / "backgrounds"), fs::directory_iterator()),
      1);
  EXPECT_FALSE(fs::exists(settings_file()));
}

// Two pictures tried within one second are two files: the second must not
// replace the first, which the page may still show or the settings name.
TEST_F(SettingsApiTest, BackgroundUploadsInOneSecondKeepTheirOwnFiles) {
  const std::string png = picture();
  const std::string bmp = slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.bmp");
  std::vector<std::pair<std::string, std::string>> stored;  // path, content
  for (const std::string* content : {&png, &bmp, &png}) {
    app::Request req = request("POST", "/api/settings/background");
    req.files.emplace("file", app::UploadedFile{"file", "a.png", "image/png", *content});
    app::Response r = call(req);
    ASSERT_EQ(r.status, 200) << r.body;
    stored.emplace_back(r.json_body()["background"].get<std::string>(), *content);
  }
  // Three calls take well under a second, so at least two share their second.
  std::set<std::string> names;
  for (const auto& [rel, content] : stored) {
    names.insert(rel);
    EXPECT_EQ(slurp(data_dir() / rel), content) << rel;
  }
  EXPECT_EQ(names.size(), 3u);
}

// Uploads previewed but never saved do not pile up: the newest few stay, the
// one the settings use stays whatever its age, and files the user put in the
// folder are not ours to remove.
TEST_F(SettingsApiTest, UnsavedBackgroundUploadsAreTrimmed) {
  const fs::path dir = data_dir() / "backgrounds";
  fs::create_directories(dir);
  std::vector<std::string> old;
  for (int i = 0; i < 8; ++i) {
    old.push_back("bg_2020010" + std::to_string(i) + "_120000.png");
    test::spit(dir / old.back(), picture());
  }
  test::spit(dir / "my-own.png", picture());
  saved(Json{{"background", "backgrounds/" + old[0]}});

  app::Request req = request("POST", "/api/settings/background");
  req.files.emplace("file", app::UploadedFile{"file", "new.png", "image/png", picture()});
  app::Response r = call(req);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string fresh = fs::path(r.json_body()["background"].get<std::string>()).filename();

  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) kept.insert(e.path().filename().string());
  std::set<std::string> expected{fresh, "my-own.png", old[0]};
  for (size_t i = old.size() - (warehouse::KEPT_BACKGROUND_UPLOADS - 1); i < old.size(); ++i) {
    expected.insert(old[i]);
  }
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace qb
