/*
 * Gives a fuzz process one temporary folder, made on the first call to scratch() and deleted at
 * exit, and places input files in it.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <fstream>

namespace qb::fuzz {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qb-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl must be writable and holds the real name
    // afterwards.
    if (!mkdtemp(tmpl.data())) abort();
    // libFuzzer ends with exit(); static destructors run then.
    static struct Remover {
      fs::path path;
      ~Remover() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } remover{tmpl};
    return fs::path(tmpl);
  }();
  return dir;
}

fs::path write_input(const std::string& name, std::string_view bytes) {
  fs::path path = scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace qb::fuzz
