#include "warehouse/git_sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "support/git_support.h"
#include "support/test_support.h"

namespace qb::warehouse::git_sync {
namespace {

using test::run_shell;
using test::slurp;
using test::spit;

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

// One bare repository and working copies of it, as several installations.
class GitSyncTest : public test::TempDirTest {
 protected:
  GitSyncTest() : remote_(test::make_bare_repo(dir() / "remote.git")) {
    tools_.askpass = fs::path(QB_BUILD_DIR) / "quillbin-askpass";
  }

  Json cfg(const std::string& copy) const {
    return Json{
        {"enabled", true},  {"remote_url", remote_},  {"local_dir", (dir() / copy).string()},
        {"branch", "main"}, {"events_dir", "events"}, {"username", "alice"}};
  }
  Json cloned(const std::string& copy) {
    Json c = cfg(copy);
    EXPECT_TRUE(init_or_update(c, tools_)["ok"].get<bool>());
    return c;
  }
  Json v1(const std::string& id) const {
    return Json{{"event_id", id},
                {"part_id", "电阻|10k"},
                {"operation", "withdraw"},
                {"delta", -2},
                {"username", "alice"}};
  }
  // Commits `content` at `rel` straight into the remote, as another program would.
  void push_raw(const std::string& rel, const std::string& content) {
    fs::path w = dir() / "raw";
    if (!fs::exists(w)) run_shell("git clone -q '" + remote_ + "' '" + w.string() + "'");
    run_shell("cd '" + w.string() + "' && git pull -q");
    fs::create_directories((w / rel).parent_path());
    spit(w / rel, content);
    run_shell("cd '" + w.string() +
              "' && git add -A && git -c user.name=o -c user.email=o@o "
              "-c commit.gpgsign=false commit -q -m raw && git push -q origin main");
  }
  std::string remote_files() {
    return run_shell("git --git-dir='" + (dir() / "remote.git").string() +
                     "' ls-tree -r --name-only main -- events");
  }

