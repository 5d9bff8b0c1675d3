#include "warehouse/exchange/git_sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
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

// The commits carry the product's name where the user gave none.
TEST_F(GitSyncTest, CommitsAreAuthoredByTheUserOrElseByQuillbin) {
  struct Case {
    const char* username;
    const char* author;
  } cases[] = {{"alice", "alice <quillbin@localhost>"}, {"", "quillbin <quillbin@localhost>"}};
  int n = 0;
  for (const Case& c : cases) {
    Json a = cloned("a");
    a["username"] = c.username;
    Json up = upload_event(a, tools_, v1("author-" + std::to_string(n++)));
    ASSERT_TRUE(up["ok"].get<bool>()) << up.dump();
    EXPECT_EQ(run_shell("git --git-dir='" + (dir() / "remote.git").string() +
                        "' log -1 --format='%an <%ae>' main"),
              std::string(c.author) + "\n")
        << c.username;
  }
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
            "本地 Git 副本尚未初始化，请先点击“检查更新”");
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

// One bad file among good ones: the good events are read and marked, the bad
// ones are counted and the first few named, and nothing stops the sync.
TEST_F(GitSyncTest, BadEventFilesAreSkippedAndReportedWhileGoodOnesAreRead) {
  const std::string many_items = [] {
    std::string items;
    for (int i = 0; i < 501; ++i) items += std::string(i ? "," : "") + "{\"part_id\":\"p\"}";
    return "{\"event_id\": \"many\", \"operation\": \"adjust\", \"items\": [" + items + "]}";
  }();
  struct Case {
    const char* rel;
    std::string content;
  } bad[] = {
      {"events/x/no-id.json", "{\"part_id\": \"p\"}"},
      {"events/x/blank-id.json", "{\"event_id\": \"  \"}"},
      {"events/x/broken.JSON", "{oops"},
      {"events/x/list.json", "[1]"},
      {"events/x/latin1.json", "{\"event_id\": \"\xe9\"}"},
      {"events/x/number-id.json", "{\"event_id\": 5}"},
      {"events/x/nul-id.json", "{\"event_id\": \"a\\u0000b\"}"},
      {"events/x/dotdot-id.json", "{\"event_id\": \"../../x\"}"},
      {"events/x/long-id.json", "{\"event_id\": \"" + std::string(100000, 'a') + "\"}"},
      {"events/x/items-text.json", "{\"event_id\": \"t\", \"items\": \"x\"}"},
      {"events/x/many-items.json", many_items},
      // 64 KB and one byte of valid JSON: too large to be read at all.
      {"events/x/huge.json",
       "{\"event_id\": \"huge\", \"reason\": \"" + std::string(64 * 1024 + 1 - 34, 'r') + "\"}"},
  };
  ASSERT_EQ(bad[11].content.size(), 64u * 1024 + 1);
  fs::path w = dir() / "raw";
  run_shell("git clone -q '" + remote_ + "' '" + w.string() + "'");
  for (const Case& c : bad) {
    fs::create_directories((w / c.rel).parent_path());
    spit(w / c.rel, c.content);
  }
  push_raw("events/x/good.json", "{\"event_id\": \"good\", \"part_id\": \"p\", \"delta\": 1}");

  Json b = cloned("b");
  Json peek = read_unread_event_files(b, tools_, "", false);
  ASSERT_TRUE(peek["ok"].get<bool>()) << peek.dump();
  EXPECT_EQ(peek["count"], 1);
  EXPECT_EQ(peek["bad_count"], std::size(bad));

  Json read = read_unread_event_files(b, tools_, "", true);
  ASSERT_TRUE(read["ok"].get<bool>()) << read.dump();
  ASSERT_EQ(read["count"], 1);
  EXPECT_EQ(read["events"][0]["event_id"], "good");
  EXPECT_EQ(read["bad_count"], std::size(bad));
  ASSERT_EQ(read["bad_events"].size(), 5u);
  for (const Json& named : read["bad_events"]) {
    bool listed = false;
    for (const Case& c : bad) listed = listed || named["path"] == c.rel;
    EXPECT_TRUE(listed) << named.dump();
    EXPECT_FALSE(named["reason"].get<std::string>().empty());
  }
  EXPECT_NE(read["message"].get<std::string>().find("跳过 12 个"), std::string::npos);
  EXPECT_EQ(load_sync_state(b)["read_event_ids"], Json({"good"}));
}

