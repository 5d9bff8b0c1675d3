// Any bytes as a data package merged into a data directory: lying zip
// headers, unsafe entry names, bombs, damaged workbooks and manifests.
// Backups are off so that runs do not fill the disk.

#include "fuzz_support.h"
#include "platform/error.h"
#include "warehouse/exchange/packfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  namespace fs = std::filesystem;
  const auto data_dir = fuzz::scratch() / "data";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  try {
    warehouse::packfile::import_package(data_dir, fuzz::as_text(data, size), "");
  } catch (const Error&) {
  }
  // Nothing may be written outside the data directory.
  for (const auto& entry : fs::directory_iterator(fuzz::scratch(), ec)) {
    if (entry.path().filename() != "data") __builtin_trap();
  }
  return 0;
}
