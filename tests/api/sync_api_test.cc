// The sync endpoints end to end: real git, remotes on this machine only.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "app/service.h"
#include "platform/jsonl.h"
#include "support/api_support.h"
#include "support/git_support.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/settings.h"

namespace qb::test {
namespace {

namespace ledger = warehouse::ledger;

// One installation: its own app folder (settings, data), credential store and
// service, as a second computer would have.
class Installation {
 public:
  Installation(const fs::path& app_dir, warehouse::git_sync::GitTools git = {})
      : app_dir_(app_dir), creds_(std::make_shared<MemoryCredentialStore>()) {
    fs::create_directories(app_dir);
    app::ServiceConfig config;
    config.app_dir = app_dir;
    config.res_dir = QB_SOURCE_RESOURCES;
    config.credentials = creds_;
    config.git = git;
    if (config.git.askpass.empty())
      config.git.askpass = fs::path(QB_BUILD_DIR) / "quillbin-askpass";
    service_ = std::make_unique<app::Service>(config);
  }

  app::Response call(const std::string& method, const std::string& path,
                     const Json* body = nullptr) {
    app::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1:5000");
    if (body) {
      r.headers.emplace("Content-Type", "application/json");
      r.body = dump_json(*body);
    }
    return service_->handle(std::move(r));
  }
  Json post(const std::string& path, const Json& body = Json::object()) {
    app::Response r = call("POST", path, &body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.json_body();
  }
  Json get(const std::string& path) { return call("GET", path).json_body(); }

  // Stores a sync block for `provider` straight in the settings (no checks).
  void configure(const std::string& provider, const Json& block) {
    const char* key = provider == "git" ? "git_sync" : "gitee_sync";
    warehouse::save_settings(app_dir_, Json{{"sync_provider", provider}, {key, block}},
                             creds_.get());
  }
  fs::path data_dir() const { return app_dir_ / "data"; }
  std::vector<Json> ledger_records() { return ledger::load(data_dir(), {}, {}, {}, 1000); }
  MemoryCredentialStore& creds() { return *creds_; }

 private:
  fs::path app_dir_;
  std::shared_ptr<MemoryCredentialStore> creds_;
  std::unique_ptr<app::Service> service_;
};

Json withdraw_details(const std::string& name, int taken) {
  return Json::array({{{"row", 0},
                       {"name", name},
                       {"taken", taken},
                       {"delta", -taken},
                       {"quantity_before", 10},
                       {"quantity_after", 10 - taken},
                       {"subcat", "电阻"}}});
}

class SyncApiTest : public TempDirTest {
 protected:
  SyncApiTest() : remote_(make_bare_repo(dir() / "remote.git")) {}

  Json block(const std::string& copy, const std::string& user, bool enabled = true) const {
    return Json{
        {"enabled", enabled}, {"remote_url", remote_},  {"local_dir", (dir() / copy).string()},
        {"branch", "main"},   {"events_dir", "events"}, {"username", user}};
  }
  std::string remote_files(const std::string& repo = "remote.git") {
    return run_shell("git --git-dir='" + (dir() / repo).string() +
                     "' ls-tree -r --name-only main -- events");
  }

