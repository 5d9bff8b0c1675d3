#pragma once
// Telling a ZIP container (an .xlsx workbook, a data package) from other
// bytes before handing it to a reader whose errors do not say which it was.

#include <filesystem>
#include <string_view>

namespace qb::zipfile {

// True when `bytes` start with the ZIP local-file signature "PK\x03\x04".
bool has_zip_signature(std::string_view bytes);

// True when `path` opens as a ZIP archive whose central directory is
// consistent with its entries. False for a missing file, other formats and
// truncated or damaged archives. Thread-safe.
bool is_valid_zip(const std::filesystem::path& path);

}  // namespace qb::zipfile
