#pragma once
// Shared test helpers: a fresh temporary directory per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qb::test {

namespace fs = std::filesystem;

// Makes a unique empty directory under the system temp folder and removes it
// (with everything inside) when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Fixture for every test that touches files.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  const fs::path& dir() const { return tmp_.path(); }
};

std::string slurp(const fs::path& path);
// True when `s` has the shape of `pattern`: '#' a decimal digit, '%' a
// lowercase hex digit, '~' a sign, any other character itself.
bool has_shape(const std::string& s, const std::string& pattern);
void spit(const fs::path& path, const std::string& content);
// The bytes of the archive member `name` of the ZIP file at `path`; "" when
// the file or the member cannot be read.
std::string read_member(const fs::path& path, const std::string& name);
// A loopback port that was free a moment ago (the system's pick). Fails the
// test, and returns 0, when no socket can be bound.
int free_port();
// Zips the smallest workbook a spreadsheet program would accept: one sheet
// named `sheet_name` whose worksheet XML is `sheet_xml`. For cell kinds our
// own writer never produces (formulas, inline strings, over-long text).
void write_minimal_workbook(const fs::path& path, const std::string& sheet_name,
                            const std::string& sheet_xml);

// One entry of a hand-built archive. `unix_mode` (file type and permission
// bits, as stat gives them) goes into the external attributes when set;
// `dir` adds a folder entry (its name should end in "/").
struct ZipSpec {
  std::string name;
  std::string data;
  unsigned unix_mode = 0;
  bool dir = false;
};
// The bytes of a ZIP archive with these entries, deflated, names as given
// (no checks), in order.
std::string zip_bytes(const std::vector<ZipSpec>& entries);

}  // namespace qb::test
