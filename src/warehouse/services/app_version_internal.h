#pragma once
// The version-number rules of app_version.cc, here so that their tests can
// name them; not for other modules.

#include <string_view>
#include <vector>

namespace qb::warehouse::app_version::detail {

// The numbers of "4.0.2" or "v4.0.2" (trimmed; one optional lower-case "v",
// digit groups separated by single dots). Throws qb::Error (kFailure,
// BAD_TAG_MESSAGE) for anything else, the empty text included.
std::vector<unsigned long long> version_tuple(std::string_view text);

// 1, 0 or -1; the shorter tuple counts as padded with zeros.
int compare(const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b);

}  // namespace qb::warehouse::app_version::detail
