#include "warehouse/exchange/sync_ledger.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "warehouse/exchange/git_sync.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/quantity.h"

namespace qb::warehouse::sync_ledger {
namespace {

std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : jsonl::text_of(*it);
}

Json member_or(const Json& obj, const char* key, Json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : *it;
}

std::string part_id_of(const Json& detail) {
  std::string subcat = text::trim(text_member(detail, "subcat"));
  std::string name = text::trim(text_member(detail, "name"));
  if (!subcat.empty() && !name.empty()) return subcat + "|" + name;
  if (!subcat.empty()) return subcat;
  if (!name.empty()) return name;
  return "row" + text_member(detail, "row");
}

}  // namespace

std::string operation_for_action(std::string_view action) {
  if (action == "录入") return "restock";
  if (action == "取出") return "withdraw";
  return "adjust";
}

std::string action_for_operation(std::string_view operation) {
  if (operation == "restock") return "录入";
  if (operation == "withdraw") return "取出";
  return "调整";
}

Json event_from_record(const Json& record, const std::string& username,
                       const std::string& installation_id) {
  std::string id = text_member(record, "record_id");
  if (id.rfind("ledger-", 0) == 0) id = id.substr(7);
  std::string action = text_member(record, "action");
  std::string reason = text_member(record, "reason");
  Json items = Json::array();
  const Json details = member_or(record, "details", Json::array());
  for (const Json& d : details.is_array() ? details : Json::array()) {
    items.push_back(Json{{"part_id", part_id_of(d)},
                         {"subcat", text::trim(text_member(d, "subcat"))},
                         {"name", text::trim(text_member(d, "name"))},
                         {"delta", quantity::parse_qty(member_or(d, "delta", nullptr))},
                         {"quantity_before", member_or(d, "quantity_before", nullptr)},
                         {"quantity_after", member_or(d, "quantity_after", nullptr)}});
  }
  std::string install;
  for (char c : installation_id) {
    if (c != '-' && install.size() < 8) install += c;
  }
  return Json{{"event_id", "evt-" + id + "-" + install},
              {"event_version", 2},
              {"operation", operation_for_action(action)},
              {"username", username.empty() ? "binhold" : username},
              {"created_at", text_member(record, "time")},
              {"reason", reason.empty() ? action : reason},
              {"items", std::move(items)}};
}

namespace {

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A line the ledger wrote for a record that carries no event id at all: its
// only "event_id" key is empty and it has no "event_ids". Most of a ledger is
// such lines, and skipping their parse is what keeps an intake into a long
// ledger fast. Inside a JSON string a quote is escaped, so these byte runs
// can only be keys; a line written any other way is parsed.
bool carries_no_event_id(std::string_view line) {
  return line.find("\"event_id\":\"\"") != std::string_view::npos &&
         occurrences(line, "\"event_id") == 1;
}

}  // namespace

KnownEvents known_events(const fs::path& data_dir) {
  KnownEvents known;
  std::optional<std::string> content = read_file(ledger::ledger_path(data_dir));
  if (!content) return known;
  // Every record, however long the ledger: an id missed here is taken in twice.
  std::string_view rest(*content);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos || carries_no_event_id(line)) {
      continue;
    }
    Json rec = Json::parse(line, nullptr, false);
    if (!rec.is_object()) continue;
    std::string taken = text::trim(text_member(rec, "event_id"));
    if (!taken.empty()) known.taken.insert(taken);
    auto ids = rec.find("event_ids");
    std::string origin = rec.contains("origin") ? text_member(rec, "origin") : "local";
    if (origin != "local" || ids == rec.end() || !ids->is_array()) continue;
    for (const Json& id : *ids) known.submitted.insert(text::trim(jsonl::text_of(id)));
  }
  return known;
}

size_t take_in(const fs::path& data_dir, const Json& events, KnownEvents& known) {
  // Built outside the data lock: an intake of thousands of events must not
  // stop every other writer while it parses and builds.
  std::vector<std::pair<std::string, Json>> built;
  std::unordered_set<std::string> batch;
  for (const Json& event : events.is_array() ? events : Json::array()) {
    if (!event.is_object()) continue;
    auto raw = event.find("event_id");
    if (raw == event.end() || !raw->is_string()) continue;
    std::string id = text::trim(raw->get<std::string>());
    if (id.size() > git_sync::MAX_EVENT_ID_BYTES || !git_sync::valid_event_id(id)) continue;
    if (known.contains(id) || !batch.insert(id).second) continue;
    Json details = Json::array();
    const Json items = member_or(event, "items", Json::array());
    if (items.is_array() && !items.empty()) {
      for (const Json& item : items) {
        std::string part = text_member(item, "part_id");
        std::string subcat = text_member(item, "subcat");
        std::string name = text_member(item, "name");
        details.push_back(Json{{"subcat", subcat.empty() ? part : subcat},
                               {"name", name.empty() ? part : name},
                               {"delta", member_or(item, "delta", 0)},
                               {"quantity_before", member_or(item, "quantity_before", nullptr)},
                               {"quantity_after", member_or(item, "quantity_after", nullptr)}});
      }
    } else {
      std::string part = text_member(event, "part_id");
      details.push_back(Json{{"subcat", part},
                             {"name", part},
                             {"delta", member_or(event, "delta", 0)},
                             {"quantity_before", member_or(event, "quantity_before", nullptr)},
                             {"quantity_after", member_or(event, "quantity_after", nullptr)}});
    }
    ledger::AppendOptions options;
    std::string user = text_member(event, "username");
    std::string reason = text_member(event, "reason");
    options.operator_name = user.empty() ? "线上" : user;
    options.reason = reason.empty() ? "线上同步事件" : reason;
    options.source = "sync";
    options.origin = "remote";
    options.event_id = id;
    built.emplace_back(
        id, ledger::make_record(action_for_operation(text_member(event, "operation")), details,
                                options));
  }
  if (built.empty()) return 0;

  DataDirLock lock(data_dir);
  // Another request may have taken some in since `known` was read.
  KnownEvents now = known_events(data_dir);
  known.taken.insert(now.taken.begin(), now.taken.end());
  known.submitted.insert(now.submitted.begin(), now.submitted.end());
  std::vector<Json> records;
  for (auto& [id, record] : built) {
    if (known.contains(id)) continue;
    // Stamped now, under the lock, so that file order stays time order.
    record["time"] = local_now_iso_with_offset();
    records.push_back(std::move(record));
    known.taken.insert(id);
  }
  // One write for the whole intake: all of it lands, or (on a failed write) the
  // events stay unread and come again.
  ledger::append_records(data_dir, records);
  return records.size();
}

}  // namespace qb::warehouse::sync_ledger
