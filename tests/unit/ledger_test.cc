/*
 * Checks the ledger, a file with one JSON record per line, through its public calls and through
 * the raw bytes on disk. Each test works in its own temporary directory, fills the ledger with
 * append or with hand-written lines, and then reads it back with load, load_page or pending_local.
 * Updates such as mark_status, update_details and mark_submitted rewrite the file, so several
 * tests compare the bytes before and after to show what a rewrite may change and that a failed one
 * changes nothing. Some tests alter the time zone, a resource limit or a signal action of the
 * whole process and put it back before they end.
 */
#include "warehouse/journal/ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/jsonl.h"
#include "support/test_support.h"
#include "warehouse/journal/ledger_cap.h"

namespace qb::warehouse {
namespace {

namespace fs = std::filesystem;

using test::has_shape;
using test::slurp;
using test::spit;

// Options for a record that came from elsewhere. event_id is a Json value, not a string, so a test
// can pass a number and check that it is stored as text.
ledger::AppendOptions remote(Json event_id = "", std::string origin = "remote") {
  ledger::AppendOptions o;
  o.origin = std::move(origin);
  o.event_id = std::move(event_id);
  return o;
}

// Shared helpers for the tests below, all working on the one ledger file under dir(). Writing it
// by hand bypasses append, which gives a test control over ids and times and lets it plant lines
// that append would not write.
class LedgerTest : public test::TempDirTest {
 protected:
  // A ledger file written by hand, one record per (id, time, action).
  void write_records(const std::vector<std::tuple<std::string, std::string, std::string>>& recs) {
    std::string content;
    for (const auto& [id, time, action] : recs) {
      content += dump_json(Json{{"record_id", id}, {"time", time}, {"action", action}}) + "\n";
    }
    spit(ledger::ledger_path(dir()), content);
  }

  // Reduces records to their ids in the order given, so a single comparison checks both which
  // records came back and how they were sorted.
  static std::vector<std::string> ids(const std::vector<Json>& recs) {
    std::vector<std::string> out;
    for (const Json& r : recs) out.push_back(r["record_id"]);
    return out;
  }

  // Splits the raw file at newlines without parsing it. Blank lines come back as empty strings, so
  // the number of lines also shows whether any blank ones are left.
  std::vector<std::string> file_lines() {
    std::vector<std::string> out;
    std::string all = slurp(ledger::ledger_path(dir()));
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      out.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
};

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // tzset makes the C library take up the new value. The environment belongs to the whole process,
  // so this must not run while other threads read the time or the environment.
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // With no old value TZ is removed, not set to an empty string, since the C library reads an
    // empty TZ as UTC instead of the system's zone.
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST_F(LedgerTest, AppendWritesIdsTimeAndKeysInOrder) {
  // Declared outside the two blocks so that the records outlive the zones they were written in.
  Json a, b;
  {
    // POSIX zone strings need no tz database: "CST-8" is UTC+8, "NST+3:30" UTC-3:30.
    ScopedTz tz("CST-8");
    a = ledger::append(dir(), "取出", Json::array(), "库存取出", "withdraw");
  }
  {
    ScopedTz tz("NST+3:30");
    b = ledger::append(dir(), "录入", Json::array());
  }
  EXPECT_TRUE(has_shape(a["record_id"], "ledger-%%%%%%%%%%%%")) << a["record_id"];
  EXPECT_TRUE(has_shape(b["record_id"], "ledger-%%%%%%%%%%%%")) << b["record_id"];
  EXPECT_NE(a["record_id"], b["record_id"]);
  EXPECT_TRUE(has_shape(a["time"], "####-##-##T##:##:##~##:##")) << a["time"];
  // The offset is part of the stored text, so it must still show the zone in force at the append,
  // although TZ has been restored by now.
  EXPECT_TRUE(a["time"].get<std::string>().ends_with("+08:00"));
  EXPECT_TRUE(b["time"].get<std::string>().ends_with("-03:30"));

  // The keys are collected in iteration order. The expected list is not alphabetical, so it holds
  // only if the Json type keeps the order of insertion.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"record_id", "time", "action", "operator", "reason",
                                            "source", "undo_id", "event_id", "origin",
                                            "sync_status", "total_delta", "details"}));
  EXPECT_EQ(a["reason"], "库存取出");
  EXPECT_EQ(a["source"], "withdraw");
  EXPECT_EQ(a["origin"], "local");
  EXPECT_EQ(a["sync_status"], "pending");
  EXPECT_EQ(ledger::load(dir()).size(), 2u);
  EXPECT_NE(slurp(ledger::ledger_path(dir())).find("\"action\":\"取出\""), std::string::npos);
}