  std::string remote_;
  GitTools tools_;
};

TEST(GitSyncConfig, InspectResolvesTheFolderAndMasksTheSecret) {
  ::setenv("QB_SYNC_TEST_ROOT", "/srv/q", 1);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    const char* local_dir;
    std::string resolved;
  } cases[] = {
      {"  ~/同步  ", home + "/同步"},
      {"$QB_SYNC_TEST_ROOT/a", "/srv/q/a"},
      {"${QB_SYNC_TEST_ROOT}/b/../c", "/srv/q/c"},
      {"rel", (fs::current_path() / "rel").string()},
  };
  for (const Case& c : cases) {
    Json r = inspect_config(
        Json{{"remote_url", " https://bob:t0k@gitee.com/b/r.git "}, {"local_dir", c.local_dir}});
    EXPECT_TRUE(r["ok"].get<bool>()) << c.local_dir;
    EXPECT_EQ(r["local_dir"], c.resolved) << c.local_dir;
    EXPECT_EQ(r["remote_url"], "https://bob:****@gitee.com/b/r.git");
    EXPECT_EQ(r["branch"], "main");
  }
  Json r = inspect_config(Json{{"remote_url", "https://gitee.com/b/r.git"}, {"local_dir", "  "}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_FALSE(r["configured"].get<bool>());
  EXPECT_EQ(r["message"], "请填写 Git 仓库地址和本地同步目录");
}

TEST(GitSyncConfig, MaskSecretCoversRawDecodedAndForeignAddresses) {
  const std::string remote = "https://bob:a%40b@gitee.com/r.git";
  EXPECT_EQ(mask_secret("fatal: https://bob:a%40b@gitee.com/r.git", remote),
            "fatal: https://bob:****@gitee.com/r.git");
  EXPECT_EQ(mask_secret("token a@b echoed", remote), "token **** echoed");
  EXPECT_EQ(mask_secret("origin 'http://eve:other@host/x'", remote),
            "origin 'http://eve:****@host/x'");
  EXPECT_EQ(mask_secret("http://host/x and git@host:y", ""), "http://host/x and git@host:y");
}

TEST(GitSyncConfig, EventIdRule) {
  for (const char* ok : {"evt-1a_2", "入库事件一", "①Ⅻ", " padded "})
    EXPECT_TRUE(valid_event_id(ok)) << ok;
  for (const char* bad : {"a.b", "a b", "", "  ", "a/b", "x:y"})
    EXPECT_FALSE(valid_event_id(bad)) << bad;
}

TEST_F(GitSyncTest, CloneThenFetchTellsWhetherTheRemoteMoved) {
  Json c = cfg("a");
  Json first = init_or_update(c, tools_);
  EXPECT_EQ(first["message"], "已首次克隆 Git 仓库");
  EXPECT_TRUE(first["changed"].get<bool>());
  Json again = init_or_update(c, tools_);
  EXPECT_EQ(again["message"], "Git 没有新提交");
  EXPECT_FALSE(again["changed"].get<bool>());

  push_raw("README2", "x");
  Json moved = init_or_update(c, tools_);
  EXPECT_EQ(moved["message"], "检测到新的 Git 提交");
  EXPECT_TRUE(moved["changed"].get<bool>());
  EXPECT_NE(moved["local_commit"], moved["remote_commit"]);

  // The read state sits in the working copy but is never a change to commit.
  save_sync_state(c, Json{{"read_event_ids", {"x"}}});
  EXPECT_EQ(run_shell("git -C '" + (dir() / "a").string() + "' status --porcelain"), "");
}

TEST_F(GitSyncTest, NeverClonesIntoAFolderThatHoldsOtherFiles) {
  spit(dir() / "a" / "mine.txt", "keep");
  Json r = init_or_update(cfg("a"), tools_);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["message"], "本地同步目录非空且不是 Git 仓库，请更换目录或清空后重试");
  EXPECT_FALSE(fs::exists(dir() / "a" / ".git"));
  EXPECT_EQ(slurp(dir() / "a" / "mine.txt"), "keep");
}

TEST_F(GitSyncTest, UploadedEventIsWrittenInFixedKeyOrderAndReadOnceByAnotherCopy) {
  Json a = cloned("a");
  Json event{{"reason", "维修"},        {"username", "alice"}, {"delta", -2},
             {"operation", "withdraw"}, {"extra", "dropped"},  {"part_id", "电阻|10k"},
             {"event_id", "e1"},        {"event_version", 1}};
  Json up = upload_event(a, tools_, event);
  ASSERT_TRUE(up["ok"].get<bool>()) << up.dump();
  const std::string rel = "events/" + utc_date() + "/e1.json";
  EXPECT_EQ(up["path"], rel);
  EXPECT_EQ(up["message"], "事件已上传");
  EXPECT_EQ(slurp(dir() / "a" / rel),
            "{\n  \"event_id\": \"e1\",\n  \"event_version\": 1,\n  \"part_id\": \"电阻|10k\",\n"
            "  \"operation\": \"withdraw\",\n  \"delta\": -2,\n  \"username\": \"alice\",\n"
            "  \"reason\": \"维修\"\n}\n");

  Json b = cloned("b");
  Json read = read_unread_event_files(b, tools_, "", true);
  ASSERT_TRUE(read["ok"].get<bool>()) << read.dump();
  ASSERT_EQ(read["count"], 1);
  EXPECT_EQ(read["events"][0]["_path"], rel);
  EXPECT_EQ(read["events"][0]["part_id"], "电阻|10k");
  EXPECT_EQ(read["read_event_ids"], Json({"e1"}));
  EXPECT_EQ(read["message"], "读取到 1 条未读事件");
  Json state = load_sync_state(b);
  EXPECT_EQ(state["read_event_ids"], Json({"e1"}));
  EXPECT_EQ(state["last_remote_commit"], read["remote_commit"]);

  Json second = read_unread_event_files(b, tools_, "", true);
  EXPECT_EQ(second["count"], 0);
  EXPECT_EQ(second["message"], "没有新的未读事件");
  EXPECT_EQ(second["known_ids"], Json({"e1"}));
}

TEST_F(GitSyncTest, UploadRefusesIncompleteEventsAndBadIds) {
  Json a = cloned("a");
  struct Case {
    Json event;
    const char* message;
  } cases[] = {
      {Json{{"event_id", nullptr},
            {"part_id", "p"},
            {"operation", "adjust"},
            {"delta", 1},
            {"username", "u"}},
       "上传事件缺少字段: event_id"},
      {Json{{"event_id", "e"}, {"part_id", "p"}, {"operation", "adjust"}, {"username", " "}},
       "上传事件缺少字段: delta, username"},
      {Json{{"event_id", "a.b"},
            {"part_id", "p"},
            {"operation", "adjust"},
            {"delta", 1},
            {"username", "u"}},
       "event_id 只能包含字母、数字、短横线和下划线"},
  };
  for (const Case& c : cases) {
    Json r = upload_event(a, tools_, c.event);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["message"], c.message);
  }
  EXPECT_EQ(upload_event(cfg("never-cloned"), tools_, v1("e"))["message"],
            "本地 Git 副本尚未初始化，请先执行同步");
}

TEST_F(GitSyncTest, ChineseEventIdBecomesTheFileNameAndIsReadBack) {
  Json a = cloned("a");
  ASSERT_TRUE(upload_event(a, tools_, v1("入库事件一"))["ok"].get<bool>());
  Json read = read_unread_event_files(cloned("b"), tools_, "", false);
  ASSERT_EQ(read["count"], 1) << read.dump();
  EXPECT_EQ(read["events"][0]["_path"], "events/" + utc_date() + "/入库事件一.json");
}

TEST_F(GitSyncTest, BatchTwiceOnOneDayWritesNothingNewAndStillSucceeds) {
  Json a = cloned("a");
  Json v2{{"items", {{{"part_id", "电容|1uF"}, {"delta", 3}, {"subcat", "电容"}}}},
          {"reason", "录入"},
          {"extra", 1},
          {"created_at", "t"},
          {"username", "alice"},
          {"operation", "restock"},
          {"event_version", 2},
          {"event_id", "b1"}};
  Json batch = Json::array({v2, v1("b2")});
  Json first = upload_events(a, tools_, batch);
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["message"], "已上传 2 条事件");
  const std::string day = utc_date();
  EXPECT_EQ(first["paths"], Json({"events/" + day + "/b1.json", "events/" + day + "/b2.json"}));
  EXPECT_EQ(slurp(dir() / "a" / "events" / day / "b1.json"),
            "{\n  \"event_id\": \"b1\",\n  \"event_version\": 2,\n  \"operation\": \"restock\",\n"
            "  \"username\": \"alice\",\n  \"created_at\": \"t\",\n  \"reason\": \"录入\",\n"
            "  \"items\": [\n    {\n      \"part_id\": \"电容|1uF\",\n      \"delta\": 3,\n"
            "      \"subcat\": \"电容\"\n    }\n  ]\n}\n");

