/*
 * Both lookups share one reader that answers "" for anything but a valid id, and only making a new
 * id takes the lock.
 */
#include "warehouse/exchange/installation.h"

#include "platform/atomic_file.h"
#include "platform/ids.h"
#include "platform/json.h"

namespace qb::warehouse::installation {
namespace {

bool is_hex_id(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string stored_id(const fs::path& path) {
  std::optional<std::string> content = read_file(path);
  if (!content) return "";
  // With exceptions off, malformed JSON gives a discarded value, which is_object() refuses.
  Json parsed = Json::parse(*content, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("installation_id") ||
      !parsed["installation_id"].is_string()) {
    return "";
  }
  std::string id = parsed["installation_id"].get<std::string>();
  // An id in upper case or with dashes counts as absent, so id() replaces it.
  return is_hex_id(id) ? id : "";
}

}  // namespace

std::string existing(const fs::path& data_dir) { return stored_id(data_dir / FILE_NAME); }

std::string id(const fs::path& data_dir) {
  const fs::path path = data_dir / FILE_NAME;
  if (std::string found = stored_id(path); !found.empty()) return found;
  DataDirLock lock(data_dir);
  // Another caller may have stored an id before this one got the lock; without this second look it
  // would be overwritten.
  if (std::string found = stored_id(path); !found.empty()) return found;
  std::string made = uuid4_hex();
  fs::create_directories(data_dir);
  write_file_atomic(path, dump_json(Json{{"installation_id", made}}, 2));
  return made;
}

}  // namespace qb::warehouse::installation
