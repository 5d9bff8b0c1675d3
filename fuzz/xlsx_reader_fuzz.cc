// Any bytes as a workbook: a zip that lies about its sizes, a bomb, broken XML.
// The reader may refuse with qb::Error; anything else (a crash, a sanitizer
// report, another exception) is a finding.

#include "fuzz_support.h"
#include "platform/error.h"
#include "platform/xlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  const auto path = fuzz::write_input("in.xlsx", fuzz::as_text(data, size));
  xlsx::ReadOptions options;
  // Small guards keep each run quick; the guard logic is what is tested.
  options.max_uncompressed = size_t{8} << 20;
  options.max_rows = 5000;
  options.max_cells = 50000;
  try {
    xlsx::list_sheets(path);
  } catch (const Error&) {
  }
  for (bool formulas : {true, false}) {
    options.formulas_as_text = formulas;
    try {
      xlsx::read_sheet(path, options);
    } catch (const Error&) {
    }
  }
  return 0;
}