// Neither "a" nor "a/b" exists beforehand, so append has to create both levels.
TEST_F(LedgerTest, AppendCreatesTheDataDirectory) {
  fs::path nested = dir() / "a" / "b";
  ledger::append(nested, "调整", Json::array());
  EXPECT_EQ(ledger::load(nested).size(), 1u);
}

// A detail without a delta counts as 0, so the first list sums to -3 + 5 = 2.
TEST_F(LedgerTest, TotalDeltaSumsWholeReadingsOfDeltas) {
  Json details = Json::array({{{"delta", -3}}, {{"delta", 5}}, {{"name", "no delta"}}});
  EXPECT_EQ(ledger::append(dir(), "调整", details)["total_delta"], 2);
  // Fractions are cut towards zero: 2.7 counts as 2 and -1.9 as -1. Rounding down would make the
  // last one -2 and the total 4. Text counts only when it is a whole number, so "4" adds 4 but
  // "1.5" adds nothing.
  Json odd = Json::array({{{"delta", 2.7}},
                          {{"delta", "4"}},
                          {{"delta", nullptr}},
                          {{"delta", "x"}},
                          {{"delta", "1.5"}},
                          {{"delta", -1.9}}});
  // 2 + 4 + 0 + 0 + 0 (text that is not a whole number) - 1
  EXPECT_EQ(ledger::append(dir(), "调整", odd)["total_delta"], 5);
}

// The comparison with "local" is exact, so "Local" and an empty origin are both written as remote.
// Their sync_status is then "remote" instead of "pending", which keeps them from being picked up
// as local records still to be submitted.
TEST_F(LedgerTest, OriginOtherThanLocalIsRemote) {
  struct Case {
    std::string origin, written, sync;
  };
  for (const Case& c : std::vector<Case>{{"local", "local", "pending"},
                                         {"remote", "remote", "remote"},
                                         {"Local", "remote", "remote"},
                                         {"", "remote", "remote"}}) {
    SCOPED_TRACE(c.origin);
    Json r = ledger::append(dir(), "录入", Json::array(), remote(42, c.origin));
    EXPECT_EQ(r["origin"], c.written);
    EXPECT_EQ(r["sync_status"], c.sync);
    EXPECT_EQ(r["event_id"], "42");
  }
}

// r1 and r5 lie just outside 1 March, while r2 and r4 sit on its first and last second, so the
// range has to include both end days in full. The day is the one written in the record: r2 is
// still 28 February in UTC, yet it belongs to 1 March.
TEST_F(LedgerTest, LoadFiltersByDayAndActionNewestFirst) {
  write_records({{"r1", "2026-02-28T23:59:59+08:00", "取出"},
                 {"r2", "2026-03-01T00:00:00+08:00", "取出"},
                 {"r3", "2026-03-01T12:00:00+08:00", "录入"},
                 {"r4", "2026-03-01T23:59:59+08:00", "取出"},
                 {"r5", "2026-03-02T00:00:01+08:00", "取出"}});
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(ledger::load(dir())), (V{"r5", "r4", "r3", "r2", "r1"}));
  EXPECT_EQ(ids(ledger::load(dir(), "2026-03-01", "2026-03-01")), (V{"r4", "r3", "r2"}));
  EXPECT_EQ(ids(ledger::load(dir(), "2026-03-01")), (V{"r5", "r4", "r3", "r2"}));
  EXPECT_EQ(ids(ledger::load(dir(), "", "2026-03-01")), (V{"r4", "r3", "r2", "r1"}));
  EXPECT_EQ(ids(ledger::load(dir(), "", "", "取出")), (V{"r5", "r4", "r2", "r1"}));
  EXPECT_EQ(ids(ledger::load(dir(), "", "", "取出", 2)), (V{"r5", "r4"}));
  // A directory that does not exist reads as an empty ledger, not as an error.
  EXPECT_TRUE(ledger::load(dir() / "none").empty());
}