  std::string remote_;
};

TEST_F(SyncApiTest, TwoInstallationsExchangeTheirRecordsAndOwnEventsNeverComeBack) {
  Installation a(dir() / "app-a"), b(dir() / "app-b");
  a.configure("git", block("copy-a", "alice"));
  b.configure("git", block("copy-b", "bob"));
  ledger::append(a.data_dir(), "取出", withdraw_details("10k", 2), "库存取出", "withdraw",
                 "undo-1");
  ledger::append(a.data_dir(), "录入", withdraw_details("1k", -5), "", "addstock", "undo-2");

  Json check_a = a.post("/api/git-sync/check");
  ASSERT_TRUE(check_a["ok"].get<bool>()) << check_a.dump();
  EXPECT_EQ(check_a["event_count"], 0);
  Json submitted = a.post("/api/sync/submit");
  ASSERT_TRUE(submitted["ok"].get<bool>()) << submitted.dump();
  EXPECT_EQ(submitted["submitted"], 2);
  EXPECT_EQ(submitted["paths"].size(), 2u);
  Json pending = a.get("/api/sync/pending");
  EXPECT_EQ(pending["count"], 2);  // submitted records are still listed
  for (const Json& rec : pending["records"]) EXPECT_EQ(rec["sync_status"], "submitted");

  Json check_b = b.post("/api/git-sync/check");
  ASSERT_TRUE(check_b["ok"].get<bool>()) << check_b.dump();
  EXPECT_EQ(check_b["event_count"], 2);
  Json peek = b.post("/api/git-sync/events", Json{{"mark_read", false}});
  EXPECT_EQ(peek["count"], 2);
  EXPECT_FALSE(peek.contains("ledger_applied"));
  EXPECT_FALSE(fs::exists(dir() / "copy-b" / "sync_state.json"));
  EXPECT_TRUE(b.ledger_records().empty());

  Json taken = b.post("/api/git-sync/events");
  EXPECT_EQ(taken["ledger_applied"], 2);
  std::vector<Json> on_b = b.ledger_records();
  ASSERT_EQ(on_b.size(), 2u);
  for (const Json& rec : on_b) {
    EXPECT_EQ(rec["origin"], "remote");
    EXPECT_EQ(rec["sync_status"], "remote");
    EXPECT_EQ(rec["operator"], "alice");
    EXPECT_EQ(rec["source"], "sync");
    EXPECT_EQ(rec["undo_id"], "");
  }
  // Events are read in file-name order, which follows their random ids.
  auto by_action = [&](const char* action) {
    for (const Json& rec : on_b) {
      if (rec["action"] == action) return rec;
    }
    return Json();
  };
  EXPECT_EQ(by_action("录入")["reason"], "录入");  // the record had no reason: its action stands in
  EXPECT_EQ(by_action("取出")["reason"], "库存取出");
  EXPECT_EQ(by_action("取出")["details"], Json::array({{{"subcat", "电阻"},
                                                        {"name", "10k"},
                                                        {"delta", -2},
                                                        {"quantity_before", 10},
                                                        {"quantity_after", 8}}}));
  EXPECT_EQ(b.post("/api/git-sync/events")["count"], 0);

  ledger::append(b.data_dir(), "调整", withdraw_details("4k7", 1), "编辑库存表", "table");
  Json from_b = b.post("/api/sync/submit");
  ASSERT_TRUE(from_b["ok"].get<bool>()) << from_b.dump();
  EXPECT_EQ(from_b["submitted"], 1);  // remote records are never submitted

  // A sees only B's event: its own two came back with the fetch but are known.
  Json again = a.post("/api/git-sync/check");
  EXPECT_EQ(again["event_count"], 1);
  Json into_a = a.post("/api/git-sync/events");
  ASSERT_EQ(into_a["count"], 1);
  EXPECT_EQ(into_a["events"][0]["username"], "bob");
  std::vector<Json> on_a = a.ledger_records();
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_a[0]["origin"], "remote");
  EXPECT_EQ(on_a[0]["action"], "调整");
  EXPECT_EQ(on_a[1]["origin"], "local");
  EXPECT_EQ(on_a[2]["origin"], "local");
  EXPECT_EQ(a.post("/api/git-sync/events")["count"], 0);
}

TEST_F(SyncApiTest, ConcurrentSubmitsOnBothSidesBothLand) {
  Installation a(dir() / "app-a"), b(dir() / "app-b");
  a.configure("git", block("copy-a", "alice"));
  b.configure("git", block("copy-b", "bob"));
  ASSERT_TRUE(a.post("/api/git-sync/check")["ok"].get<bool>());
  ASSERT_TRUE(b.post("/api/git-sync/check")["ok"].get<bool>());
  for (int i = 0; i < 3; ++i) {
    ledger::append(a.data_dir(), "取出", withdraw_details("a" + std::to_string(i), 1), "r",
                   "withdraw");
    ledger::append(b.data_dir(), "取出", withdraw_details("b" + std::to_string(i), 1), "r",
                   "withdraw");
  }
  Json ra, rb;
  std::thread ta([&] { ra = a.post("/api/sync/submit"); });
  std::thread tb([&] { rb = b.post("/api/sync/submit"); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra["ok"].get<bool>()) << ra.dump();
  EXPECT_TRUE(rb["ok"].get<bool>()) << rb.dump();
  std::string files = remote_files();
  for (const Json& p : ra["paths"]) EXPECT_NE(files.find(p.get<std::string>()), std::string::npos);
  for (const Json& p : rb["paths"]) EXPECT_NE(files.find(p.get<std::string>()), std::string::npos);
}

TEST_F(SyncApiTest, TheAddressMustBelongToTheChosenPlatform) {
  struct Case {
    const char* provider;
    const char* remote;
    const char* error;  // "" when the address fits
  } cases[] = {
      {"gitee", "https://github.com/a/r.git",
       "当前选择 Gitee，但远端地址是 GitHub，请填写 gitee.com 仓库地址"},
      {"gitee", "https://raw.githubusercontent.com/a/r",
       "当前选择 Gitee，但远端地址是 GitHub，请填写 gitee.com 仓库地址"},
      {"git", "https://u:tok@gitee.com/a/r.git",
       "当前选择 GitHub，但远端地址是 Gitee，请填写 github.com 仓库地址"},
      {"git", "git@gitee.com:a/r.git",
       "当前选择 GitHub，但远端地址是 Gitee，请填写 github.com 仓库地址"},
      {"gitee", "", "当前平台尚未填写远端仓库地址"},
      {"gitee", "just-a-name", "当前平台尚未填写远端仓库地址"},
      // Judged by the real host, not by a user name that looks like one.
      {"gitee", "https://github.com:tok@gitee.com/a/r.git", ""},
      {"git", "https://github.com/a/r.git", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.remote);
    Installation inst(dir() / "app");
    Json blk = block("copy", "u");
    blk["remote_url"] = c.remote;
    inst.configure(c.provider, blk);
    Json pending = inst.get("/api/sync/pending");
    EXPECT_TRUE(pending["ok"].get<bool>());
    EXPECT_EQ(pending["config_error"], c.error);
    EXPECT_EQ(pending["provider"], c.provider);
    if (*c.error == '\0') {
      EXPECT_TRUE(inst.post("/api/git-sync/inspect")["ok"].get<bool>());
      continue;
    }
    for (const char* path : {"/api/git-sync/inspect", "/api/git-sync/check", "/api/git-sync/events",
                             "/api/git-sync/upload", "/api/sync/submit"}) {
      Json r = inst.post(path);
      EXPECT_FALSE(r["ok"].get<bool>()) << path;
      EXPECT_EQ(r["message"], c.error) << path;
    }
  }
}

TEST_F(SyncApiTest, ADisabledConfigurationTouchesNothing) {
  Installation inst(dir() / "app");
  inst.configure("gitee", block("copy", "u", false));
  ledger::append(inst.data_dir(), "取出", withdraw_details("x", 1), "r", "withdraw");
  const std::pair<const char*, const char*> cases[] = {
      {"/api/git-sync/check", "线上同步尚未启用"},
      {"/api/git-sync/events", "线上同步尚未启用"},
      {"/api/git-sync/upload", "请先在设置中启用线上同步"},
      {"/api/sync/submit", "请先在设置中启用线上同步"},
  };
  for (const auto& [path, message] : cases) {
    Json r = inst.post(path);
    EXPECT_FALSE(r["ok"].get<bool>()) << path;
    EXPECT_TRUE(r["disabled"].get<bool>()) << path;
    EXPECT_EQ(r["message"], message) << path;
  }
  EXPECT_FALSE(fs::exists(dir() / "copy"));
  EXPECT_TRUE(inst.post("/api/git-sync/inspect")["ok"].get<bool>());
  EXPECT_FALSE(inst.get("/api/sync/pending")["enabled"].get<bool>());
}

TEST_F(SyncApiTest, SubmittingAChosenRecordAndAnEventAlreadyTakenIn) {
  Installation a(dir() / "app-a"), b(dir() / "app-b");
  a.configure("gitee", block("copy-a", ""));
  b.configure("gitee", block("copy-b", "bob"));
  Json undo =
      ledger::append(a.data_dir(), "撤回", Json::array({{{"name", ""}, {"row", 4}}}), "", "undo");
  ledger::append(a.data_dir(), "取出", withdraw_details("other", 1), "r", "withdraw");
  ASSERT_TRUE(a.post("/api/git-sync/check")["ok"].get<bool>());
  Json none = a.post("/api/sync/submit", Json{{"record_ids", Json::array()}});
  EXPECT_FALSE(none["ok"].get<bool>());
  EXPECT_EQ(none["message"], "没有待提交的本机账本记录");

  Json one = a.post("/api/sync/submit",
                    Json{{"record_ids", {" " + undo["record_id"].get<std::string>(), ""}}});
  ASSERT_TRUE(one["ok"].get<bool>()) << one.dump();
  ASSERT_EQ(one["events"].size(), 1u);
  const Json& event = one["events"][0];
  std::string hex12 = undo["record_id"].get<std::string>().substr(7);
  EXPECT_TRUE(has_shape(event["event_id"].get<std::string>(), "evt-" + hex12 + "-%%%%%%%%"))
      << event["event_id"];
  EXPECT_EQ(event["operation"], "adjust");
  EXPECT_EQ(event["username"], "binhold");
  EXPECT_EQ(event["items"][0]["part_id"], "row4");

  // B already holds a record of this event: it is skipped but still handed over.
  ASSERT_TRUE(b.post("/api/git-sync/check")["ok"].get<bool>());
  ledger::AppendOptions opts;
  opts.origin = "remote";
  opts.event_id = event["event_id"];
  ledger::append(b.data_dir(), "调整", Json::array(), opts);
  Json taken = b.post("/api/git-sync/events");
  EXPECT_EQ(taken["ledger_applied"], 1);
  EXPECT_EQ(b.ledger_records().size(), 1u);
}

TEST_F(SyncApiTest, UploadFillsTheSenderVersionAndTime) {
  Installation inst(dir() / "app");
  inst.configure("gitee", block("copy", "carol"));
  ASSERT_TRUE(inst.post("/api/git-sync/check")["ok"].get<bool>());
  Json up = inst.post(
      "/api/git-sync/upload",
      Json{{"event_id", "hand-1"}, {"part_id", "p"}, {"operation", "adjust"}, {"delta", 1}});
  ASSERT_TRUE(up["ok"].get<bool>()) << up.dump();
  Json file = Json::parse(slurp(dir() / "copy" / up["path"].get<std::string>()));
  EXPECT_EQ(file["username"], "carol");
  EXPECT_EQ(file["event_version"], 1);
  std::string at = file["created_at"];
  EXPECT_TRUE(has_shape(at, "####-##-##T##:##:##.######Z") || has_shape(at, "####-##-##T##:##:##Z"))
      << at;
}

// Over HTTP with basic authentication: the token reaches git only through the
// askpass channel, never its command line, environment or files.
TEST_F(SyncApiTest, HttpRemoteWithATokenKeepsTheTokenOutOfEverythingButTheAskpassAnswer) {
  const std::string token = "S3cret-Tok-9f";
  fs::create_directories(dir() / "repos");
  fs::rename(dir() / "remote.git", dir() / "repos" / "remote.git");
  GitHttpServer server(dir() / "lighttpd", dir() / "repos", "alice", token);
  // A git that records its arguments and environment before running.
  fs::path log = dir() / "git-calls.log";
  spit(dir() / "git-wrapper", "#!/bin/sh\necho \"ARGS $*\" >> '" + log.string() + "'\nenv >> '" +
                                  log.string() + "'\nexec git \"$@\"\n");
  fs::permissions(dir() / "git-wrapper", fs::perms::owner_all);
  warehouse::git_sync::GitTools tools;
  tools.git = (dir() / "git-wrapper").string();

  Installation a(dir() / "app-a", tools);
  Json blk = block("copy-a", "alice");
  const std::string base = server.url("remote.git");
  blk["remote_url"] = "http://alice:" + token + "@" + base.substr(7);
  a.configure("git", blk);
  ledger::append(a.data_dir(), "取出", withdraw_details("10k", 1), "r", "withdraw");

  Json check = a.post("/api/git-sync/check");
  ASSERT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_EQ(check["remote_url"], "http://alice:****@" + base.substr(7));
  Json sent = a.post("/api/sync/submit");
  ASSERT_TRUE(sent["ok"].get<bool>()) << sent.dump();
  EXPECT_NE(remote_files("repos/remote.git").find("events/"), std::string::npos);

  EXPECT_EQ(slurp(log).find(token), std::string::npos);
  EXPECT_EQ(slurp(dir() / "copy-a" / ".git" / "config").find(token), std::string::npos);
  EXPECT_EQ(slurp(dir() / "app-a" / "data" / "settings.json").find(token), std::string::npos);
  EXPECT_NE(slurp(log).find("ARGS -C"), std::string::npos);  // the wrapper did run

  // A wrong token: git's own refusal, with nothing of the token in it.
  Installation wrong(dir() / "app-w", tools);
  blk["local_dir"] = (dir() / "copy-w").string();
  blk["remote_url"] = "http://alice:Wrong-" + token + "@" + base.substr(7);
  wrong.configure("git", blk);
  Json refused = wrong.post("/api/git-sync/check");
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["message"],
            "克隆远端仓库失败：远端仓库拒绝了登录，请在设置中检查仓库地址和令牌");
  std::string detail = refused["detail"];
  EXPECT_NE(detail.find("Authentication failed"), std::string::npos) << detail;
  EXPECT_EQ(detail.find(token), std::string::npos) << detail;
  EXPECT_EQ(refused.dump().find(token), std::string::npos);
}

// Submitting the same records again (all of them, as `{}` does) sends the
// same events: the peer's ledger holds each operation once.
TEST_F(SyncApiTest, ARecordSubmittedTwiceIsTakenInOnceByThePeer) {
  Installation a(dir() / "app-a"), b(dir() / "app-b");
  a.configure("git", block("copy-a", "alice"));
  b.configure("git", block("copy-b", "bob"));
  ledger::append(a.data_dir(), "取出", withdraw_details("10k", 2), "库存取出", "withdraw", "u1");
  ASSERT_TRUE(a.post("/api/git-sync/check")["ok"].get<bool>());
  Json first = a.post("/api/sync/submit");
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["message"], "已提交 1 条记录（1 个事件文件）");
  Json again = a.post("/api/sync/submit", Json::object());
  ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
  EXPECT_EQ(again["events"][0]["event_id"], first["events"][0]["event_id"]);
  EXPECT_EQ(again["paths"], first["paths"]);