  Json second = upload_events(a, tools_, batch);
  EXPECT_TRUE(second["ok"].get<bool>()) << second.dump();
  EXPECT_EQ(second["paths"], first["paths"]);
  EXPECT_EQ(
      run_shell("git --git-dir='" + (dir() / "remote.git").string() + "' rev-list --count main"),
      "2\n");  // the seed commit and one batch

  Json bad_item = v2;
  bad_item["event_id"] = "b3";
  bad_item["items"][0].erase("delta");
  EXPECT_EQ(upload_events(a, tools_, Json::array({bad_item}))["message"],
            "事件明细缺少字段: delta");
  EXPECT_EQ(upload_events(a, tools_, Json::array())["message"], "没有可提交的事件");
}

TEST_F(GitSyncTest, AFileThatCannotBeReadFailsTheWholeReadAndMarksNothing) {
  struct Case {
    const char* rel;
    const char* content;
    const char* message;
  } cases[] = {
      {"events/x/no-id.json", "{\"part_id\": \"p\"}", "事件缺少 event_id: events/x/no-id.json"},
      {"events/x/broken.JSON", "{oops", "事件文件读取失败: events/x/broken.JSON: "},
      {"events/x/list.json", "[1]", "事件文件读取失败: events/x/list.json: "},
      {"events/x/latin1.json", "{\"event_id\": \"\xe9\"}",
       "事件文件读取失败: events/x/latin1.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    run_shell("rm -rf '" + (dir() / "b").string() + "'");
    push_raw(c.rel, c.content);
    Json b = cloned("b");
    Json r = read_unread_event_files(b, tools_, "", true);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["message"].get<std::string>().rfind(c.message, 0), 0u) << r["message"];
    EXPECT_FALSE(fs::exists(dir() / "b" / STATE_FILENAME));
    run_shell("cd '" + (dir() / "raw").string() + "' && git rm -q '" + c.rel +
              "' && git -c user.name=o -c user.email=o@o commit -q -m rm && git push -q");
  }
}

TEST_F(GitSyncTest, ReadingWithoutMarkingLeavesTheStateAndOwnEventsCountAsRead) {
  Json a = cloned("a");
  ASSERT_TRUE(upload_events(a, tools_, Json::array({v1("mine"), v1("theirs")}))["ok"].get<bool>());
  Json b = cloned("b");
  Json peek = read_unread_event_files(b, tools_, "", false);
  EXPECT_EQ(peek["count"], 2);
  EXPECT_FALSE(fs::exists(dir() / "b" / STATE_FILENAME));

  Json read = read_unread_event_files(b, tools_, "", true, {"mine"});
  ASSERT_EQ(read["count"], 1);
  EXPECT_EQ(read["events"][0]["event_id"], "theirs");
  EXPECT_EQ(load_sync_state(b)["read_event_ids"], Json({"mine", "theirs"}));
}

