// Any text, valid UTF-8 or not, through the rule parser and the normalizers
// the intake runs on parsed items.

#include "fuzz_support.h"
#include "platform/error.h"
#include "warehouse/intake/normalize.h"
#include "warehouse/intake/rules.h"
#include "warehouse/store/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  using namespace qb::warehouse;
  using namespace qb::warehouse::intake;
  const std::string text(fuzz::as_text(data, size));
  try {
    RuleParser parser;
    std::vector<ParsedItem> items = parser.parse_text(text);
    apply_cleanup_passes(items);
    normalize_capacitor(items);
    fix_part_ref_name(items);
    items = drop_nc_items(items);
    merge_rows({}, items, "贴片电阻");
    parse_ai_free(text);
  } catch (const Error&) {
  }
  // A separate try, so that an Error from the parsing above does not keep these functions from
  // seeing the same input. Within either block, an Error skips the calls after it.
  try {
    normalize_quantity(Json(text));
    clean_ocr_spec(Json(text));
    ocr_candidate_categories(text);
    // Cuts at a byte, not a character: 5 bytes give halves of 2 and 3, and a multi-byte character
    // may be split between them. A single byte leaves the first half empty.
    const size_t half = text.size() / 2;
    similarity_ratio(std::string_view(text).substr(0, half), std::string_view(text).substr(half));
    match_subcat(text, {"贴片电阻", "贴片电容(MLCC)", "排阻"});
    match_cat_subcat(std::string_view(text).substr(0, half), std::string_view(text).substr(half));
  } catch (const Error&) {
  }
  return 0;
}
