// The settings file: defaults, merging, migrations, secrets and masking.

#include "warehouse/store/settings.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "support/api_support.h"
#include "warehouse/exchange/installation.h"

namespace qb::warehouse {
namespace {

using test::MemoryCredentialStore;
using test::slurp;
using test::spit;

class SettingsTest : public test::TempDirTest {
 protected:
  fs::path file() const { return dir() / "data" / "settings.json"; }
  Json load() { return load_settings(dir(), &creds_); }
  Json file_json() { return Json::parse(slurp(file())); }
  MemoryCredentialStore creds_;
};

TEST_F(SettingsTest, NoFileGivesExactlyTheDefaults) {
  Json s = load();
  EXPECT_EQ(s, default_settings());
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "theme", "background", "bg_brightness",
                                            "bg_opacity", "card_opacity", "bg_fill", "font_size",
                                            "dark_strength", "font_family", "ai", "git_sync",
                                            "sync_provider", "gitee_sync", "backups_kept"}));
  EXPECT_EQ(resolve_data_dir(dir()), dir() / "data");
}

TEST_F(SettingsTest, FileValuesMergeOverDefaults) {
  spit(file(), R"({"ai": {"model": "m1"}, "theme": "dark", "extra": 1, "font_size": 120})");
  Json s = load();
  EXPECT_EQ(s["ai"]["model"], "m1");
  EXPECT_EQ(s["ai"]["provider"], "online");
  EXPECT_EQ(s["ai"]["base_url"], DEFAULT_AI_BASE_URL);
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_FALSE(s.contains("extra"));
  save_settings(dir(), Json{{"bg_fill", "contain"}}, &creds_);
  Json f = file_json();
  EXPECT_FALSE(f.contains("extra"));
  EXPECT_EQ(f["font_size"], 120);
  EXPECT_EQ(f["bg_fill"], "contain");
}

TEST_F(SettingsTest, BrokenFileLoadsDefaultsAndIsReplacedBySave) {
  spit(file(), "{broken");
  EXPECT_EQ(load(), default_settings());
  save_settings(dir(), Json{{"theme", "green"}}, &creds_);
  EXPECT_EQ(file_json()["theme"], "green");
  EXPECT_EQ(file_json()["font_size"], 100);
}

TEST_F(SettingsTest, DataDirResolvesBlankToTheDefaultAndRelativeBelowTheAppDir) {
  spit(file(), R"({"data_dir": "  \u3000 "})");
  EXPECT_EQ(resolve_data_dir(dir()), dir() / "data");
  spit(file(), R"({"data_dir": " /srv/stock "})");
  EXPECT_EQ(resolve_data_dir(dir()), fs::path("/srv/stock"));
  // Not the working folder, which depends on how the program was started.
  spit(file(), R"({"data_dir": "库存"})");
  EXPECT_EQ(resolve_data_dir(dir()), dir() / "库存");
}

