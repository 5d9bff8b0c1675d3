// Any bytes as a legacy .xls workbook through the helper program's readers.

#include "fuzz_support.h"
#include "platform/error.h"
#include "platform/xls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  const auto path = fuzz::write_input("in.xls", fuzz::as_text(data, size));
  try {
    xls::read_workbook(path, 5000, 50000);
  } catch (const Error&) {
  }
  return 0;
}
