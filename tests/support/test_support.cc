#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qb::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qbtest-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_shape(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], p = pattern[i];
    bool ok = p == '#'   ? (c >= '0' && c <= '9')
              : p == '%' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
              : p == '~' ? (c == '+' || c == '-')
                         : c == p;
    if (!ok) return false;
  }
  return true;
}

void spit(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qb::test
