// Any bytes as an event file fetched from the sync repository: read as the
// sync reads one (UTF-8 check, JSON object) and taken into the ledger.

#include "fuzz_support.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/sync_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  namespace fs = std::filesystem;
  namespace sl = warehouse::sync_ledger;
  const std::string bytes(fuzz::as_text(data, size));
  if (!text::valid_utf8(bytes)) return 0;
  Json event = Json::parse(bytes, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return 0;
  event["_path"] = "events/2026-12-15/fuzz.json";
  const auto data_dir = fuzz::scratch() / "data";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // A fresh ledger now and then keeps each run's read small.
  static int runs = 0;
  if (++runs % 200 == 0) fs::remove(data_dir / "ledger.jsonl", ec);
  try {
    sl::KnownEvents known = sl::known_events(data_dir);
    sl::take_in(data_dir, Json::array({event}), known);
  } catch (const Error&) {
  }
  return 0;
}