  ASSERT_TRUE(b.post("/api/git-sync/check")["ok"].get<bool>());
  Json taken = b.post("/api/git-sync/events");
  EXPECT_EQ(taken["ledger_applied"], 1);
  std::vector<Json> on_b = b.ledger_records();
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0]["event_id"], first["events"][0]["event_id"]);
  // The id names this installation: its data directory keeps it.
  std::string install =
      Json::parse(slurp(a.data_dir() / "installation.json"))["installation_id"];
  EXPECT_EQ(first["events"][0]["event_id"].get<std::string>().substr(4 + 12 + 1),
            install.substr(0, 8));
}

// The peer of the report: a link over today's event folder, pointing out of
// the working copy. The submit refuses, writes nothing there, and leaves the
// records unsubmitted.
TEST_F(SyncApiTest, ASubmitAgainstALinkingPeerWritesNothingOutsideAndMarksNothing) {
  Installation a(dir() / "app-a");
  a.configure("git", block("copy-a", "alice"));
  for (int i = 0; i < 3; ++i) {
    ledger::append(a.data_dir(), "取出", withdraw_details("r" + std::to_string(i), 1), "r",
                   "withdraw");
  }
  ASSERT_TRUE(a.post("/api/git-sync/check")["ok"].get<bool>());
  fs::path outside = dir() / "outside";
  fs::create_directories(outside);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  fs::path peer = dir() / "peer";
  run_shell("git clone -q '" + remote_ + "' '" + peer.string() + "'");
  fs::create_directories(peer / "events" / std::string(day).substr(0, 7));
  fs::create_symlink(outside, peer / "events" / day);
  run_shell("cd '" + peer.string() +
            "' && git add -A && git -c user.name=p -c user.email=p@p -c commit.gpgsign=false "
            "commit -q -m link && git push -q origin main");

  Json sent = a.post("/api/sync/submit");
  EXPECT_FALSE(sent["ok"].get<bool>()) << sent.dump();
  EXPECT_NE(sent["message"].get<std::string>().find("符号链接"), std::string::npos) << sent.dump();
  EXPECT_TRUE(fs::is_empty(outside));
  Json pending = a.get("/api/sync/pending");
  for (const Json& rec : pending["records"]) {
    EXPECT_EQ(rec["sync_status"], "pending");
  }
  Json check = a.post("/api/git-sync/check");
  EXPECT_FALSE(check["ok"].get<bool>());
  EXPECT_NE(check["message"].get<std::string>().find("远端仓库的内容不安全"), std::string::npos);
}