TEST_F(SettingsTest, OldGitSyncIsCopiedToGiteeUntilSaved) {
  spit(file(), R"({"git_sync": {"enabled": true, "remote_url": "https://gitee.com/a/b.git"}})");
  Json s = load();
  EXPECT_EQ(s["gitee_sync"], s["git_sync"]);
  save_settings(dir(), Json{{"git_sync", {{"remote_url", "https://github.com/a/c.git"}}}}, &creds_);
  s = load();
  EXPECT_EQ(s["gitee_sync"]["remote_url"], "https://gitee.com/a/b.git");
  EXPECT_EQ(s["git_sync"]["remote_url"], "https://github.com/a/c.git");
}

TEST_F(SettingsTest, KeyLeftInTheFileMovesToTheCredentialStore) {
  spit(file(), R"({"ai": {"api_key": "sk-legacy-key", "model": "x"}, "theme": "dark"})");
  Json s = load();
  EXPECT_EQ(s["ai"]["api_key"], "sk-legacy-key");
  EXPECT_EQ(creds_.entries[SECRET_AI_KEY], "sk-legacy-key");
  Json f = file_json();
  EXPECT_EQ(f["ai"]["api_key"], "");
  EXPECT_EQ(f["theme"], "dark");
  EXPECT_EQ(load()["ai"]["api_key"], "sk-legacy-key");
}

TEST_F(SettingsTest, LegacyAiConfigReplacesTheAiObject) {
  spit(file(), R"({"ai": {"provider": "ollama", "model": "llama"}})");
  spit(dir() / "data" / "ai_config.json", R"({"api_key": "sk-old", "model": "old-model", "x": 1})");
  Json s = load();
  EXPECT_EQ(
      s["ai"],
      (Json{{"base_url", DEFAULT_AI_BASE_URL}, {"api_key", "sk-old"}, {"model", "old-model"}}));
  EXPECT_EQ(public_view(s)["ai"]["provider"], "online");
  EXPECT_EQ(creds_.entries[SECRET_AI_KEY], "sk-old");
  Json legacy = Json::parse(slurp(dir() / "data" / "ai_config.json"));
  EXPECT_FALSE(legacy.contains("api_key"));
  EXPECT_EQ(legacy["x"], 1);
}

TEST_F(SettingsTest, SavingAnAiPatchKeepsTheOtherMembers) {
  save_settings(dir(), Json{{"ai", {{"api_key", "sk-abcdefghijk"}}}}, &creds_);
  save_settings(dir(), Json{{"ai", {{"model", "deepseek-reasoner"}}}}, &creds_);
  Json s = load();
  EXPECT_EQ(s["ai"]["api_key"], "sk-abcdefghijk");
  EXPECT_EQ(s["ai"]["model"], "deepseek-reasoner");
  EXPECT_EQ(file_json()["ai"]["api_key"], "");
  EXPECT_EQ(slurp(file()).find("sk-abcdefghijk"), std::string::npos);
  save_settings(dir(), Json{{"ai", {{"api_key", ""}}}}, &creds_);
  EXPECT_EQ(creds_.entries.count(SECRET_AI_KEY), 0u);
}

TEST_F(SettingsTest, SyncTokensLiveOnlyInTheCredentialStore) {
  const std::string url = "https://alice:ghp_token123@github.com/alice/stock.git";
  save_settings(dir(), Json{{"git_sync", {{"remote_url", url}, {"local_dir", "/tmp/x"}}}}, &creds_);
  EXPECT_EQ(slurp(file()).find("ghp_token123"), std::string::npos);
  EXPECT_EQ(file_json()["git_sync"]["remote_url"], "https://alice@github.com/alice/stock.git");
  Json s = load();
  EXPECT_EQ(s["git_sync"]["remote_url"], url);
  Json view = public_view(s);
  EXPECT_EQ(view["git_sync"]["remote_url"], "https://alice:****@github.com/alice/stock.git");
  EXPECT_TRUE(view["git_sync"]["configured"]);
  // A token written into the file by hand moves too.
  spit(file(), R"({"gitee_sync": {"remote_url": "https://bob:tok9@gitee.com/b/s.git"}})");
  EXPECT_EQ(load()["gitee_sync"]["remote_url"], "https://bob:tok9@gitee.com/b/s.git");
  EXPECT_EQ(slurp(file()).find("tok9"), std::string::npos);
}

TEST_F(SettingsTest, UnreachableStoreRefusesSecretsAndWritesNothing) {
  save_settings(dir(), Json{{"theme", "dark"}}, &creds_);
  std::string before = slurp(file());
  creds_.reachable = false;
  EXPECT_THROW(save_settings(dir(), Json{{"ai", {{"api_key", "sk-new-secret"}}}}, &creds_), Error);
  EXPECT_EQ(slurp(file()), before);
  // Saving what needs no secret still works, and loading never fails.
  save_settings(dir(), Json{{"theme", "purple"}}, &creds_);
  EXPECT_EQ(load()["theme"], "purple");
}

// The credential store can take seconds (an unlock prompt in another
// window): by the time it is asked, the plain settings are already in the
// file, so a user who gives up waiting keeps the address and model.
TEST_F(SettingsTest, PlainSettingsReachTheFileBeforeTheSecretIsStored) {
  struct Watching : test::MemoryCredentialStore {
    fs::path file;
    std::string seen;
    void set(const std::string& entry, const std::string& secret) override {
      seen = slurp(file);
      MemoryCredentialStore::set(entry, secret);
    }
  } creds;
  creds.file = file();
  save_settings(dir(), Json{{"theme", "dark"}}, &creds);
  save_settings(dir(),
                Json{{"ai",
                      {{"base_url", "https://llm.example.com/v1"},
                       {"model", "m9"},
                       {"api_key", "sk-0123456789"}}}},
                &creds);
  ASSERT_FALSE(creds.seen.empty());
  Json at_set = Json::parse(creds.seen);
  EXPECT_EQ(at_set["ai"]["base_url"], "https://llm.example.com/v1");
  EXPECT_EQ(at_set["ai"]["model"], "m9");
  EXPECT_EQ(at_set["ai"]["api_key"], "");
  EXPECT_EQ(creds.entries[SECRET_AI_KEY], "sk-0123456789");
}

TEST_F(SettingsTest, MaskingAndPublicView) {
  struct Case {
    const char* key;
    const char* masked;
  };
  const Case cases[] = {{"", ""},
                        {"abc", "****"},
                        {"12345678", "****"},
                        {"123456789", "1234****6789"},
                        {"密钥密钥密钥密钥密钥", "密钥密钥****密钥密钥"}};
  for (const Case& c : cases) EXPECT_EQ(mask_key(c.key), c.masked) << c.key;
  Json view = public_view(default_settings());
  EXPECT_FALSE(view["ai"]["configured"]);
  EXPECT_EQ(view["ai"]["api_key_masked"], "");
  EXPECT_FALSE(view["ai"].contains("api_key"));
  EXPECT_FALSE(view["git_sync"]["configured"]);
  EXPECT_EQ(view["sync_provider"], "gitee");
}

TEST(RemoteUrlTest, HostAndSecretParts) {
  struct Case {
    const char* url;
    const char* host;
    const char* without;
    const char* secret;
  };
  const Case cases[] = {
      {"https://github.com/a/b.git", "github.com", "https://github.com/a/b.git", ""},
      {"https://u:p@GitHub.com:443/a", "github.com", "https://u@GitHub.com:443/a", "p"},
      {"https://github.com:tok@gitee.com/a", "gitee.com", "https://github.com@gitee.com/a", "tok"},
      {"git@github.com:a/b.git", "", "git@github.com:a/b.git", ""},
      {"ssh://git@gitee.com/a/b.git", "gitee.com", "ssh://git@gitee.com/a/b.git", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    RemoteParts p = split_remote_secret(c.url);
    EXPECT_EQ(p.without_secret, c.without) << c.url;
    EXPECT_EQ(p.secret, c.secret) << c.url;
    EXPECT_EQ(join_remote_secret(p.without_secret, p.secret), c.url);
  }
}

}  // namespace
}  // namespace qb::warehouse
