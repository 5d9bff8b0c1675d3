#include "platform/zip_check.h"

#include <zip.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qb::zipfile {

bool has_zip_signature(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

namespace {

// Workbooks are mostly a few kilobytes: one read of the whole file beats
// libzip's seek and read per member, and reading the store's 545 tables at
// start is made of little else.
constexpr off_t kWholeReadLimit = off_t{8} << 20;

// A buffer source holding the whole of a small `file`; null with no error
// set when the file is left to the file source, null with the error set when
// reading it failed.
zip_source_t* small_file_source(FILE* file, zip_error_t* error) {
  struct stat st;
  // An empty file stays with the file source: a buffer source would take it
  // for an empty archive, where a file is no archive at all.
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size > kWholeReadLimit) {
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* data = std::malloc(size);
  if (data == nullptr) return nullptr;
  if (std::fread(data, 1, size, file) != size) {
    std::free(data);
    zip_error_set(error, ZIP_ER_READ, errno);
    return nullptr;
  }
  // freep = 1: the source frees the buffer.
  zip_source_t* source = zip_source_buffer_create(data, size, 1, error);
  if (source == nullptr) std::free(data);
  return source;
}

}  // namespace

zip_t* open_zip_file(const std::filesystem::path& path, int flags, int* err) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *err = errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN;
    return nullptr;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = small_file_source(file, &error);
  if (source != nullptr || zip_error_code_zip(&error) != ZIP_ER_OK) {
    std::fclose(file);
  } else {
    source = zip_source_filep_create(file, 0, -1, &error);
    // The source owns the FILE once it exists.
    if (source == nullptr) std::fclose(file);
  }
  if (source == nullptr) {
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
