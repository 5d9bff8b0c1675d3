#include "platform/zip_check.h"

#include <zip.h>

namespace qb::zipfile {

bool has_zip_signature(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

bool is_valid_zip(const std::filesystem::path& path) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (zip == nullptr) return false;
  zip_discard(zip);
  return true;
}

}  // namespace qb::zipfile
