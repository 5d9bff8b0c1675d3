#pragma once
// Helpers of the intake tests: the message a call fails with, and the bytes of
// an uploaded spreadsheet.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/xlsx.h"
#include "support/test_support.h"

namespace qb::test {

// The message a call fails with (qb::Error), or "" when it does not fail.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The bytes of a one-sheet workbook (title "表") of `rows`, written by our own
// writer to `path`: what an uploaded spreadsheet carries.
inline std::string workbook_bytes(const std::filesystem::path& path,
                                  const std::vector<std::vector<Json>>& rows) {
  xlsx::SheetSpec spec;
  spec.title = "表";
  spec.rows = rows;
  xlsx::write_workbook(path, {spec});
  return slurp(path);
}

}  // namespace qb::test