// Pages follow each other without gaps or repeats, also across a rewrite
// that moves lines, and skip blank and broken lines like every reader.
TEST_F(LedgerTest, PagesWalkTheLedgerBackwards) {
  std::vector<std::tuple<std::string, std::string, std::string>> recs;
  // One record a day from 1 to 12 March. Every third is 录入, so filtering on that action leaves r3,
  // r6, r9 and r12.
  for (int i = 1; i <= 12; ++i) {
    char day[32];
    std::snprintf(day, sizeof day, "2026-03-%02dT10:00:00+08:00", i);
    recs.emplace_back("r" + std::to_string(i), day, i % 3 == 0 ? "录入" : "取出");
  }
  write_records(recs);
  std::string content = slurp(ledger::ledger_path(dir()));
  // Puts a broken line and a blank one between r1 and r2, so walking back to the oldest record has
  // to pass over both.
  content.insert(content.find("\n") + 1, "not json\n\n");
  spit(ledger::ledger_path(dir()), content + "{\"record_id\":\"cut");  // an append cut short
  using V = std::vector<std::string>;

  // Follows the cursor from page to page and gathers the ids in the order seen, so a gap or a
  // repeat shows up in the final comparison. The limit of ten pages ends the walk if a cursor
  // never moves on.
  auto walk = [&](ledger::PageQuery q, bool rewrite_midway) {
    V seen;
    std::string before;
    for (int pages = 0; pages < 10; ++pages) {
      q.before = before;
      ledger::Page page = ledger::load_page(dir(), q);
      for (const std::string& id : ids(page.records)) seen.push_back(id);
      if (page.next.empty()) break;
      before = page.next;
      // A line undo rewrites the file with a longer line near the end.
      if (rewrite_midway && pages == 0) {
        // r12 was already on the first page, so its new text is not expected again. The rewrite
        // also drops the blank line near the start of the file, which shifts the records after it,
        // so a cursor that relied on a byte position alone would now point to the wrong place.
        ledger::mark_status(dir(), "r12", "部分撤回，这一行变长了许多许多");
      }
    }
    return seen;
  };
  ledger::PageQuery q;
  q.limit = 5;
  V all = {"r12", "r11", "r10", "r9", "r8", "r7", "r6", "r5", "r4", "r3", "r2", "r1"};
  // With five to a page the twelve records arrive as 5, 5 and 2.
  EXPECT_EQ(walk(q, false), all);
  EXPECT_EQ(walk(q, true), all);
  q.action = "录入";
  q.limit = 2;
  EXPECT_EQ(walk(q, false), (V{"r12", "r9", "r6", "r3"}));
  // Resets the action and the limit of the previous query, which would otherwise still apply here.
  q = {};
  q.start = "2026-03-04";
  q.end = "2026-03-09";
  q.hide_action = "录入";
  q.limit = 3;
  // The range covers r4 to r9, and hiding 录入 removes r6 and r9. The four that are left take two
  // pages of at most three, so hidden records must not cost a place in the result.
  EXPECT_EQ(walk(q, false), (V{"r8", "r7", "r5", "r4"}));

  // A record id works as `before` too; one that names nothing gives nothing.
  q = {};
  // The record named by before is itself left out, so the page starts with r2.
  q.before = "r3";
  EXPECT_EQ(ids(ledger::load_page(dir(), q).records), (V{"r2", "r1"}));
  // An unknown id must not fall back to the newest page, or a caller following cursors would start
  // again from the top.
  q.before = "0:r999";
  EXPECT_TRUE(ledger::load_page(dir(), q).records.empty());
}