// A bad file from one peer is reported; the good events still come in.
TEST_F(SyncApiTest, BadEventFilesAreReportedAndTheGoodOnesTakenIn) {
  Installation a(dir() / "app-a"), b(dir() / "app-b");
  a.configure("git", block("copy-a", "alice"));
  b.configure("git", block("copy-b", "bob"));
  ledger::append(a.data_dir(), "取出", withdraw_details("10k", 2), "库存取出", "withdraw");
  ASSERT_TRUE(a.post("/api/git-sync/check")["ok"].get<bool>());
  ASSERT_TRUE(a.post("/api/sync/submit")["ok"].get<bool>());
  fs::path peer = dir() / "peer";
  run_shell("git clone -q '" + remote_ + "' '" + peer.string() + "'");
  spit(peer / "events" / "x" / "a-broken.json", "{\"event_id\": ");
  spit(peer / "events" / "x" / "b-blank.json", "{\"event_id\": \"\"}");
  run_shell("cd '" + peer.string() +
            "' && git add -A && git -c user.name=p -c user.email=p@p -c commit.gpgsign=false "
            "commit -q -m bad && git push -q origin main");

  Json check = b.post("/api/git-sync/check");
  ASSERT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_EQ(check["event_count"], 1);
  EXPECT_EQ(check["bad_count"], 2);
  Json taken = b.post("/api/git-sync/events");
  ASSERT_TRUE(taken["ok"].get<bool>()) << taken.dump();
  EXPECT_EQ(taken["ledger_applied"], 1);
  EXPECT_EQ(taken["bad_count"], 2);
  EXPECT_EQ(taken["bad_events"][0]["path"], "events/x/a-broken.json");
  EXPECT_EQ(taken["bad_events"][1]["path"], "events/x/b-blank.json");
  EXPECT_EQ(b.ledger_records().size(), 1u);
}

