#pragma once
// Shared by the BOM list store and the migration of the list file of earlier
// versions (bom_lists_legacy.cc); not for other modules.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace qb::warehouse::bom_internal {

namespace fs = std::filesystem;

inline constexpr const char* TIME_FORMAT = "%Y-%m-%dT%H:%M:%S";

// A text member of `obj`: null and missing give "", other values their text;
// "" when `obj` is no object.
std::string member_text(const Json& obj, const char* key);

// The file stem of a list workbook for `name`; see bom::list_file_name.
std::string file_stem(std::string_view name);

// The folder of the list workbooks.
fs::path list_dir(const fs::path& data_dir);

// Turns a bom_lists.json of earlier versions into list workbooks, once, under
// the data directory's lock.
void migrate_legacy(const fs::path& data_dir);

}  // namespace qb::warehouse::bom_internal