// Lines that span many of the reader's blocks come back whole and in order;
// one past the line cap is passed over like an unreadable line, and the
// lines around it still read.
TEST_F(LedgerTest, LongLinesReadWholeAndOversizedOnesAreSkipped) {
  // Builds a serialised record whose length is set by the reason, so a test can place line ends
  // near the reader's block boundaries.
  auto rec = [](const std::string& id, size_t reason_bytes) {
    return dump_json(Json{{"record_id", id},
                          {"time", "2026-03-01T10:00:00+08:00"},
                          {"action", "取出"},
                          {"reason", std::string(reason_bytes, 'x')}});
  };
  // In the fourth row the reason alone is one byte over the cap, so the line is too long whatever
  // else the record holds. The last row goes over by more than a 65536-byte block and has no
  // neighbours, so the result must be empty.
  struct Case {
    std::vector<std::pair<std::string, size_t>> lines;  // id, reason size
    bool newline_at_end;
    std::vector<std::string> read;  // newest first
  } cases[] = {
      {{{"a", 10}, {"b", 300000}, {"c", 10}}, true, {"c", "b", "a"}},
      {{{"a", 200000}, {"b", 200000}}, false, {"b", "a"}},
      // Exactly one block: the line ends where a block boundary falls.
      {{{"a", 65536 - 80}, {"b", 65536}, {"c", 0}}, true, {"c", "b", "a"}},
      {{{"a", 10}, {"big", ledger::MAX_LINE_BYTES + 1}, {"c", 10}}, true, {"c", "a"}},
      {{{"big", ledger::MAX_LINE_BYTES + 70000}}, true, {}},
  };
  for (const Case& c : cases) {
    std::string content;
    for (const auto& [id, size] : c.lines) content += rec(id, size) + "\n";
    // Removes the last newline, so the newest record ends at the end of the file and must still be
    // read.
    if (!c.newline_at_end) content.pop_back();
    spit(ledger::ledger_path(dir()), content);
    std::vector<Json> got = ledger::load(dir());
    EXPECT_EQ(ids(got), c.read) << c.lines.size() << " lines, first " << c.lines[0].first;
    // The right ids alone would not show a line that was cut or joined wrongly, so the length of
    // each reason is compared with what was written.
    for (const Json& r : got) {
      for (const auto& [id, size] : c.lines) {
        if (r["record_id"] == id) {
          EXPECT_EQ(r["reason"].get<std::string>().size(), size) << id;
        }
      }
    }
  }
}

TEST_F(LedgerTest, ARecordOverTheLineCapIsNeverWritten) {
  ledger::append(dir(), "取出", Json::array(), "r", "withdraw");
  const std::string before = slurp(ledger::ledger_path(dir()));
  // The name alone is as long as the cap, so the quotes and keys around it push the record over.
  Json huge = Json::array({{{"name", std::string(ledger::MAX_LINE_BYTES, 'n')}, {"delta", -1}}});
  Json small = ledger::make_record("取出", Json::array(), "r", "withdraw", "");
  EXPECT_THROW(ledger::append(dir(), "取出", huge, "r", "withdraw"), Error);
  // The batch is all or nothing: the small record comes first and would fit, but it must not reach
  // the file when a later one is refused. The byte comparison below covers both calls.
  EXPECT_THROW(ledger::append_records(
                   dir(), {small, ledger::make_record("取出", huge, "r", "withdraw", "")}),
               Error);
  EXPECT_EQ(slurp(ledger::ledger_path(dir())), before);
}

// The status of the whole record follows from its lines: 部分撤回 while only some are withdrawn, 已撤回
// once all are. It is worked out again on each update, so it can also go back.
TEST_F(LedgerTest, UpdateDetailsMarksLinesAndRecomputesStatus) {
  Json details = Json::array({{{"subcat", "贴片电阻"}, {"row", 0}, {"delta", -1}},
                              {{"subcat", "贴片电阻"}, {"row", 1}, {"delta", -2}},
                              {{"subcat", "钽电容"}, {"row", 0}, {"delta", -3}}});
  Json rec = ledger::append(dir(), "取出", details, "库存取出", "withdraw", "undo-1");
  std::string id = rec["record_id"];
  Json undone = {{"status", "已撤回"}, {"note", "已撤回"}};

  // A key of the form "index:N" picks a detail by its position, counted from 0. The fields of the
  // patch are set on that detail, and the others stay as they were.
  ASSERT_TRUE(ledger::update_details(dir(), id, {{"index:1", undone}}));
  Json got = ledger::load(dir())[0];
  EXPECT_FALSE(got["details"][0].contains("status"));
  EXPECT_EQ(got["details"][1]["status"], "已撤回");
  EXPECT_EQ(got["details"][1]["note"], "已撤回");
  EXPECT_FALSE(got["details"][2].contains("status"));
  EXPECT_EQ(got["status"], "部分撤回");

  ASSERT_TRUE(ledger::update_details(dir(), id, {{"index:0", undone}, {"index:2", undone}}));
  EXPECT_EQ(ledger::load(dir())[0]["status"], "已撤回");

  // Setting one of the three lines back to 正常 makes the record partly withdrawn again. The empty
  // note is stored as an empty string; it does not remove the key.
  ASSERT_TRUE(ledger::update_details(dir(), id, {{"index:2", {{"status", "正常"}, {"note", ""}}}}));
  got = ledger::load(dir())[0];
  EXPECT_EQ(got["status"], "部分撤回");
  EXPECT_EQ(got["details"][2]["note"], "");
}

