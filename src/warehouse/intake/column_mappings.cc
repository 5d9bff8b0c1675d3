/*
 * Turns table rows into items through column roles, and stores the roles a user chose so that
 * later tables with the same header signature reuse them. intake_table takes the first source that
 * applies: the mapping passed in, the stored one, then detect_layout. Without a layout it returns
 * the mapping step instead of a read. Each lookup and each store loads the file again; no mapping
 * is cached in memory.
 */
#include "warehouse/intake/column_mappings.h"

#include <algorithm>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/json.h"

namespace qb::warehouse::intake {
namespace {

Json load(const std::filesystem::path& data_dir) {
  std::optional<std::string> bytes = read_file(data_dir / COLUMN_MAPPINGS_FILE);
  if (!bytes) return Json::object();
  // Damaged text parses to a discarded value, which is not an object, so it counts as no mappings
  // and the next store writes over it.
  Json j = Json::parse(*bytes, nullptr, false);
  return j.is_object() ? j : Json::object();
}

}  // namespace

std::vector<ColumnRole> mapping_from_json(const Json& mapping) {
  if (!mapping.is_array() || mapping.empty()) throw bad_input("列映射无效");
  std::vector<ColumnRole> roles;
  for (const Json& name : mapping) {
    std::optional<ColumnRole> role =
        name.is_string() ? role_of_name(name.get<std::string>()) : std::nullopt;
    if (!role) throw bad_input("列映射无效");
    roles.push_back(*role);
  }
  return roles;
}

std::optional<std::vector<ColumnRole>> remembered_mapping(const std::filesystem::path& data_dir,
                                                          const std::string& signature) {
  if (signature.empty()) return std::nullopt;
  Json all = load(data_dir);
  auto it = all.find(signature);
  if (it == all.end()) return std::nullopt;
  try {
    return mapping_from_json(*it);
  } catch (const Error&) {
    // A stored entry that is empty or holds an unknown role name counts as none, so intake_table
    // goes on to detect_layout.
    return std::nullopt;
  }
}

void remember_mapping(const std::filesystem::path& data_dir, const std::string& signature,
                      const std::vector<ColumnRole>& roles) {
  if (signature.empty()) return;
  // Held from load to write: otherwise two stores could start from the same content and the later
  // write would lose the other's mapping.
  DataDirLock lock(data_dir);
  Json all = load(data_dir);
  // Frees the signature's own slot first: replacing one of 200 leaves 199, so no other mapping has
  // to go.
  all.erase(signature);
  while (all.size() >= MAX_COLUMN_MAPPINGS) all.erase(all.begin());
  Json names = Json::array();
  for (ColumnRole r : roles) names.push_back(role_name(r));
  all[signature] = std::move(names);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  write_file_atomic(data_dir / COLUMN_MAPPINGS_FILE, dump_json(all));
}

TableIntake intake_table(const SheetRows& rows, const std::vector<std::size_t>& lines,
                         const std::filesystem::path& data_dir,
                         const std::optional<std::vector<ColumnRole>>& mapping) {
  TableIntake out;
  std::optional<TableLayout> layout;
  std::string signature = header_signature(rows, mapping_header_row(rows));
  if (mapping) {
    bool names = std::any_of(mapping->begin(), mapping->end(), [](ColumnRole r) {
      return r == ColumnRole::kValue || r == ColumnRole::kPartNumber ||
             r == ColumnRole::kDescription;
    });
    // Checked before the store, so a refused mapping is not remembered.
    if (!names) throw bad_input(std::string(MAPPING_WITHOUT_NAME_MESSAGE));
    remember_mapping(data_dir, signature, *mapping);
    layout = layout_of_mapping(rows, *mapping);
  } else if (auto remembered = remembered_mapping(data_dir, signature)) {
    layout = layout_of_mapping(rows, *remembered);
  } else {
    layout = detect_layout(rows);
  }
  if (!layout) {
    out.mapping = mapping_step(rows);
    return out;
  }
  out.read = read_table(rows, lines, *layout);
  out.layout = layout_json(rows, *layout);
  return out;
}

}  // namespace qb::warehouse::intake
