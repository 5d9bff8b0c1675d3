/*
 * Checks the translation between local ledger records and exchanged events in both directions, and
 * that an event enters the ledger at most once. The first tests work on Json values alone. The
 * intake tests use a ledger in a temporary directory: known_events collects the ids already
 * recorded there, and take_in then adds records for events whose ids are new and usable, returning
 * how many it took. The known set has to be gathered from the ledger before the intake that relies
 * on it.
 */
#include "warehouse/exchange/sync_ledger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"
#include "warehouse/journal/ledger.h"

namespace qb::warehouse::sync_ledger {
namespace {

TEST(SyncLedger, RecordBecomesOneEventWithOneItemPerDetail) {
  Json record{{"record_id", "ledger-0123456789ab"},
              {"time", "2026-12-01T10:00:00+08:00"},
              {"action", "取出"},
              {"reason", ""},
              {"details",
               {{{"subcat", " 电阻 "}, {"name", " 10k "}, {"delta", "-3"}, {"row", 1}},
                {{"subcat", "电容"}, {"delta", 2.7}, {"quantity_before", 4}},
                {{"name", "芯片"}},
                {{"subcat", ""}, {"name", " "}, {"row", 4}},
                {{"subcat", ""}}}}};
  const std::string here = "89abcdef0123456789abcdef01234567";
  // The event id joins the part of the record id after "ledger-", 0123456789ab, to the first eight
  // characters of the installation id, 89abcdef.
  Json event = event_from_record(record, "", here);
  // The record and the installation name the event: sent again, it is the
  // same event; the same record id on another installation is another one.
  EXPECT_EQ(event["event_id"], "evt-0123456789ab-89abcdef");
  EXPECT_EQ(event_from_record(record, "", here)["event_id"], event["event_id"]);
  EXPECT_EQ(event_from_record(record, "", "00112233445566778899aabbccddeeff")["event_id"],
            "evt-0123456789ab-00112233");
  EXPECT_EQ(event["event_version"], 2);
  EXPECT_EQ(event["operation"], "withdraw");
  EXPECT_EQ(event["username"], "binhold");
  EXPECT_EQ(event["created_at"], "2026-12-01T10:00:00+08:00");
  EXPECT_EQ(event["reason"], "取出");
  const Json& items = event["items"];
  // Texts are trimmed before they are joined with "|" into the part id, and the delta given as the
  // text "-3" becomes a number. A quantity the detail does not carry is written as null, so the
  // item keeps the same keys.
  EXPECT_EQ(items[0], (Json{{"part_id", "电阻|10k"},
                            {"subcat", "电阻"},
                            {"name", "10k"},
                            {"delta", -3},
                            {"quantity_before", nullptr},
                            {"quantity_after", nullptr}}));
  EXPECT_EQ(items[1]["part_id"], "电容");
  // The fraction is cut off, not rounded: 2.7 gives 2, where rounding would give 3.
  EXPECT_EQ(items[1]["delta"], 2);
  EXPECT_EQ(items[1]["quantity_before"], 4);
  EXPECT_EQ(items[2]["part_id"], "芯片");
  // A detail without a delta still becomes an item, with a change of zero, so items stay in step
  // with the details.
  EXPECT_EQ(items[2]["delta"], 0);
  EXPECT_EQ(items[3]["part_id"], "row4");
  EXPECT_EQ(items[4]["part_id"], "row");
}

TEST(SyncLedger, ActionsAndOperationsMapBothWays) {
  // The two mappings are not inverses. Three actions share "adjust", and "adjust" leads back only
  // to 调整, so a 撤回 that goes out and comes back is recorded as 调整.
  const std::pair<const char*, const char*> to_op[] = {{"录入", "restock"},
                                                       {"取出", "withdraw"},
                                                       {"调整", "adjust"},
                                                       {"撤回", "adjust"},
                                                       {"已撤回", "adjust"}};
  for (const auto& [action, op] : to_op) EXPECT_EQ(operation_for_action(action), op) << action;
  const std::pair<const char*, const char*> to_action[] = {
      {"restock", "录入"}, {"withdraw", "取出"}, {"adjust", "调整"}, {"move", "调整"}};
  for (const auto& [op, action] : to_action) EXPECT_EQ(action_for_operation(op), action) << op;
}

class TakeInTest : public test::TempDirTest {};

TEST_F(TakeInTest, EventsOfBothVersionsBecomeRemoteRecordsOnce) {
  Json events = Json::array(
      {{{"event_id", "v1"}, {"part_id", "电阻|1k"}, {"operation", "restock"}, {"delta", 5}},
       {{"event_id", "v2"},
        {"operation", "withdraw"},
        {"username", "bob"},
        {"reason", "维修"},
        {"items",
         {{{"part_id", "p1"},
           {"subcat", "电容"},
           {"name", ""},
           {"delta", -1},
           {"quantity_after", 3}}}}},
       {{"event_id", " v1 "}, {"part_id", "again"}, {"operation", "restock"}}});
  KnownEvents known = known_events(dir());
  // Three events go in and two are taken: " v1 " counts as "v1" once trimmed, and the repeat is
  // caught within the same call, although the ledger was read before any of them was added.
  EXPECT_EQ(take_in(dir(), events, known), 2u);
  std::vector<Json> recs = ledger::load(dir());
  ASSERT_EQ(recs.size(), 2u);
  // The records come back in the reverse of the events' order in the array, so v1 is at index 1
  // and v2 at index 0.
  const Json& v1 = recs[1];
  EXPECT_EQ(v1["action"], "录入");
  EXPECT_EQ(v1["operator"], "线上");
  EXPECT_EQ(v1["reason"], "线上同步事件");
  EXPECT_EQ(v1["origin"], "remote");
  EXPECT_EQ(v1["event_id"], "v1");
  // An event without an items list becomes a single detail built from its own fields. The part id
  // fills both subcat and name whole; it is not split at the "|".
  EXPECT_EQ(v1["details"], Json::array({{{"subcat", "电阻|1k"},
                                         {"name", "电阻|1k"},
                                         {"delta", 5},
                                         {"quantity_before", nullptr},
                                         {"quantity_after", nullptr}}}));
  const Json& v2 = recs[0];
  EXPECT_EQ(v2["operator"], "bob");
  EXPECT_EQ(v2["reason"], "维修");
  EXPECT_EQ(v2["total_delta"], -1);
  EXPECT_EQ(v2["details"][0]["subcat"], "电容");
  EXPECT_EQ(v2["details"][0]["name"], "p1");
  EXPECT_EQ(v2["details"][0]["quantity_after"], 3);

  // A later intake reads the ledger again and finds both taken.
  KnownEvents later = known_events(dir());
  EXPECT_EQ(take_in(dir(), events, later), 0u);
}

TEST_F(TakeInTest, OwnSubmittedIdsAreKnown) {
  Json local = ledger::append(dir(), "取出", Json::array(), "r", "withdraw");
  // One record can go out as several events, so both ids are attached to it. Only the second is
  // offered below, which would be taken in as a remote change if just the first id were
  // remembered.
  ledger::mark_submitted(dir(), local["record_id"].get<std::string>(), {"evt-own-1", "evt-own-2"});
  KnownEvents known = known_events(dir());
  EXPECT_EQ(known.submitted, (std::unordered_set<std::string>{"evt-own-1", "evt-own-2"}));
  EXPECT_EQ(take_in(dir(), Json::array({{{"event_id", "evt-own-2"}, {"part_id", "p"}}}), known),
            0u);
}

// Ids a peer controls: only text passing the event id rule, of a sane length,
// ever reaches the ledger.
TEST_F(TakeInTest, EventsWithUnusableIdsAreNeverTakenIn) {
  // The explicit length of 3 keeps the NUL inside the first id, as the literal would otherwise end
  // there. 129 characters is one more than the 128 accepted at the end of this test. Values that
  // are not strings must be passed over without an exception.
  const Json bad_ids[] = {
      Json(std::string("a\0b", 3)),
      Json("../x"),
      Json("a/b"),
      Json(std::string(100000, 'a')),
      Json(std::string(129, 'a')),
      Json(5),
      Json(nullptr),
      Json::array({"x"}),
      Json::object(),
      Json(true),
      Json("  "),
  };
  for (const Json& id : bad_ids) {
    // Read afresh for each id, so a refusal cannot come from something remembered in an earlier
    // round.
    KnownEvents known = known_events(dir());
    EXPECT_EQ(
        take_in(dir(), Json::array({{{"event_id", id}, {"part_id", "p"}, {"delta", 1}}}), known),
        0u)
        << id.dump().substr(0, 40);
  }
  // Refused events must not even create the ledger file. This has to be checked before the intake
  // below, which writes it.
  EXPECT_FALSE(fs::exists(ledger::ledger_path(dir())));
  KnownEvents known = known_events(dir());
  // Array entries that are not objects are skipped without stopping the usable event after them.
  EXPECT_EQ(
      take_in(dir(),
              Json::array(
                  {"not an object", 7, {{"event_id", std::string(128, 'a')}, {"part_id", "p"}}}),
              known),
      1u);
}

// A ledger longer than any page: the oldest remote record's id is still known,
// or its event would be taken in a second time.
TEST_F(TakeInTest, IdsOfTheOldestRecordsOfALongLedgerAreKnown) {
  // Appended before the filler, which makes it the oldest record and the first to be missed by a
  // reader that looks only at recent ones.
  ledger::append_records(dir(), {ledger::make_record("录入", Json::array(), [] {
                           ledger::AppendOptions o;
                           o.origin = "remote";
                           o.event_id = "evt-oldest";
                           return o;
                         }())});
  std::string filler;
  const std::string line = ledger::make_record("取出", Json::array(), "r", "withdraw", "").dump();
  for (int i = 0; i < 100000; ++i) filler += line + "\n";
  // The ledger holds one JSON record per line, so the filler can be added in one write instead of
  // 100000 ledger calls. The temporary stream closes at the end of this statement, so the data is
  // in the file before known_events reads it.
  std::ofstream(ledger::ledger_path(dir()), std::ios::app) << filler;
  KnownEvents known = known_events(dir());
  EXPECT_TRUE(known.contains("evt-oldest"));
  EXPECT_EQ(take_in(dir(), Json::array({{{"event_id", "evt-oldest"}, {"part_id", "p"}}}), known),
            0u);
}

}  // namespace
}  // namespace qb::warehouse::sync_ledger