TEST_F(SyncApiTest, AnEmptyRepositoryIsSetUpAndTheRebuildButtonReclones) {
  run_shell("git init -q --bare '" + (dir() / "empty.git").string() + "'");
  Installation a(dir() / "app-a");
  Json blk = block("copy-a", "alice");
  blk["remote_url"] = "file://" + (dir() / "empty.git").string();
  a.configure("git", blk);
  ledger::append(a.data_dir(), "取出", withdraw_details("10k", 2), "库存取出", "withdraw");
  // Before any check, a submit names the button that exists.
  Json early = a.post("/api/sync/submit");
  EXPECT_EQ(early["message"], "本地 Git 副本尚未初始化，请先点击“检查更新”");
  Json check = a.post("/api/git-sync/check");
  ASSERT_TRUE(check["ok"].get<bool>()) << check.dump();
  EXPECT_EQ(check["message"], "远端仓库是空的，已创建事件目录并完成首次提交");
  EXPECT_EQ(check["event_count"], 0);
  ASSERT_TRUE(a.post("/api/sync/submit")["ok"].get<bool>());

  Json rebuilt = a.post("/api/git-sync/rebuild");
  ASSERT_TRUE(rebuilt["ok"].get<bool>()) << rebuilt.dump();
  EXPECT_EQ(rebuilt["message"], "已重建本地副本");
  EXPECT_TRUE(fs::exists(dir() / "copy-a" / "events" / ".gitkeep"));
  EXPECT_EQ(a.post("/api/git-sync/check")["event_count"], 0);  // the own event stays known
}

