#include "platform/zip_check.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>

namespace qb::zipfile {

bool has_zip_signature(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

zip_t* open_zip_file(const std::filesystem::path& path, int flags, int* err) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *err = errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN;
    return nullptr;
  }
  zip_error_t error;
  zip_error_init(&error);
  // The source owns the FILE once it exists.
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(file);
    *err = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* zip = zip_open_from_source(source, flags, &error);
  if (zip == nullptr) {
    *err = zip_error_code_zip(&error);
    zip_source_free(source);
  }
  zip_error_fini(&error);
  return zip;
}

bool is_valid_zip(const std::filesystem::path& path) {
  int err = 0;
  zip_t* zip = open_zip_file(path, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (zip == nullptr) return false;
  zip_discard(zip);
  return true;
}

}  // namespace qb::zipfile