// Besides its position, a detail can be addressed as "subcat:row". Both of the first two have row
// 4, so only the subcat tells them apart.
TEST_F(LedgerTest, UpdateDetailsFallsBackToSubcatAndRowKey) {
  Json details = Json::array({{{"subcat", "贴片电阻"}, {"row", 4}},
                              {{"subcat", "钽电容"}, {"row", 4}},
                              {{"name", "no keys"}}});
  std::string id = ledger::append(dir(), "取出", details)["record_id"];
  ASSERT_TRUE(
      ledger::update_details(dir(), id, {{"钽电容:4", {{"status", "已撤回"}}}, {":", {{"x", 1}}}}));
  Json got = ledger::load(dir())[0];
  EXPECT_FALSE(got["details"][0].contains("status"));
  EXPECT_EQ(got["details"][1]["status"], "已撤回");
  EXPECT_EQ(got["details"][2]["x"], 1);  // missing subcat and row key as ":"
  // A key that matches no detail makes the call return false, even though the record itself
  // exists.
  EXPECT_FALSE(ledger::update_details(dir(), id, {{"index:9", {{"status", "已撤回"}}}}));
}

// Event ids build up over several calls and each is kept once: a repeated "ev-a" is stored a
// single time, and the second call adds only "ev-b". Marking a record that is already submitted is
// allowed and succeeds.
TEST_F(LedgerTest, MarkSubmittedCollectsEventIds) {
  std::string id = ledger::append(dir(), "取出", Json::array())["record_id"];
  ASSERT_TRUE(ledger::mark_submitted(dir(), id, {"ev-a", "ev-a"}));
  Json first = ledger::load(dir())[0];
  EXPECT_EQ(first["sync_status"], "submitted");
  EXPECT_EQ(first["event_ids"], Json::array({"ev-a"}));
  ASSERT_TRUE(ledger::mark_submitted(dir(), id, {"ev-b", "ev-a"}));
  Json second = ledger::load(dir())[0];
  EXPECT_EQ(second["event_ids"], Json::array({"ev-a", "ev-b"}));
  EXPECT_EQ(second["sync_status"], "submitted");
  EXPECT_TRUE(second.contains("submitted_at"));
  // An unknown record id is reported by the return value, not by an exception.
  EXPECT_FALSE(ledger::mark_submitted(dir(), "ledger-nothere", {"x"}));
}

// b is left out because it was submitted, and the remote record because it was never local.
TEST_F(LedgerTest, PendingLocalIsOldestFirstAndSkipsSubmittedAndRemote) {
  std::string a = ledger::append(dir(), "取出", Json::array())["record_id"];
  std::string b = ledger::append(dir(), "录入", Json::array())["record_id"];
  ledger::append(dir(), "录入", Json::array(), remote());
  std::string c = ledger::append(dir(), "调整", Json::array())["record_id"];
  ledger::mark_submitted(dir(), b, {"e"});
  // Records of an older format lack origin and sync_status: local and pending.
  jsonl::append(ledger::ledger_path(dir()), Json{{"record_id", "old"}});
  // "old" has no time either, so it stands last because it was written last.
  EXPECT_EQ(ids(ledger::pending_local(dir())), (std::vector<std::string>{a, c, "old"}));
}