// The intake reads the repository without the data directory's lock: a
// withdraw made while git reads the event files goes through at once. The
// git stand-in holds its reading until the test's ledger write is done (or
// gives up after 20 s, which is what a held lock would cause).
TEST_F(SyncApiTest, OtherWritersAreNotHeldUpWhileTheEventsAreRead) {
  fs::path w = dir() / "wrapper";
  fs::create_directories(w);
  const std::string ws = w.string();
  spit(w / "git",
       "#!/bin/sh\n"
       "case \" $* \" in *\" cat-file \"*)\n"
       "  if [ -e '" +
           ws +
           "/armed' ]; then\n"
           "    touch '" +
           ws +
           "/reading'; i=0\n"
           "    while [ ! -e '" +
           ws +
           "/go' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
           "    if [ -e '" +
           ws + "/go' ]; then echo saw > '" + ws +
           "/result'; "
           "else echo gave-up > '" +
           ws +
           "/result'; fi\n"
           "  fi;;\n"
           "esac\n"
           "exec git \"$@\"\n");
  fs::permissions(w / "git", fs::perms::owner_all);
  warehouse::git_sync::GitTools tools;
  tools.git = (w / "git").string();
  Installation a(dir() / "app-a"), b(dir() / "app-b", tools);
  a.configure("git", block("copy-a", "alice"));
  b.configure("git", block("copy-b", "bob"));
  ledger::append(a.data_dir(), "取出", withdraw_details("10k", 2), "库存取出", "withdraw");
  ASSERT_TRUE(a.post("/api/git-sync/check")["ok"].get<bool>());
  ASSERT_TRUE(a.post("/api/sync/submit")["ok"].get<bool>());
  ASSERT_TRUE(b.post("/api/git-sync/check")["ok"].get<bool>());

  spit(w / "armed", "");
  Json taken;
  std::thread reader([&] { taken = b.post("/api/git-sync/events"); });
  for (int i = 0; i < 600 && !fs::exists(w / "reading"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(w / "reading"));
  ledger::append(b.data_dir(), "取出", withdraw_details("4k7", 1), "库存取出", "withdraw");
  spit(w / "go", "");
  reader.join();
  EXPECT_EQ(slurp(w / "result"), "saw\n");
  EXPECT_EQ(taken["ledger_applied"], 1);
  EXPECT_EQ(b.ledger_records().size(), 2u);
}

TEST_F(SyncApiTest, ASilentRemoteEndsWithinTheTimeLimitAndAMissingGitFails) {
  SilentServer silent;
  warehouse::git_sync::GitTools quick;
  quick.clone_limit = std::chrono::milliseconds(1500);
  Installation inst(dir() / "app", quick);
  Json blk = block("copy", "u");
  blk["remote_url"] = "http://127.0.0.1:" + std::to_string(silent.port()) + "/r.git";
  inst.configure("git", blk);
  auto start = std::chrono::steady_clock::now();
  app::Response r = inst.call("POST", "/api/git-sync/check");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json_body()["error"].get<std::string>().find("超时"), std::string::npos) << r.body;

  warehouse::git_sync::GitTools missing;
  missing.git = "/nonexistent/git";
  Installation no_git(dir() / "app-2", missing);
  no_git.configure("git", block("copy-2", "u"));
  app::Response m = no_git.call("POST", "/api/git-sync/check");
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(m.json_body()["error"], "未找到 Git 程序，请先安装 Git 并确认它在 PATH 中");
}

}  // namespace
}  // namespace qb::test