// The events are handed over before they are marked read: a take-in that
// fails (a full disk, a crash) leaves them unread, so they come again.
TEST_F(GitSyncTest, MarkingHappensOnlyAfterTheUnreadEventsWereTakenIn) {
  Json a = cloned("a");
  ASSERT_TRUE(upload_events(a, tools_, Json::array({v1("mine"), v1("theirs")}))["ok"].get<bool>());
  Json b = cloned("b");
  auto failing = [](const Json&) -> void { throw std::runtime_error("disk full"); };
  EXPECT_THROW(read_unread_event_files(b, tools_, "", true, {"mine"}, failing), std::runtime_error);
  EXPECT_EQ(load_sync_state(b)["read_event_ids"], Json::array());

  Json handed;
  Json read = read_unread_event_files(b, tools_, "", true, {"mine"},
                                      [&](const Json& unread) { handed = unread; });
  ASSERT_EQ(read["count"], 1);
  EXPECT_EQ(handed, read["events"]);
  EXPECT_EQ(load_sync_state(b)["read_event_ids"], Json({"mine", "theirs"}));
}

TEST_F(GitSyncTest, AfterAMarkingReadOnlyFilesChangedSinceTheStoredCommitAreListed) {
  Json a = cloned("a");
  ASSERT_TRUE(upload_event(a, tools_, v1("one"))["ok"].get<bool>());
  Json b = cloned("b");
  std::string first = read_unread_event_files(b, tools_, "", true)["remote_commit"];
  ASSERT_TRUE(upload_event(a, tools_, v1("two"))["ok"].get<bool>());
  init_or_update(b, tools_);
  Json since = read_event_files(b, tools_, first);
  ASSERT_EQ(since["count"], 1) << since.dump();
  EXPECT_EQ(since["events"][0]["event_id"], "two");
  EXPECT_EQ(read_event_files(b, tools_, "")["count"], 2);
  EXPECT_FALSE(
      read_event_files(b, tools_, "0123456789abcdef0123456789abcdef01234567")["ok"].get<bool>());
}

TEST_F(GitSyncTest, PushAfterAnotherInstallationPushedIsNotRefused) {
  Json a = cloned("a");
  Json b = cloned("b");
  ASSERT_TRUE(upload_event(a, tools_, v1("from-a"))["ok"].get<bool>());
  Json r = upload_event(b, tools_, v1("from-b"));  // b has not fetched a's commit
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_NE(remote_files().find("from-a.json"), std::string::npos);
  EXPECT_NE(remote_files().find("from-b.json"), std::string::npos);
}

TEST_F(GitSyncTest, ConcurrentUploadsOnOneWorkingCopyAllLand) {
  Json a = cloned("a");
  std::vector<std::thread> threads;
  std::vector<Json> answers(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      answers[t] = t % 2
                       ? upload_event(a, tools_, v1("single-" + std::to_string(t)))
                       : upload_events(a, tools_, Json::array({v1("batch-" + std::to_string(t))}));
    });
  }
  for (auto& th : threads) th.join();
  for (const Json& r : answers) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  std::string files = remote_files();
  for (const char* id : {"batch-0", "single-1", "batch-2", "single-3"}) {
    EXPECT_NE(files.find(std::string(id) + ".json"), std::string::npos) << id;
  }
}

TEST_F(GitSyncTest, ReadStateIsNormalisedOnLoadAndWrittenWhole) {
  Json a = cfg("a");
  fs::create_directories(dir() / "a");
  spit(dir() / "a" / STATE_FILENAME,
       R"({"last_remote_commit": 7, "read_event_ids": ["x", "x", " ", 5, "y"]})");
  EXPECT_EQ(load_sync_state(a), (Json{{"schema_version", 1},
                                      {"last_remote_commit", "7"},
                                      {"read_event_ids", {"x", "5", "y"}}}));
  for (const char* bad : {"[1]", "{oops", ""}) {
    spit(dir() / "a" / STATE_FILENAME, bad);
    EXPECT_EQ(load_sync_state(a)["read_event_ids"], Json::array()) << bad;
  }
  Json saved = save_sync_state(a, Json{{"read_event_ids", {"z"}}});
  EXPECT_TRUE(saved["ok"].get<bool>());
  EXPECT_EQ(slurp(dir() / "a" / STATE_FILENAME),
            "{\n  \"schema_version\": 1,\n  \"last_remote_commit\": \"\",\n"
            "  \"read_event_ids\": [\n    \"z\"\n  ]\n}\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir() / "a")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temp file left behind
  EXPECT_EQ(save_sync_state(Json{{"local_dir", "x"}}, Json::object())["message"],
            "Git 配置不完整，无法保存同步状态");
}

TEST_F(GitSyncTest, MissingGitClientAndSilentRemoteThrow) {
  GitTools missing = tools_;
  missing.git = "/nonexistent/git";
  EXPECT_THROW(init_or_update(cfg("a"), missing), Error);

  test::SilentServer silent;
  GitTools quick = tools_;
  quick.clone_limit = std::chrono::milliseconds(1500);
  Json c = cfg("s");
  c["remote_url"] = "http://127.0.0.1:" + std::to_string(silent.port()) + "/r.git";
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(init_or_update(c, quick), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qb::warehouse::git_sync
