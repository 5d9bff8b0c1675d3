#pragma once
// Between the ledger and the sync events: local ledger records become
// version-2 events for submission, and events read from the repository
// become remote ledger records (for information only; the stock is never
// touched).

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/json.h"

namespace qb::warehouse::sync_ledger {

namespace fs = std::filesystem;

// "录入" -> "restock", "取出" -> "withdraw", anything else -> "adjust".
std::string operation_for_action(std::string_view action);
// "restock" -> "录入", "withdraw" -> "取出", anything else -> "调整".
std::string action_for_operation(std::string_view operation);

// The version-2 event of one ledger record. Its id is "evt-", the record id
// without "ledger-", "-" and the first 8 hex digits of `installation_id`
// (dashes left out): the same record always gives the same event, so a record
// sent again is taken in once by every peer. An empty `username` gives
// "binhold".
Json event_from_record(const Json& record, const std::string& username,
                       const std::string& installation_id);

// The event ids the ledger already holds, from one read of its newest 100000
// records: `taken`, the `event_id` of every record (events taken in), and
// `submitted`, the `event_ids` of local records (this installation's own
// events, which come back with the next fetch).
struct KnownEvents {
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string> submitted;
  bool contains(const std::string& id) const { return taken.count(id) || submitted.count(id); }
};
KnownEvents known_events(const fs::path& data_dir);

// Appends one remote record per event, in order, skipping events whose id
// `known` already holds, whose id fails git_sync::valid_event_id or is longer
// than git_sync::MAX_EVENT_ID_BYTES, and events that are not objects. The
// records are built first without any lock; then, under the data directory's
// lock, the ledger's ids are read again (into `known`) and what is still new
// is appended with one write. Returns the number of records appended; a
// failed write throws.
size_t take_in(const fs::path& data_dir, const Json& events, KnownEvents& known);

}  // namespace qb::warehouse::sync_ledger
