// Many request threads writing the journals of one data directory at once:
// appends must never interleave or be lost, and a ledger rewrite (read all,
// write all) must never drop a record appended meanwhile.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/jsonl.h"
#include "support/test_support.h"
#include "warehouse/journal/activity.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"

namespace qb::warehouse {
namespace {

namespace fs = std::filesystem;

class JournalConcurrencyTest : public test::TempDirTest {};

TEST_F(JournalConcurrencyTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  fs::create_directories(dir() / "sub");
  // Half the threads name the directory differently: the lock is per
  // directory, not per spelling of its path.
  const fs::path spellings[] = {dir(), dir() / "sub" / ".."};

  std::vector<std::vector<std::string>> submitted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const fs::path& data = spellings[t % 2];
      std::string subcat = "贴片电阻";
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        Row row = {name, "", "0603", std::to_string(i + 1), "", "", "", "", std::string(300, 'n')};
        activity::record(data, subcat, {}, {row});
        Json details =
            Json::array({{{"subcat", subcat}, {"row", i}, {"name", name}, {"delta", -1}}});
        Json rec = ledger::append(data, "取出", details, "库存取出", "withdraw");
        undo::push(data, {{subcat, {row}}}, "取出");
        if (i % 3 == 0) {
          std::string id = rec["record_id"];
          ASSERT_TRUE(ledger::mark_submitted(data, id, {"ev-" + name}));
          submitted[t].push_back(id);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  constexpr size_t kTotal = kThreads * kRounds;
  std::vector<jsonl::Line> activity_lines = jsonl::read_lines(activity::log_path(dir()));
  EXPECT_EQ(activity_lines.size(), kTotal);
  for (const jsonl::Line& l : activity_lines) EXPECT_TRUE(l.object.has_value()) << l.text;

  std::vector<jsonl::Line> ledger_lines = jsonl::read_lines(ledger::ledger_path(dir()));
  EXPECT_EQ(ledger_lines.size(), kTotal);
  std::set<std::string> ids, names;
  for (const jsonl::Line& l : ledger_lines) {
    ASSERT_TRUE(l.object.has_value()) << l.text;
    ids.insert((*l.object)["record_id"].get<std::string>());
    names.insert((*l.object)["details"][0]["name"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), kTotal);
  EXPECT_EQ(names.size(), kTotal);

  std::set<std::string> marked;
  for (const Json& rec : ledger::load(dir(), {}, {}, {}, kTotal)) {
    if (rec["sync_status"] == "submitted") marked.insert(rec["record_id"].get<std::string>());
  }
  size_t expected_marked = 0;
  for (const auto& list : submitted) {
    expected_marked += list.size();
    for (const std::string& id : list) EXPECT_TRUE(marked.count(id)) << id;
  }
  EXPECT_EQ(marked.size(), expected_marked);

  size_t snapshots = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(undo::snap_dir(dir()))) ++snapshots;
  // A workbook and its summary each: no temp files left, none overwritten.
  EXPECT_EQ(snapshots, 2 * kTotal);
  std::vector<Json> listed = undo::list_recent(dir(), 1000);
  ASSERT_EQ(listed.size(), kTotal);
  std::set<std::string> undo_ids;
  for (const Json& item : listed) {
    EXPECT_EQ(item["n"], 1);
    undo_ids.insert(item["undo_id"].get<std::string>());
  }
  EXPECT_EQ(undo_ids.size(), kTotal);
}

}  // namespace
}  // namespace qb::warehouse