TEST_F(LedgerTest, HasEventIdComparesTrimmedAndNeverMatchesBlank) {
  // This record stores an empty event_id. If a blank query could match it, any ledger with a local
  // record would seem to hold the event already.
  ledger::append(dir(), "录入", Json::array());  // event_id ""
  ledger::append(dir(), "录入", Json::array(), remote(" ev-1 "));
  EXPECT_FALSE(ledger::has_event_id(dir(), ""));
  EXPECT_FALSE(ledger::has_event_id(dir(), "   "));
  EXPECT_TRUE(ledger::has_event_id(dir(), "ev-1"));
  // Trimming applies to the stored id and to the one asked for, and it covers tabs and the
  // full-width space U+3000 as well as plain spaces.
  EXPECT_TRUE(ledger::has_event_id(dir(), "\tev-1\u3000"));
  EXPECT_FALSE(ledger::has_event_id(dir(), "ev-2"));
}

TEST_F(LedgerTest, RewriteKeepsOtherLinesByteForByte) {
  // Hand-written lines with escapes and spacing that a re-serialisation would
  // change, and a damaged line: all must survive a status update untouched.
  std::vector<std::string> before = {
      R"({"record_id": "a", "name": "\u7535\u963b", "q": 1.0})",
      R"({"record_id": broken)",
      R"({"record_id":"b","details":[]})",
      R"({"record_id":"c"})",
  };
  std::string content;
  // Adds a blank line after each record. Finding exactly four lines afterwards shows that a
  // rewrite drops blank lines while it keeps the damaged one.
  for (const std::string& l : before) content += l + "\n\n";
  spit(ledger::ledger_path(dir()), content);
  ASSERT_TRUE(ledger::mark_status(dir(), "b", "已撤回"));
  std::vector<std::string> after = file_lines();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  // The changed record is parsed, not compared as text, because it alone is serialised anew.
  EXPECT_EQ(Json::parse(after[2])["status"], "已撤回");
  EXPECT_EQ(after[3], before[3]);
}

TEST_F(LedgerTest, UpdatesOnMissingFileOrRecordLeaveFileUntouched) {
  // An update must not create the ledger as a side effect, which the next line checks.
  EXPECT_FALSE(ledger::mark_status(dir(), "x", "正常"));
  EXPECT_FALSE(fs::exists(ledger::ledger_path(dir())));
  ledger::append(dir(), "录入", Json::array());
  std::string content = slurp(ledger::ledger_path(dir()));
  EXPECT_FALSE(ledger::mark_status(dir(), "ledger-000000000000", "正常"));
  EXPECT_FALSE(ledger::update_details(dir(), "ledger-000000000000", {{"index:0", {{"a", 1}}}}));
  EXPECT_EQ(slurp(ledger::ledger_path(dir())), content);
}

// The rewritten ledger may replace the old one only once it is complete. Here the write fails
// part-way, and the old bytes must still be there.
TEST_F(LedgerTest, FailedRewriteLeavesOldFile) {
  std::string id = ledger::append(dir(), "取出", Json::array())["record_id"];
  ledger::append(dir(), "录入", Json::array());
  fs::path path = ledger::ledger_path(dir());
  std::string content = slurp(path);
  // A file-size limit just at the current size makes the (longer) rewritten
  // file fail part-way, as a full disk would; root ignores permissions, not this.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
  // with an error instead, which the ledger can report as an exception.
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the test can raise it again without special rights. At the
  // present size of the file the new copy runs out of room just before its end, since marking the
  // record adds text to it.
  small.rlim_cur = content.size();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is kept in a flag so that the limit and the signal action are restored before any
  // check runs. Under the small limit, reporting a failure to a log file could itself fail.
  bool threw = false;
  try {
    ledger::mark_submitted(dir(), id, {"event-with-a-long-name"});
  } catch (const Error&) {
    threw = true;
  }
  // The limit goes back first. If the signal action were restored while the limit was still small,
  // a write past it could end the process.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_TRUE(threw);
  EXPECT_EQ(slurp(path), content);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1);  // no temp file left behind
}

}  // namespace
}  // namespace qb::warehouse
