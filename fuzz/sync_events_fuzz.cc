// Any bytes as what a sync peer controls: an event file fetched from the
// repository (read as the sync reads one: UTF-8 check, JSON object, then
// taken into the ledger), and the same bytes as the tree listing of a fetched
// commit (`git ls-tree -r -z`), which must refuse every link, submodule and
// name that could lead a write out of the working copy.

#include <algorithm>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/exchange/git_sync.h"
#include "warehouse/exchange/sync_ledger.h"

namespace {

// Whether one entry of the listing may be let through: a plain blob or tree
// mode, and a path whose every part is a usable name. Written apart from the
// sync's own check so that the two keep each other honest.
bool entry_is_safe(std::string_view entry) {
  size_t tab = entry.find('\t');
  std::string_view mode = entry.substr(0, entry.find(' '));
  if (mode != "100644" && mode != "100755" && mode != "040000") return false;
  std::string path(entry.substr(tab + 1));
  if (!qb::text::valid_utf8(path)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || qb::text::lower(part) == ".git")
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void check_tree(std::string_view listing) {
  namespace gs = qb::warehouse::git_sync;
  if (!gs::tree_refusal(listing).empty()) return;
  // Let through: then every entry must be safe by the independent rule.
  for (size_t pos = 0; pos <= listing.size();) {
    size_t end = listing.find('\0', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view entry = listing.substr(pos, end - pos);
    size_t tab = entry.find('\t');
    bool parsed =
        tab != std::string_view::npos && std::count(entry.begin(), entry.begin() + tab, ' ') >= 2;
    if (parsed && !entry_is_safe(entry)) std::abort();
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  namespace fs = std::filesystem;
  namespace sl = warehouse::sync_ledger;
  const std::string bytes(fuzz::as_text(data, size));
  check_tree(bytes);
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