// A peer may tidy up: a file deleted after it was read is no failure.
TEST_F(GitSyncTest, AnEventFileDeletedAfterItWasReadIsPassedOver) {
  push_raw("events/x/e1.json", "{\"event_id\": \"e1\", \"part_id\": \"p\", \"delta\": 1}");
  Json b = cloned("b");
  ASSERT_EQ(read_unread_event_files(b, tools_, "", true)["count"], 1);
  run_shell("cd '" + (dir() / "raw").string() +
            "' && git rm -q events/x/e1.json && git -c user.name=o -c user.email=o@o "
            "-c commit.gpgsign=false commit -q -m rm && git push -q");
  push_raw("events/x/e2.json", "{\"event_id\": \"e2\", \"part_id\": \"p\", \"delta\": 1}");
  ASSERT_TRUE(init_or_update(b, tools_)["ok"].get<bool>());
  Json read = read_unread_event_files(b, tools_, "", true);
  ASSERT_TRUE(read["ok"].get<bool>()) << read.dump();
  ASSERT_EQ(read["count"], 1);
  EXPECT_EQ(read["events"][0]["event_id"], "e2");
  EXPECT_EQ(read["bad_count"], 0);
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

// A peer commits a tree entry straight with git's plumbing, as a hostile
// program would: `mode` and the blob `content` at `path` (a plain path), or
// a folder entry `name` ("..", ".git") holding one event file right below
// events/. Returns the new commit of main.
std::string push_entry(const fs::path& work, const std::string& remote, const std::string& mode,
                       const std::string& path, const std::string& content) {
  fs::path w = work / "hostile";
  if (!fs::exists(w)) run_shell("git clone -q '" + remote + "' '" + w.string() + "'");
  spit(work / "blob", content);
  std::string script = "cd '" + w.string() +
                       "' && git fetch -q origin && base=$(git rev-parse origin/main) && "
                       "blob=$(git hash-object -w '" +
                       (work / "blob").string() + "') && ";
  if (mode == "dir") {
    script +=
        "inner=$(printf '100644 blob %s\\tx.json\\n' $blob | git mktree) && "
        "ev=$(printf '040000 tree %s\\t" +
        path +
        "\\n' $inner | git mktree) && "
        "tree=$( (git ls-tree $base | grep -v '\tevents$'; printf '040000 tree %s\\tevents\\n' "
        "$ev) "
        "| git mktree) && ";
  } else {
    script += "git read-tree $base && git update-index --add --cacheinfo " + mode + ",$blob,'" +
              path + "' && tree=$(git write-tree) && ";
  }
  script +=
      "commit=$(git -c user.name=h -c user.email=h@h commit-tree $tree -p $base -m hostile) && "
      "git push -q origin $commit:refs/heads/main && echo $commit";
  return text::trim(run_shell(script));
}

// Whatever a peer puts in the repository, this installation writes nothing
// outside its working copy, pushes nothing while the tree is unsafe, and
// keeps its remote-tracking branch off the unsafe commit.
TEST_F(GitSyncTest, HostilePeerTreesAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    const char* what;
    std::string mode;
    std::string path;  // for "dir": the folder entry's name below events/
    bool outside;      // the blob is a link target: the outside folder
  } cases[] = {
      {"link over today's folder", "120000", "events/" + utc_date(), true},
      {"link as the events folder", "120000", "events", true},
      {"link to an event file", "120000", "events/2026/x.json", true},
      {"submodule", "160000", "events/sub", false},
      {"folder named ..", "dir", "..", false},
      {"folder named .git", "dir", ".git", false},
      {"folder named .GIT", "dir", ".GIT", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(n++);
    fs::path outside = dir() / (name + "-outside");
    fs::create_directories(outside / "2026");
    const std::string remote = test::make_bare_repo(dir() / (name + ".git"));
    Json a = cfg(name + "-a");
    a["remote_url"] = remote;
    ASSERT_TRUE(init_or_update(a, tools_)["ok"].get<bool>());
    const std::string safe = text::trim(
        run_shell("git --git-dir='" + (dir() / (name + ".git")).string() + "' rev-parse main"));
    std::string content = c.outside ? outside.string() : (c.mode == "160000" ? safe : "{}");
    fs::create_directories(dir() / name);
    push_entry(dir() / name, remote, c.mode, c.path, content);

    Json check = init_or_update(a, tools_);
    EXPECT_FALSE(check["ok"].get<bool>());
    EXPECT_NE(check["message"].get<std::string>().find("远端仓库的内容不安全"), std::string::npos)
        << check.dump();
    EXPECT_EQ(text::trim(run_shell("git -C '" + (dir() / (name + "-a")).string() +
                                   "' rev-parse origin/main")),
              safe);

    Json up = upload_events(a, tools_, Json::array({v1("mine")}));
    EXPECT_FALSE(up["ok"].get<bool>()) << up.dump();
    EXPECT_NE(up["message"].get<std::string>().find("远端仓库的内容不安全"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(outside / "2026"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(
        run_shell("git --git-dir='" + (dir() / (name + ".git")).string() + "' log --format=%s main")
            .find("sync:"),
        std::string::npos);

    // A fresh copy of that repository is refused too, and nothing is left.
    Json c2 = cfg(name + "-fresh");
    c2["remote_url"] = remote;
    Json cloned_fresh = init_or_update(c2, tools_);
    EXPECT_FALSE(cloned_fresh["ok"].get<bool>()) << cloned_fresh.dump();
    EXPECT_FALSE(fs::exists(dir() / (name + "-fresh") / ".git"));
  }
}

// A link already in the working copy (checked out before the check existed)
// is never written through.
TEST_F(GitSyncTest, ALinkInTheWorkingCopyIsNeverFollowedWhenWriting) {
  Json a = cloned("a");
  fs::path outside = dir() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir() / "a" / "events");
  fs::create_symlink(outside, dir() / "a" / "events" / utc_date().substr(0, 4));
  for (const Json& r :
       {upload_event(a, tools_, v1("one")), upload_events(a, tools_, Json::array({v1("two")}))}) {
    EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
    EXPECT_NE(r["message"].get<std::string>().find("符号链接"), std::string::npos) << r.dump();
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(GitSyncTree, TreeListingsAreJudgedEntryByEntry) {
  auto entry = [](const char* mode, const char* type, const std::string& path) {
    return std::string(mode) + " " + type + " 0967ef424bce6791893e9a57bb952f80fd536e93 3\t" + path +
           std::string(1, '\0');
  };
  struct Case {
    std::string listing;
    bool refused;
  } cases[] = {
      {"", false},
      {entry("100644", "blob", "README") + entry("100644", "blob", "events/2026/12/18/e.json"),
       false},
      {entry("100755", "blob", "events/入库.json"), false},
      {entry("100644", "blob", "events/..json"), false},
      {entry("100644", "blob", "events/.gitkeep"), false},
      {entry("120000", "blob", "events/2026"), true},
      {entry("160000", "commit", "events/sub"), true},
      {entry("100664", "blob", "events/odd.json"), true},
      {entry("100644", "blob", "events/../x.json"), true},
      {entry("100644", "blob", "events/./x.json"), true},
      {entry("100644", "blob", "events//x.json"), true},
      {entry("100644", "blob", "/etc/x.json"), true},
      {entry("100644", "blob", "events/.git/config"), true},
      {entry("100644", "blob", ".Git/hooks/post-checkout"), true},
      {entry("100644", "blob", "events/\xff.json"), true},
      {entry("100644", "blob", "a.json") + entry("120000", "blob", "z"), true},
      {std::string("not an entry") + '\0', true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!tree_refusal(c.listing).empty(), c.refused) << c.listing;
  }
}

// A new repository on a hosting service has no branch at all.
TEST_F(GitSyncTest, AnEmptyRemoteIsSetUpByTheFirstCheck) {
  run_shell("git init -q --bare '" + (dir() / "empty.git").string() + "'");
  Json a = cfg("a");
  a["remote_url"] = "file://" + (dir() / "empty.git").string();
  Json first = init_or_update(a, tools_);
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["message"], "远端仓库是空的，已创建事件目录并完成首次提交");
  EXPECT_EQ(run_shell("git --git-dir='" + (dir() / "empty.git").string() +
                      "' ls-tree -r --name-only main"),
            "events/.gitkeep\n");
  EXPECT_EQ(init_or_update(a, tools_)["message"], "Git 没有新提交");
  ASSERT_TRUE(upload_event(a, tools_, v1("first"))["ok"].get<bool>());
  Json b = cfg("b");
  b["remote_url"] = a["remote_url"];
  ASSERT_TRUE(init_or_update(b, tools_)["ok"].get<bool>());
  Json read = read_unread_event_files(b, tools_, "", true);
  ASSERT_EQ(read["count"], 1) << read.dump();
  EXPECT_EQ(read["events"][0]["event_id"], "first");

  // A repository that has branches, but not the configured one, is not touched.
  Json other = cfg("c");
  other["branch"] = "trunk";
  Json refused = init_or_update(other, tools_);
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["message"], "远端仓库中没有分支 trunk，请在设置中填写仓库已有的分支");
  EXPECT_NE(refused["detail"].get<std::string>().find("trunk"), std::string::npos);
  EXPECT_EQ(run_shell("git --git-dir='" + (dir() / "remote.git").string() + "' branch"),
            "* main\n");
}

TEST_F(GitSyncTest, RebuildReplacesABrokenCopyAndKeepsTheReadState) {
  Json a = cloned("a");
  push_raw("events/x/e1.json", "{\"event_id\": \"e1\", \"part_id\": \"p\", \"delta\": 1}");
  ASSERT_TRUE(init_or_update(a, tools_)["ok"].get<bool>());
  ASSERT_EQ(read_unread_event_files(a, tools_, "", true)["count"], 1);
  // A copy git can no longer commit in: a lock left by a killed git.
  spit(dir() / "a" / ".git" / "index.lock", "");
  Json stuck = upload_events(a, tools_, Json::array({v1("mine")}));
  ASSERT_FALSE(stuck["ok"].get<bool>());
  EXPECT_NE(stuck["detail"].get<std::string>().find("index.lock"), std::string::npos);

  Json rebuilt = rebuild_working_copy(a, tools_);
  ASSERT_TRUE(rebuilt["ok"].get<bool>()) << rebuilt.dump();
  EXPECT_EQ(rebuilt["message"], "已重建本地副本");
  EXPECT_EQ(load_sync_state(a)["read_event_ids"], Json({"e1"}));
  EXPECT_TRUE(upload_events(a, tools_, Json::array({v1("mine")}))["ok"].get<bool>());
  EXPECT_NE(remote_files().find("mine.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "a.rebuild-old"));

  spit(dir() / "plain" / "mine.txt", "keep");
  Json refused = rebuild_working_copy(cfg("plain"), tools_);
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(slurp(dir() / "plain" / "mine.txt"), "keep");
}

TEST_F(GitSyncTest, AnEventSentAgainOnAnotherDayKeepsItsFirstFile) {
  Json a = cloned("a");
  // This installation sent "again" on an earlier day.
  fs::path wc = dir() / "a";
  spit(wc / "events/2020/01/01/again.json", "{\"event_id\": \"again\"}\n");
  run_shell("cd '" + wc.string() +
            "' && git add -A events && git -c user.name=o -c user.email=o@o "
            "-c commit.gpgsign=false commit -q -m earlier");
  Json r = upload_events(a, tools_, Json::array({v1("again"), v1("new")}));
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["paths"],
            Json({"events/2020/01/01/again.json", "events/" + utc_date() + "/new.json"}));
  EXPECT_EQ(remote_files(), "events/2020/01/01/again.json\nevents/" + utc_date() + "/new.json\n");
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
