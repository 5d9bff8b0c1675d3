#pragma once
// The entry-to-subcategory rule of packfile.cc, here so that its tests can
// name it; not for other modules.

#include <string>
#include <string_view>

namespace qb::warehouse::packfile::detail {

// The subcategory a workbook entry ("folder/file.xlsx") stands for: by its
// folder's category, else anywhere in the taxonomy, else "" (unknown).
std::string resolve_subcat(std::string_view entry_path);

}  // namespace qb::warehouse::packfile::detail
