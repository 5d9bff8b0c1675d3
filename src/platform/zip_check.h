#pragma once
// Telling a ZIP container (an .xlsx workbook, a data package) from other
// bytes before handing it to a reader whose errors do not say which it was.

#include <filesystem>
#include <string_view>

typedef struct zip zip_t;

namespace qb::zipfile {

// True when `bytes` start with the ZIP local-file signature "PK\x03\x04".
bool has_zip_signature(std::string_view bytes);

// True when `path` opens as a ZIP archive whose central directory is
// consistent with its entries. False for a missing file, other formats and
// truncated or damaged archives. Thread-safe.
bool is_valid_zip(const std::filesystem::path& path);

// zip_open on a path, but with the file opened once and its size taken from
// that open file. libzip's own path source takes the size with stat() by name
// and opens by name later, so a file replaced by rename in between (a writer
// saving the workbook we read) looks damaged. Returns null and sets `*err` to
// a libzip error code on failure.
zip_t* open_zip_file(const std::filesystem::path& path, int flags, int* err);

}  // namespace qb::zipfile
